"""The image vector the baseline bench's SigLIP probe must report for the tiny
vision graph of ai/make_siglip_fixture.py ("image_embeds" = per-channel means
of pixel_values), computed apart from the C++ code, and the vectors that
plausible faults would give instead. Writes one JSON object of unit vectors:

  "rgb"          the probe's 256 x 256 gradient picture, resized to S x S with
                 Pillow's bilinear filter, scaled to v * 0.007843138 - 1 (that
                 is v / 255 with mean 0.5 and std 0.5), laid out [1, 3, S, S]
                 in R, G, B order, reduced by the graph, scaled to unit length;
  "bgr"          the same with the channels reversed;
  "unscaled"     v / 255 without the mean and std;
  "interleaved"  the row-major R, G, B bytes read as if channel-planar;
  "blue_half"    a picture whose blue is (x + y) / 2 instead of 255 (x + y) / 512.

  siglip_probe_reference.py S OUT

Only S = 256 (the catalog model's input side) gives an exact reference: the
resize is then the identity. Shrinking puts many samples of this gradient on
exact half-level ties, where Pillow's rounding and any other faithful filter
part by one grey level, and the picture's channel means sit within a grey
level of the scaling's midpoint, so those ties alone turn the unit vector.
"""
import json
import sys

import numpy as np
from PIL import Image

size = int(sys.argv[1])
out = sys.argv[2]


def gradient(blue_half=False):
    # Column x, row y; integer division truncates.
    x = np.arange(256, dtype=np.int64)[np.newaxis, :]
    y = np.arange(256, dtype=np.int64)[:, np.newaxis]
    picture = np.zeros((256, 256, 3), dtype=np.uint8)
    picture[..., 0] = 255 * x // 256
    picture[..., 1] = 255 * y // 256
    picture[..., 2] = (x + y) // 2 if blue_half else 255 * (x + y) // 512
    return picture


def resized(picture):
    result = np.asarray(Image.fromarray(picture, "RGB").resize((size, size), Image.BILINEAR))
    if size == 256:
        assert np.array_equal(result, picture)
    return result


def unit_means(pixel_values):
    means = pixel_values.astype(np.float64).mean(axis=(2, 3))[0]  # the graph: [1, 3, S, S] -> [3]
    return list(means / np.linalg.norm(means))


def scaled(values):
    return values.astype(np.float32) * np.float32(0.007843138) - np.float32(1.0)


picture = gradient()
assert tuple(picture[0, 0]) == (0, 0, 0) and tuple(picture[0, 255]) == (254, 0, 127)
assert tuple(picture[255, 0]) == (0, 254, 127) and tuple(picture[255, 255]) == (254, 254, 254)
rgb = resized(picture)
# The constant is 2/255 in single precision: the mean/std form agrees to float32 rounding.
assert np.allclose(scaled(rgb), (rgb / 255.0 - 0.5) / 0.5, atol=1e-6)

planar = scaled(rgb).transpose(2, 0, 1)[np.newaxis]
vectors = {
    "rgb": unit_means(planar),
    "bgr": unit_means(planar[:, ::-1]),
    "unscaled": unit_means((rgb.astype(np.float32) / np.float32(255)).transpose(2, 0, 1)[np.newaxis]),
    "interleaved": unit_means(scaled(rgb).reshape(1, 3, size, size)),
    "blue_half": unit_means(scaled(resized(gradient(blue_half=True))).transpose(2, 0, 1)[np.newaxis]),
}
with open(out, "w") as f:
    json.dump(vectors, f)
