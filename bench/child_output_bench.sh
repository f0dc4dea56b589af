#!/usr/bin/env bash
# Memory of the media tools against a child that prints without end: `invoke` runs ffmpeg_probe
# with a stand-in ffmpeg that writes N MiB on one standard output line, and ffmpeg_concat with one
# that writes N MiB of warning lines on standard error and fails. Prints, per size and command, the
# wall time, the driver's peak resident memory, how far that lies above a quiet run of the same
# command (target: flat, under 50 MB) and the length of the answer line.
#
#   bench/child_output_bench.sh [BUILD_DIR]          (default: build; needs BUILD_DIR/bin/invoke)
#   SIZES_MIB="10 100 1000" RUNS=3 bench/child_output_bench.sh build
#
# Figures are medians of RUNS runs (peak memory: the largest of them).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
INVOKE="$BUILD/bin/invoke"
SIZES_MIB=${SIZES_MIB:-"10 100 1000"}
RUNS=${RUNS:-3}
[ -x "$INVOKE" ] || { echo "missing $INVOKE (build the invoke target first)" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/child-output-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

python3 - "$INVOKE" "$WORK" "$RUNS" $SIZES_MIB <<'PY'
import json, os, statistics, sys, time

invoke, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
sizes = [int(s) for s in sys.argv[4:]]
MIB = 1 << 20

def script(name, body):
    path = os.path.join(work, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)
    return path

def invocation(cmd, program):
    if cmd == "ffmpeg_probe":
        args = {"customPath": program}
    else:
        args = {"ffmpegPath": program, "inputs": ["a.mp4"], "output": os.path.join(work, "out.mp4")}
    return json.dumps({"id": 1, "cmd": cmd, "args": args}) + "\n"

def run(cmd, program):
    line_path = os.path.join(work, "call.jsonl")
    answer_path = os.path.join(work, "answer.jsonl")
    with open(line_path, "w") as f:
        f.write(invocation(cmd, program))
    with open(line_path, "rb") as stdin, open(answer_path, "wb") as stdout:
        t0 = time.perf_counter()
        pid = os.fork()
        if pid == 0:
            os.dup2(stdin.fileno(), 0)
            os.dup2(stdout.fileno(), 1)
            os.execv(invoke, [invoke])
        _, status, usage = os.wait4(pid, 0)
        elapsed = time.perf_counter() - t0
    answer = open(answer_path, "rb").read()
    if status != 0 or b'"id":1' not in answer:
        sys.exit(f"invoke failed (status {status}): {answer[:200]!r}")
    return elapsed, usage.ru_maxrss * 1024, len(answer)

quiet = {
    "ffmpeg_probe": script("quiet-probe", "echo 'ffmpeg version 1'\n"),
    "ffmpeg_concat": script("quiet-concat", "echo 'bad input' >&2\nexit 1\n"),
}
base = {cmd: max(run(cmd, prog)[1] for _ in range(runs)) for cmd, prog in quiet.items()}

print(f"{'output':>9} {'command':<14} {'time':>8} {'peak RSS':>10} {'above quiet':>12} {'answer':>9}")
for cmd in quiet:
    print(f"{'quiet':>9} {cmd:<14} {'':>8} {base[cmd] / MIB:>6.1f} MiB {'':>12} {'':>9}")
for size in sizes:
    n = size * MIB
    flood = {
        "ffmpeg_probe": script("flood-probe", f"head -c {n} /dev/zero | tr '\\0' v\n"),
        "ffmpeg_concat": script("flood-concat",
                                f"yes 'Non-monotonic DTS; previous: 12' | head -c {n} >&2\necho 'last words' >&2\nexit 1\n"),
    }
    for cmd, prog in flood.items():
        results = [run(cmd, prog) for _ in range(runs)]
        t = statistics.median(r[0] for r in results)
        peak = max(r[1] for r in results)
        answer = max(r[2] for r in results)
        print(f"{size:>5} MiB {cmd:<14} {t:>6.2f} s {peak / MIB:>6.1f} MiB {(peak - base[cmd]) / MIB:>8.1f} MiB "
              f"{answer:>7} B")
PY
