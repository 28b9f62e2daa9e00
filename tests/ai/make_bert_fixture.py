"""Writes a tiny random BERT in the published layout (model.safetensors,
config.json, a WordPiece tokenizer.json) and refs.json with the token ids,
last hidden states and mean-pooled unit vectors of a few texts, computed by
a plain numpy forward pass over the weights exactly as stored.

usage: make_bert_fixture.py OUT_DIR [--prefix] [--gamma-beta] [--dtype f32|f16|bf16]
                            [--act gelu|relu] [--shape tiny|minilm] [--onnx] [--seed N]
"""
import argparse
import json
import math
import os
import re
import struct
import unicodedata

import numpy as np

SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
WORDS = ["the", "cat", "dog", "sat", "on", "mat", "a", "red", "blue", "car", "run", "fast",
         "hello", "world", "play", "jump", "over", "lazy", "fox", "brown", "quick", "and",
         "with", "video", "scene", ",", ".", "!", "?", "##s", "##ing", "##ed", "##er", "un", "##known"]
TEXTS = ["", "The cat sat on the mat.", "Dogs running fast!", "hello   world", "Quick brown fox, lazy dog?",
         "unknown zebra", "A red car and a blue car"]
LONG_TEXT = " ".join(["cat"] * 31)  # 33 tokens with [CLS] and [SEP]


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--prefix", action="store_true")
    p.add_argument("--gamma-beta", action="store_true")
    p.add_argument("--dtype", default="f32", choices=["f32", "f16", "bf16"])
    p.add_argument("--act", default="gelu", choices=["gelu", "relu"])
    p.add_argument("--shape", default="tiny", choices=["tiny", "minilm"])
    p.add_argument("--onnx", action="store_true")
    p.add_argument("--seed", type=int, default=7)
    return p.parse_args()


def make_config(shape, act):
    tiny = shape == "tiny"
    return {
        "vocab_size": len(SPECIALS) + len(WORDS) if tiny else 30522,
        "hidden_size": 8 if tiny else 384,
        "num_hidden_layers": 2 if tiny else 6,
        "num_attention_heads": 2 if tiny else 12,
        "intermediate_size": 16 if tiny else 1536,
        "hidden_act": act,
        "hidden_dropout_prob": 0.1,
        "max_position_embeddings": 32 if tiny else 512,
        "type_vocab_size": 2,
        "initializer_range": 0.02,
        "layer_norm_eps": 1e-12,
        "pad_token_id": 0,
        "position_embedding_type": "absolute",
        "use_cache": True,
        "classifier_dropout": None,
        "model_type": "bert",
    }


def make_weights(cfg, rng, gamma_beta):
    h, inter = cfg["hidden_size"], cfg["intermediate_size"]
    ln_w, ln_b = ("gamma", "beta") if gamma_beta else ("weight", "bias")
    w = {}

    def rand(*shape, scale=0.5):
        return (rng.standard_normal(shape) * scale).astype(np.float32)

    def norm(name):
        w[f"{name}.{ln_w}"] = (1.0 + rand(h, scale=0.1)).astype(np.float32)
        w[f"{name}.{ln_b}"] = rand(h, scale=0.1)

    w["embeddings.word_embeddings.weight"] = rand(cfg["vocab_size"], h)
    w["embeddings.position_embeddings.weight"] = rand(cfg["max_position_embeddings"], h)
    w["embeddings.token_type_embeddings.weight"] = rand(cfg["type_vocab_size"], h)
    norm("embeddings.LayerNorm")
    scale = 1.0 / math.sqrt(h)
    for i in range(cfg["num_hidden_layers"]):
        p = f"encoder.layer.{i}."
        for part in ("query", "key", "value"):
            w[p + f"attention.self.{part}.weight"] = rand(h, h, scale=scale)
            w[p + f"attention.self.{part}.bias"] = rand(h, scale=0.1)
        w[p + "attention.output.dense.weight"] = rand(h, h, scale=scale)
        w[p + "attention.output.dense.bias"] = rand(h, scale=0.1)
        norm(p + "attention.output.LayerNorm")
        w[p + "intermediate.dense.weight"] = rand(inter, h, scale=scale)
        w[p + "intermediate.dense.bias"] = rand(inter, scale=0.1)
        w[p + "output.dense.weight"] = rand(h, inter, scale=1.0 / math.sqrt(inter))
        w[p + "output.dense.bias"] = rand(h, scale=0.1)
        norm(p + "output.LayerNorm")
    # Published checkpoints also carry the pooler, which sentence embeddings do not use.
    w["pooler.dense.weight"] = rand(h, h, scale=scale)
    w["pooler.dense.bias"] = rand(h, scale=0.1)
    return w


