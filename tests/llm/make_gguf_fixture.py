#!/usr/bin/python3
"""Writes tiny llama-architecture GGUF files for tests and benchmarks.

No weights are downloaded: every tensor is made here, and the file is written
directly in GGUF version 3 (header, typed key/value metadata, tensor table,
32-byte aligned tensor data), so it loads in llama.cpp like a real model.

Two kinds:

  bigram  A one-layer model whose attention and feed-forward weights are zero,
          so the last hidden state is the (one-hot) embedding of the last
          token and the next token is a fixed function of it. Greedy decoding
          is therefore exact and known in advance:
            any token not listed below -> "A"
            "A" -> "B" -> "C" -> 0xC3 -> 0xA9 -> "<|im_end|>" -> end of text
            "Z" -> end of text
          so a prompt ending in "x" generates the pieces
          "A", "B", "C", (half of "é"), "é", "<|im_end|>", and a prompt ending
          in "Z" generates nothing.

  random  Gaussian weights of a chosen size (about 20M parameters by default)
          for speed measurements. The output rows of the special tokens and of
          the byte "<" are zero, so greedy decoding never ends early: no end of
          text and no chat end marker is ever produced.

The vocabulary is byte-level BPE ("gpt2"): token i < 256 is byte i in the
GPT-2 byte-to-character mapping, then "<|endoftext|>" (end of text),
"<|im_start|>", "<|im_end|>", one merged token "qz", and for the random kind
filler tokens up to the requested vocabulary size.

Usage: make_gguf_fixture.py --kind bigram|random --out FILE
                            [--n-embd N --layers N --heads N --ff N
                             --vocab N --dtype f32|f16 --seed N]
"""

import argparse
import os
import struct
import sys

import numpy as np

GGUF_MAGIC = b"GGUF"
GGUF_VERSION = 3
ALIGNMENT = 32

# Metadata value types.
T_UINT32 = 4
T_INT32 = 5
T_FLOAT32 = 6
T_BOOL = 7
T_STRING = 8
T_ARRAY = 9

# Tensor element types.
GGML_F32 = 0
GGML_F16 = 1

# Token types of the vocabulary.
TOKEN_NORMAL = 1
TOKEN_CONTROL = 3

EOS_TEXT = "<|endoftext|>"
SPECIALS = [EOS_TEXT, "<|im_start|>", "<|im_end|>"]
MERGED = "qz"


def byte_to_unicode():
    """The GPT-2 mapping from bytes to printable characters."""
    keep = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAC + 1)) + list(range(0xAE, 0xFF + 1))
    table = {}
    extra = 0
    for b in range(256):
        if b in keep:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + extra)
            extra += 1
    return table


def vocabulary(size):
    mapping = byte_to_unicode()
    tokens = [mapping[b] for b in range(256)]
    types = [TOKEN_NORMAL] * 256
    for text in SPECIALS:
        tokens.append(text)
        types.append(TOKEN_CONTROL)
    tokens.append(MERGED)
    types.append(TOKEN_NORMAL)
    while len(tokens) < size:
        tokens.append("[extra_%d]" % len(tokens))
        types.append(TOKEN_NORMAL)
    return tokens, types


