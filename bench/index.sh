#!/usr/bin/env bash
# The full-text index against notmuch, side by side over the same mail
# files: 100,000 reports in 50 directories (make_store), indexed by
# quillfen-index and by notmuch new; then the web program's search page
# (the whole CGI request, search program included) against notmuch search
# --limit=50, catching up after one filed mail, the intake with and without
# an index, and the peak memory of a search request.  Part of make bench.
#
#   BUILD=build RUNS=10 bench/index.sh
#   MESSAGES=10000 bench/index.sh      a smaller store (default 100,000)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh bench
BUILD=${BUILD:-build}
RUNS=${RUNS:-10}
MESSAGES=${MESSAGES:-100000}
tests_off=()
[ -f "$BUILD/CMakeCache.txt" ] || tests_off=(-DQUILLFEN_TESTS=OFF)
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release "${tests_off[@]}" >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target quillfen fenpost quillfen-index quillfen-search quillfen-mime make_store peak_rss with_input >/dev/null
load_start=$(cut -d' ' -f1 /proc/loadavg)
bin=$root/$BUILD/bin
bb=$root/$BUILD/bench
stores=$root/$BUILD/bench-stores
out=$root/bench/out-index
rm -rf "$out"
mkdir -p "$out" "$stores"

# The store, kept between runs like the others (generated once).
store=$stores/idx$MESSAGES
want="$(sha1sum bench/make_store.cpp | cut -c1-16) 50 $MESSAGES 6"
if [ ! -f "$store.ok" ] || [ "$(cat "$store.ok")" != "$want" ]; then
    echo "generating idx$MESSAGES ($MESSAGES messages in 50 directories)..." >&2
    rm -rf "$store" "$store.ok"
    "$bb/make_store" "$store" 50 "$MESSAGES" 6 && echo "$want" > "$store.ok"
fi
# Mail filed by an earlier run goes, so every run sees the same store.
python3 - "$store" "$MESSAGES" <<'PY'
import os, re, sys
base, n = sys.argv[1], int(sys.argv[2])
pat = re.compile(r'^([0-9]+)(\..*)?$')
for d in os.listdir(base):
    p = os.path.join(base, d)
    if os.path.isdir(p):
        for f in os.listdir(p):
            m = pat.match(f)
            if (m and int(m.group(1)) > n) or f.startswith('.newmsg'):
                os.unlink(os.path.join(p, f))
for f in os.listdir(base):
    if f.startswith('.') and f != '.nextid' and os.path.isfile(os.path.join(base, f)):
        os.unlink(os.path.join(base, f))
open(os.path.join(base, '.nextid'), 'w').write(f"{n + 1}\n")
PY
mails=$(find "$store/" -type f -regex '.*/[0-9]+\(\.\(reply\|followup\)\.[0-9]+\)?' | wc -l)

idx=$out/index
etc=$out/etc
mkdir -p "$etc"
cat > "$etc/quillfen" <<CFG
from address = bugs@example.org
base directory = $store
index directory = $idx
uid = $(id -u)
gid = $(id -g)
guest uid = $(id -u)
guest gid = $(id -g)
mailer = cat > /dev/null
CFG
cp "$etc/quillfen" "$etc/bench.cfg"
grep -v '^index directory' "$etc/quillfen" > "$etc/noindex.cfg"

now() { date +%s.%N; }
echo "indexing with quillfen-index..." >&2
t0=$(now)
"$bin/quillfen-index" --base "$store" --index "$idx" rebuild 2>/dev/null
t_qf=$(echo "$(now) - $t0" | bc -l)
size_qf=$(du -sb "$idx" | cut -f1)

echo "indexing with notmuch new..." >&2
nm=$out/notmuch
mkdir -p "$nm/db"
cat > "$nm/config" <<CFG
[database]
path=$nm/db
mail_root=$store
[new]
tags=unread;inbox;
ignore=/.*[.](audit|notify|private|notes|prefs)$/;/^[.]/;users
[search]
exclude_tags=
[maildir]
synchronize_flags=false
CFG
export NOTMUCH_CONFIG=$nm/config
t0=$(now)
notmuch new --quiet >/dev/null 2>&1
t_nm=$(echo "$(now) - $t0" | bc -l)
size_nm=$(du -sb "$nm/db" | cut -f1)
count_nm=$(notmuch count '*')

req() {
    echo "env -i QUILLFEN_CONFIG_DIR=$etc AUTH_TYPE=Basic REQUEST_METHOD=GET SCRIPT_NAME=/cgi-bin/quillfen REMOTE_ADDR=127.0.0.1 'QUERY_STRING=user=bob;search=$1' $bin/quillfen"
}
nms() { echo "env NOTMUCH_CONFIG=$nm/config $(command -v notmuch) search --limit=50 $1"; }
# name | our query (URL-encoded) | notmuch's query (one shell word) | target
cases=(
  "word search page|panic|panic|ratio<=0.5"
  "phrase search|%22kernel+panic%22|'\"kernel panic\"'|ms<50"
  "from: search|from%3Afay|from:fay|ms<50"
  "date: search|date%3A2026-03-01..2026-03-07|date:2026-03-01..2026-03-07|ms<50"
)
json=$out/json
mkdir -p "$json"
# Caught up before timing: the first search brings the index level.
eval "$(req panic)" >/dev/null
i=0
: > "$out/rows"
for c in "${cases[@]}"; do
    IFS='|' read -r name ours theirs target <<<"$c"
    i=$((i + 1))
    echo "  $name" >&2
    hyperfine -N --style none --warmup 2 --runs "$RUNS" --export-json "$json/$i.json" \
        -n "$name" "$(req "$ours")" -n "notmuch search" "$(nms "$theirs")" >/dev/null 2>"$json/$i.err" ||
        { cat "$json/$i.err" >&2; exit 1; }
    rss=$(eval "\"\$bb/peak_rss\" $(req "$ours")" || true)
    printf '%s\t%s\t%s\t%s\n' "$i" "$target" "$rss" "$name" >> "$out/rows"
