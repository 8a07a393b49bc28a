#!/usr/bin/env bash
# What reading MIME costs a request, and the designs it was chosen from.
# Builds in Release, makes a store of 1,000 plain messages (make_store) and
# a directory "mime" holding the test corpus, and prints one table of
# hyperfine medians against a static exec.  BASE=<quillfen binary> adds the
# same pages run by an older build (today's figures) for comparison.
#   RUNS=30 BUILD=build bench/mime.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh bench
BUILD=${BUILD:-build}
RUNS=${RUNS:-30}
tests_off=()
[ -f "$BUILD/CMakeCache.txt" ] || tests_off=(-DQUILLFEN_TESTS=OFF)
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release "${tests_off[@]}" >/dev/null
cmake --build "$BUILD" -j 6 --target quillfen quillfen-mime make_store hello_static write_corpus gmime_hello \
    quillfen_dynamic_gmime >/dev/null
bin=$root/$BUILD/bin
bb=$root/$BUILD/bench
out=$root/bench/out/mime
rm -rf "$out"
mkdir -p "$out/etc"
"$bb/make_store" "$out/store" 1 1000 1
mkdir -p "$out/store/mime"
"$bb/write_corpus" "$out/store/mime"
mkdir -p "$out/store/mimemany"
"$bb/write_corpus" "$out/store/mimemany" 100
cat > "$out/etc/quillfen" <<CFG
from address = bugs@example.org
base directory = $out/store
uid = $(id -u)
gid = $(id -g)
guest uid = $(id -u)
guest gid = $(id -g)
mailer = cat > /dev/null
CFG

req() {  # PROGRAM PATH_INFO QUERY
    local pi=""
    [ -n "$2" ] && pi="PATH_INFO=$2"
    echo "env -i QUILLFEN_CONFIG_DIR=$out/etc AUTH_TYPE=Basic REQUEST_METHOD=GET SCRIPT_NAME=/cgi-bin/quillfen REMOTE_ADDR=127.0.0.1 $pi QUERY_STRING=$3 $1"
}
q=$bin/quillfen
cases=(
  "static exec|env -i $bb/hello_static"
  "GMime program start (dynamic)|env -i $bb/gmime_hello"
  "login page|$(req "$q" "" "")"
  "login page, quillfen linked with GMime|$(req "$bb/quillfen_dynamic_gmime" "" "")"
  "directory page (1000 plain)|$(req "$q" /incoming user=bob)"
  "plain message view|$(req "$q" /incoming user=bob\;id=1)"
  "directory page (10 MIME mails)|$(req "$q" /mime user=bob)"
  "MIME view: phone mail (QP, alternative)|$(req "$q" /mime user=bob\;id=1)"
  "MIME view: patch and PNG attached|$(req "$q" /mime user=bob\;id=2)"
  "MIME view: forwarded message|$(req "$q" /mime user=bob\;id=7)"
  "attachment download (PNG)|$(req "$q" /mime user=bob\;download=mime/2.bin\;part=2)"
  "search, 1000 MIME mails, no match|$(req "$q" /mimemany user=bob\;expression=zzqq)"
  "search, 1000 MIME mails, decoded word|$(req "$q" /mimemany user=bob\;expression=speichern)"
  "grep -l -i, 1000 MIME mails|env -i $(command -v grep) -l -i -r zzqq $out/store/mimemany"
)
if [ -n "${BASE:-}" ]; then
    cases+=(
      "before: login page|$(req "$BASE" "" "")"
      "before: directory page (1000 plain)|$(req "$BASE" /incoming user=bob)"
      "before: plain message view|$(req "$BASE" /incoming user=bob\;id=1)"
      "before: MIME view: phone mail (raw)|$(req "$BASE" /mime user=bob\;id=1)"
      "before: search, 1000 MIME mails, no match|$(req "$BASE" /mimemany user=bob\;expression=zzqq)"
    )
fi
json=$out/json
mkdir -p "$json"
args=()
for c in "${cases[@]}"; do
    IFS='|' read -r name cmd <<<"$c"
    args+=(-n "$name" "$cmd")
done
hyperfine -N -i --style none --warmup 3 --runs "$RUNS" --export-json "$json/all.json" "${args[@]}" >/dev/null
python3 - "$json/all.json" <<'PY'
import json, os, sys
r = json.load(open(sys.argv[1]))["results"]
base = r[0]["median"]
cpu_base = r[0]["user"] + r[0]["system"]
print(f"machine: {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}; hyperfine medians (wall) and means of user+system (CPU)")
print(f"{'case':45} {'median ms':>10} {'ratio':>7} {'CPU ms':>8} {'ratio':>7}")
for x in r:
    cpu = x["user"] + x["system"]
    print(f"{x['command']:45} {x['median']*1000:10.2f} {x['median']/base:7.2f} {cpu*1000:8.2f} {cpu/cpu_base:7.2f}")
PY
