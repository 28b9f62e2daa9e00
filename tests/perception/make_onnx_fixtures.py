"""Tiny ONNX graphs standing in for the perception models.

  transnet PATH [--outputs one|two|unequal]
      input [1, 100, 27, 48, 3]; output 0 = sigmoid(mean over a frame / 255 * 8 - 4),
      output 1 (two) = sigmoid(mean / 255 * 4 - 3) per frame, (unequal) one value.
  yunet PATH --size N [--free]
      input [1, 3, N, N] (or symbolic), the twelve stride outputs as constants
      holding one face at stride 16, cell (1, 1).
  sface PATH --name NAME --shape D0,D1[,D2]
      input "data" [1, 3, 112, 112]; one output NAME = channel means times a
      fixed matrix, reshaped to the shape.
"""
import argparse

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array, name + "_v"))


def transnet(args):
    x = helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 100, 27, 48, 3])
    nodes = [
        helper.make_node("ReduceMean", ["input"], ["mean"], axes=[2, 3, 4], keepdims=0),
        const("k1", np.array(8.0 / 255.0, dtype=np.float32)),
        const("b1", np.array(-4.0, dtype=np.float32)),
        helper.make_node("Mul", ["mean", "k1"], ["m1"]),
        helper.make_node("Add", ["m1", "b1"], ["z1"]),
        helper.make_node("Sigmoid", ["z1"], ["single_frame_pred"]),
    ]
    outputs = [helper.make_tensor_value_info("single_frame_pred", TensorProto.FLOAT, [1, 100])]
    if args.outputs in ("two", "unequal"):
        nodes += [
            const("k2", np.array(4.0 / 255.0, dtype=np.float32)),
            const("b2", np.array(-3.0, dtype=np.float32)),
            helper.make_node("Mul", ["mean", "k2"], ["m2"]),
            helper.make_node("Add", ["m2", "b2"], ["z2"]),
        ]
        if args.outputs == "two":
            nodes.append(helper.make_node("Sigmoid", ["z2"], ["many_hot"]))
            outputs.append(helper.make_tensor_value_info("many_hot", TensorProto.FLOAT, [1, 100]))
        else:
            nodes.append(helper.make_node("ReduceMean", ["z2"], ["zz"], axes=[1], keepdims=1))
            nodes.append(helper.make_node("Sigmoid", ["zz"], ["many_hot"]))
            outputs.append(helper.make_tensor_value_info("many_hot", TensorProto.FLOAT, [1, 1]))
    save(helper.make_graph(nodes, "transnet", [x], outputs), args.path)


def yunet(args):
    n = args.size
    dims = ["h", "w"] if args.free else [n, n]
    x = helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3] + dims)
    nodes, outputs = [], []
    for s in (8, 16, 32):
        cells = (n // s) * (n // s)
        cls = np.zeros((1, cells, 1), np.float32)
        obj = np.zeros((1, cells, 1), np.float32)
        bbox = np.zeros((1, cells, 4), np.float32)
        kps = np.zeros((1, cells, 10), np.float32)
        if s == 16:
            i = 1 * (n // s) + 1
            cls[0, i, 0] = 0.9
            obj[0, i, 0] = 0.9
            bbox[0, i] = [0.5, 0.5, np.log(1.0), np.log(1.0)]
            kps[0, i] = [0.3, 0.4, 0.7, 0.4, 0.5, 0.5, 0.35, 0.7, 0.65, 0.7]
        for kind, arr in (("cls", cls), ("obj", obj), ("bbox", bbox), ("kps", kps)):
            name = "%s_%d" % (kind, s)
            nodes.append(const(name, arr))
            outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, list(arr.shape)))
    # The input feeds one unused branch so the graph declares it.
    nodes.append(helper.make_node("ReduceMean", ["input"], ["unused"], keepdims=0))
    save(helper.make_graph(nodes, "yunet", [x], outputs), args.path)


def sface(args):
    shape = [int(d) for d in args.shape.split(",")]
    size = int(np.prod(shape))
    x = helper.make_tensor_value_info("data", TensorProto.FLOAT, [1, 3, 112, 112])
    rng = np.random.default_rng(5)
    w = rng.standard_normal((3, size)).astype(np.float32)
    nodes = [
        helper.make_node("ReduceMean", ["data"], ["mean"], axes=[2, 3], keepdims=0),
        const("w", w),
        helper.make_node("MatMul", ["mean", "w"], ["flat"]),
        const("shape", np.array(shape, dtype=np.int64)),
        helper.make_node("Reshape", ["flat", "shape"], [args.name]),
    ]
    out = helper.make_tensor_value_info(args.name, TensorProto.FLOAT, shape)
    save(helper.make_graph(nodes, "sface", [x], [out]), args.path)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("kind")
    p.add_argument("path")
    p.add_argument("--outputs", default="one")
    p.add_argument("--size", type=int, default=64)
    p.add_argument("--free", action="store_true")
    p.add_argument("--name", default="output")
    p.add_argument("--shape", default="1,128")
    args = p.parse_args()
    {"transnet": transnet, "yunet": yunet, "sface": sface}[args.kind](args)


if __name__ == "__main__":
    main()
