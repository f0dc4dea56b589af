#!/usr/bin/env bash
# Figures of the running app against a bare WebKitGTK window with default settings, measured in the
# same run:
#   - first content: process start to the first frame on screen that shows the login page (read from
#     the screen by bench/app_first_paint.cpp), against the same window showing one static page (a
#     gradient and a heading: the engine's floor), and against the bare window loading our dist/;
#     also when the window first appears and the colours it shows before its content
#   - cold start: process start to the entry page's load event (app and bare window loading dist/)
#   - resident memory of all the program's processes (UI + web + network ...) once idle
#   - round trip of app_platform from the page (10,000 calls, each timed on its own)
#   - the web interface's size: its entry chunk and all its JavaScript and CSS, gzip-compressed
#   - the program's size
# Medians of RUNS starts each, fresh user folders. Between starts the whole process tree of the
# previous one (web and network processes too) has ended.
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
PAINT="$BUILD/bench/app_first_paint"
mkdir -p "$BUILD/bench"
if [ ! -x "$BARE" ] || [ "$ROOT/bench/app_bare_window.cpp" -nt "$BARE" ]; then
  g++ -std=c++20 -O2 "$ROOT/bench/app_bare_window.cpp" -o "$BARE" $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
fi
if [ ! -x "$PAINT" ] || [ "$ROOT/bench/app_first_paint.cpp" -nt "$PAINT" ]; then
  g++ -std=c++20 -O2 "$ROOT/bench/app_first_paint.cpp" -o "$PAINT" $(pkg-config --cflags --libs x11)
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

# One start of app, bare (the bare window loading dist/) or static (the bare window's static page):
# prints "<ms to load> <ms to first content> <ms to window shown> <rss KiB> <pss KiB> <colours>",
# memory 0 for the static page.
measure() {
  local kind=$1 home hooks pid t0 loaded mem=(0 0) watcher shown content colours
  home=$(mktemp -d)
  hooks="$home/hooks"; mkdir -p "$hooks"
  "$PAINT" "$home/paint" 30000 & watcher=$!
  for _ in $(seq 1 200); do [ -e "$home/paint.ready" ] && break; sleep 0.01; done
  t0=$(($(date +%s%N) / 1000))
  local envs=(HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache"
              QV_TEST_HOOKS_DIR="$hooks")
  case "$kind" in
    app) env "${envs[@]}" "$APP" >/dev/null 2>&1 & ;;
    bare) env "${envs[@]}" "$BARE" "$DIST" >/dev/null 2>&1 & ;;
    static) env "${envs[@]}" "$BARE" --static >/dev/null 2>&1 & ;;
  esac
  pid=$!
  for _ in $(seq 1 600); do [ -s "$hooks/loaded" ] && break; sleep 0.05; done
  loaded=$(head -n1 "$hooks/loaded" 2>/dev/null || echo 0)
  wait "$watcher" || true
  shown=$(awk '$1 == "window" {print $2}' "$home/paint" 2>/dev/null || echo 0)
  content=$(awk '$1 == "content" {print $2}' "$home/paint" 2>/dev/null || echo 0)
  colours=$(sed -n 's/^colours //p' "$home/paint" 2>/dev/null | tr ' ' ',')
  if [ "$kind" != static ]; then
    sleep "$IDLE_SECONDS"
    read -r -a mem <<<"$(tree_mem "$pid")"
  fi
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
  if [ "${content:-0}" = 0 ]; then echo "page not painted within 30 s ($kind)" >&2; exit 1; fi
  echo "$(( (loaded - t0) / 1000 )) $(( (content - t0) / 1000 )) $(( (shown - t0) / 1000 )) ${mem[0]} ${mem[1]} ${colours:--}"
}

median() { sort -n | awk '{a[NR]=$1} END {if (NR % 2) print a[(NR+1)/2]; else print (a[NR/2] + a[NR/2+1]) / 2}'; }

app_runs=(); bare_runs=(); static_runs=()
measure app >/dev/null; measure bare >/dev/null; measure static >/dev/null  # warm the file cache
for i in $(seq 1 "$RUNS"); do
  app_runs+=("$(measure app)")
  bare_runs+=("$(measure bare)")
  static_runs+=("$(measure static)")
done
col() { local n=$1; shift; printf '%s\n' "$@" | awk -v n="$n" '{print $n}' | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
app_load=$(col 1 "${app_runs[@]}"); bare_load=$(col 1 "${bare_runs[@]}")
app_paint=$(col 2 "${app_runs[@]}"); bare_paint=$(col 2 "${bare_runs[@]}"); static_paint=$(col 2 "${static_runs[@]}")
app_shown=$(col 3 "${app_runs[@]}"); static_shown=$(col 3 "${static_runs[@]}")
app_rss=$(col 4 "${app_runs[@]}"); bare_rss=$(col 4 "${bare_runs[@]}")
app_pss=$(col 5 "${app_runs[@]}"); bare_pss=$(col 5 "${bare_runs[@]}")

echo "== start-up (median of $RUNS starts each; ms from process start)"
echo "first_content_ms           app $app_paint  static_page $static_paint  ratio $(ratio "$app_paint" "$static_paint")  (target <= 1.3; the login page on screen)"
echo "                           bare window loading dist/ $bare_paint  ratio $(ratio "$app_paint" "$bare_paint")"
echo "window_shown_ms            app $app_shown  static_page $static_shown"
echo "colours_before_content     app (background point, colour@ms after the window appeared):"
for r in "${app_runs[@]}"; do echo "  $(awk '{print $6}' <<<"$r" | tr ',' ' ')"; done
echo "cold_start_to_load_ms      app $app_load  bare $bare_load  ratio $(ratio "$app_load" "$bare_load")  (target <= 1.15; the load event, not a painted frame)"
echo "== memory once idle, app vs bare window loading dist/"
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
# What the entry page loads before its first paint: the stylesheets and preloaded modules it links.
css_raw=0; css_gz=0; pre_raw=0
for f in $(grep -o '<link rel="stylesheet"[^>]* href="[^"]*"' "$DIST/index.html" | sed 's/.* href="\/\{0,1\}\([^"]*\)"/\1/'); do
  css_raw=$((css_raw + $(stat -c %s "$DIST/$f"))); css_gz=$((css_gz + $(gzip -9 -c "$DIST/$f" | wc -c)))
done
for f in $(grep -o '<link rel="modulepreload"[^>]* href="[^"]*"' "$DIST/index.html" | sed 's/.* href="\/\{0,1\}\([^"]*\)"/\1/'); do
  pre_raw=$((pre_raw + $(stat -c %s "$DIST/$f")))
done
echo "entry_css_bytes $css_raw  gzip $css_gz  (stylesheets the entry page links)"
echo "entry_js_bytes $(stat -c %s "$DIST/$entry")  preloaded_module_bytes $pre_raw"
echo "== program size"
size=$(stat -c %s "$APP")
tmp=$(mktemp); strip -o "$tmp" "$APP"; stripped=$(stat -c %s "$tmp"); rm -f "$tmp"
echo "program_bytes $size  stripped $stripped"
