#!/usr/bin/env python3
"""Slow clients: /api/health latency of the real server while 2,000 connections trickle their
request heads a byte a second (each dropped by the server is opened again at once), beside
the same measurement on the idle server in the same run. The target is under 100 ms (p99).

Usage: trickle_bench.py BUILD_DIR
"""
import http.client
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from http_load_bench import free_port, wait_for

TRICKLERS = int(os.environ.get("VELMORA_BENCH_TRICKLERS", "2000"))
SAMPLES = 200


def health_latencies(port):
    """Milliseconds per GET /api/health on a fresh connection, SAMPLES times."""
    out = []
    for _ in range(SAMPLES):
        start = time.perf_counter()
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        c.request("GET", "/api/health")
        r = c.getresponse()
        r.read()
        c.close()
        out.append((time.perf_counter() - start) * 1000)
        time.sleep(0.01)
    return out


class Tricklers:
    """Connections that send a request head a byte a second, kept at `count`."""

    def __init__(self, port, count):
        self.port = port
        self.head = ("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-Padding: %s\r\n\r\n"
                     % (port, "x" * 64)).encode()
        self.conns = [self.open() for _ in range(count)]
        self.stop = False
        self.reopened = 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def open(self):
        s = socket.socket()
        s.setblocking(True)
        s.connect(("127.0.0.1", self.port))
        s.setblocking(False)
        return [s, 0]

    def run(self):
        while not self.stop:
            began = time.time()
            for i, conn in enumerate(self.conns):
                s, sent = conn
                try:
                    s.send(self.head[sent % len(self.head):sent % len(self.head) + 1])
                    conn[1] = sent + 1
                except OSError:
                    s.close()
                    try:
                        self.conns[i] = self.open()
                        self.reopened += 1
                    except OSError:
                        pass
            time.sleep(max(0.0, 1.0 - (time.time() - began)))

    def close(self):
        self.stop = True
        self.thread.join()
        for s, _ in self.conns:
            s.close()


def p99(ms):
    return sorted(ms)[int(len(ms) * 0.99) - 1]


def summary(ms):
    ms = sorted(ms)
    return "p50 %6.2f ms   p99 %6.2f ms   max %6.2f ms" % (statistics.median(ms), p99(ms), ms[-1])


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    home = tempfile.mkdtemp(prefix="velmora-bench-home-")
    port = free_port()
    server = subprocess.Popen([os.path.join(build, "velmora-server"), "--port", str(port)],
                              env=dict(os.environ, HOME=home), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(port, "/api/health")
        idle = health_latencies(port)
        tricklers = Tricklers(port, TRICKLERS)
        time.sleep(2)
        loaded = health_latencies(port)
        held = len(tricklers.conns)
        tricklers.close()
        print("trickling clients: GET /api/health on a fresh connection (target: under 100 ms)")
        print("  idle server                          %s" % summary(idle))
        print("  with %d trickling connections      %s   (%d dropped by the server and reopened)"
              % (held, summary(loaded), tricklers.reopened))
        return 0 if p99(loaded) < 100 else 1
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
