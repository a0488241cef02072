#!/usr/bin/env python3
"""Makes the stored records the round-trip test reads: drives a running server through
import, OCR, page review, finalising, variants, decisions, settings and a batch, then copies
each record file of its data directory here under a stable name.

    HOME=$(mktemp -d) build/velmora-server --port 8399 &
    backend/tests/data/storage/make_fixtures.py http://127.0.0.1:8399 "$HOME/.velmora"
"""
import json
import os
import shutil
import sys
import urllib.request

BASE, DATA = sys.argv[1], sys.argv[2]
HERE = os.path.dirname(os.path.abspath(__file__))
PARSERS = os.path.join(HERE, "..", "parsers")


def call(method, path, body=None, raw=None, content_type="application/json"):
    data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
    req = urllib.request.Request(BASE + path, data=data, method=method)
    if data is not None:
        req.add_header("Content-Type", content_type)
    with urllib.request.urlopen(req) as reply:
        text = reply.read().decode()
    return json.loads(text) if reply.headers.get_content_type() == "application/json" else text


def upload(matter, name, payload):
    boundary = "velmorafixture"
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode() + payload + f"\r\n--{boundary}--\r\n".encode()
    return call("POST", f"/api/cases/{matter}/documents", raw=body,
                content_type=f"multipart/form-data; boundary={boundary}")["document"]["doc_id"]


def read(path):
    with open(path, "rb") as f:
        return f.read()


matter = call("POST", "/api/cases", {"name": "Fixture matter \u00e9"})["matter_id"]
call("PATCH", f"/api/cases/{matter}", {"name": "Renamed \u00e9 matter"})
call("PATCH", f"/api/cases/{matter}/settings", {"default_export_format": "docx"})
docs = f"/api/cases/{matter}/documents"

scanned = upload(matter, "scanned_3pages.pdf", read(os.path.join(PARSERS, "scanned_3pages.pdf")))
mixed = upload(matter, "mixed_text_scan.pdf", read(os.path.join(PARSERS, "mixed_text_scan.pdf")))
letter = upload(matter, "letter.docx", read(os.path.join(PARSERS, "libreoffice_letter.docx")))
text = upload(matter, "note.txt", "Jane Roe met John Smith in Paris.\n".encode())
pasted = call("POST", f"{docs}/paste", {"text": "Pasted by Jane Roe", "title": "Pasted \u00fc"})["document"]["doc_id"]
variant = call("POST", f"{docs}/variant", {"text": "Edited text", "parent_doc_id": text})["document"]["doc_id"]
call("PATCH", f"{docs}/{variant}/reparent", {"parent_doc_id": letter})
call("PATCH", f"{docs}/{pasted}/text", {"text": "Pasted by Jane Roe, edited"})

# OCR of the scanned file, review of its pages, and a finalise that leaves no page unread;
# the mixed file is finalised with its OCR pages never read.
call("POST", f"{docs}/{scanned}/reprocess")
call("PATCH", f"{docs}/{scanned}/ocr/pages/1/review", {"action": "correct", "text": "Page one, corrected"})
call("PATCH", f"{docs}/{scanned}/ocr/pages/2/review", {"action": "accept"})
call("PATCH", f"{docs}/{scanned}/ocr/pages/3/review", {"action": "exclude"})
call("POST", f"{docs}/{scanned}/ocr/finalize")
call("POST", f"{docs}/{mixed}/ocr/finalize")

for decision, start in (("encode", 0), ("defer", 13), ("leave", 0)):
    call("POST", f"/api/cases/{matter}/documents/{text}/ambiguity/decide",
         {"detection_text": "Jane Roe", "category": "PERSON", "decision": decision, "start": start, "end": start + 8})

call("POST", f"/api/cases/{matter}/batch", {"doc_ids": [text, letter]})

entities = f"/api/cases/{matter}/entities"
for category, value in (("PERSON", "Jane Roe"), ("PERSON", "John Smith"), ("ORG", "Acme Ltd"), ("CASE_NUMBER", "2:24-cv-01234")):
    call("POST", f"{entities}/add", {"category": category, "real_value": value})
jane = call("GET", entities)["entities"][0]["token"]
call("POST", f"{entities}/alias", {"token": jane, "alias": "J. Roe"})
call("DELETE", f"{entities}/remove", {"category": "ORG", "real_value": "Acme Ltd"})

for name in os.listdir(HERE):
    if name.endswith(".json"):
        os.remove(os.path.join(HERE, name))
cases = os.path.join(DATA, "cases", matter)
shutil.copy(os.path.join(cases, "matter.json"), os.path.join(HERE, "matter.json"))
shutil.copy(os.path.join(cases, "entity_map.json"), os.path.join(HERE, "entity_map.json"))
for label, doc in (("scanned", scanned), ("mixed", mixed), ("letter", letter), ("text", text), ("pasted", pasted),
                   ("variant", variant)):
    d = os.path.join(cases, "documents", doc)
    shutil.copy(os.path.join(d, "document.json"), os.path.join(HERE, f"document_{label}.json"))
    manifest = os.path.join(d, "ocr", "manifest.json")
    if os.path.exists(manifest):
        shutil.copy(manifest, os.path.join(HERE, f"ocr_manifest_{label}.json"))
    decisions = os.path.join(d, "review", "ambiguity_decisions.json")
    if os.path.exists(decisions):
        shutil.copy(decisions, os.path.join(HERE, f"ambiguity_decisions_{label}.json"))
for i, name in enumerate(sorted(os.listdir(os.path.join(cases, "batches")))):
    shutil.copy(os.path.join(cases, "batches", name), os.path.join(HERE, f"batch_{i + 1}.json"))