class Writer:
    def __init__(self):
        self.kv = []
        self.tensors = []

    def add(self, key, vtype, value):
        self.kv.append((key, vtype, value))

    def tensor(self, name, array, dtype):
        # GGUF lists dimensions fastest-varying first, the reverse of numpy.
        data = np.ascontiguousarray(array, dtype=np.float16 if dtype == GGML_F16 else np.float32)
        self.tensors.append((name, data, dtype))

    @staticmethod
    def _string(text):
        raw = text.encode("utf-8")
        return struct.pack("<Q", len(raw)) + raw

    def _value(self, vtype, value):
        if vtype == T_UINT32:
            return struct.pack("<I", value)
        if vtype == T_INT32:
            return struct.pack("<i", value)
        if vtype == T_FLOAT32:
            return struct.pack("<f", value)
        if vtype == T_BOOL:
            return struct.pack("<B", 1 if value else 0)
        if vtype == T_STRING:
            return self._string(value)
        if vtype == T_ARRAY:
            elem_type, items = value
            out = [struct.pack("<IQ", elem_type, len(items))]
            out.extend(self._value(elem_type, item) for item in items)
            return b"".join(out)
        raise ValueError("unsupported metadata type %d" % vtype)

    def write(self, path):
        parts = [GGUF_MAGIC, struct.pack("<IQQ", GGUF_VERSION, len(self.tensors), len(self.kv))]
        for key, vtype, value in self.kv:
            parts.append(self._string(key))
            parts.append(struct.pack("<I", vtype))
            parts.append(self._value(vtype, value))
        offset = 0
        layout = []
        for name, data, dtype in self.tensors:
            parts.append(self._string(name))
            dims = list(reversed(data.shape))
            parts.append(struct.pack("<I", len(dims)))
            parts.append(struct.pack("<%dQ" % len(dims), *dims))
            parts.append(struct.pack("<IQ", dtype, offset))
            layout.append(offset)
            offset += data.nbytes
            offset += (-offset) % ALIGNMENT
        head = b"".join(parts)
        head += b"\0" * ((-len(head)) % ALIGNMENT)
        tmp = path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(head)
            written = 0
            for (name, data, dtype), start in zip(self.tensors, layout):
                f.write(b"\0" * (start - written))
                f.write(data.tobytes())
                written = start + data.nbytes
            f.write(b"\0" * ((-written) % ALIGNMENT))
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)