def round_to(arr, dtype):
    """The stored bytes and the f32 values a reader widens them back to."""
    if dtype == "f32":
        return arr.astype("<f4").tobytes(), "F32", arr
    if dtype == "f16":
        half = arr.astype("<f2")
        return half.tobytes(), "F16", half.astype(np.float32)
    bits = arr.astype("<f4").view("<u4").astype(np.uint64)
    rounded = ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype("<u2")
    widened = (rounded.astype(np.uint32) << 16).view(np.float32)
    return rounded.tobytes(), "BF16", widened


def write_safetensors(path, weights, dtype, prefix):
    header, blobs, offset, stored = {}, [], 0, {}
    header["__metadata__"] = {"format": "pt"}
    for name, arr in weights.items():
        data, tag, widened = round_to(arr, dtype)
        stored[name] = widened.reshape(arr.shape)
        header[prefix + name] = {"dtype": tag, "shape": list(arr.shape),
                                 "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    # An integer buffer as older checkpoints carry; readers must skip it.
    ids = np.arange(4, dtype="<i8")
    header[prefix + "embeddings.position_ids"] = {"dtype": "I64", "shape": [1, 4],
                                                  "data_offsets": [offset, offset + 32]}
    blobs.append(ids.tobytes())
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for b in blobs:
            f.write(b)
    return stored


def tokenizer_json(vocab):
    specials = [{"id": vocab[t], "content": t, "single_word": False, "lstrip": False, "rstrip": False,
                 "normalized": False, "special": True} for t in SPECIALS]
    return {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": specials,
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
            "special_tokens": {t: {"id": t, "ids": [vocab[t]], "tokens": [t]} for t in ("[CLS]", "[SEP]")},
        },
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": vocab},
    }


def tokenize(text, vocab):
    """BERT's basic split (lower case, white space, punctuation) and greedy WordPiece."""
    words = []
    for chunk in text.lower().split():
        words.extend(w for w in re.split(r"([^\w])", chunk) if w)
    ids = [vocab["[CLS]"]]
    for word in words:
        pieces, start = [], 0
        while start < len(word):
            end, found = len(word), None
            while start < end:
                piece = word[start:end] if start == 0 else "##" + word[start:end]
                if piece in vocab:
                    found = piece
                    break
                end -= 1
            if found is None:
                pieces = [vocab["[UNK]"]]
                break
            pieces.append(vocab[found])
            start = end
        ids.extend(pieces)
    ids.append(vocab["[SEP]"])
    return ids


def gelu(x):
    erf = np.vectorize(math.erf)
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))


