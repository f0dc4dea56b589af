#!/usr/bin/env python3
"""Stand-in for the companion service in tests.

Reads KST_HOST and KST_PORT like the real service. FAKE_SIDECAR_MODE picks the behaviour:
  ready   listen after FAKE_SIDECAR_DELAY seconds (default 1) and serve until killed
  never   start but never listen
  exit    exit at once with status 3
  fork    start a grandchild that listens; the service itself just waits
  http    listen at once and answer the HTTP API the interface's pages use (see serve_http)
FAKE_SIDECAR_PIDS, when set, names a file that gets one pid per line (service, grandchild)
and, as the last line, the values of KST_HOST and KST_PORT and the working folder.
"""
import json
import os
import socket
import sys
import threading
import time

mode = os.environ.get("FAKE_SIDECAR_MODE", "ready")
host = os.environ.get("KST_HOST", "")
port = int(os.environ.get("KST_PORT", "0"))
pids = os.environ.get("FAKE_SIDECAR_PIDS")


def note(line):
    if pids:
        with open(pids, "a") as f:
            f.write(line + "\n")


def serve():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(16)
    while True:
        c, _ = s.accept()
        c.close()


# Login-status endpoints and the field each answers with (the field names vary as in the service).
AUTH = {
    "/api/auth/status": "logged_in",
    "/api/douyin-auth/status": "loggedIn",
    "/api/kuaishou/auth/status": "cookie_set",
    "/api/xhs-auth/status": "valid",
    "/api/bilibili-auth/status": "logged_in",
}


def serve_http():
    """The service's HTTP API as the pages use it, plus control endpoints for a test driver:
    GET/POST /api/settings (a JSON object; POST merges its body), the AUTH endpoints
    ({<field>: bool}), any other GET answers a small HTML page (the embedded view).
    POST /__fake/state {"logins": {endpoint: bool}, "settings": {...}, "fail": {path: status}}
    changes the state; GET /__fake/requests answers the log [[method, path, body], ...]."""
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    lock = threading.Lock()
    state = {"logins": {p: False for p in AUTH}, "settings": {}, "fail": {}, "log": []}

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def answer(self, status, body, kind="application/json"):
            data = (json.dumps(body) if kind == "application/json" else body).encode()
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Access-Control-Allow-Origin", "*")
            self.send_header("Access-Control-Allow-Headers", "*")
            self.end_headers()
            self.wfile.write(data)

        def body(self):
            if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
                data = b""
                while True:
                    size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                    chunk = self.rfile.read(size + 2)[:size]
                    if size == 0:
                        break
                    data += chunk
                text = data.decode()
            else:
                n = int(self.headers.get("Content-Length") or 0)
                text = self.rfile.read(n).decode() if n else ""
            return text, (json.loads(text) if text else None)

        def do_OPTIONS(self):
            self.answer(204, "", "text/plain")

        def handle_any(self, method):
            path = self.path.split("?")[0]
            text, body = self.body()
            with lock:
                if path == "/__fake/state":
                    for key in ("logins", "settings", "fail"):
                        state[key].update((body or {}).get(key, {}))
                    return self.answer(200, {"ok": True})
                if path == "/__fake/requests":
                    return self.answer(200, state["log"])
                state["log"].append([method, self.path, text])
                fail = state["fail"].get(path)
                if fail:
                    return self.answer(int(fail), {"detail": "failing"})
                if path == "/api/settings":
                    if method == "POST":
                        state["settings"].update(body or {})
                        return self.answer(200, {"ok": True})
                    return self.answer(200, state["settings"])
                if path in AUTH and method == "GET":
                    return self.answer(200, {AUTH[path]: bool(state["logins"].get(path))})
            if method == "GET":
                return self.answer(200, "<!doctype html><title>companion</title><p id='view'></p>"
                                   "<script>document.getElementById('view').textContent = location.hash</script>",
                                   "text/html; charset=utf-8")
            return self.answer(404, {"detail": "Not Found"})

        def do_GET(self):
            self.handle_any("GET")

        def do_POST(self):
            self.handle_any("POST")

    ThreadingHTTPServer((host, port), Handler).serve_forever()


note(str(os.getpid()))
if mode == "http":
    note("env %s %d %s" % (host, port, os.getcwd()))
    serve_http()
if mode == "exit":
    sys.exit(3)
if mode == "never":
    note("env %s %d %s" % (host, port, os.getcwd()))
    while True:
        time.sleep(60)
if mode == "fork":
    child = os.fork()
    if child == 0:
        note(str(os.getpid()))
        serve()
    note("env %s %d %s" % (host, port, os.getcwd()))
    while True:
        time.sleep(60)
time.sleep(float(os.environ.get("FAKE_SIDECAR_DELAY", "1")))
note("env %s %d %s" % (host, port, os.getcwd()))
serve()
