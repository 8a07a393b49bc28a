#!/usr/bin/env bash
# make bench: measures quillfen and fenpost against what the machine itself
# can do (process start-up, readdir, grep, a minimal durable write), side by
# side in one run, and prints one table of medians, ratios and peak memory.
# Stores are generated afresh (deterministic) under bench/out/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh bench
BUILD=${BUILD:-build}
RUNS=${RUNS:-20}
# Only the programs and the helpers are built, so the bench needs no test
# framework; a fresh build directory is configured without the tests.
tests_off=()
[ -f "$BUILD/CMakeCache.txt" ] || tests_off=(-DQUILLFEN_TESTS=OFF)
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release "${tests_off[@]}" >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target quillfen fenpost make_store durable_write peak_rss hello_static >/dev/null
bin=$root/$BUILD/bin
bb=$root/$BUILD/bench
out=$root/bench/out
rm -rf "$out"
mkdir -p "$out"

echo "generating stores..." >&2
"$bb/make_store" "$out/small" 1 1000 1
"$bb/make_store" "$out/big" 1 10000 2
"$bb/make_store" "$out/wide" 20 10000 3

# One configuration per store; the program runs as whoever runs the bench.
for s in small big wide; do
    mkdir -p "$out/etc-$s"
    cat > "$out/etc-$s/quillfen" <<CFG
from address = bugs@example.org
base directory = $out/$s
uid = $(id -u)
gid = $(id -g)
guest uid = $(id -u)
guest gid = $(id -g)
mailer = cat > /dev/null
CFG
    cp "$out/etc-$s/quillfen" "$out/etc-$s/bench.cfg"
done

