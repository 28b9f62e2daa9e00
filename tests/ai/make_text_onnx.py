"""Writes a tiny text-model graph: int64 token ids [batch, seq] -> float
embeddings [batch, seq, 2] by table lookup, plus their sum over the sequence."""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

out = sys.argv[1]
table = np.array([[0.0, 0.5], [1.0, -1.0], [2.0, 0.25], [-3.0, 4.0]], dtype=np.float32)
axes = np.array([1], dtype=np.int64)
graph = helper.make_graph(
    [
        helper.make_node("Gather", ["table", "input_ids"], ["embeddings"], axis=0),
        helper.make_node("ReduceSum", ["embeddings", "axes"], ["pooled"], keepdims=0),
    ],
    "tiny_text",
    [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "seq"])],
    [
        helper.make_tensor_value_info("embeddings", TensorProto.FLOAT, ["batch", "seq", 2]),
        helper.make_tensor_value_info("pooled", TensorProto.FLOAT, ["batch", 2]),
    ],
    initializer=[numpy_helper.from_array(table, "table"), numpy_helper.from_array(axes, "axes")],
)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
onnx.checker.check_model(model)
onnx.save(model, out)
