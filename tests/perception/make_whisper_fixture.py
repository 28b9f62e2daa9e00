#!/usr/bin/python3
"""Tiny random Whisper checkpoints in the published layout, with this
script's own numpy forward pass and log-mel front end as references.

  make_whisper_fixture.py model DIR [--f16] [--legacy] [--max-target N] [--d-model N]
        [--layers N] [--decoder-layers N] [--heads N] [--mels N] [--vocab-pad N] [--ffn N]
        [--onnx] [--no-refs]

--layers counts the encoder's layers and, unless --decoder-layers is given,
the decoder's too; --mels is the mel bins (80 unless given).

--onnx also writes the encoder as encoder.onnx (input "mel" [1, mels, 3000],
outputs "hidden" [1500, d_model] and, per decoder layer i, the
cross-attention's "cross_key_i" and "cross_value_i" [1500, d_model] computed
from it, as the model's encode does) and one decoder step as decoder_step.onnx
(inputs "token" [1] and "position" [1] int64, per layer i "past_key_i" and
"past_value_i" [past, d_model] and the encoder-side "cross_key_i" and
"cross_value_i" [1500, d_model]; outputs "logits" [vocab] and per layer
"present_key_i", "present_value_i" [past + 1, d_model]) for the benchmarks.
  make_whisper_fixture.py mel OUT.json
"""
import json
import math
import struct
import sys

import numpy as np

SPECIALS = ["<|endoftext|>", "<|startoftranscript|>", "<|en|>", "<|de|>", "<|haw|>", "<|translate|>",
            "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>"]
WORDS = ["Hello", "\u0120world", "\u0120the", "\u0120cat"]


def bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("\u00a1"), ord("\u00ac") + 1)) + \
        list(range(ord("\u00ae"), ord("\u00ff") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return [chr(c) for _, c in sorted(zip(bs, cs))]


def tokenizer_json():
    vocab = {}
    for ch in bytes_to_unicode():
        vocab[ch] = len(vocab)
    for w in WORDS:
        vocab[w] = len(vocab)
    added = []
    for text in SPECIALS + ["<|%.2f|>" % (i * 0.02) for i in range(1501)]:
        added.append({"id": len(vocab) + len(added), "content": text, "single_word": False, "lstrip": False,
                      "rstrip": False, "normalized": False, "special": True})
    tok = {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": added, "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "post_processor": None,
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False, "vocab": vocab,
                  "merges": []},
    }
    return tok, len(vocab) + len(added)


def write_safetensors(path, tensors, dtype):
    header = {}
    blobs = []
    offset = 0
    for name, arr in tensors:
        data = np.ascontiguousarray(arr.astype(np.float16 if dtype == "F16" else np.float32)).tobytes()
        header[name] = {"dtype": dtype, "shape": list(arr.shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for b in blobs:
            f.write(b)


def gelu(x):
    return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / math.sqrt(2.0)))


def layer_norm(x, g, b):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + 1e-5) * g + b


def attention(q, k, v, heads, causal):
    n, d = q.shape
    dh = d // heads
    out = np.zeros((n, d))
    for h in range(heads):
        s = q[:, h * dh:(h + 1) * dh] @ k[:, h * dh:(h + 1) * dh].T / math.sqrt(dh)
        if causal:
            s = s + np.triu(np.full((n, k.shape[0]), -np.inf), 1 + k.shape[0] - n)
        s = np.exp(s - s.max(-1, keepdims=True))
        s /= s.sum(-1, keepdims=True)
        out[:, h * dh:(h + 1) * dh] = s @ v[:, h * dh:(h + 1) * dh]
    return out


def conv1d(x, w, b, stride):
    cin, t = x.shape
    cout, _, k = w.shape
    xp = np.pad(x, ((0, 0), (1, 1)))
    tout = (t + 2 - k) // stride + 1
    cols = np.stack([xp[:, i * stride:i * stride + k].reshape(-1) for i in range(tout)], 1)
    return w.reshape(cout, -1) @ cols + b[:, None]


