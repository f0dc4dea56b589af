#!/usr/bin/env python3
"""A loopback HTTP server for transfer tests and benchmarks.

It records every request (method, target, raw header lines, body) and answers according to the
request path, including ways of misbehaving:

  GET  /bytes/N              200 with N bytes (byte i is i % 251)
  GET  /file?path=P          200 with the contents of file P (sent with sendfile)
  GET  /status/CODE          CODE with the text body "status CODE"
  GET  /short/N              declares N bytes, sends half of them, then closes the connection
  GET  /slow/N?chunks=K&ms=T N bytes in K pieces with T ms between them
  GET  /redirect?to=URL&code=C   C (default 302) with Location URL and a small body
  GET  /text?hex=H&ctype=T   200 with the bytes of hex H and Content-Type T
  ANY  /sink?status=S&body=B&ctype=T   reads the body, answers S (default 200) with B
  ANY  /sink?...&short=1     the same, but sends half of B and closes the connection
  ANY  /discard              reads and drops the body without recording it (benchmarks)
  GET  /hold/N?piece=P&ms=T  declares N bytes and sends P of them every T ms (default 1024 and
                             100), but never the last byte until /_release: a slow transfer
                             that is provably unfinished while the server holds it
  GET  /_held                {"held": number of /hold answers not finished yet} (not recorded)
  POST /_release             lets every /hold answer send the rest at once (not recorded)
  ANY  /big/N?ctype=T&nolen=1  200 with N bytes of "a" (Content-Type T), sent in 1 MiB pieces;
                             with nolen=1 no length is declared and the connection closes at the end
  ANY  /gate?body=B          reads the request head, then waits for /_open before it reads the
                             body: a slow reader whose sender provably has its request under way.
                             Answers 200 with B and closes the connection; the request is recorded
                             once the client has closed it, with "after_body": the count of bytes
                             the client sent past the body it declared
  GET  /_gated               {"gated": number of /gate requests waiting} (not recorded)
  POST /_open                lets every /gate request read its body (not recorded)
  GET  /bighead/N            200 whose head holds one header line of N bytes
  GET  /_requests            the recorded requests as JSON (not recorded itself)
  POST /_reset               forgets the recorded requests

Started as `fake_http.py [--port P] [--tls CERT KEY]`; prints the port on the first line of
standard output. With --tls it speaks HTTPS with the given certificate.
"""
import argparse
import base64
import hashlib
import json
import os
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

RECORD_LIMIT = 4 * 1024 * 1024
LOCK = threading.Lock()
REQUESTS = []
HELD = [0]
HOLD_DATA = {}
RELEASE = threading.Event()
GATED = [0]
GATE = threading.Event()


