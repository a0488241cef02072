"""Independent check for the detection patterns: prints every finditer span of each pattern.

Reads a JSON request {"text_file": path, "patterns": [{"name", "source", "ignorecase"}]}
from the file named on the command line and writes {name: [[start, end, [g1start, g1end]?], ...]}
to standard output. Offsets are code points, as Python counts them.
"""
import json
import re
import sys

with open(sys.argv[1], encoding="utf-8") as f:
    request = json.load(f)
with open(request["text_file"], encoding="utf-8", newline="") as f:
    text = f.read()

result = {}
for p in request["patterns"]:
    flags = re.IGNORECASE if p["ignorecase"] else 0
    spans = []
    for m in re.compile(p["source"], flags).finditer(text):
        entry = [m.start(), m.end()]
        if m.re.groups >= 1:
            entry.append(list(m.span(1)))
        spans.append(entry)
    result[p["name"]] = spans
json.dump(result, sys.stdout)