def model(args):
    out_dir = args[0]
    f16 = "--f16" in args
    legacy = "--legacy" in args

    def opt(name, default):
        return int(args[args.index(name) + 1]) if name in args else default

    d = opt("--d-model", 8)
    layers = opt("--layers", 1)
    decoder_layers = opt("--decoder-layers", layers)
    heads = opt("--heads", 2)
    max_target = opt("--max-target", 16)
    n_mels = opt("--mels", 80)
    ffn = opt("--ffn", 2 * d)
    rng = np.random.default_rng(opt("--seed", 7))
    tok, vocab = tokenizer_json()
    vocab += opt("--vocab-pad", 0)
    with open(out_dir + "/tokenizer.json", "w") as f:
        json.dump(tok, f)
    with open(out_dir + "/config.json", "w") as f:
        json.dump({"architectures": ["WhisperForConditionalGeneration"], "num_mel_bins": n_mels,
                   "max_source_positions": 1500, "d_model": d, "encoder_attention_heads": heads,
                   "encoder_layers": layers, "vocab_size": vocab, "max_target_positions": max_target,
                   "decoder_attention_heads": heads, "decoder_layers": decoder_layers, "encoder_ffn_dim": ffn,
                   "decoder_ffn_dim": ffn, "suppress_tokens": [1, 2]}, f)

    W = {}

    # Without references nothing needs double precision: single keeps a
    # large model's weights to half the memory.
    no_refs = "--no-refs" in args

    def p(name, *shape, scale=0.3):
        W[name] = rng.standard_normal(shape) * scale * math.sqrt(8.0 / d)
        if no_refs:
            W[name] = W[name].astype(np.float32)
        if f16:
            W[name] = W[name].astype(np.float16).astype(np.float64)

    def attn(prefix):
        for x in "qkvo":
            proj = "out_proj" if x == "o" else x + "_proj"
            p(prefix + "." + proj + ".weight", d, d)
            if x != "k":
                p(prefix + "." + proj + ".bias", d)

    def block(prefix, cross):
        p(prefix + ".self_attn_layer_norm.weight", d)
        p(prefix + ".self_attn_layer_norm.bias", d)
        attn(prefix + ".self_attn")
        if cross:
            p(prefix + ".encoder_attn_layer_norm.weight", d)
            p(prefix + ".encoder_attn_layer_norm.bias", d)
            attn(prefix + ".encoder_attn")
        p(prefix + ".final_layer_norm.weight", d)
        p(prefix + ".final_layer_norm.bias", d)
        p(prefix + ".fc1.weight", ffn, d)
        p(prefix + ".fc1.bias", ffn)
        p(prefix + ".fc2.weight", d, ffn)
        p(prefix + ".fc2.bias", d)

    e, dd = "model.encoder", "model.decoder"
    p(e + ".conv1.weight", d, n_mels, 3)
    p(e + ".conv1.bias", d)
    p(e + ".conv2.weight", d, d, 3)
    p(e + ".conv2.bias", d)
    p(e + ".embed_positions.weight", 1500, d)
    for i in range(layers):
        block("%s.layers.%d" % (e, i), False)
    p(e + ".layer_norm.weight", d)
    p(e + ".layer_norm.bias", d)
    p(dd + ".embed_tokens.weight", vocab, d)
    p(dd + ".embed_positions.weight", max_target, d)
    for i in range(decoder_layers):
        block("%s.layers.%d" % (dd, i), True)
    p(dd + ".layer_norm.weight", d)
    p(dd + ".layer_norm.bias", d)

    tensors = []
    for name, arr in W.items():
        if legacy:
            name = name[len("model."):]
            if name in ("encoder.conv1.weight", "encoder.conv2.weight"):
                arr = arr.transpose(0, 2, 1)
        tensors.append((name, arr))
    write_safetensors(out_dir + ("/weights.safetensors" if legacy else "/model.safetensors"), tensors,
                      "F16" if f16 else "F32")

    if "--onnx" in args:
        write_encoder_onnx(out_dir + "/encoder.onnx", W, d, heads, layers, decoder_layers, n_mels)
        write_decoder_step_onnx(out_dir + "/decoder_step.onnx", W, d, heads, decoder_layers, vocab)
    if "--no-refs" in args:
        return

    # Reference forward on a fixed random mel window and a fixed prompt.
    mel = rng.standard_normal((n_mels, 3000)).astype(np.float32)
    mel.tofile(out_dir + "/mel.f32")
    x = gelu(conv1d(mel.astype(np.float64), W[e + ".conv1.weight"], W[e + ".conv1.bias"], 1))
    x = gelu(conv1d(x, W[e + ".conv2.weight"], W[e + ".conv2.bias"], 2)).T
    x = x + W[e + ".embed_positions.weight"][:1500]

    def run_block(x, prefix, causal, enc=None):
        h = layer_norm(x, W[prefix + ".self_attn_layer_norm.weight"], W[prefix + ".self_attn_layer_norm.bias"])
        a = prefix + ".self_attn"
        q = h @ W[a + ".q_proj.weight"].T + W[a + ".q_proj.bias"]
        k = h @ W[a + ".k_proj.weight"].T
        v = h @ W[a + ".v_proj.weight"].T + W[a + ".v_proj.bias"]
        x = x + attention(q, k, v, heads, causal) @ W[a + ".out_proj.weight"].T + W[a + ".out_proj.bias"]
        if enc is not None:
            h = layer_norm(x, W[prefix + ".encoder_attn_layer_norm.weight"],
                           W[prefix + ".encoder_attn_layer_norm.bias"])
            a = prefix + ".encoder_attn"
            q = h @ W[a + ".q_proj.weight"].T + W[a + ".q_proj.bias"]
            k = enc @ W[a + ".k_proj.weight"].T
            v = enc @ W[a + ".v_proj.weight"].T + W[a + ".v_proj.bias"]
            x = x + attention(q, k, v, heads, False) @ W[a + ".out_proj.weight"].T + W[a + ".out_proj.bias"]
        h = layer_norm(x, W[prefix + ".final_layer_norm.weight"], W[prefix + ".final_layer_norm.bias"])
        h = gelu(h @ W[prefix + ".fc1.weight"].T + W[prefix + ".fc1.bias"])
        return x + h @ W[prefix + ".fc2.weight"].T + W[prefix + ".fc2.bias"]

    for i in range(layers):
        x = run_block(x, "%s.layers.%d" % (e, i), False)
    enc = layer_norm(x, W[e + ".layer_norm.weight"], W[e + ".layer_norm.bias"])
    enc.astype(np.float32).tofile(out_dir + "/encoder.f32")

    ids = [len(tok["model"]["vocab"]) + 1, len(tok["model"]["vocab"]) + 2, len(tok["model"]["vocab"]) + 6,
           len(tok["model"]["vocab"]) + len(SPECIALS)]
    y = W[dd + ".embed_tokens.weight"][ids] + W[dd + ".embed_positions.weight"][:len(ids)]
    for i in range(decoder_layers):
        y = run_block(y, "%s.layers.%d" % (dd, i), True, enc)
    y = layer_norm(y, W[dd + ".layer_norm.weight"], W[dd + ".layer_norm.bias"])
    logits = y[-1] @ W[dd + ".embed_tokens.weight"].T
    with open(out_dir + "/refs.json", "w") as f:
        json.dump({"tokens": ids, "logits": logits.tolist(), "vocab_size": vocab}, f)