class Closed(Exception):
    pass


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()

    def _fill(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise Closed()
        self.buf += data

    def line(self):
        while True:
            i = self.buf.find(b"\n")
            if i >= 0:
                out = bytes(self.buf[: i + 1])
                del self.buf[: i + 1]
                return out
            if len(self.buf) > 1 << 16:
                raise Closed()
            self._fill()

    def read_into(self, n, sink):
        """Reads exactly n bytes and passes them to sink piece by piece."""
        if self.buf:
            take = min(n, len(self.buf))
            sink(bytes(self.buf[:take]))
            del self.buf[:take]
            n -= take
        view = bytearray(1 << 20)
        while n > 0:
            got = self.sock.recv_into(view, min(n, len(view)))
            if got == 0:
                raise Closed()
            sink(memoryview(view)[:got])
            n -= got


class Discard:
    length = 0

    def __call__(self, piece):
        self.length += len(piece)


class Body:
    def __init__(self):
        self.length = 0
        self.digest = hashlib.sha256()
        self.kept = bytearray()

    def __call__(self, piece):
        self.length += len(piece)
        self.digest.update(piece)
        if len(self.kept) < RECORD_LIMIT:
            self.kept += bytes(piece[: RECORD_LIMIT - len(self.kept)])


def pattern(n):
    block = bytes(i % 251 for i in range(251 * 4096))
    out = bytearray()
    while len(out) < n:
        out += block[: n - len(out)]
    return bytes(out)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = Conn(self.request)
        try:
            while True:
                if not self.one(conn):
                    break
        except (Closed, ConnectionError, BrokenPipeError):
            pass

    def send(self, status, headers, body=b"", close=False):
        reason = {200: "OK", 201: "Created", 204: "No Content", 302: "Found", 404: "Not Found"}.get(status, "Status")
        head = ["HTTP/1.1 %d %s" % (status, reason)]
        for k, v in headers:
            head.append("%s: %s" % (k, v))
        if close:
            head.append("Connection: close")
        self.request.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body)

    def one(self, conn):
        request_line = conn.line().decode("latin-1").rstrip("\r\n")
        if not request_line:
            return True
        method, target, _ = request_line.split(" ", 2)
        raw_headers = []
        while True:
            line = conn.line()
            if line in (b"\r\n", b"\n"):
                break
            text = line.decode("latin-1")
            if text.endswith("\r\n"):
                text = text[:-2]
            elif text.endswith("\n"):
                text = text[:-1]
            name, _, value = text.partition(":")
            if value.startswith(" "):
                value = value[1:]
            raw_headers.append([name, value])
        lower = {k.lower(): v for k, v in raw_headers}
        if target.startswith("/gate"):
            with LOCK:
                GATED[0] += 1
            try:
                GATE.wait()
            finally:
                with LOCK:
                    GATED[0] -= 1
        discard = target.startswith("/discard")
        body = Discard() if discard else Body()
        if "content-length" in lower:
            conn.read_into(int(lower["content-length"]), body)
        elif lower.get("transfer-encoding", "").lower() == "chunked":
            while True:
                size = int(conn.line().split(b";")[0].strip(), 16)
                if size == 0:
                    while conn.line() not in (b"\r\n", b"\n"):
                        pass
                    break
                conn.read_into(size, body)
                conn.line()
        url = urllib.parse.urlsplit(target)
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        path = url.path
        if discard:
            data = ("%d" % body.length).encode()
            self.send(200, [("Content-Type", "text/plain"), ("Content-Length", len(data))], data)
            return True
        if path == "/_requests":
            data = json.dumps(REQUESTS).encode()
            self.send(200, [("Content-Type", "application/json"), ("Content-Length", len(data))], data)
            return True
        if path == "/_held":
            with LOCK:
                data = json.dumps({"held": HELD[0]}).encode()
            self.send(200, [("Content-Type", "application/json"), ("Content-Length", len(data))], data)
            return True
        if path == "/_gated":
            with LOCK:
                data = json.dumps({"gated": GATED[0]}).encode()
            self.send(200, [("Content-Type", "application/json"), ("Content-Length", len(data))], data)
            return True
        if path == "/_open":
            GATE.set()
            self.send(200, [("Content-Length", 0)])
            return True
        if path == "/_release":
            RELEASE.set()
            self.send(200, [("Content-Length", 0)])
            return True
        if path == "/_reset":
            with LOCK:
                REQUESTS.clear()
            self.send(200, [("Content-Length", 0)])
            return True
        record = {
                "method": method,
                "target": target,
                "headers": raw_headers,
                "body_length": body.length,
                "body_sha256": body.digest.hexdigest(),
                "body_b64": base64.b64encode(bytes(body.kept)).decode(),
        }
        if path == "/gate":
            data = query.get("body", "stored").encode()
            self.send(200, [("Content-Type", "text/plain; charset=utf-8"), ("Content-Length", len(data))], data, close=True)
            extra = len(conn.buf)
            conn.buf.clear()
            try:
                while True:
                    got = self.request.recv(1 << 20)
                    if not got:
                        break
                    extra += len(got)
            except OSError:
                pass
            record["after_body"] = extra
            with LOCK:
                REQUESTS.append(record)
            return False
        with LOCK:
            REQUESTS.append(record)
        parts = path.strip("/").split("/")
        if parts[0] == "bytes":
            n = int(parts[1])
            self.send(200, [("Content-Type", "application/octet-stream"), ("Content-Length", n)], pattern(n))
        elif parts[0] == "file":
            name = query["path"]
            size = os.path.getsize(name)
            self.send(200, [("Content-Type", "application/octet-stream"), ("Content-Length", size)])
            with open(name, "rb") as f:
                self.request.sendfile(f)
        elif parts[0] == "status":
            code = int(parts[1])
            data = ("status %d" % code).encode()
            self.send(code, [("Content-Type", "text/plain"), ("Content-Length", len(data))], data)
        elif parts[0] == "short":
            n = int(parts[1])
            self.send(200, [("Content-Length", n)], pattern(n)[: n // 2], close=True)
            self.request.shutdown(socket.SHUT_RDWR)
            return False
        elif parts[0] == "slow":
            n = int(parts[1])
            chunks = int(query.get("chunks", "10"))
            pause = int(query.get("ms", "50")) / 1000.0
            data = pattern(n)
            self.send(200, [("Content-Length", n)])
            step = max(1, -(-n // chunks))
            for i in range(0, n, step):
                self.request.sendall(data[i: i + step])
                time.sleep(pause)
        elif parts[0] == "hold":
            n = int(parts[1])
            piece = int(query.get("piece", "1024"))
            pause = int(query.get("ms", "100")) / 1000.0
            with LOCK:
                if n not in HOLD_DATA:  # shared by the many answers held at once
                    HOLD_DATA[n] = pattern(n)
                data = HOLD_DATA[n]
                HELD[0] += 1
            try:
                self.send(200, [("Content-Type", "application/octet-stream"), ("Content-Length", n)])
                sent = 0
                while sent < n:
                    if RELEASE.is_set():
                        self.request.sendall(data[sent:])
                        sent = n
                        break
                    step = min(piece, n - 1 - sent)
                    if step > 0:
                        self.request.sendall(data[sent: sent + step])
                        sent += step
                    RELEASE.wait(pause)
            finally:
                with LOCK:
                    HELD[0] -= 1
        elif parts[0] == "big":
            n = int(parts[1])
            nolen = query.get("nolen") == "1"
            headers = [("Content-Type", query.get("ctype", "text/plain"))]
            if not nolen:
                headers.append(("Content-Length", n))
            self.send(200, headers, close=nolen)
            block = b"a" * (1 << 20)
            left = n
            while left > 0:
                take = min(left, len(block))
                self.request.sendall(block[:take])
                left -= take
            if nolen:
                self.request.shutdown(socket.SHUT_RDWR)
                return False
        elif parts[0] == "redirect":
            code = int(query.get("code", "302"))
            data = b"moved elsewhere"
            self.send(code, [("Location", query["to"]), ("Content-Length", len(data))], data)
        elif parts[0] == "text":
            data = bytes.fromhex(query.get("hex", ""))
            self.send(200, [("Content-Type", query.get("ctype", "text/plain")), ("Content-Length", len(data))], data)
        elif parts[0] == "bighead":
            n = int(parts[1])
            self.request.sendall(b"HTTP/1.1 200 OK\r\nX-Big: " + b"h" * n + b"\r\nContent-Length: 2\r\n\r\nok")
        elif parts[0] == "sink":
            code = int(query.get("status", "200"))
            data = query.get("body", "stored").encode()
            headers = [("Content-Type", query.get("ctype", "text/plain; charset=utf-8")), ("Content-Length", len(data))]
            if query.get("short"):
                self.send(code, headers, data[: len(data) // 2], close=True)
                self.request.shutdown(socket.SHUT_RDWR)
                return False
            self.send(code, headers, data)
        else:
            self.send(404, [("Content-Length", 0)])
        return True


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 512  # hundreds of transfers may connect at once


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = ap.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    if args.tls:
        import ssl
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.tls[0], args.tls[1])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
