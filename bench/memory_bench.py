#!/usr/bin/env python3
"""Memory bounded by the input: the real server's peak resident memory (VmHWM of its process),
and its growth over what it held before, per MB of input, for encode (plain and with each
output profile), decode, the leak check (verify), a text upload, the text exports, the
encoded originals of a Word file and a PDF made of the same text, and detection (/detect and
/detect-stream) over the same text stored as a document, and the upload and encoded original of
the same text as a highly compressed Word file, each on a fresh server. Beside each figure, in the same run: the
budget (4 times the input plus 200 MB, never above 2 GB) and a python3 reference that does the
plainest form of the same work (parse the JSON body, run a regular expression over the text,
write the JSON reply) measured the same way.

Usage: memory_bench.py BUILD_DIR      (VELMORA_BENCH_MEMORY_MB sets the input size, default 40;
                                      VELMORA_BENCH_DETECT_LARGE_MB the larger text for /detect, default 160)
"""
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

from http_load_bench import free_port, wait_for
from pages_bench import pdf_of_objects

MB = float(os.environ.get("VELMORA_BENCH_MEMORY_MB", "40"))
# Detection is also measured on a larger text of the same kind (VELMORA_BENCH_DETECT_LARGE_MB).
LARGE_DETECT_MB = float(os.environ.get("VELMORA_BENCH_DETECT_LARGE_MB", "160"))
# An encoded original's reply names every part that holds a residual finding in one header,
# which can be longer than http.client reads by default.
http.client._MAXLINE = 1 << 24

PARAGRAPH = ("Mr. Daniel Okafor{n} of 14{n} Harbour Road, Leeds, called 312-555-{p:04d} about Case No. "
             "1:24-cv-{p:05d}. He wrote from daniel.okafor{n}@example.com; Ms. Grace Whitmore{n} of "
             "Whitmore & Hale LLP answered on {d} March 2024.\n")


