#!/usr/bin/python3
"""Writes a model with one tensor marked as external data at LOCATION, placed
where PLACE says; the data file itself is not written (the check reads only
the model).

usage: make_external_data_onnx.py OUT.onnx PLACE LOCATION
PLACE: initializer | subgraph (an If branch's initializer) | constant (a
       Constant node's value attribute) | sparse (a sparse initializer's values)
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def external(tensor, location):
    tensor.ClearField("raw_data")
    tensor.data_location = TensorProto.EXTERNAL
    for key, value in (("location", location), ("offset", "0"), ("length", "16")):
        entry = tensor.external_data.add()
        entry.key = key
        entry.value = value
    return tensor


def main():
    out, place, location = sys.argv[1], sys.argv[2], sys.argv[3]
    data = np.arange(4, dtype=np.float32)
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [4])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [4])
    inits, sparse = [], []
    if place == "initializer":
        inits.append(external(numpy_helper.from_array(data, "w"), location))
        nodes = [helper.make_node("Add", ["x", "w"], ["y"])]
        inputs = [x]
    elif place == "subgraph":
        branch_out = helper.make_tensor_value_info("b", TensorProto.FLOAT, [4])
        then_graph = helper.make_graph([helper.make_node("Identity", ["w"], ["b"])], "then", [], [branch_out],
                                       [external(numpy_helper.from_array(data, "w"), location)])
        else_graph = helper.make_graph([helper.make_node("Identity", ["x"], ["b"])], "else", [], [branch_out])
        nodes = [helper.make_node("If", ["c"], ["y"], then_branch=then_graph, else_branch=else_graph)]
        inputs = [x, helper.make_tensor_value_info("c", TensorProto.BOOL, [])]
    elif place == "constant":
        value = external(numpy_helper.from_array(data, "k"), location)
        nodes = [helper.make_node("Constant", [], ["k"], value=value), helper.make_node("Add", ["x", "k"], ["y"])]
        inputs = [x]
    elif place == "sparse":
        values = external(numpy_helper.from_array(data, "s"), location)
        indices = numpy_helper.from_array(np.arange(4, dtype=np.int64), "s_indices")
        sparse.append(helper.make_sparse_tensor(values, indices, [4]))
        nodes = [helper.make_node("Add", ["x", "s"], ["y"])]
        inputs = [x]
    else:
        raise SystemExit("unknown place " + place)
    graph = helper.make_graph(nodes, "external", inputs, [y], inits, sparse_initializer=sparse)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.save(model, out)


if __name__ == "__main__":
    sys.exit(main())
