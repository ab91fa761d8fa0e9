#!/usr/bin/env python3
"""Word error rate of a hypothesis against a reference: word_error_rate.py REFERENCE HEARD."""
import sys

ref, hyp = sys.argv[1].split(), sys.argv[2].split()
d = list(range(len(hyp) + 1))
for i, r in enumerate(ref, 1):
    prev, d[0] = d[0], i
    for j, h in enumerate(hyp, 1):
        prev, d[j] = d[j], min(d[j] + 1, d[j - 1] + 1, prev + (r != h))
print(f"{d[-1] / len(ref):.2f}")
