"""CLAP test fixtures: tiny model folders (audio and text graphs, tokenizer,
settings files) and numpy references of the log-mel front end.

  make_clap_fixture.py models OUT TOKENIZER_JSON   folders of model variants
  make_clap_fixture.py frontend OUT                reference arrays (f32 .bin)
  make_clap_fixture.py bench N                     numpy front-end rate: prints clips/s
"""
import json
import os
import shutil
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def audio_graph(path, names=("input_features", "is_longer"), outputs=("audio_embeds",), shape="nd"):
    """Output row n: [mean of clip n's features, its longer flag, 1]; the
    normalised row still shows both as ratios to the last value."""
    inputs = [helper.make_tensor_value_info(names[0], TensorProto.FLOAT, ["n", "c", "t", "m"])]
    nodes = [
        helper.make_node("ReduceMean", [names[0]], ["mean"], axes=[1, 2, 3], keepdims=0),
        helper.make_node("Unsqueeze", ["mean", "ax1"], ["mean2"]),
        helper.make_node("Mul", ["mean2", "zero"], ["zeros"]),
        helper.make_node("Add", ["zeros", "one"], ["ones"]),
    ]
    if len(names) > 1:
        inputs.append(helper.make_tensor_value_info(names[1], TensorProto.BOOL, ["n", 1]))
        nodes.append(helper.make_node("Cast", [names[1]], ["_flag"], to=TensorProto.FLOAT))
    else:
        nodes.append(helper.make_node("Mul", ["mean2", "zero"], ["_flag"]))
    nodes.append(helper.make_node("Concat", ["mean2", "_flag", "ones"], ["rows"], axis=1))
    if shape == "nd":
        last = "rows"
    elif shape == "n1d":
        nodes.append(helper.make_node("Unsqueeze", ["rows", "ax1"], ["out0"]))
        last = "out0"
    elif shape == "n2d":
        nodes.append(helper.make_node("Unsqueeze", ["rows", "ax1"], ["r3"]))
        nodes.append(helper.make_node("Concat", ["r3", "r3"], ["out0"], axis=1))
        last = "out0"
    elif shape == "n+1d":
        nodes.append(helper.make_node("Concat", ["rows", "ones3"], ["out0"], axis=0))
        last = "out0"
    elif shape == "d0":
        nodes.append(helper.make_node("Slice", ["rows", "s0", "s0", "ax1"], ["out0"]))
        last = "out0"
    graph_outputs = []
    rank = 3 if shape in ("n1d", "n2d") else 2
    for name in outputs:
        src = last
        if name == "pooler_output" and len(outputs) > 1:
            nodes.append(helper.make_node("Neg", [last], [name + "_neg"]))
            src = name + "_neg"
        nodes.append(helper.make_node("Identity", [src], [name]))
        graph_outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, ["d%d" % i for i in range(rank)]))
    inits = [
        numpy_helper.from_array(np.array([1], np.int64), "ax1"),
        numpy_helper.from_array(np.array([0], np.int64), "s0"),
        numpy_helper.from_array(np.array(0.0, np.float32), "zero"),
        numpy_helper.from_array(np.array(1.0, np.float32), "one"),
        numpy_helper.from_array(np.ones((1, 3), np.float32), "ones3"),
    ]
    used = {name for node in nodes for name in node.input}
    inits = [i for i in inits if i.name in used]
    save(helper.make_graph(nodes, "clap_audio", inputs, graph_outputs, initializer=inits), path)


def text_graph(path, names=("input_ids", "attention_mask"), fp16=False):
    """Echo: text_embeds = [1, ids..., mask...] as floats, shape [1, 1 + 2L]."""
    inputs = [helper.make_tensor_value_info(n, TensorProto.INT64, [1, "l"]) for n in names]
    nodes = [helper.make_node("Cast", [n], [n + "_f"], to=TensorProto.FLOAT) for n in names]
    nodes.append(helper.make_node("Concat", ["head"] + [n + "_f" for n in names], ["cat"], axis=1))
    out_type = TensorProto.FLOAT16 if fp16 else TensorProto.FLOAT
    nodes.append(helper.make_node("Cast", ["cat"], ["text_embeds"], to=out_type))
    nodes.append(helper.make_node("Neg", ["cat"], ["pooler_output"]))
    outputs = [helper.make_tensor_value_info("pooler_output", TensorProto.FLOAT, [1, "w"]),
               helper.make_tensor_value_info("text_embeds", out_type, [1, "w"])]
    inits = [numpy_helper.from_array(np.ones((1, 1), np.float32), "head")]
    save(helper.make_graph(nodes, "clap_text", inputs, outputs, initializer=inits), path)


