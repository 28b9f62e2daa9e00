"""Random DINOv2 / CLIP vision checkpoints, a numpy forward pass, ONNX exports.

  dinov2|clip WEIGHTS --size tiny|full [--input IN.f32 --output OUT.f32] [--onnx PATH]

WEIGHTS gets a safetensors file in the published layout (DINOv2: "blocks.N...",
CLIP: "vision_model.encoder.layers.N..."). With --input, IN.f32 holds the
[3, 224, 224] float32 picture tensor and OUT.f32 receives the model output
computed here in float64 (independently of the C++ code). --onnx writes the
same tower as an ONNX graph with input "pixel_values" [1, 3, 224, 224].
"""
import argparse
import json
import math
import struct

import numpy as np

CONFIGS = {
    "dinov2": {
        "tiny": dict(depth=2, width=32, heads=4, patch=14, grid=4, mlp=64, classes=10),
        "full": dict(depth=12, width=384, heads=6, patch=14, grid=37, mlp=1536, classes=1000),
    },
    "clip": {
        "tiny": dict(depth=2, width=32, heads=4, patch=32, mlp=64, image=224),
        "full": dict(depth=12, width=768, heads=12, patch=32, mlp=3072, image=224),
    },
}


def write_safetensors(path, tensors):
    header, offset, blobs = {}, 0, []
    for name, arr in tensors.items():
        data = np.ascontiguousarray(arr, dtype="<f4").tobytes()
        header[name] = {"dtype": "F32", "shape": list(arr.shape), "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
        blobs.append(data)
    text = json.dumps(header).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for b in blobs:
            f.write(b)


def dinov2_weights(c, rng):
    d, m = c["width"], c["mlp"]
    r = lambda *s, scale=0.05: (rng.standard_normal(s) * scale).astype(np.float32)
    w = {
        "patch_embed.proj.weight": r(d, 3, c["patch"], c["patch"]),
        "patch_embed.proj.bias": r(d),
        "cls_token": r(1, 1, d, scale=0.5),
        "pos_embed": r(1, 1 + c["grid"] ** 2, d, scale=0.5),
        "norm.weight": 1 + r(d), "norm.bias": r(d),
        "head.weight": r(c["classes"], 2 * d), "head.bias": r(c["classes"]),
    }
    for i in range(c["depth"]):
        p = "blocks.%d." % i
        w.update({
            p + "norm1.weight": 1 + r(d), p + "norm1.bias": r(d),
            p + "attn.qkv.weight": r(3 * d, d, scale=0.2), p + "attn.qkv.bias": r(3 * d),
            p + "attn.proj.weight": r(d, d, scale=0.2), p + "attn.proj.bias": r(d),
            p + "ls1.gamma": 0.5 + r(d), p + "ls2.gamma": 0.5 + r(d),
            p + "norm2.weight": 1 + r(d), p + "norm2.bias": r(d),
            p + "mlp.fc1.weight": r(m, d, scale=0.2), p + "mlp.fc1.bias": r(m),
            p + "mlp.fc2.weight": r(d, m, scale=0.2), p + "mlp.fc2.bias": r(d),
        })
    return w


def clip_weights(c, rng):
    d, m = c["width"], c["mlp"]
    n = (c["image"] // c["patch"]) ** 2 + 1
    r = lambda *s, scale=0.05: (rng.standard_normal(s) * scale).astype(np.float32)
    v = "vision_model."
    w = {
        v + "embeddings.patch_embedding.weight": r(d, 3, c["patch"], c["patch"]),
        v + "embeddings.class_embedding": r(d, scale=0.5),
        v + "embeddings.position_embedding.weight": r(n, d, scale=0.5),
        v + "pre_layrnorm.weight": 1 + r(d), v + "pre_layrnorm.bias": r(d),
        v + "post_layernorm.weight": 1 + r(d), v + "post_layernorm.bias": r(d),
    }
    for i in range(c["depth"]):
        p = v + "encoder.layers.%d." % i
        for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
            w[p + "self_attn.%s.weight" % proj] = r(d, d, scale=0.2)
            w[p + "self_attn.%s.bias" % proj] = r(d)
        w.update({
            p + "layer_norm1.weight": 1 + r(d), p + "layer_norm1.bias": r(d),
            p + "layer_norm2.weight": 1 + r(d), p + "layer_norm2.bias": r(d),
            p + "mlp.fc1.weight": r(m, d, scale=0.2), p + "mlp.fc1.bias": r(m),
            p + "mlp.fc2.weight": r(d, m, scale=0.2), p + "mlp.fc2.bias": r(d),
        })
    return w


# --- numpy reference, float64 ------------------------------------------------

def layer_norm(x, g, b, eps=1e-5):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * g + b


def attention(x, wqkv, bqkv, wo, bo, heads):
    n, d = x.shape
    hd = d // heads
    qkv = x @ wqkv.T + bqkv
    q, k, v = qkv[:, :d], qkv[:, d:2 * d], qkv[:, 2 * d:]
    out = np.zeros_like(x)
    for h in range(heads):
        s = slice(h * hd, (h + 1) * hd)
        a = q[:, s] @ k[:, s].T / math.sqrt(hd)
        a = np.exp(a - a.max(-1, keepdims=True))
        a /= a.sum(-1, keepdims=True)
        out[:, s] = a @ v[:, s]
    return out @ wo.T + bo


def patches(img, w, b, p):
    c, h, wd = img.shape
    gh, gw = h // p, wd // p
    cols = img.reshape(c, gh, p, gw, p).transpose(1, 3, 0, 2, 4).reshape(gh * gw, c * p * p)
    out = cols @ w.reshape(w.shape[0], -1).T
    return out + b if b is not None else out


erf = np.vectorize(math.erf)


def gelu(x):
    return 0.5 * x * (1 + erf(x / math.sqrt(2)))


def dinov2_positions(w, c, gh, gw):
    g, d = c["grid"], c["width"]
    table = w["pos_embed"].astype(np.float64)[0]
    grid = table[1:].reshape(g, g, d)
    ys = [min(y * g // gh, g - 1) for y in range(gh)]
    xs = [min(x * g // gw, g - 1) for x in range(gw)]
    return np.concatenate([table[:1], grid[ys][:, xs].reshape(gh * gw, d)])


def dinov2_forward(w, c, img):
    w64 = {k: v.astype(np.float64) for k, v in w.items()}
    p, d = c["patch"], c["width"]
    gh, gw = img.shape[1] // p, img.shape[2] // p
    x = patches(img, w64["patch_embed.proj.weight"], w64["patch_embed.proj.bias"], p)
    x = np.concatenate([w64["cls_token"][0], x]) + dinov2_positions(w, c, gh, gw)
    for i in range(c["depth"]):
        q = lambda n: w64["blocks.%d.%s" % (i, n)]
        h = layer_norm(x, q("norm1.weight"), q("norm1.bias"))
        x = x + q("ls1.gamma") * attention(h, q("attn.qkv.weight"), q("attn.qkv.bias"),
                                           q("attn.proj.weight"), q("attn.proj.bias"), c["heads"])
        h = layer_norm(x, q("norm2.weight"), q("norm2.bias"))
        h = gelu(h @ q("mlp.fc1.weight").T + q("mlp.fc1.bias")) @ q("mlp.fc2.weight").T + q("mlp.fc2.bias")
        x = x + q("ls2.gamma") * h
    x = layer_norm(x, w64["norm.weight"], w64["norm.bias"])
    feat = np.concatenate([x[0], x[1:].mean(0)])
    return feat @ w64["head.weight"].T + w64["head.bias"]


def clip_qkv(w, p):
    wq = np.concatenate([w[p + "self_attn.%s.weight" % n] for n in ("q_proj", "k_proj", "v_proj")])
    bq = np.concatenate([w[p + "self_attn.%s.bias" % n] for n in ("q_proj", "k_proj", "v_proj")])
    return wq, bq


def clip_forward(w, c, img):
    w64 = {k: v.astype(np.float64) for k, v in w.items()}
    v = "vision_model."
    x = patches(img, w64[v + "embeddings.patch_embedding.weight"], None, c["patch"])
    x = np.concatenate([w64[v + "embeddings.class_embedding"][None], x])
    x = x + w64[v + "embeddings.position_embedding.weight"]
    x = layer_norm(x, w64[v + "pre_layrnorm.weight"], w64[v + "pre_layrnorm.bias"])
    for i in range(c["depth"]):
        p = v + "encoder.layers.%d." % i
        h = layer_norm(x, w64[p + "layer_norm1.weight"], w64[p + "layer_norm1.bias"])
        wq, bq = clip_qkv(w64, p)
        x = x + attention(h, wq, bq, w64[p + "self_attn.out_proj.weight"], w64[p + "self_attn.out_proj.bias"], c["heads"])
        h = layer_norm(x, w64[p + "layer_norm2.weight"], w64[p + "layer_norm2.bias"])
        h = h @ w64[p + "mlp.fc1.weight"].T + w64[p + "mlp.fc1.bias"]
        h = h / (1 + np.exp(-1.702 * h))
        x = x + h @ w64[p + "mlp.fc2.weight"].T + w64[p + "mlp.fc2.bias"]
    return layer_norm(x[:1], w64[v + "post_layernorm.weight"], w64[v + "post_layernorm.bias"])[0]


# --- ONNX export ---------------------------------------------------------------

def export_onnx(kind, w, c, path):
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    nodes, inits = [], []
    counter = [0]

    def name(prefix):
        counter[0] += 1
        return "%s_%d" % (prefix, counter[0])

    def init(arr, prefix="w"):
        n = name(prefix)
        arr = np.asarray(arr)
        dtype = np.int64 if arr.dtype.kind == "i" else np.float32
        inits.append(numpy_helper.from_array(np.array(arr, dtype=dtype, order="C"), n))
        return n

    def node(op, inputs, **attrs):
        out = name(op.lower())
        nodes.append(helper.make_node(op, inputs, [out], **attrs))
        return out

    def linear(x, weight, bias):
        return node("Add", [node("MatMul", [x, init(weight.T)]), init(bias)])

    def ln(x, g, b):
        return node("LayerNormalization", [x, init(g), init(b)], axis=-1, epsilon=1e-5)

    def attn(x, wqkv, bqkv, wo, bo, heads, d):
        hd = d // heads
        qkv = linear(x, wqkv, bqkv)  # [1, n, 3d]
        shape = init(np.array([1, -1, 3, heads, hd], np.int64), "shape")
        r = node("Transpose", [node("Reshape", [qkv, shape])], perm=[2, 0, 3, 1, 4])  # [3, 1, h, n, hd]
        parts = [node("Gather", [r, init(np.array(i, np.int64), "idx")], axis=0) for i in range(3)]
        q, k, v = parts
        scores = node("Mul", [node("MatMul", [q, node("Transpose", [k], perm=[0, 1, 3, 2])]),
                              init(np.array(1 / math.sqrt(hd), np.float32))])
        ctx = node("MatMul", [node("Softmax", [scores], axis=-1), v])  # [1, h, n, hd]
        ctx = node("Reshape", [node("Transpose", [ctx], perm=[0, 2, 1, 3]),
                               init(np.array([1, -1, d], np.int64), "shape")])
        return linear(ctx, wo, bo)

    x_in = helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, 224, 224])
    d = c["width"]
    if kind == "dinov2":
        p = c["patch"]
        conv = node("Conv", ["pixel_values", init(w["patch_embed.proj.weight"]), init(w["patch_embed.proj.bias"])],
                    strides=[p, p], kernel_shape=[p, p])
        tokens = node("Transpose", [node("Reshape", [conv, init(np.array([1, d, -1], np.int64), "shape")])], perm=[0, 2, 1])
        x = node("Concat", [init(w["cls_token"]), tokens], axis=1)
        x = node("Add", [x, init(dinov2_positions(w, c, 224 // p, 224 // p)[None])])
        for i in range(c["depth"]):
            q = lambda n: w["blocks.%d.%s" % (i, n)]
            h = ln(x, q("norm1.weight"), q("norm1.bias"))
            a = attn(h, q("attn.qkv.weight"), q("attn.qkv.bias"), q("attn.proj.weight"), q("attn.proj.bias"), c["heads"], d)
            x = node("Add", [x, node("Mul", [a, init(q("ls1.gamma"))])])
            h = ln(x, q("norm2.weight"), q("norm2.bias"))
            h = linear(h, q("mlp.fc1.weight"), q("mlp.fc1.bias"))
            erf_ = node("Erf", [node("Mul", [h, init(np.array(1 / math.sqrt(2), np.float32))])])
            h = node("Mul", [node("Mul", [h, node("Add", [erf_, init(np.array(1.0, np.float32))])]),
                             init(np.array(0.5, np.float32))])
            h = linear(h, q("mlp.fc2.weight"), q("mlp.fc2.bias"))
            x = node("Add", [x, node("Mul", [h, init(q("ls2.gamma"))])])
        x = ln(x, w["norm.weight"], w["norm.bias"])
        cls = node("Slice", [x, init(np.array([0], np.int64), "s"), init(np.array([1], np.int64), "e"),
                             init(np.array([1], np.int64), "a")])
        rest = node("Slice", [x, init(np.array([1], np.int64), "s"), init(np.array([1 << 30], np.int64), "e"),
                              init(np.array([1], np.int64), "a")])
        mean = node("ReduceMean", [rest], axes=[1], keepdims=1)
        feat = node("Reshape", [node("Concat", [cls, mean], axis=2), init(np.array([1, 2 * d], np.int64), "shape")])
        out = linear(feat, w["head.weight"], w["head.bias"])
        width = c["classes"]
    else:
        v = "vision_model."
        p = c["patch"]
        conv = node("Conv", ["pixel_values", init(w[v + "embeddings.patch_embedding.weight"])],
                    strides=[p, p], kernel_shape=[p, p])
        tokens = node("Transpose", [node("Reshape", [conv, init(np.array([1, d, -1], np.int64), "shape")])], perm=[0, 2, 1])
        x = node("Concat", [init(w[v + "embeddings.class_embedding"][None, None]), tokens], axis=1)
        x = node("Add", [x, init(w[v + "embeddings.position_embedding.weight"][None])])
        x = ln(x, w[v + "pre_layrnorm.weight"], w[v + "pre_layrnorm.bias"])
        for i in range(c["depth"]):
            pp = v + "encoder.layers.%d." % i
            h = ln(x, w[pp + "layer_norm1.weight"], w[pp + "layer_norm1.bias"])
            wq, bq = clip_qkv(w, pp)
            x = node("Add", [x, attn(h, wq, bq, w[pp + "self_attn.out_proj.weight"], w[pp + "self_attn.out_proj.bias"], c["heads"], d)])
            h = ln(x, w[pp + "layer_norm2.weight"], w[pp + "layer_norm2.bias"])
            h = linear(h, w[pp + "mlp.fc1.weight"], w[pp + "mlp.fc1.bias"])
            h = node("Mul", [h, node("Sigmoid", [node("Mul", [h, init(np.array(1.702, np.float32))])])])
            x = node("Add", [x, linear(h, w[pp + "mlp.fc2.weight"], w[pp + "mlp.fc2.bias"])])
        cls = node("Slice", [x, init(np.array([0], np.int64), "s"), init(np.array([1], np.int64), "e"),
                             init(np.array([1], np.int64), "a")])
        cls = node("Reshape", [cls, init(np.array([1, d], np.int64), "shape")])
        out = ln(cls, w[v + "post_layernorm.weight"], w[v + "post_layernorm.bias"])
        width = d
    nodes.append(helper.make_node("Identity", [out], ["embedding"]))
    y = helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, width])
    graph = helper.make_graph(nodes, kind, [x_in], [y], initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, path, save_as_external_data=True, location=path.split("/")[-1] + ".data")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=["dinov2", "clip"])
    ap.add_argument("weights")
    ap.add_argument("--size", default="tiny")
    ap.add_argument("--input")
    ap.add_argument("--output")
    ap.add_argument("--onnx")
    ap.add_argument("--drop", help="leave this tensor out of the checkpoint")
    a = ap.parse_args()
    c = CONFIGS[a.kind][a.size]
    rng = np.random.default_rng(11)
    w = dinov2_weights(c, rng) if a.kind == "dinov2" else clip_weights(c, rng)
    kept = {k: v for k, v in w.items() if k != a.drop}
    write_safetensors(a.weights, kept)
    if a.input:
        img = np.fromfile(a.input, dtype="<f4").astype(np.float64).reshape(3, 224, 224)
        out = dinov2_forward(w, c, img) if a.kind == "dinov2" else clip_forward(w, c, img)
        np.asarray(out, dtype="<f4").tofile(a.output)
    if a.onnx:
        export_onnx(a.kind, w, c, a.onnx)


if __name__ == "__main__":
    main()
