"""Drives the real Kivo executable through WebKitWebDriver (standard library only).

The app runs with its own AppDir, XDG_RUNTIME_DIR and XDG_DATA_HOME in a
temporary folder, under the current X display (run the caller under xvfb-run
and dbus-run-session). Used by the benchmark scripts in this folder.
"""
import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout, proc=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.05)
    return False


class KivoApp:
    def __init__(self, exe, log_path=None):
        self.temp = tempfile.mkdtemp(prefix="kivo-bench-")
        self.exe = exe
        self.log_path = log_path or os.path.join(self.temp, "app.log")
        self.app = self.driver = None
        self.session = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self, timeout=60):
        app_dir = os.path.join(self.temp, "app")
        data = os.path.join(self.temp, "data")
        run = os.path.join(self.temp, "run")
        for d in (app_dir, data, run):
            os.makedirs(d, exist_ok=True)
        os.chmod(run, 0o700)
        exe = os.path.join(app_dir, "Kivo")
        os.symlink(os.path.abspath(self.exe), exe)
        inspector = free_port()
        env = dict(os.environ)
        env.update({
            "XDG_RUNTIME_DIR": run,
            "XDG_DATA_HOME": data,
            "XDG_CACHE_HOME": os.path.join(data, "cache"),
            "WEBKIT_DISABLE_DMABUF_RENDERER": "1",
            "NO_AT_BRIDGE": "1",
            "WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{inspector}",
        })
        self.log = open(self.log_path, "wb")
        self.app = subprocess.Popen([exe, "--automation"], env=env, stdout=self.log, stderr=subprocess.STDOUT)
        if not wait_port(inspector, timeout, self.app):
            raise RuntimeError("the app did not open its inspector port")
        port = free_port()
        self.base = f"http://127.0.0.1:{port}"
        self.driver = subprocess.Popen(
            ["/usr/bin/WebKitWebDriver", f"--port={port}", f"--target=127.0.0.1:{inspector}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_port(port, 20, self.driver):
            raise RuntimeError("WebKitWebDriver did not start")
        r = self.request("POST", "/session", {"capabilities": {}})
        self.session = r["value"]["sessionId"]
        self.request("POST", f"/session/{self.session}/timeouts",
                     {"script": 300000, "pageLoad": 10000, "implicit": 0})
        if not self.wait_for("return document.readyState === 'complete' && !!window.__kivoHost", timeout):
            raise RuntimeError("the page did not become ready")

    def close(self):
        if self.session:
            try:
                self.request("DELETE", f"/session/{self.session}", timeout=5)
            except Exception:
                pass
            self.session = None
        for p in (self.driver, self.app):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
        if getattr(self, "log", None):
            self.log.close()
        shutil.rmtree(self.temp, ignore_errors=True)

    def request(self, method, path, body=None, timeout=320):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"{}")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.read().decode(errors='replace')}") from None

    def execute(self, script, *args):
        return self.request("POST", f"/session/{self.session}/execute/sync",
                            {"script": script, "args": list(args)})["value"]

    def execute_async(self, script, *args):
        return self.request("POST", f"/session/{self.session}/execute/async",
                            {"script": script, "args": list(args)})["value"]

    def wait_for(self, script, timeout=20, *args):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                if self.execute(script, *args):
                    return True
            except RuntimeError:
                pass
            time.sleep(0.05)
        return False

    def find(self, css):
        r = self.request("POST", f"/session/{self.session}/element",
                         {"using": "css selector", "value": css})
        return next(iter(r["value"].values()))

    def send_keys(self, element, text):
        self.request("POST", f"/session/{self.session}/element/{element}/value", {"text": text})

    def click(self, element):
        self.request("POST", f"/session/{self.session}/element/{element}/click", {})

    def screenshot(self, path):
        """PNG of the page; falls back to the whole X screen when the driver fails."""
        try:
            r = self.request("GET", f"/session/{self.session}/screenshot", timeout=15)
            with open(path, "wb") as f:
                f.write(base64.b64decode(r["value"]))
        except (RuntimeError, OSError):
            subprocess.run(["import", "-window", "root", path], check=True)

    def open_file(self, path):
        """Opens `path` the way the host hands a file to the page."""
        self.execute("window.__kivoHost.dispatch('PluginOpenFile', ['md', arguments[0]])", path)
