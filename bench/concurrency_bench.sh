#!/usr/bin/env bash
# Transfers side by side, through one `invoke` process and a loopback server:
#  1. SLOW downloads (default 200) that trickle just above the stall rate (1024 bytes/s) and cannot
#     end until the server lets them, then one small download: the time from sending its line to
#     its answer (target: within 1 s) while all slow ones are still running, and the resident
#     memory each slow transfer adds.
#  2. put_file answered with a 16, 32 and 64 MiB text body: the process's peak resident memory
#     above that of a put_file with a tiny answer, against the body's size (target: at most 2x).
# Prints figures only.
#
#   bench/concurrency_bench.sh [BUILD_DIR]        (default: build; needs BUILD_DIR/bin/invoke)
#   SLOW=200 BODIES_MIB="16 32 64" bench/concurrency_bench.sh build
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
INVOKE="$BUILD/bin/invoke"
SLOW=${SLOW:-200}
BODIES_MIB=${BODIES_MIB:-"16 32 64"}
[ -x "$INVOKE" ] || { echo "missing $INVOKE (build the invoke target first)" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/concurrency-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

python3 - "$INVOKE" "$ROOT/tests/media/fake_http.py" "$WORK" "$SLOW" $BODIES_MIB <<'PY'
import json, os, subprocess, sys, time, urllib.request

invoke, fake, work, slow = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
bodies = [int(s) for s in sys.argv[5:]]
MIB = 1 << 20

server = subprocess.Popen(["python3", fake], stdout=subprocess.PIPE, text=True)
try:
    port = int(server.stdout.readline())
    base = f"http://127.0.0.1:{port}"

    def held():
        with urllib.request.urlopen(base + "/_held") as r:
            return json.load(r)["held"]

    def status_kib(pid, key):
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        return 0

    # 1. Slow downloads and one small one.
    proc = subprocess.Popen([invoke], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def send(obj):
        proc.stdin.write(json.dumps(obj) + "\n")
        proc.stdin.flush()

    def answer_of(wanted):
        while True:
            line = proc.stdout.readline()
            if not line:
                sys.exit("invoke ended early")
            msg = json.loads(line)
            if msg.get("id") == wanted:
                return msg

    send({"id": "warm", "cmd": "download_file",
          "args": {"url": base + "/bytes/9", "token": "", "dest": os.path.join(work, "warm.bin")}})
    answer_of("warm")
    rss_before = status_kib(proc.pid, "VmRSS")
    size = MIB  # far more than the trickle sends before the release
    for i in range(slow):
        send({"id": f"slow{i}", "cmd": "download_file",
              "args": {"url": f"{base}/hold/{size}?piece=110&ms=100", "token": "",
                       "dest": os.path.join(work, f"slow{i}.bin")}})
    t0 = time.monotonic()
    while held() < slow:
        if time.monotonic() - t0 > 120:
            sys.exit(f"only {held()} of {slow} slow downloads reached the server")
        time.sleep(0.05)
    time.sleep(2)  # let every slow transfer settle into its trickle
    rss_slow = status_kib(proc.pid, "VmRSS")
    t_send = time.monotonic()
    send({"id": "small", "cmd": "download_file",
          "args": {"url": base + "/bytes/9", "token": "", "dest": os.path.join(work, "small.bin")}})
    # Answers of slow downloads before the small one would be failures.
    line = proc.stdout.readline()
    t_answer = time.monotonic()
    msg = json.loads(line)
    if msg.get("id") != "small" or msg.get("ok") != 9:
        sys.exit(f"unexpected answer while the slow downloads run: {line[:200]}")
    still = held()
    urllib.request.urlopen(urllib.request.Request(base + "/_release", data=b"", method="POST")).read()
    failed = 0
    for _ in range(slow):
        msg = json.loads(proc.stdout.readline())
        if "ok" not in msg:
            failed += 1
    peak = status_kib(proc.pid, "VmHWM")
    proc.stdin.close()
    proc.wait()
    print(f"{slow} slow downloads (110 bytes every 100 ms each) and one small download:")
    print(f"  small download answered in {(t_answer - t_send) * 1000:.1f} ms (target: within 1000 ms); "
          f"slow downloads still running then: {still} of {slow}")
    print(f"  resident memory: {rss_before / 1024:.1f} MiB before, {rss_slow / 1024:.1f} MiB with all running, "
          f"{(rss_slow - rss_before) / slow:.1f} KiB per slow transfer (peak {peak / 1024:.1f} MiB after the release)")
    print(f"  slow downloads failed after the release: {failed}")

    # 2. Peak memory of put_file against the size of its answer's body.
    src = os.path.join(work, "up.txt")
    with open(src, "wb") as f:
        f.write(b"hello")

    def run_peak(url):
        line = json.dumps({"id": 1, "cmd": "put_file", "args": {"url": url, "filePath": src}}) + "\n"
        rd, wr = os.pipe()
        os.write(wr, line.encode())
        os.close(wr)
        out = os.open(os.path.join(work, "answer"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
        pid = os.fork()
        if pid == 0:
            os.dup2(rd, 0)
            os.dup2(out, 1)
            os.execv(invoke, [invoke])
        os.close(rd)
        os.close(out)
        _, status, usage = os.wait4(pid, 0)
        answer = open(os.path.join(work, "answer"), "rb").read()
        if status != 0 or b'"ok"' not in answer:
            sys.exit(f"put_file failed: {answer[:200]!r}")
        return usage.ru_maxrss  # KiB

    base_peak = max(run_peak(base + "/sink?body=ok") for _ in range(3))
    print("put_file answer bodies (text/plain; charset=iso-8859-1), peak resident memory of invoke:")
    print(f"  {'body':>8} {'peak':>10} {'above tiny':>11} {'x body':>7}")
    print(f"  {'tiny':>8} {base_peak / 1024:>8.1f} MiB")
    for mib in bodies:
        peak = max(run_peak(f"{base}/big/{mib * MIB}?ctype=text/plain;%20charset=iso-8859-1") for _ in range(2))
        above = (peak - base_peak) / 1024
        print(f"  {mib:>5} MiB {peak / 1024:>8.1f} MiB {above:>7.1f} MiB {above / mib:>7.2f}   (target: at most 2.00)")
finally:
    server.terminate()
    server.wait()
PY
