#!/usr/bin/env bash
# Throughput of download_file, put_file and upload_file against curl on loopback, and the time of
# list_media / list_folder_media on a folder of 10,000 files against `ls -l`. Prints figures only.
#
#   bench/transfer_bench.sh [BUILD_DIR]      (default: build; needs BUILD_DIR/bin/invoke)
#   SIZE_MIB=1024 RUNS=5 LIST_RUNS=11 bench/transfer_bench.sh build
#
# Ours and curl take turns going first in each pair of runs; figures are medians.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build}
case "$BUILD" in /*) ;; *) BUILD="$ROOT/$BUILD" ;; esac
INVOKE="$BUILD/bin/invoke"
SIZE_MIB=${SIZE_MIB:-1024}
RUNS=${RUNS:-5}
LIST_RUNS=${LIST_RUNS:-11}
[ -x "$INVOKE" ] || { echo "missing $INVOKE (build the invoke target first)" >&2; exit 1; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/transfer-bench.XXXXXX")
SERVER_PID=
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# Loopback server (sendfile for downloads, bodies read and dropped for uploads).
coproc SERVER { exec python3 "$ROOT/tests/media/fake_http.py"; }
SERVER_PID=$SERVER_PID
read -r PORT <&"${SERVER[0]}"
BASE="http://127.0.0.1:$PORT"

now_ns() { date +%s%N; }
# Seconds taken by a command (stdout and stderr dropped); fails when the command fails.
timed() {
  local t0 t1
  t0=$(now_ns)
  "$@" >"$WORK/out" 2>"$WORK/err" || { echo "failed: $*" >&2; cat "$WORK/err" "$WORK/out" >&2; exit 1; }
  t1=$(now_ns)
  echo $(( t1 - t0 ))
}
median() { sort -n | awk '{ a[NR] = $1 } END { if (NR % 2) print a[(NR + 1) / 2]; else printf "%d\n", (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
invoke_line() { printf '%s\n' "$1" > "$WORK/line"; "$INVOKE" < "$WORK/line" | tee "$WORK/answer" | grep -q '"ok"'; }
mbps() { awk -v b="$1" -v ns="$2" 'BEGIN { printf "%.0f", b / 1048576 / (ns / 1e9) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

SRC="$WORK/source.bin"
head -c $(( SIZE_MIB * 1048576 )) /dev/urandom > "$SRC"
BYTES=$(stat -c %s "$SRC")
echo "file: ${SIZE_MIB} MiB, median of $RUNS runs each (turns alternate who goes first), loopback server on port $PORT"

# Runs "ours" and "curl" RUNS times each, ours first in even turns and curl first in odd ones,
# and prints one line of the median times.
compare() {
  local label=$1 target=$2 ours=$3 theirs=$4 i t_ours=() t_curl=() med_ours med_curl
  for ((i = 0; i < RUNS; i++)); do
    rm -f "$WORK/dl-ours" "$WORK/dl-curl"
    if ((i % 2 == 0)); then
      t_ours+=("$(timed bash -c "$ours")")
      t_curl+=("$(timed bash -c "$theirs")")
    else
      t_curl+=("$(timed bash -c "$theirs")")
      t_ours+=("$(timed bash -c "$ours")")
    fi
  done
  med_ours=$(printf '%s\n' "${t_ours[@]}" | median)
  med_curl=$(printf '%s\n' "${t_curl[@]}" | median)
  printf '%-14s ours %6s MiB/s   curl %6s MiB/s   ratio %s (target >= %s)\n' "$label" \
    "$(mbps "$BYTES" "$med_ours")" "$(mbps "$BYTES" "$med_curl")" "$(ratio "$med_curl" "$med_ours")" "$target"
}
export -f invoke_line
export INVOKE WORK

compare download_file 0.95 \
  "invoke_line '{\"id\":1,\"cmd\":\"download_file\",\"args\":{\"url\":\"$BASE/file?path=$SRC\",\"token\":\"\",\"dest\":\"$WORK/dl-ours\"}}'" \
  "curl -sS -f -o '$WORK/dl-curl' '$BASE/file?path=$SRC'"
cmp -s "$SRC" "$WORK/dl-ours" || { echo "download_file wrote different bytes" >&2; exit 1; }

compare put_file 0.9 \
  "invoke_line '{\"id\":1,\"cmd\":\"put_file\",\"args\":{\"url\":\"$BASE/discard\",\"filePath\":\"$SRC\"}}'" \
  "curl -sS -f -H 'Expect:' -T '$SRC' '$BASE/discard'"

compare upload_file 0.9 \
  "invoke_line '{\"id\":1,\"cmd\":\"upload_file\",\"args\":{\"url\":\"$BASE/discard\",\"token\":\"t\",\"filePath\":\"$SRC\"}}'" \
  "curl -sS -f -H 'Expect:' -H 'Authorization: Bearer t' -F 'file=@$SRC' '$BASE/discard'"
rm -f "$SRC" "$WORK/dl-ours" "$WORK/dl-curl"

# Listings: 10,000 files, half videos and half images, in a kind folder.
LIB="$WORK/lib"
DIR="$LIB/source-videos"
mkdir -p "$DIR"
python3 - "$DIR" <<'PY'
import os, sys
d = sys.argv[1]
for i in range(10000):
    name = ("clip %d.mp4" if i % 2 else "IMG_%05d.png") % i
    with open(os.path.join(d, name), "wb") as f:
        f.write(b"x" * (i % 97))
    os.utime(os.path.join(d, name), (1_600_000_000 + i * 7 % 10000, 1_600_000_000 + i * 7 % 10000))
PY
list_times() {
  local i
  for ((i = 0; i < LIST_RUNS; i++)); do timed bash -c "$1"; done | median
}
ms() { awk -v ns="$1" 'BEGIN { printf "%.1f", ns / 1e6 }'; }
EMPTY=$(list_times "invoke_line '{\"id\":1,\"cmd\":\"app_platform\",\"args\":{}}'")
LS=$(list_times "ls -l '$DIR' > /dev/null")
LM=$(list_times "invoke_line '{\"id\":1,\"cmd\":\"list_media\",\"args\":{\"root\":\"$LIB\",\"kind\":\"source-video\"}}'")
LF=$(list_times "invoke_line '{\"id\":1,\"cmd\":\"list_folder_media\",\"args\":{\"dir\":\"$DIR\"}}'")
grep -q '"IMG_00000.png"' "$WORK/answer" || { echo "list_folder_media answer looks wrong" >&2; exit 1; }
echo "listing 10,000 files, median of $LIST_RUNS runs (each a fresh process, answer parsed by grep):"
printf '  %-22s %7s ms\n' "ls -l" "$(ms "$LS")" "invoke (app_platform)" "$(ms "$EMPTY")"
printf '  %-22s %7s ms   (%.2fx ls -l; %s ms above an empty invoke run)\n' \
  list_media "$(ms "$LM")" "$(ratio "$LM" "$LS")" "$(ms $(( LM - EMPTY )))"
printf '  %-22s %7s ms   (%.2fx ls -l; %s ms above an empty invoke run)\n' \
  list_folder_media "$(ms "$LF")" "$(ratio "$LF" "$LS")" "$(ms $(( LF - EMPTY )))"