def layer_norm(x, g, b, eps):
    mean = x.mean(-1, keepdims=True)
    var = ((x - mean) ** 2).mean(-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * g + b


def forward(w, cfg, ids, types):
    w = {k: v.astype(np.float64) for k, v in w.items()}
    ln = "gamma" if "embeddings.LayerNorm.gamma" in w else "weight"
    lb = "beta" if ln == "gamma" else "bias"
    eps, h, heads = cfg["layer_norm_eps"], cfg["hidden_size"], cfg["num_attention_heads"]
    act = gelu if cfg["hidden_act"] == "gelu" else (lambda x: np.maximum(x, 0.0))
    n = len(ids)
    x = (w["embeddings.word_embeddings.weight"][ids] + w["embeddings.position_embeddings.weight"][:n]
         + w["embeddings.token_type_embeddings.weight"][types])
    x = layer_norm(x, w[f"embeddings.LayerNorm.{ln}"], w[f"embeddings.LayerNorm.{lb}"], eps)
    dh = h // heads
    for i in range(cfg["num_hidden_layers"]):
        p = f"encoder.layer.{i}."
        lin = lambda t, name: t @ w[p + name + ".weight"].T + w[p + name + ".bias"]
        q, k, v = (lin(x, f"attention.self.{part}") for part in ("query", "key", "value"))
        ctx = np.zeros_like(x)
        for hd in range(heads):
            s = slice(hd * dh, (hd + 1) * dh)
            scores = q[:, s] @ k[:, s].T / math.sqrt(dh)
            scores = np.exp(scores - scores.max(-1, keepdims=True))
            scores /= scores.sum(-1, keepdims=True)
            ctx[:, s] = scores @ v[:, s]
        a = layer_norm(lin(ctx, "attention.output.dense") + x, w[p + f"attention.output.LayerNorm.{ln}"],
                       w[p + f"attention.output.LayerNorm.{lb}"], eps)
        x = layer_norm(lin(act(lin(a, "intermediate.dense")), "output.dense") + a,
                       w[p + f"output.LayerNorm.{ln}"], w[p + f"output.LayerNorm.{lb}"], eps)
    return x


def write_onnx(path, w, cfg):
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    h, heads = cfg["hidden_size"], cfg["num_attention_heads"]
    dh = h // heads
    inits, nodes = [], []

    def init(name, arr):
        inits.append(numpy_helper.from_array(np.ascontiguousarray(arr), name))
        return name

    def node(op, ins, out, **attrs):
        nodes.append(helper.make_node(op, ins, [out], **attrs))
        return out

    def linear(x, name, out):
        t = node("MatMul", [x, init(name + ".wt", w[name + ".weight"].T)], out + "_mm")
        return node("Add", [t, init(name + ".b", w[name + ".bias"])], out)

    def norm(x, name, out):
        return node("LayerNormalization", [x, init(name + ".g", w[name + ".weight"]),
                                           init(name + ".bb", w[name + ".bias"])], out,
                    axis=-1, epsilon=cfg["layer_norm_eps"])

    init("heads_shape", np.array([1, -1, heads, dh], dtype=np.int64))
    init("flat_shape", np.array([1, -1, h], dtype=np.int64))
    init("scale", np.array(1.0 / math.sqrt(dh), dtype=np.float32))
    init("half", np.array(0.5, dtype=np.float32))
    init("one", np.array(1.0, dtype=np.float32))
    init("rsqrt2", np.array(1.0 / math.sqrt(2.0), dtype=np.float32))
    pos_ids = init("pos_all", np.arange(cfg["max_position_embeddings"], dtype=np.int64))
    node("Shape", ["input_ids"], "ids_shape")
    init("one_i", np.array([1], dtype=np.int64))
    init("zero_i", np.array([0], dtype=np.int64))
    init("two_i", np.array([2], dtype=np.int64))
    node("Slice", ["ids_shape", "one_i", "two_i"], "seq_len")
    node("Slice", [pos_ids, "zero_i", "seq_len"], "pos_ids")
    we = node("Gather", [init("word", w["embeddings.word_embeddings.weight"]), "input_ids"], "we")
    pe = node("Gather", [init("pos", w["embeddings.position_embeddings.weight"]), "pos_ids"], "pe")
    te = node("Gather", [init("type", w["embeddings.token_type_embeddings.weight"]), "token_type_ids"], "te")
    x = node("Add", [node("Add", [we, pe], "wpe"), te], "emb")
    x = norm(x, "embeddings.LayerNorm", "x0")
    for i in range(cfg["num_hidden_layers"]):
        p = f"encoder.layer.{i}."
        heads_of = {}
        for part in ("query", "key", "value"):
            t = linear(x, p + f"attention.self.{part}", f"{p}{part}")
            t = node("Reshape", [t, "heads_shape"], f"{p}{part}_r")
            heads_of[part] = node("Transpose", [t], f"{p}{part}_t",
                                  perm=[0, 2, 3, 1] if part == "key" else [0, 2, 1, 3])
        s = node("MatMul", [heads_of["query"], heads_of["key"]], p + "scores")
        s = node("Softmax", [node("Mul", [s, "scale"], p + "scaled")], p + "probs", axis=-1)
        c = node("MatMul", [s, heads_of["value"]], p + "ctx")
        c = node("Transpose", [c], p + "ctx_t", perm=[0, 2, 1, 3])
        c = node("Reshape", [c, "flat_shape"], p + "ctx_r")
        a = linear(c, p + "attention.output.dense", p + "attn")
        a = norm(node("Add", [a, x], p + "res1"), p + "attention.output.LayerNorm", p + "a")
        t = linear(a, p + "intermediate.dense", p + "inter")
        e = node("Erf", [node("Mul", [t, "rsqrt2"], p + "sc")], p + "erf")
        t = node("Mul", [node("Mul", [t, "half"], p + "h"), node("Add", [e, "one"], p + "e1")], p + "gelu")
        o = linear(t, p + "output.dense", p + "out")
        x = norm(node("Add", [o, a], p + "res2"), p + "output.LayerNorm", f"x{i + 1}")
    nodes.append(helper.make_node("Identity", [x], ["last_hidden_state"]))
    graph = helper.make_graph(
        nodes, "bert",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "seq"]),
         helper.make_tensor_value_info("token_type_ids", TensorProto.INT64, [1, "seq"])],
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, [1, "seq", h])],
        initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, path)