def write_encoder_onnx(path, W, d, heads, layers, decoder_layers, n_mels):
    import onnx
    from onnx import TensorProto, helper, numpy_helper
    nodes, inits = [], []
    e = "model.encoder"
    counter = [0]

    def name(base):
        counter[0] += 1
        return "%s_%d" % (base, counter[0])

    def const(value, base="c"):
        n = name(base)
        inits.append(numpy_helper.from_array(np.asarray(value, dtype=np.float32), n))
        return n

    def const_i64(value):
        n = name("shape")
        inits.append(numpy_helper.from_array(np.asarray(value, dtype=np.int64), n))
        return n

    def op(kind, inputs, **attrs):
        out = name(kind)
        nodes.append(helper.make_node(kind, inputs, [out], **attrs))
        return out

    def linear(x, prefix, bias=True):
        y = op("MatMul", [x, const(W[prefix + ".weight"].T)])
        return op("Add", [y, const(W[prefix + ".bias"])]) if bias else y

    def norm(x, prefix):
        return op("LayerNormalization", [x, const(W[prefix + ".weight"]), const(W[prefix + ".bias"])],
                  axis=-1, epsilon=1e-5)

    dh = d // heads
    x = op("Conv", ["mel", const(W[e + ".conv1.weight"]), const(W[e + ".conv1.bias"])], pads=[1, 1], strides=[1])
    x = op("Gelu", [x])
    x = op("Conv", [x, const(W[e + ".conv2.weight"]), const(W[e + ".conv2.bias"])], pads=[1, 1], strides=[2])
    x = op("Gelu", [x])
    x = op("Reshape", [x, const_i64([d, 1500])])
    x = op("Transpose", [x], perm=[1, 0])
    x = op("Add", [x, const(W[e + ".embed_positions.weight"][:1500])])
    for i in range(layers):
        p = "%s.layers.%d" % (e, i)
        h = norm(x, p + ".self_attn_layer_norm")
        heads_of = lambda t: op("Transpose", [op("Reshape", [t, const_i64([1500, heads, dh])])], perm=[1, 0, 2])
        q = heads_of(linear(h, p + ".self_attn.q_proj"))
        k = heads_of(linear(h, p + ".self_attn.k_proj", bias=False))
        v = heads_of(linear(h, p + ".self_attn.v_proj"))
        s = op("Mul", [op("MatMul", [q, op("Transpose", [k], perm=[0, 2, 1])]), const(1.0 / math.sqrt(dh))])
        a = op("MatMul", [op("Softmax", [s], axis=-1), v])
        a = op("Reshape", [op("Transpose", [a], perm=[1, 0, 2]), const_i64([1500, d])])
        x = op("Add", [x, linear(a, p + ".self_attn.out_proj")])
        h = norm(x, p + ".final_layer_norm")
        h = linear(op("Gelu", [linear(h, p + ".fc1")]), p + ".fc2")
        x = op("Add", [x, h])
    x = norm(x, e + ".layer_norm")
    nodes.append(helper.make_node("Identity", [x], ["hidden"]))
    outputs = [helper.make_tensor_value_info("hidden", TensorProto.FLOAT, [1500, d])]
    for i in range(decoder_layers):
        a = "model.decoder.layers.%d.encoder_attn" % i
        for kind, t in (("cross_key", linear(x, a + ".k_proj", bias=False)), ("cross_value", linear(x, a + ".v_proj"))):
            nodes.append(helper.make_node("Identity", [t], ["%s_%d" % (kind, i)]))
            outputs.append(helper.make_tensor_value_info("%s_%d" % (kind, i), TensorProto.FLOAT, [1500, d]))
    graph = helper.make_graph(nodes, "whisper_encoder",
                              [helper.make_tensor_value_info("mel", TensorProto.FLOAT, [1, n_mels, 3000])],
                              outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 20)])
    model.ir_version = 9
    onnx.save(model, path)