def metadata(w, name, n_embd, layers, heads, ff, tokens, types):
    w.add("general.architecture", T_STRING, "llama")
    w.add("general.name", T_STRING, name)
    w.add("general.alignment", T_UINT32, ALIGNMENT)
    w.add("llama.context_length", T_UINT32, 8192)
    w.add("llama.embedding_length", T_UINT32, n_embd)
    w.add("llama.block_count", T_UINT32, layers)
    w.add("llama.feed_forward_length", T_UINT32, ff)
    w.add("llama.attention.head_count", T_UINT32, heads)
    w.add("llama.attention.head_count_kv", T_UINT32, heads)
    w.add("llama.attention.layer_norm_rms_epsilon", T_FLOAT32, 1e-5)
    w.add("llama.rope.dimension_count", T_UINT32, n_embd // heads)
    w.add("llama.vocab_size", T_UINT32, len(tokens))
    w.add("tokenizer.ggml.model", T_STRING, "gpt2")
    w.add("tokenizer.ggml.pre", T_STRING, "default")
    w.add("tokenizer.ggml.tokens", T_ARRAY, (T_STRING, tokens))
    w.add("tokenizer.ggml.token_type", T_ARRAY, (T_INT32, types))
    w.add("tokenizer.ggml.merges", T_ARRAY, (T_STRING, [" ".join(MERGED)]))
    w.add("tokenizer.ggml.eos_token_id", T_UINT32, tokens.index(EOS_TEXT))
    w.add("tokenizer.ggml.bos_token_id", T_UINT32, tokens.index("<|im_start|>"))
    w.add("tokenizer.ggml.add_bos_token", T_BOOL, False)
    w.add("tokenizer.ggml.add_eos_token", T_BOOL, False)


def layer_tensors(w, i, n_embd, ff, dtype, make):
    w.tensor("blk.%d.attn_norm.weight" % i, np.ones(n_embd), GGML_F32)
    w.tensor("blk.%d.attn_q.weight" % i, make((n_embd, n_embd)), dtype)
    w.tensor("blk.%d.attn_k.weight" % i, make((n_embd, n_embd)), dtype)
    w.tensor("blk.%d.attn_v.weight" % i, make((n_embd, n_embd)), dtype)
    w.tensor("blk.%d.attn_output.weight" % i, make((n_embd, n_embd)), dtype)
    w.tensor("blk.%d.ffn_norm.weight" % i, np.ones(n_embd), GGML_F32)
    w.tensor("blk.%d.ffn_gate.weight" % i, make((ff, n_embd)), dtype)
    w.tensor("blk.%d.ffn_up.weight" % i, make((ff, n_embd)), dtype)
    w.tensor("blk.%d.ffn_down.weight" % i, make((n_embd, ff)), dtype)


def bigram(path):
    tokens, types = vocabulary(0)
    n_vocab = len(tokens)
    heads = 4
    n_embd = ((n_vocab + 4 * heads - 1) // (4 * heads)) * (4 * heads)
    ff = 32
    ident = {t: i for i, t in enumerate(tokens)}
    mapping = byte_to_unicode()

    def byte(b):
        return ident[mapping[b]]

    eos = ident[EOS_TEXT]
    im_end = ident["<|im_end|>"]
    nxt = {t: byte(ord("A")) for t in range(n_vocab)}
    nxt[byte(ord("A"))] = byte(ord("B"))
    nxt[byte(ord("B"))] = byte(ord("C"))
    nxt[byte(ord("C"))] = byte(0xC3)
    nxt[byte(0xC3)] = byte(0xA9)
    nxt[byte(0xA9)] = im_end
    nxt[im_end] = eos
    nxt[byte(ord("Z"))] = eos

    embed = np.zeros((n_vocab, n_embd))
    embed[np.arange(n_vocab), np.arange(n_vocab)] = 1.0
    output = np.zeros((n_vocab, n_embd))
    for t, n in nxt.items():
        output[n, t] = 1.0

    w = Writer()
    metadata(w, "zarvo-bigram", n_embd, 1, heads, ff, tokens, types)
    w.tensor("token_embd.weight", embed, GGML_F32)
    w.tensor("output_norm.weight", np.ones(n_embd), GGML_F32)
    w.tensor("output.weight", output, GGML_F32)
    layer_tensors(w, 0, n_embd, ff, GGML_F32, np.zeros)
    w.write(path)


def random_model(path, n_embd, layers, heads, ff, vocab, dtype, seed):
    if n_embd % heads or (n_embd // heads) % 2:
        sys.exit("n_embd must split into heads of an even size")
    tokens, types = vocabulary(vocab)
    rng = np.random.default_rng(seed)

    def make(shape):
        return rng.standard_normal(shape, dtype=np.float32) * 0.05

    output = rng.standard_normal((len(tokens), n_embd), dtype=np.float32)
    silent = [tokens.index(t) for t in SPECIALS] + [ord("<")]
    output[silent, :] = 0.0

    w = Writer()
    metadata(w, "zarvo-random", n_embd, layers, heads, ff, tokens, types)
    w.tensor("token_embd.weight", rng.standard_normal((len(tokens), n_embd), dtype=np.float32), dtype)
    w.tensor("output_norm.weight", np.ones(n_embd), GGML_F32)
    w.tensor("output.weight", output, dtype)
    for i in range(layers):
        layer_tensors(w, i, n_embd, ff, dtype, make)
    w.write(path)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--kind", choices=["bigram", "random"], required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--n-embd", type=int, default=512)
    p.add_argument("--layers", type=int, default=4)
    p.add_argument("--heads", type=int, default=8)
    p.add_argument("--ff", type=int, default=1536)
    p.add_argument("--vocab", type=int, default=8192)
    p.add_argument("--dtype", choices=["f32", "f16"], default="f16")
    p.add_argument("--seed", type=int, default=7)
    a = p.parse_args()
    if a.kind == "bigram":
        bigram(a.out)
    else:
        random_model(a.out, a.n_embd, a.layers, a.heads, a.ff, a.vocab,
                     GGML_F16 if a.dtype == "f16" else GGML_F32, a.seed)


if __name__ == "__main__":
    main()
