#!/usr/bin/python3
"""Writes fixtures/error_rates.json: CER and WER of normalised text pairs,
computed with python3-levenshtein as an independent reference. Run once;
the table is committed and the tests need only it."""
import json
import os

import Levenshtein

PAIRS = [
    ("hello world", "hello world"),
    ("hello world", "hello word"),
    ("the cat sat", "the cat sat down"),
    ("a b", "b a"),
    ("ab cd", "abcd"),
    ("abc", "abd"),
    ("guten tag", "guten abend"),
    ("οδος προς", "οδος"),
    ("नमसत दनय", "नमसत"),
    ("bonjour tout le monde", "bonsoir le monde entier"),
    ("one two three four five", "one too three for five six"),
    ("kitten sitting", "sitting kitten"),
    ("日本語 テキスト", "日本 テキスト"),
]


def wer(ref, hyp):
    r, h = ref.split(), hyp.split()
    if len(r) < 2:
        return None
    if not h:
        return 1.0
    vocab = {}
    enc = lambda ws: "".join(chr(0x4E00 + vocab.setdefault(w, len(vocab))) for w in ws)
    return Levenshtein.distance(enc(r), enc(h)) / len(r)


def cer(ref, hyp):
    if not ref:
        return 0.0 if not hyp else 1.0
    if not hyp:
        return 1.0
    return Levenshtein.distance(ref, hyp) / len(ref)


rows = [{"reference": r, "hypothesis": h, "cer": cer(r, h), "wer": wer(r, h)} for r, h in PAIRS]
path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "error_rates.json")
with open(path, "w", encoding="utf-8") as f:
    json.dump(rows, f, ensure_ascii=False, indent=1)
