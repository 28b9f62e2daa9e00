"""Reference SigLIP preprocessing with Pillow: each raw picture (MODE W H
FILE) converted to RGB, resized with BILINEAR to S x S, scaled to
v * 0.007843138 - 1 and stored channel-planar; writes the float32 batch.

  siglip_preprocess_reference.py S OUT MODE W H FILE [MODE W H FILE ...]
"""
import sys

import numpy as np
from PIL import Image

size = int(sys.argv[1])
out = sys.argv[2]
rest = sys.argv[3:]
planes = []
for i in range(0, len(rest), 4):
    mode, width, height, path = rest[i], int(rest[i + 1]), int(rest[i + 2]), rest[i + 3]
    with open(path, "rb") as f:
        picture = Image.frombytes(mode, (width, height), f.read())
    rgb = picture.convert("RGB").resize((size, size), Image.BILINEAR)
    values = np.asarray(rgb, dtype=np.float32) * np.float32(0.007843138) - np.float32(1.0)
    planes.append(values.transpose(2, 0, 1))
np.stack(planes).astype(np.float32).tofile(out)
