#!/usr/bin/env bash
# Figures of the AI creation, transcription and prompt pages in the running app (bench/page_bench.mjs):
# per route the median time from navigation to the page's first rendered form, and the memory of
# all the program's processes after one tour of them against the login page's (and after all the visits);
# then, per page with a list of the backend, against 50,000-entry answers: the time to the first entry on
# screen and the web process's memory growth. STORM=1 instead: storms of route changes over those pages
# while their answers take 5 to 20 s, and the web process's memory after each storm and after a quiet
# minute (what pages left with loads pending leave behind).
# Usage: bench/page_bench.sh [build folder]   (default build; RUNS=9, IDLE_SECONDS=3; LISTS_ONLY=1;
#        STORM=1 with STORMS=20, STORM_CHANGES=50, STORM_SECONDS=5, STORM_IDLE_SECONDS=60)
# Runs itself under Xvfb when there is no display.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$0" "$BUILD" 2> >(grep -v -e dbus-daemon -e SpiRegistry >&2)
fi

APP="$BUILD/bin/qovra-vantle"
[ -x "$APP" ] || { echo "program not found: $APP (build it first)" >&2; exit 1; }
QV_APP="$APP" node "$ROOT/bench/page_bench.mjs" 2> >(grep -v -e dbus-daemon -e SpiRegistry >&2)
