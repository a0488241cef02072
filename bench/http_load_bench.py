#!/usr/bin/env python3
"""HTTP under load: wrk with 200 keep-alive connections against the real server (health, the
matter list, encode), beside Python's http.server serving a small file in the same run; the
same with slow clients holding half-sent requests; and one kept-alive connection beside fresh
connections, request by request.

Usage: http_load_bench.py BUILD_DIR
"""
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SECONDS = int(os.environ.get("VELMORA_BENCH_SECONDS", "5"))
CONNECTIONS = 200


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(port, path):
    deadline = time.time() + 20
    while time.time() < deadline:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=2)
            c.request("GET", path)
            if c.getresponse().status == 200:
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError("server on port %d did not start" % port)


def wrk(url, lua=None):
    cmd = ["wrk", "-t2", "-c%d" % CONNECTIONS, "-d%ds" % SECONDS, "--latency", "--timeout", "10s"]
    if lua:
        cmd += ["-s", lua]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
    scale = {"us": 1e-3, "ms": 1.0, "s": 1000.0}
    p99_ms = float(p99.group(1)) * scale[p99.group(2)] if p99 else float("nan")
    errors = 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors += sum(int(x) for x in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        errors += int(m.group(1))
    return rps, p99_ms, errors


def row(name, figures, reference=None):
    rps, p99, errors = figures
    ratio = "" if reference is None else "   %.1fx reference" % (rps / reference[0])
    print("  %-34s %9.0f req/s   p99 %8.1f ms   errors %d%s" % (name, rps, p99, errors, ratio))


def per_request_ms(port, path, keep_alive, n=200):
    conn = http.client.HTTPConnection("127.0.0.1", port) if keep_alive else None
    start = time.perf_counter()
    for _ in range(n):
        c = conn or http.client.HTTPConnection("127.0.0.1", port)
        c.request("GET", path)
        r = c.getresponse()
        r.read()
        if not keep_alive:
            c.close()
    return (time.perf_counter() - start) / n * 1000


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    server_bin = os.path.join(build, "velmora-server")
    if not shutil.which("wrk"):
        print("http_load: wrk is not installed (scripts/bootstrap installs it)")
        return 1
    home = tempfile.mkdtemp(prefix="velmora-bench-home-")
    webroot = tempfile.mkdtemp(prefix="velmora-bench-web-")
    with open(os.path.join(webroot, "health.json"), "w") as f:
        f.write('{"status":"ok"}')
    port, ref_port = free_port(), free_port()
    env = dict(os.environ, HOME=home)
    server = subprocess.Popen([server_bin, "--port", str(port)], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    reference = subprocess.Popen([sys.executable, "-m", "http.server", str(ref_port), "--bind", "127.0.0.1",
                                  "--directory", webroot], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    slow = []
    try:
        wait_for(port, "/api/health")
        wait_for(ref_port, "/health.json")
        c = http.client.HTTPConnection("127.0.0.1", port)
        c.request("POST", "/api/cases", json.dumps({"name": "Load"}), {"Content-Type": "application/json"})
        matter = json.loads(c.getresponse().read())["matter_id"]
        lua = os.path.join(home, "encode.lua")
        with open(lua, "w") as f:
            body = json.dumps({"text": "Mr. Daniel Okafor called 312-555-0199 about Case No. 1:24-cv-05821."})
            f.write('wrk.method = "POST"\nwrk.body = %s\nwrk.headers["Content-Type"] = "application/json"\n'
                    % json.dumps(body))
        base = "http://127.0.0.1:%d" % port

        print("http_load: wrk, %d keep-alive connections, %d s each" % (CONNECTIONS, SECONDS))
        ref = wrk("http://127.0.0.1:%d/health.json" % ref_port)
        row("python3 -m http.server (reference)", ref)
        row("GET /api/health", wrk(base + "/api/health"), ref)
        row("GET /api/cases", wrk(base + "/api/cases"), ref)
        row("POST /api/cases/{id}/encode", wrk(base + "/api/cases/%s/encode" % matter, lua), ref)

        for _ in range(32):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: ")
            slow.append(s)
        row("GET /api/health, 32 slow clients", wrk(base + "/api/health"), ref)
        for s in slow:
            s.close()
        slow = []

        print("http_load: one request at a time")
        fresh = per_request_ms(port, "/api/health", keep_alive=False)
        kept = per_request_ms(port, "/api/health", keep_alive=True)
        print("  %-34s %9.2f ms per request" % ("fresh connection each", fresh))
        print("  %-34s %9.2f ms per request   %.2fx fresh" % ("one kept-alive connection", kept, kept / fresh))
        return 0
    finally:
        for s in slow:
            s.close()
        for p in (server, reference):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(webroot, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