def models(out, tokenizer_json):
    with open(tokenizer_json) as f:
        tok = json.load(f)
    tok["truncation"] = None  # the engine truncates, not the tokenizer
    variants = {
        "default": dict(),
        "upper": dict(audio=dict(names=("INPUT_FEATURES", "Is_Longer"))),
        "melflag": dict(audio=dict(names=("mel", "flag"))),
        "single": dict(audio=dict(names=("input_features",))),
        "both_outputs": dict(audio=dict(outputs=("pooler_output", "audio_embeds"))),
        "n1d": dict(audio=dict(shape="n1d")),
        "n2d": dict(audio=dict(shape="n2d")),
        "n+1d": dict(audio=dict(shape="n+1d")),
        "d0": dict(audio=dict(shape="d0")),
        "fp16": dict(fp16=True),
        "text_upper": dict(text=("INPUT_IDS", "Attention_Mask")),
        "text_contains": dict(text=("text_input_ids", "text_attention_mask")),
        "text_input_mask": dict(text=("input_mask",)),
        "text_ids_only": dict(text=("input_ids",)),
    }
    for name, v in variants.items():
        d = os.path.join(out, name)
        os.makedirs(d, exist_ok=True)
        audio_graph(os.path.join(d, "audio_model.onnx"), **v.get("audio", {}))
        text_file = "text_model_fp16.onnx" if v.get("fp16") else "text_model.onnx"
        text_graph(os.path.join(d, text_file), names=v.get("text", ("input_ids", "attention_mask")),
                   fp16=v.get("fp16", False))
        with open(os.path.join(d, "tokenizer.json"), "w") as f:
            json.dump(tok, f)
        with open(os.path.join(d, "config.json"), "w") as f:
            json.dump({"model_type": "clap"}, f)
    # The settings files as the published larger general checkpoint ships them.
    d = os.path.join(out, "larger_general")
    shutil.copytree(os.path.join(out, "fp16"), d)
    with open(os.path.join(d, "preprocessor_config.json"), "w") as f:
        json.dump({"chunk_length_s": 10, "feature_extractor_type": "ClapFeatureExtractor", "feature_size": 64,
                   "fft_window_size": 1024, "frequency_max": 14000, "frequency_min": 50, "hop_length": 480,
                   "max_length_s": 10, "n_fft": 1024, "nb_frequency_bins": 513, "nb_max_frames": 1000,
                   "nb_max_samples": 480000, "padding": "repeatpad", "padding_side": "right",
                   "padding_value": 0.0, "processor_class": "ClapProcessor", "return_attention_mask": False,
                   "sampling_rate": 48000, "top_db": None, "truncation": "fusion"}, f, indent=2)
    with open(os.path.join(d, "tokenizer_config.json"), "w") as f:
        json.dump({"add_prefix_space": False, "bos_token": "<s>", "clean_up_tokenization_spaces": True,
                   "cls_token": "<s>", "eos_token": "</s>", "errors": "replace",
                   "added_tokens_decoder": {"1": {"content": "<pad>", "special": True}},
                   "mask_token": "<mask>", "model_max_length": 512, "pad_token": "<pad>",
                   "processor_class": "ClapProcessor", "sep_token": "</s>",
                   "tokenizer_class": "RobertaTokenizer", "trim_offsets": True, "unk_token": "<unk>"}, f, indent=2)


# ---- numpy reference of the front end ----

