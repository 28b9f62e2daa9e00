#!/usr/bin/python3
"""Writes fixtures/ndcg.json: nDCG@K of binary relevance for fixed rankings,
computed with python3-sklearn as an independent reference. Run once; the
table is committed and the tests need only it."""
import json
import os

import numpy as np
from sklearn.metrics import ndcg_score

# scores of documents d0..dn-1 (all distinct), relevant indices, K
CASES = [
    ([0.9, 0.8, 0.7, 0.6, 0.5], [0], 3),
    ([0.9, 0.8, 0.7, 0.6, 0.5], [1, 3], 3),
    ([0.9, 0.8, 0.7, 0.6, 0.5], [2, 3, 4], 5),
    ([0.1, 0.95, 0.3, 0.6, 0.2, 0.75], [0, 5], 4),
    ([0.5, 0.4, 0.3], [0, 1, 2], 2),
    ([0.2, 0.9, 0.4, 0.8], [3], 1),
]
rows = []
for scores, relevant, k in CASES:
    truth = np.zeros(len(scores))
    truth[relevant] = 1
    rows.append({"scores": scores, "relevant": relevant, "k": k,
                 "ndcg": float(ndcg_score([truth], [scores], k=k))})
path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures", "ndcg.json")
with open(path, "w") as f:
    json.dump(rows, f, indent=1)
