#!/usr/bin/env bash
# Pages of hostile and of big MIME mail, part of make bench:
# - the page of a 9.1 MB mail of 1.3 million empty MIME parts, whole request
#   (web program and reader) within 1 s and 64 MB;
# - a 20 MB mail (a short text and a big attachment): the reader's own parse,
#   the first view (at most 1.2x that parse) and a second view, served from
#   the kept rendering (under 50 ms).
#   BUILD=build RUNS=10 BIG_RUNS=3 bench/mime_pages.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
BUILD=${BUILD:-build}
RUNS=${RUNS:-10}
BIG_RUNS=${BIG_RUNS:-3}
cmake --build "$BUILD" -j 4 --target quillfen quillfen-mime peak_rss with_input >/dev/null
bin=$root/$BUILD/bin
bb=$root/$BUILD/bench
out=$root/bench/out/mime-pages
rm -rf "$out"
mkdir -p "$out/etc" "$out/store/incoming" "$out/json"
python3 - "$out/store/incoming" <<'PY'
import base64, os, sys
d = sys.argv[1]
with open(os.path.join(d, "1"), "w") as f:
    f.write("From: a@example.org\nSubject: parts\nMIME-Version: 1.0\n"
            "Content-Type: multipart/mixed; boundary=xyz\n\n"
            "--xyz\nContent-Type: text/plain\n\nThe first part.\n")
    f.write("--xyz\n\n" * 1300000)
    f.write("--xyz--\n")
blob = base64.encodebytes(bytes((i * 7919) % 251 for i in range(15 * 1024 * 1024))).decode()
with open(os.path.join(d, "2"), "w") as f:
    f.write("From: a@example.org\nSubject: a big log\nMIME-Version: 1.0\n"
            "Content-Type: multipart/mixed; boundary=big\n\n"
            "--big\nContent-Type: text/plain; charset=utf-8\n\nThe log is attached.\n"
            "--big\nContent-Type: application/octet-stream; name=log.bin\n"
            "Content-Disposition: attachment; filename=log.bin\nContent-Transfer-Encoding: base64\n\n")
    f.write(blob)
    f.write("--big--\n")
with open(os.path.join(d, "3"), "w") as f:
    f.write("From: a@example.org\nSubject: small\n\nA small plain mail.\n")
PY
printf 'bob\n' > "$out/store/users"
printf 'fullname=Bob&' > "$out/store/bob.prefs"
cat > "$out/etc/quillfen" <<CFG
from address = bugs@example.org
base directory = $out/store
uid = $(id -u)
gid = $(id -g)
guest uid = $(id -u)
guest gid = $(id -g)
mailer = cat > /dev/null
CFG
req() {
    echo "env -i QUILLFEN_CONFIG_DIR=$out/etc AUTH_TYPE=Basic REQUEST_METHOD=GET SCRIPT_NAME=/cgi-bin/quillfen REMOTE_ADDR=127.0.0.1 PATH_INFO=/incoming QUERY_STRING=user=bob;id=$1 $bin/quillfen"
}
reader() { echo "env -i $bb/with_input $out/store/incoming/$1 $bin/quillfen-mime render"; }
clear_cache="rm -rf $out/store/.mime-cache"
parts_size=$(stat -c %s "$out/store/incoming/1")
big_size=$(stat -c %s "$out/store/incoming/2")

# The page says what it could not show.
$(req 1) | grep -q "the rest is in the download" || { echo "parts page without its notice" >&2; exit 1; }
hyperfine -N --style none --warmup 1 --runs "$RUNS" --export-json "$out/json/parts.json" \
    -n "page, 1.3M parts" "$(req 1)" >/dev/null
# Peak memory of the request: the web program's own and its reader's, each
# measured alone (peak_rss reports the larger of a process and its
# children), added: an upper bound of both at once.
rss_page=$($bb/peak_rss $(req 1))
rss_reader=$($bb/peak_rss $(reader 1))

hyperfine -N --style none --warmup 1 --runs "$BIG_RUNS" --export-json "$out/json/big.json" \
    -n "reader's own parse" "$(reader 2)" \
    --prepare "$clear_cache" -n "first view" "$(req 2)" >/dev/null
$(req 2) >/dev/null
hyperfine -N --style none --warmup 2 --runs "$RUNS" --export-json "$out/json/second.json" \
    -n "second view" "$(req 2)" >/dev/null
rss_second=$($bb/peak_rss $(req 2))
# What any view costs on this machine now: a small plain mail's.
hyperfine -N --style none --warmup 2 --runs "$RUNS" --export-json "$out/json/plain.json" \
    -n "plain view" "$(req 3)" >/dev/null

python3 - "$out/json" "$parts_size" "$big_size" "$rss_page" "$rss_reader" "$rss_second" <<'PY'
import json, sys
d, parts_size, big_size, rss_page, rss_reader, rss_second = sys.argv[1], *map(int, sys.argv[2:])
def med(name, i=0): return json.load(open(f"{d}/{name}.json"))["results"][i]["median"] * 1000
def yes(ok): return "yes" if ok else "NO"
parts = med("parts")
parse, first, second = med("big", 0), med("big", 1), med("second")
import os
print(f"machine: {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")
whole = (rss_page + rss_reader) // 1024
print(f"MIME pages: mails of {parts_size / 1e6:.1f} MB (1.3 million empty parts) and {big_size / 1e6:.1f} MB; medians of hyperfine runs")
hdr = f"{'case':36} {'median ms':>10} {'peak MB':>8}  {'target':28} {'met':>3}"
print(hdr)
print("-" * len(hdr))
print(f"{'page, 1.3M parts (web + reader)':36} {parts:10.1f} {whole:8d}  {'< 1000 ms, <= 64 MB':28} {yes(parts < 1000 and whole <= 64)}")
print(f"{'20 MB mail: reader alone, parse':36} {parse:10.1f} {'':8}  {'-':28} {'':>3}")
print(f"{'20 MB mail: first view':36} {first:10.1f} {'':8}  {f'<= 1.2 x parse ({first / parse:.2f})':28} {yes(first <= 1.2 * parse)}")
print(f"{'20 MB mail: second view':36} {second:10.1f} {rss_second // 1024:8d}  {'< 50 ms':28} {yes(second < 50)}")
print(f"{'small plain mail view, for scale':36} {med('plain'):10.1f} {'':8}  {'-':28} {'':>3}")
PY