def sample_text(size_bytes):
    """Text of about `size_bytes` bytes with distinct values every few hundred paragraphs."""
    parts = []
    total = 0
    i = 0
    while total < size_bytes:
        p = PARAGRAPH.format(n=i // 400, p=i % 500, d=1 + i % 28)
        parts.append(p)
        total += len(p)
        i += 1
    return "".join(parts)


def kib_of(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def request(port, method, path, body=b"", headers=None, timeout=3600):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    c.request(method, path, body, headers or {})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def multipart(field, filename, content, content_type="text/plain"):
    boundary = uuid.uuid4().hex
    head = ('--%s\r\nContent-Disposition: form-data; name="%s"; filename="%s"\r\nContent-Type: %s\r\n\r\n'
            % (boundary, field, filename, content_type)).encode()
    return head + content + ("\r\n--%s--\r\n" % boundary).encode(), "multipart/form-data; boundary=" + boundary


class Server:
    def __init__(self, build):
        self.build = build
        self.home = tempfile.mkdtemp(prefix="velmora-bench-home-")
        self.port = free_port()
        self.start()
        status, data = request(self.port, "POST", "/api/cases", json.dumps({"name": "Memory"}),
                               {"Content-Type": "application/json"})
        self.matter = json.loads(data)["matter_id"]
        self.warm()

    def start(self):
        self.proc = subprocess.Popen([os.path.join(self.build, "velmora-server"), "--port", str(self.port)],
                                     env=dict(os.environ, HOME=self.home),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(self.port, "/api/health")

    def warm(self):
        # Load what the first detection loads, so that the baseline holds it.
        request(self.port, "POST", "/api/cases/%s/encode" % self.matter,
                json.dumps({"text": "Mr. John Smith called 312-555-0100."}), {"Content-Type": "application/json"})

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def restart(self):
        """The same data on a new process, so that what came before holds no memory."""
        self.stop()
        self.start()
        self.warm()

    def close(self):
        self.stop()
        shutil.rmtree(self.home, ignore_errors=True)


def reset_peak(pid):
    """Starts the peak (VmHWM) again from what the process holds now."""
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def measure(build, prepare, send):
    """Peak resident memory of a fresh server while `send` runs, and its growth over what the
    server held before (MB); what `prepare` took is not counted (the server is started again
    after it)."""
    server = Server(build)
    try:
        state = prepare(server)
        if state is not None:
            server.restart()
        reset_peak(server.proc.pid)
        before = kib_of(server.proc.pid, "VmRSS")
        started = time.perf_counter()
        status = send(server, state)
        seconds = time.perf_counter() - started
        peak = kib_of(server.proc.pid, "VmHWM")
        return status, max(0, peak - before) / 1024.0, peak / 1024.0, seconds
    finally:
        server.close()


PY_REFERENCE = r"""
import json, re, sys
body = open(sys.argv[1], 'rb').read()
text = json.loads(body)['text']
del body
out = re.sub(r'\b[A-Z][a-z]+ [A-Z][a-z]+\b', '[[PERSON:001]]', text)
reply = json.dumps({'encoded_text': out})
sys.stdout.write(str(len(reply)))
"""


PY_DOCX_REFERENCE = r"""
import re, sys, zipfile
src = zipfile.ZipFile(sys.argv[1])
out = zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED)
for info in src.infolist():
    data = src.read(info.filename)
    if info.filename == 'word/document.xml':
        data = re.sub(rb'\b[A-Z][a-z]+ [A-Z][a-z]+\b', b'[[PERSON:001]]', data)
    out.writestr(info.filename, data)
out.close()
"""


def packed_docx(text):
    """The text as a Word file packed as tightly as zip packs: a paragraph of one run per line."""
    from xml.sax.saxutils import escape
    import io
    import zipfile
    w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
    body = "".join('<w:p><w:r><w:t xml:space="preserve">%s</w:t></w:r></w:p>' % escape(line)
                   for line in text.split("\n") if line)
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr("[Content_Types].xml",
                   '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                   '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                   '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-'
                   'officedocument.wordprocessingml.document.main+xml"/></Types>')
        z.writestr("_rels/.rels",
                   '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                   'relationships/officeDocument" Target="word/document.xml"/></Relationships>')
        z.writestr("word/document.xml", '<w:document xmlns:w="%s"><w:body>%s</w:body></w:document>' % (w, body))
    return buf.getvalue()


def python_docx_reference(docx):
    """Peak resident memory of python3 rewriting the names in the same Word file's document part
    (read whole, as zipfile reads it) into a new package (MB)."""
    with tempfile.TemporaryDirectory() as work:
        src = os.path.join(work, "in.docx")
        with open(src, "wb") as f:
            f.write(docx)
        out = subprocess.run(["/usr/bin/time", "-f", "%M", sys.executable, "-c", PY_DOCX_REFERENCE, src,
                              os.path.join(work, "out.docx")], capture_output=True, text=True)
        return int(out.stderr.strip().splitlines()[-1]) / 1024.0


def python_reference(body):
    """Peak resident memory of python3 doing the plainest encode of the same body (MB)."""
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as f:
        f.write(body)
        path = f.name
    try:
        out = subprocess.run(["/usr/bin/time", "-f", "%M", sys.executable, "-c", PY_REFERENCE, path],
                             capture_output=True, text=True)
        return int(out.stderr.strip().splitlines()[-1]) / 1024.0
    finally:
        os.unlink(path)


EDITED_PAGES = int(os.environ.get("VELMORA_BENCH_EDITED_PAGES", "80000"))


def edited_pages_pdf(pages):
    """A text PDF written object by object, one line on each page naming the same person."""
    objects = {1: b"<</Type/Catalog/Pages 2 0 R>>", 3: b"<</Type/Font/Subtype/Type1/BaseFont/Courier>>"}
    kids = []
    for n in range(pages):
        page, content = 4 + 2 * n, 5 + 2 * n
        kids.append(b"%d 0 R" % page)
        text = (b"BT /F1 11 Tf 72 720 Td (Page %d of the archive, kept for Harriet Quinlan at the registry office) "
                b"Tj ET" % (n + 1))
        objects[page] = (b"<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Resources<</Font<</F1 3 0 R>>>>"
                         b"/Contents %d 0 R>>" % content)
        objects[content] = b"<</Length %d>>stream\n%s\nendstream" % (len(text), text)
    return bytes(pdf_of_objects(objects, kids))


def qpdf_rewrite_peak(pdf):
    """Peak resident memory (MB) and seconds of qpdf writing the file back."""
    with tempfile.TemporaryDirectory() as work:
        source, target = os.path.join(work, "in.pdf"), os.path.join(work, "out.pdf")
        with open(source, "wb") as f:
            f.write(pdf)
        started = time.perf_counter()
        out = subprocess.run(["/usr/bin/time", "-f", "%M", "qpdf", source, target], capture_output=True, text=True)
        seconds = time.perf_counter() - started
        return int(out.stderr.strip().splitlines()[-1]) / 1024.0, seconds


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    size = int(MB * 1024 * 1024)
    text = sample_text(size)
    body = json.dumps({"text": text}).encode()
    input_mb = len(body) / 1048576.0
    budget = min(4 * input_mb + 200, 2048)
    reference = python_reference(body)
    js = {"Content-Type": "application/json"}

    def json_post(path):
        return lambda s, _: request(s.port, "POST", path.replace("{m}", s.matter), body, js)[0]

    def encoded_text(s):
        # The encoded form of the text, made on this server so that decode resolves its tokens.
        status, data = request(s.port, "POST", "/api/cases/%s/encode" % s.matter, body, js)
        return json.dumps({"text": json.loads(data)["encoded_text"]}).encode()

    def upload(s, _):
        content, ctype = multipart("file", "big.txt", text.encode())
        return request(s.port, "POST", "/api/cases/%s/documents" % s.matter, content, {"Content-Type": ctype})[0]

    def with_profile(profile):
        profiled = json.dumps({"text": text, "profile": profile}).encode()
        return lambda s, _: request(s.port, "POST", "/api/cases/%s/encode" % s.matter, profiled, js)[0]

    files = {}

    def stored_original(fmt):
        # The text as a file of the server's own export, stored with its values in the map.
        def prepare(s):
            status, data = request(s.port, "POST", "/api/export/" + fmt, body, js)
            files[fmt] = len(data)
            content, ctype = multipart("file", "big." + fmt, data, "application/octet-stream")
            status, stored = request(s.port, "POST", "/api/cases/%s/documents" % s.matter, content,
                                     {"Content-Type": ctype})
            request(s.port, "POST", "/api/cases/%s/encode" % s.matter, body, js)
            return json.loads(stored)["document"]["doc_id"]
        return prepare

    def encode_original(s, doc_id):
        path = "/api/cases/%s/documents/%s/encode-original" % (s.matter, doc_id)
        return request(s.port, "POST", path, b"{}", js)[0]

    def stored_text(s):
        content, ctype = multipart("file", "big.txt", text.encode())
        status, stored = request(s.port, "POST", "/api/cases/%s/documents" % s.matter, content,
                                 {"Content-Type": ctype})
        return json.loads(stored)["document"]["doc_id"]

    def detect(route):
        def send(s, doc_id):
            return request(s.port, "POST", "/api/cases/%s/%s?doc_id=%s" % (s.matter, route, doc_id))[0]
        return send

    cases = [
        ("encode", lambda s: None, json_post("/api/cases/{m}/encode")),
        ("decode", encoded_text, lambda s, b: request(s.port, "POST", "/api/cases/%s/decode" % s.matter, b, js)[0]),
        ("leak check (verify)", lambda s: None, json_post("/api/cases/{m}/verify")),
        ("upload (text file)", lambda s: None, upload),
        ("export docx", lambda s: None, json_post("/api/export/docx")),
        ("export pdf", lambda s: None, json_post("/api/export/pdf")),
        ("encode (public filing)", lambda s: None, with_profile("public_filing")),
        ("encode (anonymised)", lambda s: None, with_profile("anonymised")),
    ]
    originals = [("docx", stored_original("docx"), encode_original),
                 ("pdf", stored_original("pdf"), encode_original)]
    print("memory: peak resident memory of the real server (VmHWM) per MB of input, %.1f MB of JSON text each"
          % input_mb)
    print("  %-22s %9s %13s %15s %8s" % ("", "peak MB", "peak per MB", "growth per MB", "seconds"))
    print("  %-22s %9.0f %13.2f" % ("budget 4x+200 MB", budget, budget / input_mb))
    print("  %-22s %9.0f %13.2f" % ("python3 reference", reference, reference / input_mb))
    for name, prepare, send in cases:
        status, grown, peak, seconds = measure(build, prepare, send)
        mark = "" if peak <= budget else "   over budget"
        print("  %-22s %9.0f %13.2f %15.2f %8.1f   status %d%s"
              % (name, peak, peak / input_mb, grown / input_mb, seconds, status, mark))
    print("encoded originals: the text above as a file of the server's export, stored with its values in the map;"
          " input is the file")
    print("  %-22s %9s %9s %9s %13s %15s %8s"
          % ("", "file MB", "budget", "peak MB", "peak per MB", "growth per MB", "seconds"))
    for fmt, prepare, send in originals:
        status, grown, peak, seconds = measure(build, prepare, send)
        file_mb = files[fmt] / 1048576.0
        own_budget = min(4 * file_mb + 200, 2048)
        mark = "" if peak <= own_budget else "   over budget"
        print("  %-22s %9.1f %9.0f %9.0f %13.2f %15.2f %8.1f   status %d%s"
              % ("encoded original " + fmt, file_mb, own_budget, peak, peak / file_mb, grown / file_mb, seconds,
                 status, mark))
    # A Word file packed as tightly as text packs (the text above, a paragraph per line): upload
    # reads it, and its encoded original rewrites it, within the budget of its own size.
    packed = packed_docx(text)
    packed_mb = len(packed) / 1048576.0
    packed_budget = min(4 * packed_mb + 200, 2048)

    def upload_packed(s, _):
        content, ctype = multipart("file", "packed.docx", packed, "application/octet-stream")
        return request(s.port, "POST", "/api/cases/%s/documents" % s.matter, content, {"Content-Type": ctype})[0]

    def stored_packed(s):
        content, ctype = multipart("file", "packed.docx", packed, "application/octet-stream")
        status, stored = request(s.port, "POST", "/api/cases/%s/documents" % s.matter, content,
                                 {"Content-Type": ctype})
        request(s.port, "POST", "/api/cases/%s/encode" % s.matter, body, js)
        return json.loads(stored)["document"]["doc_id"]

    print("highly compressed Word file: the text above as one %.2f MB file; budget %.0f MB; python3 reference"
          " (zipfile and re over its document part) %.0f MB" % (packed_mb, packed_budget,
                                                                 python_docx_reference(packed)))
    print("  %-22s %9s %13s %15s %8s" % ("", "peak MB", "peak per MB", "growth per MB", "seconds"))
    for name, prepare, send in (("upload", lambda s: None, upload_packed),
                                ("encoded original", stored_packed, encode_original)):
        status, grown, peak, seconds = measure(build, prepare, send)
        mark = "" if peak <= packed_budget else "   over budget"
        print("  %-22s %9.0f %13.2f %15.2f %8.1f   status %d%s"
              % (name, peak, peak / packed_mb, grown / packed_mb, seconds, status, mark))
    text_mb = len(text.encode()) / 1048576.0
    print("detection: the text above stored as a text document; input is the stored text (%.1f MB), budget %.0f MB"
          % (text_mb, min(4 * text_mb + 200, 2048)))
    print("  %-22s %9s %13s %15s %8s" % ("", "peak MB", "peak per MB", "growth per MB", "seconds"))
    for name, route in (("detect", "detect"), ("detect-stream", "detect-stream")):
        status, grown, peak, seconds = measure(build, stored_text, detect(route))
        mark = "" if peak <= min(4 * text_mb + 200, 2048) else "   over budget"
        print("  %-22s %9.0f %13.2f %15.2f %8.1f   status %d%s"
              % (name, peak, peak / text_mb, grown / text_mb, seconds, status, mark))
    # The same text at a larger size, where a route whose memory grows faster than the budget's
    # four bytes a byte shows it: about 44,000 findings a MB, each one in the reply.
    large = sample_text(int(LARGE_DETECT_MB * 1024 * 1024))
    large_mb = len(large.encode()) / 1048576.0
    large_budget = min(4 * large_mb + 200, 2048)

    def stored_large(s):
        content, ctype = multipart("file", "large.txt", large.encode())
        status, stored = request(s.port, "POST", "/api/cases/%s/documents" % s.matter, content,
                                 {"Content-Type": ctype})
        return json.loads(stored)["document"]["doc_id"]

    print("detection of a larger text: %.1f MB stored, budget %.0f MB" % (large_mb, large_budget))
    print("  %-22s %9s %9s %13s %15s %8s" % ("", "budget", "peak MB", "peak per MB", "growth per MB", "seconds"))
    status, grown, peak, seconds = measure(build, stored_large, detect("detect"))
    mark = "" if peak <= large_budget else "   over budget"
    print("  %-22s %9.0f %9.0f %13.2f %15.2f %8.1f   status %d%s"
          % ("detect (%.0f MB)" % large_mb, large_budget, peak, peak / large_mb, grown / large_mb, seconds, status,
             mark))

    # A long text PDF with a value on every page, encoded in place: what each page's edit
    # changes is written out as the pages go. Beside it, qpdf rewriting the same file (the
    # plainest whole rewrite of a PDF) measured the same way.
    pages = EDITED_PAGES
    long_pdf = edited_pages_pdf(pages)
    long_mb = len(long_pdf) / 1048576.0

    def stored_long_pdf(s):
        content, ctype = multipart("file", "archive.pdf", long_pdf, "application/pdf")
        status, stored = request(s.port, "POST", "/api/cases/%s/documents" % s.matter, content,
                                 {"Content-Type": ctype})
        request(s.port, "POST", "/api/cases/%s/encode" % s.matter,
                json.dumps({"text": "The file was kept for Harriet Quinlan at the registry."}).encode(), js)
        return json.loads(stored)["document"]["doc_id"]

    print("encoded original of a %d-page text PDF with a value on every page (%.1f MB), budget %.0f MB"
          % (pages, long_mb, min(4 * long_mb + 200, 2048)))
    print("  %-22s %9s %13s %8s" % ("", "peak MB", "peak per MB", "seconds"))
    status, grown, peak, seconds = measure(build, stored_long_pdf, encode_original)
    mark = "" if peak <= min(4 * long_mb + 200, 2048) else "   over budget"
    print("  %-22s %9.0f %13.2f %8.1f   status %d%s" % ("every page edited", peak, peak / long_mb, seconds, status,
                                                        mark))
    qpdf_peak, qpdf_seconds = qpdf_rewrite_peak(long_pdf)
    print("  %-22s %9.0f %13.2f %8.1f" % ("qpdf reference", qpdf_peak, qpdf_peak / long_mb, qpdf_seconds))
    return 0


if __name__ == "__main__":
    sys.exit(main())
