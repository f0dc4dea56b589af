#!/usr/bin/env python3
"""Stand-in for the two creator sites in the publishing tests.

Serves the login and post pages of both sites over HTTPS (the browser reaches it through its
host-resolver rules) and appends one JSON line per report from the pages to the log file:
{"event": "files", ...} when files are put into the upload input and {"event": "submit", ...}
when the publish button is clicked.

Modes change the post page: normal, logged_out (post pages redirect to the login page),
loading (the post page never shows its upload input, as one still loading),
swallow_body (the body editor refuses all input), clearing_title (the title input empties
itself), no_button (no button reads "发布").
"""
import argparse
import http.server
import json
import ssl
import threading
import urllib.parse

XHS = "creator.xiaohongshu.com"
DY = "creator.douyin.com"

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>%(title)s</title>
<style>body{font:14px sans-serif;margin:20px} .ed{min-height:120px;border:1px solid #ccc} .hint{min-height:30px}</style>
</head><body>
<h3>%(title)s</h3>
<div class="upload-wrapper">%(upload)s</div>
<div id="editor-root"></div>
<script>
const MODE = %(mode)s;
const SITE = %(site)s;
function report(o){ const x = new XMLHttpRequest(); x.open('POST', '/__log', false); x.send(JSON.stringify(o)); }
const input = document.querySelector('input[type=file]');
input.addEventListener('change', () => {
  report({event: 'files', site: SITE, page: location.pathname + location.search, files: [...input.files].map(f => f.name)});
  setTimeout(buildEditor, 600);
});
function buildEditor() {
  const root = document.getElementById('editor-root');
  root.innerHTML = %(editor)s;
  const title = root.querySelector('input');
  if (MODE === 'clearing_title') title.addEventListener('input', () => { title.value = ''; });
  const body = root.querySelector('[contenteditable]');
  if (MODE === 'swallow_body') {
    body.addEventListener('beforeinput', e => e.preventDefault());
    body.addEventListener('keydown', e => e.preventDefault());
  }
  for (const b of root.querySelectorAll('button')) {
    b.addEventListener('click', () => report({event: 'submit', site: SITE, button: b.textContent.trim(),
      title: title.value, body: body.innerText, files: [...input.files].map(f => f.name)}));
  }
}
</script>
</body></html>
"""

XHS_EDITOR = """
<div class="title-container"><input class="d-text" type="text" placeholder="填写标题会有更多赞哦～" maxlength="20"></div>
<div class="editor-wrap"><div class="ql-editor ed" contenteditable="true" data-placeholder="输入正文描述，真诚有价值的分享予人温暖"></div></div>
<div class="btns"><button class="publishBtn"><span>%s</span></button><button>暂存离开</button></div>
"""

DY_EDITOR = """
<div class="title"><input type="text" placeholder="填写作品标题，为作品获得更多流量" maxlength="30"></div>
<div class="editor-kit-container"><div class="ed" contenteditable="true" data-placeholder="添加作品简介"></div></div>
<div class="hint" contenteditable="true"></div>
<div class="btns"><button>%s</button><button>暂存离开</button></div>
"""

LOGIN = """<!doctype html><html><head><meta charset="utf-8"><title>登录</title></head>
<body><h3>请登录</h3><input type="text" placeholder="手机号"><button>登录</button></body></html>"""

LOADING = """<!doctype html><html><head><meta charset="utf-8"><title>发布作品</title></head>
<body><h3>加载中…</h3></body></html>"""


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "FakeCreatorSite"

    def log_message(self, *args):
        pass

    def send_html(self, text, status=200):
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(length)
        if self.path == "/__log":
            with self.server.log_lock:
                with open(self.server.log_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(json.loads(data.decode("utf-8")), ensure_ascii=False) + "\n")
        self.send_response(204)
        self.end_headers()

    def do_GET(self):
        host = (self.headers.get("Host") or "").split(":")[0]
        url = urllib.parse.urlsplit(self.path)
        mode = self.server.mode
        if host == XHS:
            post = url.path == "/publish/publish"
            login = url.path == "/login"
            editor = XHS_EDITOR
            upload = '<input class="upload-input" type="file"%s accept="*/*">'
        elif host == DY:
            post = url.path == "/creator-micro/content/upload"
            login = url.path == "/" or url.path.startswith("/login")
            editor = DY_EDITOR
            upload = '<input type="file"%s>'
        else:
            self.send_html("unknown host", 404)
            return
        if login:
            self.send_html(LOGIN)
            return
        if not post:
            self.send_html("not found", 404)
            return
        if mode == "logged_out":
            self.redirect("/login?redirectReason=401&from=" + urllib.parse.quote(self.path, safe=""))
            return
        if mode == "loading":
            self.send_html(LOADING)
            return
        button = "存草稿" if mode == "no_button" else "发布"
        multiple = " multiple"
        self.send_html(PAGE % {
            "title": "发布作品",
            "upload": upload % multiple,
            "mode": json.dumps(mode),
            "site": json.dumps(host),
            "editor": json.dumps(editor % button, ensure_ascii=False),
        })


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=443)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--mode", default="normal")
    args = ap.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.mode = args.mode
    server.log_path = args.log
    server.log_lock = threading.Lock()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