def mel_bank(sr, n_fft, n_mels, f_min, f_max, slaney):
    if slaney:
        def to_mel(f):
            return 3.0 * f / 200.0 if f < 1000.0 else 15.0 + np.log(f / 1000.0) * 14.54507850578556
        def to_hz(m):
            return 200.0 * m / 3.0 if m < 15.0 else 1000.0 * np.exp((m - 15.0) * 0.06875177742094912)
    else:
        def to_mel(f):
            return 2595.0 * np.log10(1.0 + f / 700.0)
        def to_hz(m):
            return 700.0 * (10.0 ** (m / 2595.0) - 1.0)
    lo, hi = to_mel(f_min), to_mel(f_max)
    h = np.array([to_hz(lo + i * (hi - lo) / (n_mels + 1)) for i in range(n_mels + 2)])
    bins = n_fft // 2 + 1
    c = np.arange(bins) * (sr * 0.5) / max(n_fft // 2, 1)
    eps = 2.220446049250313e-16
    d = np.diff(h)
    bank = np.zeros((bins, n_mels), np.float32)
    for j in range(n_mels):
        down = (c - h[j]) / max(abs(d[j]), eps)
        up = (h[j + 2] - c) / max(abs(d[j + 1]), eps)
        w = np.maximum(np.minimum(down, up), 0.0).astype(np.float32)
        if slaney:
            w = w * np.float32(2.0 / (h[j + 2] - h[j]))
        bank[:, j] = w
    return bank


def hann(n):
    k = np.arange(n, dtype=np.float32)
    return (np.float32(0.5) - np.float32(0.5) * np.cos(np.float32(6.2831855) * k / np.float32(n))).astype(np.float32)


def log_mel(x, bank, n_fft=1024, hop=480):
    x = np.asarray(x, np.float32)
    p = n_fft // 2
    padded = np.full(len(x) + 2 * p, x[0], np.float32) if len(x) == 1 else np.pad(x, p, mode="reflect")
    frames = (len(padded) - n_fft) // hop + 1
    idx = np.arange(n_fft)[None, :] + hop * np.arange(frames)[:, None]
    spec = np.fft.rfft(padded[idx] * hann(n_fft)[None, :], axis=1)
    power = (spec.real ** 2 + spec.imag ** 2).astype(np.float32)
    e = power @ bank
    return (10.0 * np.log10(np.maximum(e, np.float32(1e-10)))).astype(np.float32)


def test_signal(n, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / 48000.0
    return (0.3 * np.sin(2 * np.pi * 440 * t) + 0.2 * np.sin(2 * np.pi * 3000 * t)
            + 0.05 * rng.standard_normal(n)).astype(np.float32)


def frontend(out):
    os.makedirs(out, exist_ok=True)
    def put(name, a):
        np.asarray(a, np.float32).tofile(os.path.join(out, name + ".bin"))
    htk = mel_bank(48000, 1024, 64, 0.0, 14000.0, False)
    slaney = mel_bank(48000, 1024, 64, 0.0, 14000.0, True)
    put("htk", htk)
    put("slaney", slaney)
    L = 480000
    short = test_signal(200000, 1)
    put("short", short)
    put("single", log_mel([0.5], htk))
    put("repeatpad", log_mel(np.concatenate([short, short, np.zeros(80000, np.float32)]), htk))
    put("repeat", log_mel(np.concatenate([short, short, short[:80000]]), htk))
    put("pad", log_mel(np.concatenate([short, np.zeros(280000, np.float32)]), htk))
    long_clip = test_signal(L + 480, 2)
    put("long", long_clip)
    m = log_mel(long_clip, htk)  # 1002 rows
    K = 1001
    g = np.float32(m.shape[0] - 1) / np.float32(K - 1)
    q = np.arange(K, dtype=np.float32) * g
    lo = np.minimum(np.floor(q).astype(int), m.shape[0] - 1)
    hi = np.minimum(np.ceil(q).astype(int), m.shape[0] - 1)
    w = (q - np.floor(q))[:, None]
    shrunk = m[lo] * (1 - w) + m[hi] * w
    v = m.shape[0] - K
    put("fusion", np.stack([shrunk, m[:K], m[v // 2:v // 2 + K], m[v:]]))
    crop_clip = test_signal(L + 1000, 3)
    put("crop_clip", crop_clip)
    put("rand_trunc", log_mel(crop_clip[500:500 + L], slaney))
    src = test_signal(44100, 4)
    put("src44k", src)
    r = np.float32(44100) / np.float32(48000)
    n_out = int(np.ceil(np.float32(44100) / r))
    pos = np.arange(n_out, dtype=np.float32) * r
    j = np.floor(pos).astype(int)
    f = pos - np.floor(pos)
    nxt = np.minimum(j + 1, len(src) - 1)
    res = np.where(j < len(src) - 1, src[np.minimum(j, len(src) - 1)] * (1 - f) + src[nxt] * f,
                   np.where(j < len(src), src[np.minimum(j, len(src) - 1)], 0.0))
    put("resampled", res)


def bench(n):
    """N clips of 2 s brought to 10 s (repeatpad, fusion: HTK log-mel, four
    channels), the way the engine prepares a 2 s search window."""
    import time
    htk = mel_bank(48000, 1024, 64, 0.0, 14000.0, False)
    clip = test_signal(96000, 5)
    start = time.perf_counter()
    for _ in range(n):
        padded = np.concatenate([clip] * 5)
        m = log_mel(padded, htk)
        np.stack([m, m, m, m])[None]
    elapsed = time.perf_counter() - start
    print("clips_per_second %.3f" % (n / elapsed))


if __name__ == "__main__":
    if sys.argv[1] == "models":
        models(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "bench":
        bench(int(sys.argv[2]))
    elif sys.argv[1] == "frontend":
        frontend(sys.argv[2])
    else:
        sys.exit("unknown mode " + sys.argv[1])