def main():
    args = parse_args()
    os.makedirs(args.out, exist_ok=True)
    rng = np.random.default_rng(args.seed)
    cfg = make_config(args.shape, args.act)
    vocab = {t: i for i, t in enumerate(SPECIALS + WORDS)}
    if args.shape == "minilm":
        for i in range(len(vocab), cfg["vocab_size"]):
            vocab[f"tok{i}"] = i
    weights = make_weights(cfg, rng, args.gamma_beta)
    stored = write_safetensors(os.path.join(args.out, "model.safetensors"), weights, args.dtype,
                               "bert." if args.prefix else "")
    with open(os.path.join(args.out, "config.json"), "w") as f:
        json.dump(cfg, f, indent=2)
    with open(os.path.join(args.out, "tokenizer.json"), "w") as f:
        json.dump(tokenizer_json(vocab), f)
    if args.onnx:
        write_onnx(os.path.join(args.out, "model.onnx"), stored if not args.gamma_beta else weights, cfg)
    refs = {"long_text": LONG_TEXT, "long_ids": tokenize(LONG_TEXT, vocab), "texts": []}
    if args.shape == "tiny":
        for text in TEXTS:
            ids = tokenize(text, vocab)
            hidden = forward(stored, cfg, ids, [0] * len(ids))
            pooled = hidden.mean(0)
            vector = pooled / np.linalg.norm(pooled)
            refs["texts"].append({"text": text, "ids": ids, "hidden": hidden.ravel().tolist(),
                                  "vector": vector.tolist()})
        # Token type 1 exercises the second row of the type table.
        ids = tokenize(TEXTS[1], vocab)
        types = [0] * 4 + [1] * (len(ids) - 4)
        refs["typed"] = {"ids": ids, "types": types,
                         "hidden": forward(stored, cfg, ids, types).ravel().tolist()}
    with open(os.path.join(args.out, "refs.json"), "w") as f:
        json.dump(refs, f)


if __name__ == "__main__":
    main()
