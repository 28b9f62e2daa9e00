"""An SFace-shaped check graph for the face-recognition probe of the baseline
bench: input "data" [1, 3, 112, 112], output "output" [1, 128] all zeros when
the input equals, element by element (within 1e-4), the probe's synthetic
crop pre-processed under FORM, all ones otherwise. The probe reports
only the vector's norm, so the norm (0 or 1) tells whether the engine fed the
graph that exact tensor.

  make_face_probe_echo.py OUT FORM     FORM: rgb | bgr | transposed | unscaled | unit
"""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def crop_rgb():
    # The probe's 112 x 112 gradient: red by column, green by row, blue by both.
    y, x = np.mgrid[0:112, 0:112]
    return np.stack([255 * x // 112, 255 * y // 112, 255 * (x + y) // 224]).astype(np.float64)


def expected_tensor(form):
    rgb = crop_rgb()
    if form == "rgb":
        t = (rgb - 127.5) * 0.0078125
    elif form == "bgr":
        t = (rgb[::-1] - 127.5) * 0.0078125
    elif form == "transposed":
        t = ((rgb - 127.5) * 0.0078125).transpose(0, 2, 1)
    elif form == "unscaled":
        t = rgb
    elif form == "unit":
        t = rgb / 255.0
    else:
        sys.exit("unknown form " + form)
    return t.astype(np.float32)


def main():
    out, form = sys.argv[1], sys.argv[2]
    expected = expected_tensor(form).reshape(1, 3, 112, 112)
    x = helper.make_tensor_value_info("data", TensorProto.FLOAT, [1, 3, 112, 112])
    inits = [
        numpy_helper.from_array(expected, "expected"),
        numpy_helper.from_array(np.array(1e-4, np.float32), "eps"),
        numpy_helper.from_array(np.ones((1, 128), np.float32), "ones"),
    ]
    nodes = [
        helper.make_node("Sub", ["data", "expected"], ["diff"]),
        helper.make_node("Abs", ["diff"], ["absdiff"]),
        helper.make_node("ReduceMax", ["absdiff"], ["worst"], keepdims=0),
        helper.make_node("Less", ["worst", "eps"], ["same"]),
        helper.make_node("Not", ["same"], ["differs"]),
        helper.make_node("Cast", ["differs"], ["flag"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["ones", "flag"], ["output"]),
    ]
    y = helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 128])
    model = helper.make_model(helper.make_graph(nodes, "face_probe_echo", [x], [y], initializer=inits),
                              opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, out)


if __name__ == "__main__":
    main()
