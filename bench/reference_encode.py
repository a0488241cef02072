#!/usr/bin/env python3
"""Encoding with annotations written with Python's `re`, as a reference for encode_bench.

  reference_encode.py INPUT.json SECONDS -> JSON {"runs", "seconds", "sha256", "tokens"}

INPUT.json holds {"text": ..., "annotations": [[value, category], ...]}. Each run registers
the annotations in a fresh entity map (one token per value key), sets aside the tokens
already in the text, replaces values longest first with one case-insensitive `re.sub` each
(inserted tokens are set aside too, so no later value can change them) and puts the tokens
back. Seconds are thread CPU time; sha256 is the digest of the encoded text (UTF-8), which
the benchmark compares with its own output.
"""
import hashlib
import json
import re
import sys
import time

LABELS = {"PERSON": "PERSON", "ORG": "ORG", "LOCATION": "LOCATION", "ADDRESS": "ADDRESS", "SSN": "SSN",
          "PHONE": "PHONE", "EMAIL": "EMAIL", "CASE_NUMBER": "CASE_NUM", "ACCOUNT": "ACCOUNT", "PARCEL": "PARCEL"}
TOKEN_PATTERN = re.compile(r"\[\[(?:" + "|".join(LABELS.values()) + r"):\d{3,4}\]\]")
PRIVATE_BASE = 0xF0000  # placeholders: one private-use character per set-aside token


def encode(text, annotations):
    lookup, counters, pairs, seen = {}, {}, [], set()
    for value, category in annotations:
        key = value.strip().lower()
        if (key, category) in seen:
            continue
        seen.add((key, category))
        if not key:
            token = value
        elif key in lookup:
            token = lookup[key]
        else:
            label = LABELS.get(category, category.upper())
            ordinal = counters.get(label, 1)
            counters[label] = ordinal + 1
            token = lookup[key] = f"[[{label}:{ordinal:03d}]]"
        pairs.append((value, token))
    pairs.sort(key=lambda p: len(p[0]), reverse=True)

    aside = []

    def set_aside(token):
        aside.append(token)
        return chr(PRIVATE_BASE + len(aside) - 1)

    text = TOKEN_PATTERN.sub(lambda m: set_aside(m.group(0)), text)
    for value, token in pairs:
        if not value or value == token:
            continue
        placeholder = set_aside(token)
        text = re.sub(re.escape(value), lambda m: placeholder, text, flags=re.IGNORECASE)
    return re.sub("[\U000F0000-\U000FFFFD]", lambda m: aside[ord(m.group(0)) - PRIVATE_BASE], text), len(lookup)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        data = json.load(f)
    seconds = float(sys.argv[2])
    text, annotations = data["text"], [tuple(a) for a in data["annotations"]]
    runs, spent, out, tokens = 0, 0.0, "", 0
    while spent < seconds or runs < 3:
        t0 = time.thread_time()
        out, tokens = encode(text, annotations)
        spent += time.thread_time() - t0
        runs += 1
    print(json.dumps({"runs": runs, "seconds": spent, "sha256": hashlib.sha256(out.encode("utf-8")).hexdigest(),
                      "tokens": tokens}))


if __name__ == "__main__":
    main()
