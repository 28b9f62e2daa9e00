"""Writes tiny SigLIP-shaped ONNX graphs for the image-text engine tests and
benchmark, under the published exports' file and input names.

  vision OUT [--outputs a,b] [--layout nd|nd4|n1d|n+1d|n0] [--batch dynamic|1]
      pixel_values [N, 3, S, S] -> per-channel means [N, 3]; output k holds
      the means rolled left by k channels, so a test can tell which output
      the engine chose. nd4 appends the means' mean, [N, 4], the width of the
      text graph's vectors (the demo's stand-in pair).
  text OUT [--outputs a,b] [--layout d|1d|11d|2d|scalar|fp16] [--zero] [--width W] [--words]
      input_ids [1, 64] int64 -> sum(ids) * roll([1, 2, 3, 4], k) as [1, 4]
      (all zeros with --zero), reshaped by --layout; --width 3 keeps the
      first three values, the width of the plain vision graph's vectors, and
      a width past 4 continues the row 5, 6, ... (768 pairs with vit).
      --words instead sums one fixed row per token: row (id mod 512) of a
      [512, W] table drawn from a normal distribution with seed 0, row 0 (the
      pad id) all zeros, the table's columns rolled left by k; so texts of
      different tokens point different ways (the demo's stand-in pair).
  vit OUT [--size 256]
      a ViT-B/16-sized vision encoder (12 layers, width 768, patch 16) with
      random weights, pooled to image_embeds [N, 768]; for the benchmark.
"""
import argparse

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def save(nodes, name, inputs, outputs, inits, out):
    graph = helper.make_graph(nodes, name, inputs, outputs, initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, out)


def vision(args):
    batch = 1 if args.batch == "1" else "N"
    nodes = [helper.make_node("ReduceMean", ["pixel_values"], ["means"], axes=[2, 3], keepdims=0)]
    inits = []
    outputs = []
    for k, name in enumerate(args.outputs.split(",")):
        perm = np.array([(c + k) % 3 for c in range(3)], dtype=np.int64)
        inits.append(const(f"perm{k}", perm))
        rolled = f"rolled{k}"
        nodes.append(helper.make_node("Gather", ["means", f"perm{k}"], [rolled], axis=1))
        if args.layout == "nd":
            nodes.append(helper.make_node("Identity", [rolled], [name]))
            shape = [batch, 3]
        elif args.layout == "nd4":
            nodes.append(helper.make_node("ReduceMean", [rolled], [f"overall{k}"], axes=[1], keepdims=1))
            nodes.append(helper.make_node("Concat", [rolled, f"overall{k}"], [name], axis=1))
            shape = [batch, 4]
        elif args.layout == "n1d":
            inits.append(const(f"axes{k}", np.array([1], dtype=np.int64)))
            nodes.append(helper.make_node("Unsqueeze", [rolled, f"axes{k}"], [name]))
            shape = [batch, 1, 3]
        elif args.layout == "n+1d":
            inits.append(const(f"s{k}", np.array([0], dtype=np.int64)))
            inits.append(const(f"e{k}", np.array([1], dtype=np.int64)))
            nodes.append(helper.make_node("Slice", [rolled, f"s{k}", f"e{k}"], [f"first{k}"]))
            nodes.append(helper.make_node("Concat", [rolled, f"first{k}"], [name], axis=0))
            shape = ["M", 3]
        elif args.layout == "n0":
            inits.append(const(f"s{k}", np.array([0], dtype=np.int64)))
            inits.append(const(f"e{k}", np.array([0], dtype=np.int64)))
            inits.append(const(f"a{k}", np.array([1], dtype=np.int64)))
            nodes.append(helper.make_node("Slice", [rolled, f"s{k}", f"e{k}", f"a{k}"], [name]))
            shape = [batch, 0]
        outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, shape))
    inputs = [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [batch, 3, "S", "S"])]
    save(nodes, "siglip_vision", inputs, outputs, inits, args.out)


WORD_ROWS = 512