# req STORE PATH_INFO QUERY: the command line of one CGI request.  Words
# that a shell would take apart (the ';' of a query) are single-quoted: the
# same line then means the same to hyperfine with or without a shell, and
# to eval below.
req() {
    local pi=""
    [ -n "$2" ] && pi="PATH_INFO=$2"
    echo "env -i QUILLFEN_CONFIG_DIR=$out/etc-$1 AUTH_TYPE=Basic REQUEST_METHOD=GET SCRIPT_NAME=/cgi-bin/quillfen REMOTE_ADDR=127.0.0.1 $pi 'QUERY_STRING=$3' $bin/quillfen"
}
hello="env -i QUILLFEN_CONFIG_DIR=x AUTH_TYPE=Basic REQUEST_METHOD=GET $bb/hello_static"
# The baselines run as the program does: through env -i (so grep, too, works
# in the C locale the program gets), with every path absolute, no shell, and
# their output discarded by hyperfine like the program's.
ls_cmd="env -i $(command -v ls) -U"
grep_cmd="env -i $(command -v grep) -l -i -r"
# What the search reads: messages, notes, replies and followups, and none
# of the audit trails, notification lists, private marks or other files.
grep_files="'--include=[0-9]*' '--exclude=*.audit' '--exclude=*.notify' '--exclude=*.private'"
expr=kernel.panic
wide_dirs=$(for d in "$out"/wide/*/; do printf '%s ' "${d%/}"; done)

# name | command | baseline name | baseline command
cases=(
  "1 login page|$(req small "" "")|static exec|$hello"
  "2 listing page 0 (10k)|$(req big /incoming "user=bob")|ls -U (10k)|$ls_cmd $out/big/incoming"
  "2 listing last page (10k)|$(req big /incoming "user=bob;page=999")|ls -U (10k)|$ls_cmd $out/big/incoming"
  "3 listing regex -i (10k)|$(req big /incoming "user=bob;expression=$expr")|grep -l -i (10k)|$grep_cmd $grep_files $expr $out/big/incoming"
  "4 main page (20x500)|$(req wide "" "user=bob")|ls -U (20x500)|$ls_cmd $wide_dirs"
  "4 main page regex (20x500)|$(req wide "" "user=bob;expression=$expr")|grep -l -i (20x500)|$grep_cmd $grep_files $expr $wide_dirs"
  "5 message view (20 replies)|$(req big /incoming "user=bob;id=1")|static exec|$hello"
)

json=$out/json
mkdir -p "$json"
# Without a shell (-N) both commands are measured as bare execs.  A hyperfine
# too old for -N runs them through a shell and subtracts its start-up;
# either way one mode serves every case, and a failing command stops the
# bench instead of being measured again some other way.
no_shell=(-N)
hyperfine -N --runs 1 --style none true >/dev/null 2>&1 || no_shell=()
i=0
for c in "${cases[@]}"; do
    IFS='|' read -r name cmd bname bcmd <<<"$c"
    i=$((i + 1))
    # hyperfine's advice on noisy runs stays out of the table; its errors show.
    hyperfine "${no_shell[@]}" --style none --warmup 3 --runs "$RUNS" --export-json "$json/$i.json" \
        -n "$name" "$cmd" -n "$bname" "$bcmd" >/dev/null 2>"$json/$i.err" || { cat "$json/$i.err" >&2; exit 1; }
    rss=$(eval "\"\$bb/peak_rss\" $cmd" || true)
    echo "$rss" > "$json/$i.rss"
done

# Mail filing: 1000 mails sequentially and as a 16-way burst, versus the
# minimal durable write of the same mails.
mails=$out/mails
mkdir -p "$mails"
for n in $(seq 1 1000); do
    f=$out/small/incoming/$n
    if [ -f "$f" ]; then cp "$f" "$mails/$n"; fi
done
ls "$mails" | sed "s|^|$mails/|" > "$out/maillist"
fresh() { rm -rf "$out/intake"; mkdir -p "$out/intake/incoming"; sed "s|$out/small|$out/intake|" "$out/etc-small/bench.cfg" > "$out/etc-small/intake.cfg"; }
now() { date +%s.%N; }
fresh; t0=$(now)
while read -r m; do QUILLFEN_CONFIG_DIR=$out/etc-small "$bin/fenpost" intake.cfg < "$m"; done < "$out/maillist"
t_seq=$(echo "$(now) - $t0" | bc -l)
fresh; t0=$(now)
xargs -P 16 -I{} sh -c "QUILLFEN_CONFIG_DIR=$out/etc-small $bin/fenpost intake.cfg < {}" < "$out/maillist"
t_burst=$(echo "$(now) - $t0" | bc -l)
rm -rf "$out/dw"; mkdir -p "$out/dw"; t0=$(now)
"$bb/durable_write" "$out/dw" < "$out/maillist"
t_dw=$(echo "$(now) - $t0" | bc -l)
nmail=$(wc -l < "$out/maillist")
m=$(head -1 "$out/maillist")
fresh; rss_fenpost=$(QUILLFEN_CONFIG_DIR=$out/etc-small "$bb/peak_rss" "$bin/fenpost" intake.cfg < "$m" || true)

python3 - "$json" "$nmail" "$t_seq" "$t_burst" "$t_dw" "$rss_fenpost" <<'PY'
import json, os, sys
d, nmail, t_seq, t_burst, t_dw, rss_f = sys.argv[1], int(sys.argv[2]), *map(float, sys.argv[3:6]), sys.argv[6]
rows = []
for i in sorted(int(f[:-5]) for f in os.listdir(d) if f.endswith('.json')):
    r = json.load(open(f"{d}/{i}.json"))["results"]
    rss = open(f"{d}/{i}.rss").read().strip()
    a, b = r[0], r[1]
    rows.append((a["command"], a["median"] * 1000, b["command"], b["median"] * 1000, a["median"] / b["median"], rss))
print(f"machine: {os.cpu_count()} cores; medians of hyperfine runs")
print(f"{'case':32} {'median ms':>10}  {'baseline':20} {'median ms':>10} {'ratio':>7} {'peak RSS KB':>12}")
for n, am, bn, bm, ratio, rss in rows:
    print(f"{n:32} {am:10.2f}  {bn:20} {bm:10.2f} {ratio:7.2f} {rss:>12}")
print(f"{'6 fenpost sequential':32} {nmail/t_seq:8.0f}/s  {'durable write':20} {nmail/t_dw:8.0f}/s {t_seq/t_dw:7.2f} {rss_f:>12}")
print(f"{'6 fenpost 16-way burst':32} {nmail/t_burst:8.0f}/s  {'durable write':20} {nmail/t_dw:8.0f}/s {t_burst/t_dw:7.2f}")
PY
