#!/usr/bin/env bash
# Figures of the running app against a bare WebKitGTK window loading the same dist/ over the same
# kind of scheme, measured in the same run:
#   - cold start: process start to the entry page's load (median of RUNS starts, fresh user folders)
#   - resident memory of all the program's processes (UI + web + network ...) once idle
#   - round trip of app_platform from the page (10,000 calls, each timed on its own)
#   - the web interface's size: its entry chunk and all its JavaScript, gzip-compressed
#   - the program's size
# Between starts the whole process tree of the previous one (web and network processes too) has ended.
# Usage: bench/app_bench.sh [build folder]   (default build; RUNS=7, IDLE_SECONDS=3)
# Runs itself under Xvfb when there is no display.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
RUNS="${RUNS:-7}"
# The interface embedded in that build (its configured folder), unless DIST_DIR names another.
configured_dist="$(sed -n 's/^QV_DIST_DIR:[A-Z]*=//p' "$BUILD/CMakeCache.txt" 2>/dev/null || true)"
DIST="$(cd "${DIST_DIR:-${configured_dist:-$ROOT/dist}}" && pwd)"
IDLE_SECONDS="${IDLE_SECONDS:-3}"

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$0" "$BUILD" 2> >(grep -v -e dbus-daemon -e SpiRegistry >&2)
fi

APP="$BUILD/bin/qovra-vantle"
BARE="$BUILD/bench/app_bare_window"
mkdir -p "$BUILD/bench"
if [ ! -x "$BARE" ] || [ "$ROOT/bench/app_bare_window.cpp" -nt "$BARE" ]; then
  g++ -std=c++20 -O2 "$ROOT/bench/app_bare_window.cpp" -o "$BARE" $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
fi
[ -x "$APP" ] || { echo "program not found: $APP (build it first)" >&2; exit 1; }

# Every process of the tree under $1, by /proc children links.
tree_pids() {
  local pid=$1 child
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do tree_pids "$child"; done
}
# Sums of RSS and PSS (KiB) over the tree.
tree_mem() {
  local rss=0 pss=0 p r s
  for p in $(tree_pids "$1"); do
    r=$(awk '/^Rss:/{print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
    s=$(awk '/^Pss:/{print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
    rss=$((rss + ${r:-0})); pss=$((pss + ${s:-0}))
  done
  echo "$rss $pss"
}

# One start: prints "<ms to load> <rss KiB> <pss KiB>".
measure() {
  local kind=$1 home hooks pid t0 loaded mem
  home=$(mktemp -d)
  hooks="$home/hooks"; mkdir -p "$hooks"
  t0=$(($(date +%s%N) / 1000))
  if [ "$kind" = app ]; then
    env HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
      QV_TEST_HOOKS_DIR="$hooks" "$APP" >/dev/null 2>&1 &
  else
    env HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
      QV_TEST_HOOKS_DIR="$hooks" "$BARE" "$DIST" >/dev/null 2>&1 &
  fi
  pid=$!
  for _ in $(seq 1 600); do [ -s "$hooks/loaded" ] && break; sleep 0.05; done
  loaded=$(head -n1 "$hooks/loaded" 2>/dev/null || echo 0)
  sleep "$IDLE_SECONDS"
  mem=$(tree_mem "$pid")
  local tree; tree=$(tree_pids "$pid")
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  # The next start begins only when every process of this one (web, network) is gone.
  for _ in $(seq 1 200); do
    local alive=0 p
    for p in $tree; do [ -d /proc/"$p" ] && ! grep -q '^State:.*Z' /proc/"$p"/status 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.05
  done
  rm -rf "$home" 2>/dev/null || true
  if [ "$loaded" = 0 ]; then echo "page did not load ($kind)" >&2; exit 1; fi
  echo "$(( (loaded - t0) / 1000 )) $mem"
}

median() { sort -n | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2] + a[NR/2+1]) / 2}'; }

app_runs=(); bare_runs=()
measure app >/dev/null; measure bare >/dev/null  # warm the file cache for both
for i in $(seq 1 "$RUNS"); do
  app_runs+=("$(measure app)")
  bare_runs+=("$(measure bare)")
done
col() { local n=$1; shift; printf '%s\n' "$@" | awk -v n="$n" '{print $n}' | median; }
app_start=$(col 1 "${app_runs[@]}"); bare_start=$(col 1 "${bare_runs[@]}")
app_rss=$(col 2 "${app_runs[@]}"); bare_rss=$(col 2 "${bare_runs[@]}")
app_pss=$(col 3 "${app_runs[@]}"); bare_pss=$(col 3 "${bare_runs[@]}")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }

echo "== app vs bare WebKitGTK window (median of $RUNS starts each)"
echo "cold_start_to_load_ms      app $app_start  bare $bare_start  ratio $(ratio "$app_start" "$bare_start")  (target <= 1.15)"
echo "start_to_login_page_ms     app $app_start  bare $bare_start  ratio $(ratio "$app_start" "$bare_start")  (target <= 1.1; a fresh start shows the login page)"
echo "idle_rss_all_processes_kib app $app_rss  bare $bare_rss  ratio $(ratio "$app_rss" "$bare_rss")  (target <= 1.15)"
echo "idle_pss_all_processes_kib app $app_pss  bare $bare_pss  ratio $(ratio "$app_pss" "$bare_pss")"
echo "== round trip of app_platform from the page"
QV_APP="$APP" node "$ROOT/bench/app_roundtrip.mjs" 10000 2> >(grep -v -e dbus-daemon -e SpiRegistry >&2) | sed 's/^/  /'
echo "  (target: median < 0.5 ms)"
echo "== web interface size (gzip -9)"
entry=$(grep -o '<script type="module"[^>]* src="[^"]*"' "$DIST/index.html" | head -n1 | sed 's/.* src="\/\{0,1\}\([^"]*\)"/\1/')
entry_gz=$(gzip -9 -c "$DIST/$entry" | wc -c)
all_gz=$(find "$DIST" -name '*.js' -print0 | xargs -0 cat | gzip -9 -c | wc -c)
each_gz=0
while IFS= read -r -d '' f; do each_gz=$((each_gz + $(gzip -9 -c "$f" | wc -c))); done < <(find "$DIST" -name '*.js' -print0)
echo "entry_chunk_gzip_bytes $entry_gz ($entry)  (target <= 204800)"
echo "all_js_gzip_bytes $each_gz (each file compressed)  $all_gz (as one stream)"
echo "== program size"
size=$(stat -c %s "$APP")
tmp=$(mktemp); strip -o "$tmp" "$APP"; stripped=$(stat -c %s "$tmp"); rm -f "$tmp"
echo "program_bytes $size  stripped $stripped"
