#!/usr/bin/env python3
"""Stand-in for the companion service in tests.

Reads KST_HOST and KST_PORT like the real service. FAKE_SIDECAR_MODE picks the behaviour:
  ready   listen after FAKE_SIDECAR_DELAY seconds (default 1) and serve until killed
  never   start but never listen
  exit    exit at once with status 3
  fork    start a grandchild that listens; the service itself just waits
FAKE_SIDECAR_PIDS, when set, names a file that gets one pid per line (service, grandchild)
and, as the last line, the values of KST_HOST and KST_PORT and the working folder.
"""
import os
import socket
import sys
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


note(str(os.getpid()))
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