def write_decoder_step_onnx(path, W, d, heads, layers, vocab):
    import onnx
    from onnx import TensorProto, helper, numpy_helper
    nodes, inits = [], []
    dd = "model.decoder"
    counter = [0]

    def name(base):
        counter[0] += 1
        return "%s_%d" % (base, counter[0])

    def const(value):
        n = name("c")
        inits.append(numpy_helper.from_array(np.asarray(value, dtype=np.float32), n))
        return n

    def const_i64(value):
        n = name("shape")
        inits.append(numpy_helper.from_array(np.asarray(value, dtype=np.int64), n))
        return n

    def op(kind, inputs, **attrs):
        out = name(kind)
        nodes.append(helper.make_node(kind, inputs, [out], **attrs))
        return out

    def linear(x, prefix, bias=True):
        y = op("MatMul", [x, const(W[prefix + ".weight"].T)])
        return op("Add", [y, const(W[prefix + ".bias"])]) if bias else y

    def norm(x, prefix):
        return op("LayerNormalization", [x, const(W[prefix + ".weight"]), const(W[prefix + ".bias"])],
                  axis=-1, epsilon=1e-5)

    dh = d // heads

    def attend(q, k, v):
        # q [1, d]; k, v [keys, d] -> [1, d]
        qh = op("Transpose", [op("Reshape", [q, const_i64([1, heads, dh])])], perm=[1, 0, 2])
        kh = op("Transpose", [op("Reshape", [k, const_i64([-1, heads, dh])])], perm=[1, 2, 0])
        vh = op("Transpose", [op("Reshape", [v, const_i64([-1, heads, dh])])], perm=[1, 0, 2])
        s = op("Mul", [op("MatMul", [qh, kh]), const(1.0 / math.sqrt(dh))])
        a = op("MatMul", [op("Softmax", [s], axis=-1), vh])
        return op("Reshape", [op("Transpose", [a], perm=[1, 0, 2]), const_i64([1, d])])

    embed = const(W[dd + ".embed_tokens.weight"])
    x = op("Add", [op("Gather", [embed, "token"], axis=0),
                   op("Gather", [const(W[dd + ".embed_positions.weight"]), "position"], axis=0)])
    inputs = [helper.make_tensor_value_info("token", TensorProto.INT64, [1]),
              helper.make_tensor_value_info("position", TensorProto.INT64, [1])]
    outputs = []
    for i in range(layers):
        p = "%s.layers.%d" % (dd, i)
        for kind in ("past_key", "past_value"):
            inputs.append(helper.make_tensor_value_info("%s_%d" % (kind, i), TensorProto.FLOAT, ["past", d]))
        for kind in ("cross_key", "cross_value"):
            inputs.append(helper.make_tensor_value_info("%s_%d" % (kind, i), TensorProto.FLOAT, [1500, d]))
        h = norm(x, p + ".self_attn_layer_norm")
        a = p + ".self_attn"
        keys = op("Concat", ["past_key_%d" % i, linear(h, a + ".k_proj", bias=False)], axis=0)
        values = op("Concat", ["past_value_%d" % i, linear(h, a + ".v_proj")], axis=0)
        for kind, t in (("present_key", keys), ("present_value", values)):
            nodes.append(helper.make_node("Identity", [t], ["%s_%d" % (kind, i)]))
            outputs.append(helper.make_tensor_value_info("%s_%d" % (kind, i), TensorProto.FLOAT, ["present", d]))
        x = op("Add", [x, linear(attend(linear(h, a + ".q_proj"), keys, values), a + ".out_proj")])
        h = norm(x, p + ".encoder_attn_layer_norm")
        a = p + ".encoder_attn"
        x = op("Add", [x, linear(attend(linear(h, a + ".q_proj"), "cross_key_%d" % i, "cross_value_%d" % i),
                                 a + ".out_proj")])
        h = norm(x, p + ".final_layer_norm")
        x = op("Add", [x, linear(op("Gelu", [linear(h, p + ".fc1")]), p + ".fc2")])
    x = norm(x, dd + ".layer_norm")
    logits = op("MatMul", [x, const(W[dd + ".embed_tokens.weight"].T)])
    nodes.append(helper.make_node("Reshape", [logits, const_i64([vocab])], ["logits"]))
    outputs.insert(0, helper.make_tensor_value_info("logits", TensorProto.FLOAT, [vocab]))
    graph = helper.make_graph(nodes, "whisper_decoder_step", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 20)])
    model.ir_version = 9
    onnx.save(model, path)


