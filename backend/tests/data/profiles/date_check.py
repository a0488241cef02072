"""Compares the dates of two texts, read independently with Python's own date parsing.

  date_check.py BEFORE AFTER
prints JSON: {"n": [dates in BEFORE, dates in AFTER], "deltas": the distinct differences in
days between the dates paired in text order, "forms": whether each pair is written in the
same form}.
"""
import datetime
import json
import re
import sys

FORMS = [
    (r"\b[A-Z][a-z]+\.? \d{1,2}, \d{4}", ["%B %d, %Y", "%b. %d, %Y"]),
    (r"\b\d{1,2} [A-Z][a-z]+ \d{4}", ["%d %B %Y"]),
    (r"\b\d{2}/\d{2}/\d{4}", ["%m/%d/%Y"]),
    (r"\b\d{4}-\d{2}-\d{2}", ["%Y-%m-%d"]),
    (r"\b\d{1,2}(?:st|nd|rd|th) of [A-Z][a-z]+ \d{4}", ["%d of %B %Y"]),
]


def dates(text):
    out = []
    for index, (pattern, formats) in enumerate(FORMS):
        for m in re.finditer(pattern, text):
            written = re.sub(r"(\d)(st|nd|rd|th)", r"\1", m.group(0)).replace("Sept.", "Sep.")
            for k, fmt in enumerate(formats):
                try:
                    out.append((m.start(), datetime.datetime.strptime(written, fmt).date(), index, k))
                    break
                except ValueError:
                    pass
    return sorted(out)


before, after = dates(sys.argv[1]), dates(sys.argv[2])
print(json.dumps({
    "n": [len(before), len(after)],
    "deltas": sorted({(b[1] - a[1]).days for a, b in zip(before, after)}),
    "forms": all(a[2:] == b[2:] for a, b in zip(before, after)),
}))
