#!/usr/bin/env python3
"""The pattern pass of detection written with Python's `re`, as a reference.

Used two ways:
  reference_patterns.py detect FILE SENSITIVITY   -> JSON list of detections (record form)
  reference_patterns.py bench FILE SECONDS        -> JSON {"chars", "runs", "seconds", "detections"}
                                                     (seconds of thread CPU time)
The C++ tests compare their pattern pass with `detect`; the benchmark times `bench`.
"""
import json
import re
import sys
import time

LABELS = ["PERSON", "ORG", "LOCATION", "ADDRESS", "SSN", "PHONE", "EMAIL", "CASE_NUM", "ACCOUNT", "PARCEL"]
TOKEN_PATTERN = re.compile(r"\[\[(?:" + "|".join(LABELS) + r"):\d{3,4}\]\]")

SSN_STRICT_PATTERN = re.compile(r"\b(\d{3}-\d{2}-\d{4})\b")
SSN_CONTEXT_PATTERN = re.compile(r"\b(\d{3}[-\s]?\d{2}[-\s]?\d{4})\b")
SSN_KEYWORDS = re.compile(r"(?:social\s*security|ssn|ss\s*#|ss\s*no|social\s*sec)", re.IGNORECASE)
EMAIL_PATTERN = re.compile(r"\b[A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}\b")
PHONE_PATTERN = re.compile(r"(?<!\d)(?:\+?1[-.\s])?\(?\d{3}\)?[-.\s]\d{3}[-.\s]\d{4}(?!\d)")
ADDRESS_PATTERN = re.compile(
    r"\b\d{1,6}\s+(?:[NSEW]\.?\s+)?[A-Z][a-zA-Z]+(?:\s+[A-Z][a-zA-Z]+){0,3}\s+"
    r"(?:Street|St|Avenue|Ave|Boulevard|Blvd|Drive|Dr|Lane|Ln|Road|Rd|Court|Ct|Place|Pl|Way|Circle|Cir|"
    r"Terrace|Ter|Trail|Trl|Parkway|Pkwy)\.?(?:\s*(?:#|Apt|Suite|Ste|Unit|Bldg)\.?\s*\w+)?"
    r"(?:\s*,\s*[A-Z][a-zA-Z]+(?:\s+[A-Z][a-zA-Z]+){0,2}(?:\s*,\s*[A-Z]{2})?(?:\s+\d{5}(?:-\d{4})?)?)?\b",
    re.IGNORECASE,
)
CASE_NUMBER_PATTERN = re.compile(r"\b\d{2,4}-[A-Z]{2,4}-\d{3,8}\b")
ACCOUNT_NUMBER_PATTERN = re.compile(r"\b(?:account|acct|a/c)[\s#:]*(\d[\d\-\s]{4,})\b", re.IGNORECASE)
PARCEL_PATTERN = re.compile(r"\b\d{2}[-\s]\d{2}[-\s]\d{2}[-\s]\d{3,4}[-\s]\d{3,4}[-\s]\d{4}\b")


def mask_tokens(text):
    return TOKEN_PATTERN.sub(lambda m: " " * len(m.group()), text)


def detect_patterns(text, sensitivity=5):
    sensitivity = max(1, min(5, sensitivity))
    masked = mask_tokens(text)
    detections = []
    taken = set()

    def add(value, category, confidence, start, end):
        value = value.strip()
        if not value or (start, end) in taken:
            return
        taken.add((start, end))
        detections.append({
            "text": value, "category": category, "confidence": round(confidence, 3), "ambiguous": False,
            "source": "regex", "start": start, "end": end,
            "context": text[max(0, start - 40):min(len(text), end + 40)],
        })

    for m in SSN_STRICT_PATTERN.finditer(masked):
        digits = m.group(1).replace("-", "")
        if digits.startswith("000") or digits[3:5] == "00":
            continue
        add(m.group(1), "SSN", 0.95, m.start(), m.end())
    for m in SSN_CONTEXT_PATTERN.finditer(masked):
        raw = m.group(1)
        if "-" in raw:
            continue
        digits = re.sub(r"[\s-]", "", raw)
        if len(digits) != 9 or digits.startswith("000") or digits[3:5] == "00":
            continue
        window = masked[max(0, m.start() - 80):m.start()]
        keyword = SSN_KEYWORDS.search(window) is not None
        if sensitivity >= 4 or keyword:
            add(raw, "SSN", 0.9 if keyword else 0.65, m.start(), m.end())
    for m in EMAIL_PATTERN.finditer(masked):
        add(m.group(), "EMAIL", 0.95, m.start(), m.end())
    for m in PHONE_PATTERN.finditer(masked):
        if sensitivity <= 2:
            before = masked[max(0, m.start() - 20):m.start()].lower()
            if "$" in before or "section" in before or "page" in before:
                continue
        add(m.group(), "PHONE", 0.9, m.start(), m.end())
    for m in ADDRESS_PATTERN.finditer(masked):
        add(m.group(), "ADDRESS", 0.85, m.start(), m.end())
    for m in CASE_NUMBER_PATTERN.finditer(masked):
        add(m.group(), "CASE_NUMBER", 0.95, m.start(), m.end())
    for m in ACCOUNT_NUMBER_PATTERN.finditer(masked):
        add(m.group(1), "ACCOUNT", 0.85, m.start(), m.end())
    for m in PARCEL_PATTERN.finditer(masked):
        add(m.group(), "PARCEL", 0.9, m.start(), m.end())
    return detections


def main(argv):
    mode, path = argv[1], argv[2]
    with open(path, encoding="utf-8", newline="") as f:
        text = f.read()
    if mode == "detect":
        json.dump(detect_patterns(text, int(argv[3])), sys.stdout)
    elif mode == "bench":
        budget = float(argv[3])
        runs, found = 0, 0
        # CPU time of this thread: the machine may be shared, and wall time would charge us
        # for other processes.
        start = time.thread_time()
        while True:
            found = len(detect_patterns(text, 3))
            runs += 1
            elapsed = time.thread_time() - start
            if elapsed >= budget:
                break
        json.dump({"chars": len(text), "runs": runs, "seconds": elapsed, "detections": found}, sys.stdout)
    else:
        raise SystemExit("usage: reference_patterns.py detect FILE SENSITIVITY | bench FILE SECONDS")


if __name__ == "__main__":
    main(sys.argv)