def text(args):
    w = args.width
    base = np.arange(1.0, max(4, w) + 1.0, dtype=np.float32)
    inits = []
    if args.words:
        table = np.random.default_rng(0).standard_normal((WORD_ROWS, w)).astype(np.float32)
        table[0] = 0.0
        inits += [const("rows", np.array(WORD_ROWS, dtype=np.int64)), const("token_axis", np.array([1], dtype=np.int64))]
        nodes = [helper.make_node("Mod", ["input_ids", "rows"], ["row_ids"])]  # [1, 64]
    else:
        nodes = [
            helper.make_node("Cast", ["input_ids"], ["ids_f"], to=TensorProto.FLOAT),
            helper.make_node("ReduceSum", ["ids_f"], ["total"], keepdims=1),  # [1, 1]
        ]
    outputs = []
    for k, name in enumerate(args.outputs.split(",")):
        vec = f"vec{k}"
        if args.words:
            inits.append(const(f"table{k}", np.roll(table, -k, axis=1)))
            nodes.append(helper.make_node("Gather", [f"table{k}", "row_ids"], [f"token_rows{k}"], axis=0))  # [1, 64, w]
            nodes.append(helper.make_node("ReduceSum", [f"token_rows{k}", "token_axis"], [vec], keepdims=0))  # [1, w]
        else:
            row = np.zeros(w, np.float32) if args.zero else np.roll(base, -k)[:w]
            inits.append(const(f"row{k}", row.reshape(1, w)))
            nodes.append(helper.make_node("Mul", ["total", f"row{k}"], [vec]))  # [1, w]
        elem = TensorProto.FLOAT
        if args.layout == "1d":
            nodes.append(helper.make_node("Identity", [vec], [name]))
            shape = [1, w]
        elif args.layout == "d":
            inits.append(const(f"shape{k}", np.array([w], dtype=np.int64)))
            nodes.append(helper.make_node("Reshape", [vec, f"shape{k}"], [name]))
            shape = [w]
        elif args.layout == "11d":
            inits.append(const(f"shape{k}", np.array([1, 1, w], dtype=np.int64)))
            nodes.append(helper.make_node("Reshape", [vec, f"shape{k}"], [name]))
            shape = [1, 1, w]
        elif args.layout == "2d":
            nodes.append(helper.make_node("Concat", [vec, vec], [name], axis=0))
            shape = [2, w]
        elif args.layout == "scalar":
            nodes.append(helper.make_node("ReduceSum", [vec], [name], keepdims=0))
            shape = []
        elif args.layout == "fp16":
            nodes.append(helper.make_node("Cast", [vec], [name], to=TensorProto.FLOAT16))
            elem = TensorProto.FLOAT16
            shape = [1, w]
        outputs.append(helper.make_tensor_value_info(name, elem, shape))
    inputs = [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, 64])]
    save(nodes, "siglip_text", inputs, outputs, inits, args.out)