done

# Catching up after one filed mail: the mail is filed, then an update runs
# (the search program's, which takes plain mail in itself).
# Each timed run gets a mail of its own, filed just before it by
# hyperfine's --prepare, so only the update is timed.
src=$(find "$store/" -name 17 -type f | head -1)
cat > "$out/file-one.sh" <<SH
{ echo "X-Bench-Catch: \$(date +%s%N)"; cat '$src'; } | QUILLFEN_CONFIG_DIR='$etc' '$bin/fenpost' bench.cfg
SH
hyperfine -N --style none --runs "$RUNS" --prepare "bash $out/file-one.sh" --export-json "$json/catch.json" \
    -n "catch up" "$bin/quillfen-search --base $store --index $idx update" >/dev/null 2>"$json/catch.err" ||
    { cat "$json/catch.err" >&2; exit 1; }
catch=$(python3 -c "import json; print(json.load(open('$json/catch.json'))['results'][0]['median'])")
# The same from the user's side: the search page right after a mail is
# filed, its search program catching up first.
t_first=()
for k in $(seq 1 "$RUNS"); do
    { echo "X-Bench-First: $k"; cat "$src"; } | QUILLFEN_CONFIG_DIR=$etc "$bin/fenpost" bench.cfg
    t0=$(now)
    eval "$(req panic)" >/dev/null
    t_first+=("$(echo "$(now) - $t0" | bc -l)")
done
first=$(printf '%s\n' "${t_first[@]}" | sort -n | sed -n "$(( (RUNS + 1) / 2 ))p")

# The intake with the index present and without one: 50 mails each way,
# one process per mail.
intake() {
    local cfg=$1 tag=$2 t0
    t0=$(now)
    for k in $(seq 1 50); do
        { echo "X-Bench-Intake: $tag $k"; cat "$src"; } | QUILLFEN_CONFIG_DIR=$etc "$bin/fenpost" "$cfg"
    done
    echo "$(echo "($(now) - $t0) / 50" | bc -l)"
}
t_without=$(intake noindex.cfg a)
t_with=$(intake bench.cfg b)
t_without2=$(intake noindex.cfg c)
t_with2=$(intake bench.cfg d)

python3 - "$json" "$out/rows" "$mails" "$count_nm" "$t_qf" "$t_nm" "$size_qf" "$size_nm" "$catch" \
    "$t_with" "$t_without" "$t_with2" "$t_without2" "$first" "$load_start" <<'PY'
import json, os, sys
d, rows = sys.argv[1], sys.argv[2]
mails, count_nm = int(sys.argv[3]), int(sys.argv[4])
t_qf, t_nm = float(sys.argv[5]), float(sys.argv[6])
size_qf, size_nm = int(sys.argv[7]), int(sys.argv[8])
catch = float(sys.argv[9])
t_with = (float(sys.argv[10]) + float(sys.argv[12])) / 2
t_without = (float(sys.argv[11]) + float(sys.argv[13])) / 2
MEM = 16 * 1024
yes = lambda ok: "yes" if ok else "NO"
first, load_start = float(sys.argv[14]), sys.argv[15]
print(f"index bench: {os.cpu_count()} cores (nproc), load average {load_start} at the start, {os.getloadavg()[0]:.1f} at the end; {mails} mail files in 50 directories")
print(f"{'case':26} {'ours':>12} {'notmuch':>12} {'ratio':>6} {'peak KB':>8}  {'target':24} met")
for line in open(rows):
    i, target, rss, name = line.rstrip("\n").split("\t")
    r = json.load(open(f"{d}/{i}.json"))["results"]
    a, b = r[0]["median"] * 1000, r[1]["median"] * 1000
    ok = a / b <= 0.5 if target == "ratio<=0.5" else (a < 50 and a < b)
    ok = ok and rss.isdigit() and int(rss) <= MEM
    shown = ("<=0.5x notmuch" if target == "ratio<=0.5" else "<50 ms, under notmuch") + ", <=16 MB"
    print(f"{name:26} {a:9.1f} ms {b:9.1f} ms {a / b:6.2f} {rss:>8}  {shown:24} {yes(ok)}")
ours, theirs = mails / t_qf, count_nm / t_nm
print(f"{'building the index':26} {ours:7.0f} msg/s {theirs:6.0f} msg/s {ours / theirs:6.2f} {'':>8}  {'>=2x notmuch':24} {yes(ours >= 2 * theirs)}")
print(f"{'index size':26} {size_qf / 2**20:9.1f} MB {size_nm / 2**20:9.1f} MB {size_qf / size_nm:6.2f} {'':>8}  {'<= notmuch':24} {yes(size_qf <= size_nm)}")
print(f"{'catch up, one filed mail':26} {catch * 1000:9.1f} ms {'':>12} {'':>6} {'':>8}  {'<20 ms':24} {yes(catch < 0.020)}")
word = json.load(open(f"{d}/1.json"))["results"][0]["median"]
print(f"{'search page after filing':26} {first * 1000:9.1f} ms {'':>12} {'':>6} {'':>8}  {'(catch-up inside: ' + format((first - word) * 1000, '.1f') + ' ms)':24}")
print(f"{'intake, index present':26} {t_with * 1000:9.2f} ms {t_without * 1000:9.2f} ms {t_with / t_without:6.2f} {'':>8}  {'<=1.1x without':24} {yes(t_with <= 1.1 * t_without)}")
PY
