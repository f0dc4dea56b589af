#!/usr/bin/env bash
# Byte arrays through the invocation line reader: `invoke` reads one save_bytes_as line whose `data`
# holds 1, 10 and 30 MiB of random bytes as a JSON array of numbers, and writes the file. Prints,
# per size, the line's length, the wall time, the time per MiB of line (flat when time is linear in
# size) and the child's peak resident memory beside its budget of 3 x the line's length + 64 MiB.
#
#   bench/bytes_bench.sh [BUILD_DIR]          (default: build; needs BUILD_DIR/bin/invoke)
#   SIZES_MIB="1 10 30" RUNS=3 bench/bytes_bench.sh build
#
# Figures are medians of RUNS runs (peak memory: the largest of them).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
INVOKE="$BUILD/bin/invoke"
SIZES_MIB=${SIZES_MIB:-"1 10 30"}
RUNS=${RUNS:-3}
[ -x "$INVOKE" ] || { echo "missing $INVOKE (build the invoke target first)" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/bytes-bench.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

python3 - "$INVOKE" "$WORK" "$RUNS" $SIZES_MIB <<'PY'
import json, os, random, statistics, sys, time

invoke, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
sizes = [int(s) for s in sys.argv[4:]]
MIB = 1 << 20
rng = random.Random(21)

print(f"{'payload':>8} {'line':>10} {'time':>9} {'per MiB':>10} {'peak RSS':>10} {'budget':>10} {'RSS/budget':>10}")
for size in sizes:
    data = rng.randbytes(size * MIB)
    dest = os.path.join(work, "out.bin")
    line_path = os.path.join(work, "line.jsonl")
    with open(line_path, "w") as f:
        f.write('{"id":1,"cmd":"save_bytes_as","args":{"dest":' + json.dumps(dest) + ',"data":[')
        f.write(",".join(map(str, data)))
        f.write("]}}\n")
    line_len = os.path.getsize(line_path)
    times, peaks = [], []
    for _ in range(runs):
        if os.path.exists(dest):
            os.remove(dest)
        with open(line_path, "rb") as stdin, open(os.path.join(work, "answer"), "wb") as stdout:
            t0 = time.perf_counter()
            pid = os.fork()
            if pid == 0:
                os.dup2(stdin.fileno(), 0)
                os.dup2(stdout.fileno(), 1)
                os.execv(invoke, [invoke])
            _, status, usage = os.wait4(pid, 0)
            times.append(time.perf_counter() - t0)
        peaks.append(usage.ru_maxrss * 1024)  # kilobytes on Linux
        answer = open(os.path.join(work, "answer")).read()
        if status != 0 or '"ok"' not in answer:
            sys.exit(f"invoke failed (status {status}): {answer[:200]}")
        with open(dest, "rb") as f:
            if f.read() != data:
                sys.exit("save_bytes_as wrote different bytes")
    t = statistics.median(times)
    peak = max(peaks)
    budget = 3 * line_len + 64 * MIB
    print(f"{size:>5} MiB {line_len / MIB:>6.1f} MiB {t:>7.2f} s {t * 1000 / (line_len / MIB):>6.1f} ms "
          f"{peak / MIB:>6.0f} MiB {budget / MIB:>6.0f} MiB {peak / budget:>10.2f}")
PY
