#!/usr/bin/env python3
"""The Debian package, checked with dpkg's own tools and run without installing it.

Builds the package from the build tree with cpack into a scratch directory, then checks what
dpkg-deb reports (dependencies by package name, files only under /usr, the desktop entry and
icon), unpacks it into a scratch root and runs the unpacked programs there: the launcher's
diagnostics, and the server, which must serve the packaged front end and load the packaged
model from beside its own bin directory, not from the source tree.

usage: package_test.py BUILD_DIR SOURCE_DIR
"""
import configparser
import glob
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

BUILD, SOURCE = sys.argv[1], sys.argv[2]


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def clean_env(home):
    env = {k: v for k, v in os.environ.items() if not k.startswith("VELMORA_")}
    env["HOME"] = home
    return env


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="velmora-package-test-")
        out = os.path.join(cls.scratch, "out")
        run("cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out, cwd=BUILD)
        debs = glob.glob(os.path.join(out, "velmora_*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]
        fields = {}
        for line in run("dpkg-deb", "--field", cls.deb).splitlines():
            if line[:1].strip() and ":" in line:
                key, value = line.split(":", 1)
                fields[key] = value.strip()
        cls.fields = fields
        cls.files = [line.split()[-1] for line in run("dpkg-deb", "--contents", cls.deb).splitlines()]
        cls.root = os.path.join(cls.scratch, "root")
        run("dpkg-deb", "-x", cls.deb, cls.root)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_control_fields(self):
        self.assertEqual(self.fields["Package"], "velmora")
        self.assertEqual(self.fields["Version"], "0.1.0")
        self.assertRegex(os.path.basename(self.deb), r"^velmora_0\.1\.0_[a-z0-9]+\.deb$")
        depends = {d.strip().split(" ")[0] for d in self.fields["Depends"].split(",")}
        # The libraries the programs link, found by dpkg-shlibdeps, and the OCR data.
        for name in ["libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libtesseract5", "libqpdf29",
                     "libhpdf-2.3.0", "libzip4", "libicu72", "tesseract-ocr-eng"]:
            self.assertIn(name, depends)
        self.assertIn("python3-venv", self.fields["Recommends"])
        self.assertIn("Offline PII encode/decode for lawyers", self.fields["Description"])
        # `dpkg-deb --info` is what an administrator reads; it lists the same dependencies.
        self.assertIn("libwebkit2gtk-4.1-0", run("dpkg-deb", "--info", self.deb))

    def test_files_only_under_usr(self):
        paths = [f[1:] if f.startswith("./") else f for f in self.files]
        outside = [p for p in paths if p not in ("/", "/usr/") and not p.startswith("/usr/")]
        self.assertEqual(outside, [])
        for wanted in ["/usr/bin/velmora", "/usr/bin/velmora-server", "/usr/share/velmora/static/index.html",
                       "/usr/share/velmora/models/velmora-ner-en.bin", "/usr/share/velmora/worker.py",
                       "/usr/share/applications/velmora.desktop",
                       "/usr/share/icons/hicolor/scalable/apps/velmora.svg"]:
            self.assertIn(wanted, paths)
        self.assertTrue(any(p.startswith("/usr/share/velmora/static/assets/") for p in paths))

    def test_desktop_entry_starts_the_launcher(self):
        path = os.path.join(self.root, "usr/share/applications/velmora.desktop")
        if shutil.which("desktop-file-validate"):
            run("desktop-file-validate", path)
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(path)
        e = entry["Desktop Entry"]
        self.assertEqual((e["Type"], e["Name"], e["Exec"], e["Icon"], e["Terminal"]),
                         ("Application", "Velmora", "velmora", "velmora", "false"))
        # The icon name resolves to the packaged icon through the hicolor theme.
        self.assertTrue(os.path.exists(os.path.join(self.root, "usr/share/icons/hicolor/scalable/apps",
                                                    e["Icon"] + ".svg")))

    def test_unpacked_launcher_writes_diagnostics(self):
        home = tempfile.mkdtemp(dir=self.scratch)
        out = run(os.path.join(self.root, "usr/bin/velmora"), "--diagnostics", env=clean_env(home))
        self.assertIn("Diagnostics exported to: " + os.path.join(home, ".velmora/logs/diagnostics"), out)

    def test_unpacked_server_uses_the_packaged_files(self):
        home = tempfile.mkdtemp(dir=self.scratch)
        port = free_port()
        server = subprocess.Popen([os.path.join(self.root, "usr/bin/velmora-server"), "--port", str(port)],
                                  env=clean_env(home), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            base = "http://127.0.0.1:%d" % port
            deadline = time.monotonic() + 60
            while True:
                try:
                    urllib.request.urlopen(base + "/api/health", timeout=5)
                    break
                except OSError:
                    if server.poll() is not None or time.monotonic() > deadline:
                        self.fail("server did not start: " + (server.stdout.read() if server.poll() is not None else ""))
                    time.sleep(0.2)
            page = urllib.request.urlopen(base + "/", timeout=30).read()
            with open(os.path.join(self.root, "usr/share/velmora/static/index.html"), "rb") as f:
                self.assertEqual(page, f.read())
            info = json.load(urllib.request.urlopen(base + "/api/admin/system", timeout=120))
            self.assertEqual(info["ner_engine"]["provider"], "builtin")
            self.assertEqual(info["ner_engine"]["status"], "loaded")
        finally:
            server.terminate()
            server.wait(30)
        # The server was moved away from the source tree: nothing it read came from there.
        self.assertNotIn(SOURCE, server.stdout.read())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