def vit(args):
    rng = np.random.default_rng(7)
    width, layers, heads, patch, mlp = 768, 12, 12, 16, 3072
    grid = args.size // patch
    tokens = grid * grid
    head_dim = width // heads

    def w(name, *shape, scale=0.02):
        inits.append(const(name, (rng.standard_normal(shape) * scale).astype(np.float32)))
        return name

    def i64(name, values):
        inits.append(const(name, np.array(values, dtype=np.int64)))
        return name

    inits = []
    nodes = [
        helper.make_node("Conv", ["pixel_values", w("patch_w", width, 3, patch, patch), w("patch_b", width)],
                         ["patches"], strides=[patch, patch]),
        helper.make_node("Reshape", ["patches", i64("flat", [0, width, tokens])], ["flat_p"]),
        helper.make_node("Transpose", ["flat_p"], ["x0_"], perm=[0, 2, 1]),
        helper.make_node("Add", ["x0_", w("pos", 1, tokens, width)], ["x0"]),
    ]
    i64("qkv_shape", [0, tokens, heads, head_dim])
    i64("merge_shape", [0, tokens, width])
    inits.append(const("scale", np.array(1.0 / np.sqrt(head_dim), dtype=np.float32)))
    inits.append(const("sqrt2", np.array(np.sqrt(2.0), dtype=np.float32)))
    inits.append(const("one", np.array(1.0, dtype=np.float32)))
    inits.append(const("half", np.array(0.5, dtype=np.float32)))
    x = "x0"
    for l in range(layers):
        p = f"l{l}_"

        def ln(src, dst):
            inits.append(const(dst + "_g", np.ones(width, np.float32)))
            inits.append(const(dst + "_b", np.zeros(width, np.float32)))
            nodes.append(helper.make_node("LayerNormalization", [src, dst + "_g", dst + "_b"], [dst],
                                          axis=-1, epsilon=1e-6))

        def linear(src, dst, n_in, n_out):
            nodes.append(helper.make_node("MatMul", [src, w(dst + "_w", n_in, n_out)], [dst + "_m"]))
            nodes.append(helper.make_node("Add", [dst + "_m", w(dst + "_b", n_out)], [dst]))

        ln(x, p + "ln1")
        heads_of = {}
        for part in ("q", "k", "v"):
            linear(p + "ln1", p + part, width, width)
            nodes.append(helper.make_node("Reshape", [p + part, "qkv_shape"], [p + part + "_r"]))
            nodes.append(helper.make_node("Transpose", [p + part + "_r"], [p + part + "_h"], perm=[0, 2, 1, 3]))
            heads_of[part] = p + part + "_h"
        nodes += [
            helper.make_node("Transpose", [heads_of["k"]], [p + "kt"], perm=[0, 1, 3, 2]),
            helper.make_node("MatMul", [heads_of["q"], p + "kt"], [p + "s0"]),
            helper.make_node("Mul", [p + "s0", "scale"], [p + "s1"]),
            helper.make_node("Softmax", [p + "s1"], [p + "attn"], axis=-1),
            helper.make_node("MatMul", [p + "attn", heads_of["v"]], [p + "ctx"]),
            helper.make_node("Transpose", [p + "ctx"], [p + "ctx_t"], perm=[0, 2, 1, 3]),
            helper.make_node("Reshape", [p + "ctx_t", "merge_shape"], [p + "ctx_m"]),
        ]
        linear(p + "ctx_m", p + "proj", width, width)
        nodes.append(helper.make_node("Add", [x, p + "proj"], [p + "res1"]))
        ln(p + "res1", p + "ln2")
        linear(p + "ln2", p + "fc1", width, mlp)
        nodes += [  # exact GELU through erf
            helper.make_node("Div", [p + "fc1", "sqrt2"], [p + "g0"]),
            helper.make_node("Erf", [p + "g0"], [p + "g1"]),
            helper.make_node("Add", [p + "g1", "one"], [p + "g2"]),
            helper.make_node("Mul", [p + "fc1", p + "g2"], [p + "g3"]),
            helper.make_node("Mul", [p + "g3", "half"], [p + "gelu"]),
        ]
        linear(p + "gelu", p + "fc2", mlp, width)
        nodes.append(helper.make_node("Add", [p + "res1", p + "fc2"], [p + "out"]))
        x = p + "out"
    nodes.append(helper.make_node("ReduceMean", [x], ["image_embeds"], axes=[1], keepdims=0))
    inputs = [helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, ["N", 3, args.size, args.size])]
    outputs = [helper.make_tensor_value_info("image_embeds", TensorProto.FLOAT, ["N", width])]
    save(nodes, "vit_b16", inputs, outputs, inits, args.out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kind", choices=["vision", "text", "vit"])
    parser.add_argument("out")
    parser.add_argument("--outputs", default="image_embeds")
    parser.add_argument("--layout", default="")
    parser.add_argument("--batch", default="dynamic")
    parser.add_argument("--zero", action="store_true")
    parser.add_argument("--words", action="store_true")
    parser.add_argument("--width", type=int, default=4)
    parser.add_argument("--size", type=int, default=256)
    args = parser.parse_args()
    if args.kind == "vision":
        args.layout = args.layout or "nd"
        vision(args)
    elif args.kind == "text":
        args.layout = args.layout or "1d"
        text(args)
    else:
        vit(args)


if __name__ == "__main__":
    main()
