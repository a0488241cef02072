#!/usr/bin/env python3
"""Page counts an archive has: a 100,000-page text PDF, and a sparse one of as many pages
without content (its objects packed in compressed object streams, well under a megabyte),
each uploaded as a document, analysed by the splitter, split in two halves and merged (added
to a merge session twice and merged) through the real server, beside `qpdf --show-npages`,
`pdftotext` and `qpdf --pages` on the same file in the same run. The target is at most twice
the reference for each; the server's peak resident memory during each step is printed beside
it, and for the split and the merge beside qpdf's own peak and the bound (four times the
inputs plus 200 MB).

A sparse file of a million pages (about 9 MB) is uploaded and analysed as well, and one of two
million pages (about 17 MB), more pages than a file of its size may have, whose upload and
analysis refuse it as it opens: the time and peak of each beside the same tools and the bound.

Usage: pages_bench.py BUILD_DIR   (VELMORA_BENCH_PAGES sets the page count,
                                   VELMORA_BENCH_MILLION_PAGES that of the long sparse file,
                                   VELMORA_BENCH_REFUSED_PAGES that of the refused one)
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

PAGES = int(os.environ.get("VELMORA_BENCH_PAGES", "100000"))
# The sparse file again at a million pages, and at more than its size may hold (0 leaves
# either out): upload and analysis only; the second is refused as it opens.
MILLION = int(os.environ.get("VELMORA_BENCH_MILLION_PAGES", "1000000"))
REFUSED = int(os.environ.get("VELMORA_BENCH_REFUSED_PAGES", "2000000"))
LIMIT = int(os.environ.get("VELMORA_BENCH_LIMIT_SECONDS", "900"))


def pdf_of_objects(objects, kids):
    """The bytes of a PDF of numbered objects (1 the catalog, 2 left for the page tree of
    `kids`), with a classic cross-reference table."""
    objects[2] = b"<</Type/Pages/Count %d/Kids[%s]>>" % (len(kids), b" ".join(kids))
    out = bytearray(b"%PDF-1.4\n")
    offsets = {}
    for number in sorted(objects):
        offsets[number] = len(out)
        out += b"%d 0 obj\n%s\nendobj\n" % (number, objects[number])
    xref = len(out)
    count = max(objects) + 1
    out += b"xref\n0 %d\n0000000000 65535 f \n" % count
    for number in range(1, count):
        out += b"%010d 00000 n \n" % offsets[number]
    out += b"trailer<</Size %d/Root 1 0 R>>\nstartxref\n%d\n%%%%EOF\n" % (count, xref)
    return out


def make_pdf(path, pages, sparse=False):
    """A text PDF written out object by object: one shared font, a page and a content stream
    for each page, one flat page tree. A sparse one has pages without content, packed by qpdf
    into compressed object streams."""
    objects = {1: b"<</Type/Catalog/Pages 2 0 R>>", 3: b"<</Type/Font/Subtype/Type1/BaseFont/Courier>>"}
    kids = []
    for n in range(pages):
        page, content = (4 + n, None) if sparse else (4 + 2 * n, 5 + 2 * n)
        kids.append(b"%d 0 R" % page)
        if sparse:
            objects[page] = b"<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>"
            continue
        text = (b"BT /F1 11 Tf 72 720 Td (Page %d of the archive: a letter about the lease of 12 Harbour Road) Tj "
                b"0 -14 Td (and the deposit paid in March.) Tj ET" % (n + 1))
        objects[page] = (b"<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Resources<</Font<</F1 3 0 R>>>>"
                         b"/Contents %d 0 R>>" % content)
        objects[content] = b"<</Length %d>>stream\n%s\nendstream" % (len(text), text)
    out = pdf_of_objects(objects, kids)
    with open(path + ".plain" if sparse else path, "wb") as f:
        f.write(out)
    if sparse:
        run(["qpdf", "--object-streams=generate", "--compress-streams=y", path + ".plain", path])
        os.remove(path + ".plain")


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def run(cmd):
    return subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)


def run_peak_mb(cmd):
    """Runs `cmd` and returns its peak resident memory in MB."""
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError("%s failed" % cmd[0])
    return usage.ru_maxrss // 1024


def post_file(port, path, filename, data, fields=None):
    boundary = uuid.uuid4().hex
    parts = []
    for k, v in (fields or {}).items():
        parts.append(("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n" % (boundary, k, v)).encode())
    parts.append(("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
                  "Content-Type: application/pdf\r\n\r\n" % (boundary, filename)).encode() + data + b"\r\n")
    body = b"".join(parts) + ("--%s--\r\n" % boundary).encode()
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=LIMIT)
    c.request("POST", path, body, {"Content-Type": "multipart/form-data; boundary=" + boundary})
    r = c.getresponse()
    payload = r.read()
    if r.status != 200:
        raise RuntimeError("%s answered %d: %s" % (path, r.status, payload[:200]))
    return json.loads(payload)


def post_json(port, path, value):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=LIMIT)
    c.request("POST", path, json.dumps(value), {"Content-Type": "application/json"})
    r = c.getresponse()
    payload = r.read()
    if r.status not in (200, 201):
        raise RuntimeError("%s answered %d: %s" % (path, r.status, payload[:200]))
    return json.loads(payload)


def row(name, seconds, reference, ref_name, peak_mb):
    print("  %-24s %7.2f s   %-30s %7.2f s   %5.2fx   server peak %5d MB" %
          (name, seconds, ref_name, reference, seconds / reference, peak_mb))


class Server:
    """The real server with a home of its own; `step` runs one request and reports its time
    and the server's peak resident memory while it ran."""

    def __init__(self, build, home):
        self.port = free_port()
        self.proc = subprocess.Popen([os.path.join(build, "velmora-server"), "--port", str(self.port)],
                                     env=dict(os.environ, HOME=home), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_for(self.port, "/api/health")

    def peak_mb(self):
        for line in open("/proc/%d/status" % self.proc.pid):
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) // 1024
        return 0

    def step(self, fn):
        with open("/proc/%d/clear_refs" % self.proc.pid, "w") as f:
            f.write("5")  # starts the peak afresh from what the server holds now
        seconds, result = timed(fn)
        return seconds, result, self.peak_mb()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def measure(build, work, kind, sparse):
    pdf_path = os.path.join(work, kind + ".pdf")
    make_pdf(pdf_path, PAGES, sparse)
    data = open(pdf_path, "rb").read()
    npages, _ = timed(lambda: run(["qpdf", "--show-npages", pdf_path]))
    text, _ = timed(lambda: run(["pdftotext", pdf_path, os.path.join(work, "out.txt")]))
    half = PAGES // 2
    halves = [(1, half), (half + 1, PAGES)]
    halves_path = os.path.join(work, "half.pdf")
    qsplit, qsplit_peak = timed(lambda: max(run_peak_mb(["qpdf", "--empty", "--pages", pdf_path, "%d-%d" % r, "--",
                                                         halves_path]) for r in halves))
    merged_path = os.path.join(work, "merged.pdf")
    qmerge, qmerge_peak = timed(lambda: run_peak_mb(["qpdf", "--empty", "--pages", pdf_path, pdf_path, "--",
                                                     merged_path]))
    home = os.path.join(work, "home-" + kind)
    os.makedirs(home)
    server = Server(build, home)
    try:
        port = server.port
        print("%d-page %s PDF of %.1f MB through the server, beside the reference tools" % (PAGES, kind, len(data) / 1e6))
        matter = post_json(port, "/api/cases", {"name": "Pages bench"})["matter_id"]
        up, doc, peak = server.step(lambda: post_file(port, "/api/cases/%s/documents" % matter, "archive.pdf", data))
        row("upload", up, text, "pdftotext", peak)
        an, analysis, peak = server.step(lambda: post_file(port, "/api/tools/pdf/analyze", "archive.pdf", data))
        row("split analysis", an, npages + text, "qpdf --show-npages + pdftotext", peak)
        # The split on a server of its own (sessions outlive a restart), so that its peak is
        # the split's, not what the upload and the analysis left.
        server.stop()
        server = Server(build, home)
        port = server.port
        sp, split, peak = server.step(lambda: post_json(port, "/api/tools/pdf/split", {
            "session_id": analysis["session_id"], "ranges": [{"start": a, "end": b} for a, b in halves]}))
        row("split in two halves", sp, qsplit, "qpdf --pages (each half)", peak)
        print("  %-24s server peak %5d MB   qpdf --pages peak %5d MB   bound %5d MB" %
              ("split memory", peak, qsplit_peak, 4 * len(data) // 1048576 + 200))
        assert [f["page_count"] for f in split["files"]] == [b - a + 1 for a, b in halves]

        # The merge on a server of its own, so that its peak is the merge's, not what the
        # upload and the analysis left.
        server.stop()
        os.makedirs(home + "-merge")
        server = Server(build, home + "-merge")
        port = server.port

        def add_twice():
            session = post_file(port, "/api/tools/pdf/merge/add", "a.pdf", data)["session_id"]
            post_file(port, "/api/tools/pdf/merge/add", "b.pdf", data, {"session_id": session})
            return session
        ad, session, add_peak = server.step(add_twice)
        mg, merged, peak = server.step(lambda: post_json(port, "/api/tools/pdf/merge/execute",
                                                         {"session_id": session}))
        row("merge add, add, execute", ad + mg, qmerge, "qpdf --pages (two copies)", max(add_peak, peak))
        row("merge execute", mg, qmerge, "qpdf --pages (two copies)", peak)
        print("  %-24s server peak %5d MB (adds and execute), %5d MB (execute)   qpdf --pages peak %5d MB   "
              "bound %5d MB" % ("merge memory", max(add_peak, peak), peak, qmerge_peak,
                                4 * 2 * len(data) // 1048576 + 200))
        assert doc["document"]["page_count"] == (0 if sparse else PAGES)
        assert analysis["page_count"] == PAGES and merged["page_count"] == 2 * PAGES
    finally:
        server.stop()


def measure_million(build, work, pages):
    """The sparse file at `pages` pages, uploaded and analysed (or refused as it opens, when
    it has more pages than a file of its size may have); the time and peak of each are printed
    beside what the reference tools take to read it."""
    pdf_path = os.path.join(work, "million.pdf")
    make_pdf(pdf_path, pages, sparse=True)
    data = open(pdf_path, "rb").read()
    npages, npages_peak = timed(lambda: run_peak_mb(["qpdf", "--show-npages", pdf_path]))
    text, text_peak = timed(lambda: run_peak_mb(["pdftotext", pdf_path, os.path.join(work, "out.txt")]))
    bound = 4 * len(data) // 1048576 + 200
    print("%d-page sparse PDF of %.1f MB through the server, beside the reference tools (bound %d MB; "
          "qpdf --show-npages peak %d MB, pdftotext peak %d MB)" %
          (pages, len(data) / 1e6, bound, npages_peak, text_peak))
    # Upload and analysis each on a server of its own, so that each peak is its own.
    for step, path, reference, ref_name in (("upload", None, text, "pdftotext"),
                                            ("split analysis", "/api/tools/pdf/analyze", npages + text,
                                             "qpdf --show-npages + pdftotext")):
        home = os.path.join(work, "home-%d-%s" % (pages, step.replace(" ", "-")))
        os.makedirs(home)
        server = Server(build, home)
        try:
            port = server.port
            if path is None:
                path = "/api/cases/%s/documents" % post_json(port, "/api/cases", {"name": "Pages bench"})["matter_id"]

            def send():
                try:
                    post_file(port, path, "archive.pdf", data)
                    return "read"
                except RuntimeError as e:
                    return "refused: %s" % str(e).split("answered ", 1)[-1][:160]
            seconds, outcome, peak = server.step(send)
            row(step, seconds, reference, ref_name, peak)
            print("  %-24s %s" % ("", outcome))
        finally:
            server.stop()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    for tool in ("qpdf", "pdftotext"):
        if not shutil.which(tool):
            print("pages: %s is not installed" % tool)
            return 1
    work = tempfile.mkdtemp(prefix="velmora-bench-pages-")
    try:
        measure(build, work, "text", sparse=False)
        measure(build, work, "sparse", sparse=True)
        for pages in (MILLION, REFUSED):
            if pages > 0:
                measure_million(build, work, pages)
        return 0
    except Exception as e:  # a figure that could not be taken is reported, not hidden
        print("pages: %s" % e)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
