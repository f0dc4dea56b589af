# Shared steps of ./scripts/run and ./scripts/test. Sourced, not run.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
# The built web interface; a separate build folder may pair with its own (DIST_DIR=...).
DIST_DIR="${DIST_DIR:-$ROOT/dist}"
export LANG="${LANG:-C.UTF-8}"
export LC_ALL="${LC_ALL:-C.UTF-8}"

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the Debian packages of scripts/apt-packages.txt that are not installed yet.
install_packages() {
  local wanted missing=()
  while read -r wanted; do
    [ -z "$wanted" ] && continue
    case "$wanted" in \#*) continue ;; esac
    if ! dpkg-query -W -f='${Status}' "$wanted" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$wanted")
    fi
  done < "$ROOT/scripts/apt-packages.txt"
  if ! command -v node >/dev/null 2>&1; then missing+=(nodejs npm); fi
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "==> installing: ${missing[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# Installs the web interface's packages from the committed lock when they are missing or stale.
install_web_packages() {
  local stamp="$ROOT/web/node_modules/.lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$ROOT/web/package-lock.json" "$stamp"; then
    echo "==> npm ci"
    (cd "$ROOT/web" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$ROOT/web/package-lock.json" "$stamp"
  fi
}

# The web build's mode: "production" (release: AI provider bases are https only) unless the caller
# asks for "test" (./scripts/test: the AI provider bases point at the loopback fake of web/.env.test).
WEB_MODE="${WEB_MODE:-production}"

build_web() {
  echo "==> building the web interface ($WEB_MODE)"
  (cd "$ROOT/web" && npx vite build --mode "$WEB_MODE" --logLevel warn --outDir "$DIST_DIR" --emptyOutDir)
}

# The default build (the program, its driver and the tests), plus the targets named (e.g. benchmarks).
build_native() {
  echo "==> building the program"
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_DIST_DIR="$DIST_DIR" >/dev/null
  ninja -C "$BUILD_DIR" all "$@"
}

build_all() {
  install_packages
  install_web_packages
  build_web
  build_native "$@"
}
