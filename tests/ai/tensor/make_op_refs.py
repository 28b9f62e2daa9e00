"""Writes ops.safetensors: random inputs of the tensor layer's ops and their
outputs computed with numpy in float64, as f32 tensors named <case>.<part>."""
import json
import math
import struct
import sys

import numpy as np

rng = np.random.default_rng(11)
out = {}


def rand(*shape):
    return rng.standard_normal(shape)


def put(case, **parts):
    for name, value in parts.items():
        out[f"{case}.{name}"] = np.asarray(value, dtype=np.float64)


def erf(x):
    return np.vectorize(math.erf)(x)


def softmax(s):
    e = np.exp(s - s.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)


def attention(q, k, v, heads, visible):
    """visible[i, j]: query i may see key j."""
    dh = q.shape[1] // heads
    o = np.zeros((q.shape[0], q.shape[1]))
    for h in range(heads):
        s = slice(h * dh, (h + 1) * dh)
        scores = np.where(visible, q[:, s] @ k[:, s].T / math.sqrt(dh), -np.inf)
        o[:, s] = softmax(scores) @ v[:, s]
    return o


x, w, b = rand(5, 7), rand(3, 7), rand(3)
put("linear", x=x, w=w, b=b, y=x @ w.T + b)
a, bb = rand(4, 6), rand(6, 5)
put("matmul", a=a, b=bb, y=a @ bb)
x, g, b = rand(3, 10) * 3 + 1, rand(10), rand(10)
mean, var = x.mean(-1, keepdims=True), x.var(-1, keepdims=True)
put("layer_norm", x=x, g=g, b=b, y=(x - mean) / np.sqrt(var + 1e-5) * g + b)
x = np.linspace(-9, 9, 181)
put("gelu", x=x, y=0.5 * x * (1 + erf(x / math.sqrt(2))))
put("quick_gelu", x=x, y=x / (1 + np.exp(-1.702 * x)))
put("relu", x=x, y=np.maximum(x, 0))
x = rand(4, 9) * 4
put("softmax", x=x, y=softmax(x))

q, k, v = rand(6, 8), rand(6, 8), rand(6, 8)
put("self_attention", q=q, k=k, v=v, y=attention(q, k, v, 2, np.ones((6, 6), bool)))
pad = np.array([1, 1, 1, 0, 0, 1])
put("padded_attention", q=q, k=k, v=v, mask=pad,
    y=attention(q, k, v, 2, np.broadcast_to(pad.astype(bool), (6, 6))))
put("causal_attention", q=q, k=k, v=v, y=attention(q, k, v, 2, np.tril(np.ones((6, 6), bool))))
# Two new decoder tokens over four cached ones: query i sees keys up to 4 + i.
put("cached_causal_attention", q=q[4:], k=k, v=v,
    y=attention(q[4:], k, v, 2, np.tril(np.ones((2, 6), bool), k=4)))
qc, kc, vc = rand(3, 8), rand(7, 8), rand(7, 8)
put("cross_attention", q=qc, k=kc, v=vc, y=attention(qc, kc, vc, 4, np.ones((3, 7), bool)))
# Blocks of enough queries to take the packed kernels: heads 20 wide (a
# panel and a part), 35 keys (two panels and a part), masks as above.
ql, kl, vl = rand(21, 40), rand(35, 40), rand(35, 40)
put("long_cross_attention", q=ql, k=kl, v=vl, y=attention(ql, kl, vl, 2, np.ones((21, 35), bool)))
padl = (np.arange(35) % 3 != 1).astype(np.int64)
put("long_padded_attention", q=ql, k=kl, v=vl, mask=padl,
    y=attention(ql, kl, vl, 2, np.broadcast_to(padl.astype(bool), (21, 35))))
put("long_causal_attention", q=ql, k=kl, v=vl, y=attention(ql, kl, vl, 2, np.tril(np.ones((21, 35), bool), k=14)))


def conv1d(x, w, b, stride, pad):
    cin, t = x.shape
    cout, _, kernel = w.shape
    xp = np.pad(x, ((0, 0), (pad, pad)))
    tout = (t + 2 * pad - kernel) // stride + 1
    y = np.zeros((cout, tout))
    for o in range(tout):
        y[:, o] = np.einsum("ock,ck->o", w, xp[:, o * stride:o * stride + kernel]) + b
    return y


x, w, b = rand(3, 10), rand(4, 3, 3), rand(4)
put("conv1d_stride1", x=x, w=w, b=b, y=conv1d(x, w, b, 1, 1))
put("conv1d_stride2", x=x, w=w, b=b, y=conv1d(x, w, b, 2, 1))
x = rand(3, 11)
put("conv1d_stride2_odd", x=x, w=w, b=b, y=conv1d(x, w, b, 2, 1))

img, w, b = rand(3, 8, 12), rand(5, 3, 4, 4), rand(5)
patches = [np.einsum("dcyx,cyx->d", w, img[:, py * 4:(py + 1) * 4, px * 4:(px + 1) * 4]) + b
           for py in range(2) for px in range(3)]
put("patch_embedding", x=img, w=w, b=b, y=np.stack(patches))

header, blobs, offset = {}, [], 0
for name, arr in out.items():
    data = arr.astype("<f4").tobytes()
    header[name] = {"dtype": "F32", "shape": list(arr.shape), "data_offsets": [offset, offset + len(data)]}
    blobs.append(data)
    offset += len(data)
text = json.dumps(header).encode()
with open(sys.argv[1], "wb") as f:
    f.write(struct.pack("<Q", len(text)))
    f.write(text)
    for blob in blobs:
        f.write(blob)