def mel_filters(n_mels):
    def hz_to_mel(f):
        return 3.0 * f / 200.0 if f < 1000.0 else 15.0 + math.log(f / 1000.0) / (math.log(6.4) / 27.0)

    def mel_to_hz(m):
        return 200.0 * m / 3.0 if m < 15.0 else 1000.0 * math.exp(math.log(6.4) / 27.0 * (m - 15.0))

    pts = [mel_to_hz(x) for x in np.linspace(hz_to_mel(0.0), hz_to_mel(8000.0), n_mels + 2)]
    fb = np.zeros((n_mels, 201))
    for m in range(n_mels):
        for k in range(201):
            f = 40.0 * k
            w = max(0.0, min((f - pts[m]) / (pts[m + 1] - pts[m]), (pts[m + 2] - f) / (pts[m + 2] - pts[m + 1])))
            fb[m, k] = w * 2.0 / (pts[m + 2] - pts[m])
    return fb


def log_mel(samples, n_mels):
    # The streaming framing, literally: a 400-sample buffer fed 160 at a time.
    window = 0.5 * (1 - np.cos(2 * np.pi * np.arange(400) / 400))
    buf = np.zeros(400)
    count = 0
    frames = []
    for i in range(0, len(samples), 160):
        piece = np.zeros(160)
        chunk = samples[i:i + 160]
        piece[:len(chunk)] = chunk
        buf = np.concatenate([buf[160:], piece])
        count += len(chunk)
        if count >= 400:
            spec = np.fft.fft(buf * window)
            p = np.abs(spec[:201]) ** 2
            p[200] = 0
            frames.append(p)
    if not frames:
        return np.zeros((n_mels, 1), dtype=np.float32)
    power = np.array(frames).T
    logs = np.log10(np.maximum(mel_filters(n_mels) @ power, 1e-10)).astype(np.float32)
    top = np.nanmax(logs)
    return ((np.maximum(logs, top - 8) + 4) / 4).astype(np.float32)


def mel(args):
    rng = np.random.default_rng(3)
    cases = []
    for n in [0, 399, 400, 480, 481, 1600, 8000]:
        t = np.arange(n) / 16000.0
        samples = (0.5 * np.sin(2 * np.pi * 440 * t) + 0.05 * rng.standard_normal(n)).astype(np.float32)
        if n == 8000:
            samples[4000:] *= 1e-6  # a quiet tail that the top − 8 clamp lifts
        for n_mels in ([80, 128] if n == 1600 else [80]):
            m = log_mel(samples.astype(np.float64), n_mels)
            cases.append({"samples": samples.tolist(), "n_mels": n_mels, "frames": m.shape[1],
                          "mel": m.reshape(-1).tolist()})
    with open(args[0], "w") as f:
        json.dump({"filters80": mel_filters(80).reshape(-1).tolist(), "cases": cases}, f)


if __name__ == "__main__":
    {"model": model, "mel": mel}[sys.argv[1]](sys.argv[2:])
