#!/usr/bin/python3
"""Writes tiny MiniLM-like ONNX candidates for the retrieval evaluation:
a bag of embeddings (Gather of input ids, times the attention mask) whose
output is named and shaped as asked, plus refs.json with the numpy result of
the graph for the ids given on the command line.

usage: make_candidate_onnx.py OUT.onnx VOCAB HIDDEN VARIANT [ID ...]
VARIANT: standard | two_inputs | upper_names | position_ids | no_match |
         pooled_2d | pooled_1d | rows_2d | batch2 | zeros | nan |
         external=LOCATION (standard, its table kept as external data at
         LOCATION, written relative to the model's folder)
"""
import os
import json
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def main():
    out, vocab, hidden, variant = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    ids = [int(x) for x in sys.argv[5:]]
    rng = np.random.default_rng(7)
    table = rng.standard_normal((vocab, hidden)).astype(np.float32)
    if variant == "zeros":
        table[:] = 0
    if variant == "nan":
        table[:] = np.nan
    location = None
    if variant.startswith("external="):
        location = variant[len("external="):]
        variant = "standard"
    names = {"ids": "input_ids", "mask": "attention_mask", "type": "token_type_ids"}
    if variant == "upper_names":
        names = {"ids": "Input_IDs", "mask": "Attention_Mask", "type": "Token_Type_IDs"}
    inputs = [helper.make_tensor_value_info(names["ids"], TensorProto.INT64, [1, "s"])]
    if variant != "two_inputs":
        inputs.append(helper.make_tensor_value_info(names["type"], TensorProto.INT64, [1, "s"]))
    inputs.append(helper.make_tensor_value_info(names["mask"], TensorProto.INT64, [1, "s"]))
    if variant == "position_ids":
        inputs.append(helper.make_tensor_value_info("position_ids", TensorProto.INT64, [1, "s"]))
    if variant == "no_match":
        inputs = [helper.make_tensor_value_info("tokens", TensorProto.INT64, [1, "s"])]
        names["ids"] = "tokens"
    nodes = [
        helper.make_node("Gather", ["table", names["ids"]], ["emb"], axis=0),  # [1, s, h]
    ]
    if variant == "no_match":
        nodes.append(helper.make_node("Identity", ["emb"], ["hidden"]))
    else:
        nodes += [
            helper.make_node("Cast", [names["mask"]], ["maskf"], to=TensorProto.FLOAT),
            helper.make_node("Unsqueeze", ["maskf", "axis2"], ["mask3"]),
            helper.make_node("Mul", ["emb", "mask3"], ["hidden"]),
        ]
    if variant == "position_ids":
        nodes.append(helper.make_node("Cast", ["position_ids"], ["posf"], to=TensorProto.FLOAT))
        nodes.append(helper.make_node("ReduceSum", ["posf"], ["possum"], keepdims=0))
    initializers = [numpy_helper.from_array(table, "table"), numpy_helper.from_array(np.array([2], np.int64), "axis2")]
    outputs = []
    if variant in ("standard", "two_inputs", "upper_names", "position_ids", "no_match", "zeros", "nan"):
        nodes.append(helper.make_node("ReduceMean", ["hidden"], ["pooler_output"], axes=[1], keepdims=0))
        initializers.append(numpy_helper.from_array(np.array([1], np.int64), "axis1"))
        nodes.append(helper.make_node("Identity", ["hidden"], ["last_hidden_state"]))
        outputs = [helper.make_tensor_value_info("pooler_output", TensorProto.FLOAT, [1, hidden]),
                   helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, [1, "s", hidden])]
        if variant == "position_ids":
            outputs.append(helper.make_tensor_value_info("possum", TensorProto.FLOAT, []))
    elif variant in ("pooled_2d", "pooled_1d"):
        initializers.append(numpy_helper.from_array(np.array([1], np.int64), "axis1"))
        nodes.append(helper.make_node("ReduceSum", ["hidden", "axis1"], ["pooled"], keepdims=0))  # [1, h]
        if variant == "pooled_1d":
            initializers.append(numpy_helper.from_array(np.array([hidden], np.int64), "flat"))
            nodes.append(helper.make_node("Reshape", ["pooled", "flat"], ["sentence_embedding"]))
            outputs = [helper.make_tensor_value_info("sentence_embedding", TensorProto.FLOAT, [hidden])]
        else:
            nodes.append(helper.make_node("Identity", ["pooled"], ["sentence_embedding"]))
            outputs = [helper.make_tensor_value_info("sentence_embedding", TensorProto.FLOAT, [1, hidden])]
    elif variant == "rows_2d":
        initializers.append(numpy_helper.from_array(np.array([-1, hidden], np.int64), "rows"))
        nodes.append(helper.make_node("Reshape", ["hidden", "rows"], ["embeddings"]))  # [s, h]
        outputs = [helper.make_tensor_value_info("embeddings", TensorProto.FLOAT, ["s", hidden])]
    elif variant == "batch2":
        nodes.append(helper.make_node("Concat", ["hidden", "hidden"], ["embeddings"], axis=0))  # [2, s, h]
        outputs = [helper.make_tensor_value_info("embeddings", TensorProto.FLOAT, [2, "s", hidden])]
    graph = helper.make_graph(nodes, "candidate", inputs, outputs, initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    if location is not None:
        # The location is written as given, even one that leaves the folder.
        tensor = model.graph.initializer[0]
        target = os.path.join(os.path.dirname(os.path.abspath(out)), location)
        with open(target, "wb") as f:
            f.write(tensor.raw_data)
        tensor.ClearField("raw_data")
        tensor.data_location = TensorProto.EXTERNAL
        entry = tensor.external_data.add()
        entry.key = "location"
        entry.value = location
    onnx.save(model, out)
    if ids:
        rows = table[np.array(ids)]
        mean = np.zeros(hidden, np.float32)
        for r in rows:
            mean = (mean + r).astype(np.float32)
        if variant in ("pooled_2d", "pooled_1d"):
            vec = mean  # summed, then taken as pooled
        else:
            vec = (mean / np.float32(len(ids))).astype(np.float32)
        ss = np.float32(0)
        for v in vec:
            ss = np.float32(ss + np.float32(v * v))
        if ss > 0:
            vec = (vec / np.sqrt(ss).astype(np.float32)).astype(np.float32)
        with open(out + ".refs.json", "w") as f:
            json.dump([float(v) for v in vec], f)


if __name__ == "__main__":
    sys.exit(main())
