#!/usr/bin/env bash
# Companion service install figures: download + verify + unpack of a generated ~200 MB archive
# served on loopback, through dl_sidecar_download (the command-line driver), against the fastest
# common tools on the same archive: `curl -o` + `openssl dgst -sha256` + `bsdtar -x`. Both sides
# are timed until the unpacked files are on disk (each one synced inside the timing); the two sides take
# turns going first. Prints seconds per run, the medians and their ratio.
#
#   bench/sidecar_bench.sh [build-folder]     (default: build; needs <build>/bin/invoke)
#   SIZE_MB=200 RUNS=5 bench/sidecar_bench.sh build-sidecar
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
[[ "$build" = /* ]] || build="$here/$build"
invoke="$build/bin/invoke"
size_mb="${SIZE_MB:-200}"
runs="${RUNS:-5}"
[ -x "$invoke" ] || { echo "no driver at $invoke (build the invoke target first)" >&2; exit 1; }
for tool in curl openssl bsdtar python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work="$(mktemp -d /tmp/sidecar-bench-XXXXXX)"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "generating a ${size_mb} MB archive..."
python3 - "$work/serve/pkg.zip" "$size_mb" <<'PY'
import os, random, sys, zipfile
path, size_mb = sys.argv[1], int(sys.argv[2])
os.makedirs(os.path.dirname(path), exist_ok=True)
rng = random.Random(7)
words = [b"alpha ", b"beta ", b"gamma ", b"delta ", b"\n", b"omega ", b"kappa ", b"sigma "]
target = size_mb * 1024 * 1024
with zipfile.ZipFile(path, "w") as z:
    info = zipfile.ZipInfo("kst-sidecar")
    info.external_attr = (0o100755 << 16)
    info.compress_type = zipfile.ZIP_DEFLATED
    z.writestr(info, b"#!/bin/sh\necho ready\n")
    i = 0
    while True:
        if i % 2 == 0:   # incompressible, as shared libraries largely are
            data = rng.randbytes(8 * 1024 * 1024)
            method = zipfile.ZIP_STORED
        else:            # compressible text
            data = b"".join(rng.choice(words) for _ in range(2_000_000))
            method = zipfile.ZIP_DEFLATED
        info = zipfile.ZipInfo("lib/part-%03d.bin" % i)
        info.external_attr = (0o100644 << 16)
        info.compress_type = method
        z.writestr(info, data, compresslevel=6)
        z.fp.flush()
        i += 1
        if z.fp.tell() >= target:
            break
PY
archive="$work/serve/pkg.zip"
bytes=$(stat -c %s "$archive")
sha=$(openssl dgst -sha256 -r "$archive" | cut -d' ' -f1)
echo "archive: $bytes bytes, $(bsdtar -tf "$archive" | wc -l) entries"

# A loopback HTTP server with stated lengths.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/serve" >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
url="http://127.0.0.1:$port/pkg.zip"

# The driver with a resource folder of its own holding a manifest for this archive.
mkdir -p "$work/app/bin" "$work/app/share/qovra-vantle"
cp "$invoke" "$work/app/bin/invoke"
cat > "$work/app/share/qovra-vantle/kst-manifest.json" <<EOF
{"platforms": {"linux-x86_64": {"version": "9.9.9", "url": "$url", "sha256": "$sha", "size": $bytes}}}
EOF

now() { date +%s.%N; }
# Waits until every file under a folder is on disk (fsync of each), leaving other programs' writes alone.
sync_tree() { find "$1" -type f -print0 | xargs -0 -r sync --; }
ours() {
  rm -rf "$work/data"
  local t0 t1 out
  t0=$(now)
  out=$(echo '{"id":1,"cmd":"dl_sidecar_download"}' | XDG_DATA_HOME="$work/data" "$work/app/bin/invoke" | grep '"id":1')
  sync_tree "$work/data"
  t1=$(now)
  [ "$out" = '{"id":1,"ok":null}' ] || { echo "download failed: $out" >&2; exit 1; }
  [ -x "$work/data/com.qovra.vantle/kst-sidecar/9.9.9/kst-sidecar" ] || { echo "program not installed" >&2; exit 1; }
  awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.6f", b-a}'
}
reference() {
  rm -rf "$work/ref"
  mkdir -p "$work/ref/x"
  local t0 t1
  t0=$(now)
  curl -s -o "$work/ref/pkg.zip" "$url"
  [ "$(openssl dgst -sha256 -r "$work/ref/pkg.zip" | cut -d' ' -f1)" = "$sha" ] || { echo "reference hash differs" >&2; exit 1; }
  bsdtar -xf "$work/ref/pkg.zip" -C "$work/ref/x"
  rm "$work/ref/pkg.zip"  # the install keeps no archive either
  sync_tree "$work/ref"
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.6f", b-a}'
}

median() { sort -n | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
times_ours=()
times_ref=()
for i in $(seq "$runs"); do
  sync
  if [ $((i % 2)) -eq 1 ]; then
    o=$(ours); sync; r=$(reference)
  else
    r=$(reference); sync; o=$(ours)
  fi
  printf 'run %d: dl_sidecar_download %.3f s, curl+openssl+bsdtar %.3f s%s\n' "$i" "$o" "$r" \
    "$([ $((i % 2)) -eq 1 ] && echo ' (ours first)' || echo ' (reference first)')"
  times_ours+=("$o")
  times_ref+=("$r")
done
med_ours=$(printf '%s\n' "${times_ours[@]}" | median)
med_ref=$(printf '%s\n' "${times_ref[@]}" | median)
ratio=$(awk -v a="$med_ours" -v b="$med_ref" 'BEGIN{printf "%.6f", a/b}')
printf 'median of %d: dl_sidecar_download %.3f s, reference %.3f s, ratio %.3f (target <= 1.10)\n' \
  "$runs" "$med_ours" "$med_ref" "$ratio"
