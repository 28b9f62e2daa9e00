#!/usr/bin/python3
"""Writes the evaluation WAV fixtures and their expected 16 kHz samples.

Speech comes from espeak-ng; sox converts it into the sample forms the reader
accepts (and one it refuses). The expected samples are computed here from the
files' own bytes with the reader's scale rules and the linear resampler, in
float32 arithmetic, and written as little-endian float32 (.f32). Run from the
repository root; the outputs are committed, so tests need neither tool.
"""
import os
import struct
import subprocess
import sys
import tempfile
import wave

import numpy as np

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")

# name, language, text, sox output options (before the file name)
CLIPS = [
    ("en_48k", "en", "hello world", ["-r", "48000", "-b", "16"]),
    ("de_44k", "de", "guten tag", ["-r", "44100", "-b", "16"]),
    ("el_8k", "el", "καλημέρα", ["-r", "8000", "-b", "16"]),
    ("hi_stereo", "hi", "नमस्ते", ["-r", "16000", "-b", "16", "-c", "2"]),
    ("fr_u8", "fr", "bonjour", ["-r", "16000", "-b", "8", "-e", "unsigned-integer"]),
    ("en_s24", "en", "one two", ["-t", "wavpcm", "-r", "22050", "-b", "24"]),
    ("de_s32", "de", "eins zwei", ["-t", "wavpcm", "-r", "32000", "-b", "32"]),
    ("fr_f32", "fr", "merci", ["-t", "wavpcm", "-r", "24000", "-e", "floating-point", "-b", "32"]),
    ("en_ext", "en", "yes", ["-r", "16000", "-b", "24", "-c", "3"]),
]


def chunks(data):
    out = {}
    o = 12
    while o + 8 <= len(data):
        cid = data[o:o + 4]
        size = struct.unpack_from("<I", data, o + 4)[0]
        out[cid] = data[o + 8:o + 8 + size]
        o += 8 + size + (size & 1)
    return out


def decode(path):
    data = open(path, "rb").read()
    c = chunks(data)
    fmt, channels, rate, _, align, bits = struct.unpack_from("<HHIIHH", c[b"fmt "], 0)
    body = c[b"data"]
    frames = len(body) // align
    width = bits // 8
    if fmt == 1 and bits in (8, 16, 24, 32):
        with wave.open(path, "rb") as w:  # the standard reader agrees on PCM
            assert w.getframerate() == rate and w.getnchannels() == channels
            raw = w.readframes(w.getnframes())
        assert raw[:frames * align] == body[:frames * align]
    rows = np.frombuffer(body[:frames * align], dtype=np.uint8).reshape(frames, align)
    values = []
    for ch in range(channels):
        b = rows[:, ch * width:(ch + 1) * width].astype(np.int64)
        if fmt == 3:
            v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16) | (b[:, 3] << 24)
            v = v.astype(np.uint32).view(np.float32)
        elif bits == 8:
            v = (b[:, 0] - 128).astype(np.float32) * np.float32(0.0078125)
        elif bits == 16:
            s = (b[:, 0] | (b[:, 1] << 8)).astype(np.uint16).view(np.int16)
            v = s.astype(np.float32) / np.float32(32767.0)
        elif bits == 24:
            s = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
            s = np.where(s & 0x800000, s - 0x1000000, s)
            v = s.astype(np.float32) / np.float32(8388607.0)
        else:
            s = (b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16) | (b[:, 3] << 24)).astype(np.uint32).view(np.int32)
            v = s.astype(np.float32) * np.float32(4.656612873077393e-10)
        values.append(v.astype(np.float32))
    total = np.zeros(frames, dtype=np.float32)
    for v in values:
        total = (total + v).astype(np.float32)
    return (total / np.float32(channels)).astype(np.float32), rate


def resample(s, src, dst):
    n = len(s)
    if n == 0 or src == dst:
        return s.copy()
    out_len = max(n * dst // src, 1)
    ratio = src / dst
    out = np.empty(out_len, dtype=np.float32)
    for i in range(out_len):
        pos = i * ratio
        j = int(pos)
        nxt = min(j + 1, n - 1)
        frac = np.float32(pos - j)
        out[i] = np.float32(np.float32(1.0) - frac) * s[j] + frac * s[nxt]
    return out


def main():
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for name, lang, text, opts in CLIPS:
            speech = os.path.join(tmp, name + ".src.wav")
            subprocess.run(["espeak-ng", "-v", lang, "-s", "220", "-w", speech, text], check=True)
            target = os.path.join(OUT, name + ".wav")
            subprocess.run(["sox", speech] + opts + [target], check=True)
            fmt = struct.unpack_from("<H", chunks(open(target, "rb").read())[b"fmt "], 0)[0]
            if name == "en_ext":
                assert fmt == 0xFFFE, fmt
                continue
            samples, rate = decode(target)
            ref = resample(samples, rate, 16000)
            ref.astype("<f4").tofile(os.path.join(OUT, name + ".f32"))
            print(name, fmt, rate, len(samples), len(ref))


if __name__ == "__main__":
    sys.exit(main())
