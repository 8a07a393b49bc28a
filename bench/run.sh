#!/usr/bin/env bash
# make bench: measures quillfen and fenpost against what the machine itself
# can do (process start-up, readdir, grep, a minimal durable write) at 1,000,
# 10,000 and 100,000 messages, side by side in one run, and prints one table
# of medians, ratios, peak memory and the targets.
#
# The stores are deterministic; they are generated once and kept under the
# build directory ($BUILD/bench-stores), and made again only when the
# generator changes.  Filing into a kept store is undone after the run.
#
#   BUILD=build RUNS=10 bench/run.sh
#   QF_BIN=other/bin bench/run.sh     measures programs built elsewhere
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh bench
BUILD=${BUILD:-build}
RUNS=${RUNS:-10}
# Cases that take a second or more per run get fewer runs.
BIG_RUNS=${BIG_RUNS:-3}
# Only the programs and the helpers are built, so the bench needs no test
# framework; a fresh build directory is configured without the tests.
tests_off=()
[ -f "$BUILD/CMakeCache.txt" ] || tests_off=(-DQUILLFEN_TESTS=OFF)
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release "${tests_off[@]}" >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target quillfen fenpost make_store durable_write peak_rss hello_static with_input >/dev/null
bin=${QF_BIN:-$root/$BUILD/bin}
bin=$(cd "$bin" && pwd)
bb=$root/$BUILD/bench
stores=$root/$BUILD/bench-stores
out=$root/bench/out
rm -rf "$out"
mkdir -p "$out" "$stores"

# name directories messages seed
store_list=(
  "s1k 1 1000 1"
  "s10k 1 10000 2"
  "w10k 20 10000 3"
  "s100k 1 100000 4"
  "w100k 50 100000 5"
)
stamp=$(sha1sum bench/make_store.cpp | cut -c1-16)

# Filing adds numbers above the store's own and rewrites its counter;
# this puts a kept store back as generated.
reset_store() {
    python3 - "$1" "$2" <<'PY'
import os, re, sys
base, n = sys.argv[1], int(sys.argv[2])
pat = re.compile(r'^([0-9]+)(\..*)?$')
for d in os.listdir(base):
    p = os.path.join(base, d)
    if not os.path.isdir(p):
        continue
    for f in os.listdir(p):
        m = pat.match(f)
        if (m and int(m.group(1)) > n) or f.startswith('.newmsg'):
            os.unlink(os.path.join(p, f))
# The intake's own records (the journal of filed mails, the auto-reply
# log, temporary copies): the generator writes no hidden file here but the
# counter, and a mail filed again must be new to the store.
for f in os.listdir(base):
    p = os.path.join(base, f)
    if f.startswith('.') and f != '.nextid' and os.path.isfile(p):
        os.unlink(p)
with open(os.path.join(base, '.nextid'), 'w') as f:
    f.write(f"{n + 1}\n")
PY
}

pids=()
for entry in "${store_list[@]}"; do
    read -r name dirs msgs seed <<<"$entry"
    dir=$stores/$name
    want="$stamp $dirs $msgs $seed"
    if [ -f "$dir.ok" ] && [ "$(cat "$dir.ok")" = "$want" ]; then
        [ -f "$dir.dirty" ] && { reset_store "$dir" "$msgs"; rm -f "$dir.dirty"; }
        continue
    fi
    echo "generating $name ($msgs messages in $dirs directories)..." >&2
    rm -rf "$dir" "$dir.ok" "$dir.dirty"
    ( "$bb/make_store" "$dir" "$dirs" "$msgs" "$seed" && echo "$want" > "$dir.ok" ) &
    pids+=($!)
done
for p in "${pids[@]}"; do wait "$p"; done

# One configuration per store; the program runs as whoever runs the bench.
config() {
    mkdir -p "$out/etc-$1"
    cat > "$out/etc-$1/quillfen" <<CFG
from address = bugs@example.org
base directory = $2
uid = $(id -u)
gid = $(id -g)
guest uid = $(id -u)
guest gid = $(id -g)
mailer = cat > /dev/null
CFG
    cp "$out/etc-$1/quillfen" "$out/etc-$1/bench.cfg"
}
for entry in "${store_list[@]}"; do
    read -r name _ <<<"$entry"
    config "$name" "$stores/$name"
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
two="$(command -v taskset) -c 0,1"
# What the search reads: messages, notes, replies and followups, and none
# of the audit trails, notification lists, private marks or other files.
grep_files="'--include=[0-9]*' '--exclude=*.audit' '--exclude=*.notify' '--exclude=*.private'"
expr=kernel.panic
dirs_of() { for d in "$stores/$1"/*/; do printf '%s ' "${d%/}"; done; }
in1k=$stores/s1k/incoming
in10k=$stores/s10k/incoming
in100k=$stores/s100k/incoming

# size | name | command | baseline name | baseline command | runs | target
# A target is "ratio<=X", "ms<X" or "-"; every request also has the
# memory target below.
cases=(
  "-|login page|$(req s1k "" "")|static exec|$hello|$RUNS|-"
  "-|message view (20 replies)|$(req s10k /incoming "user=bob;id=1")|static exec|$hello|$RUNS|-"
  "-|message view, expression|$(req s10k /incoming "user=bob;id=1;expression=$expr")|static exec|$hello|$RUNS|-"
  "1k|listing page 0|$(req s1k /incoming "user=bob")|ls -U|$ls_cmd $in1k|$RUNS|-"
  "1k|listing last page|$(req s1k /incoming "user=bob;page=99999999")|ls -U|$ls_cmd $in1k|$RUNS|-"
  "1k|search regex -i|$(req s1k /incoming "user=bob;expression=$expr")|grep -l -i -r|$grep_cmd $grep_files $expr $in1k|$RUNS|-"
  "10k|listing page 0|$(req s10k /incoming "user=bob")|ls -U|$ls_cmd $in10k|$RUNS|ratio<=1.2"
  "10k|listing last page|$(req s10k /incoming "user=bob;page=99999999")|ls -U|$ls_cmd $in10k|$RUNS|ratio<=1.2"
  "10k|search regex -i|$(req s10k /incoming "user=bob;expression=$expr")|grep -l -i -r|$grep_cmd $grep_files $expr $in10k|$RUNS|ratio<=0.25"
  "10k|search, 2 cores|$two $(req s10k /incoming "user=bob;expression=$expr")|grep, 2 cores|$two $grep_cmd $grep_files $expr $in10k|$RUNS|ratio<1"
  "10k|main page (20x500)|$(req w10k "" "user=bob")|ls -U (20 dirs)|$ls_cmd $(dirs_of w10k)|$RUNS|-"
  "10k|main page regex (20x500)|$(req w10k "" "user=bob;expression=$expr")|grep -l -i -r|$grep_cmd $grep_files $expr $(dirs_of w10k)|$RUNS|-"
  "100k|listing page 0|$(req s100k /incoming "user=bob")|ls -U|$ls_cmd $in100k|$RUNS|ratio<=1.2"
  "100k|listing last page|$(req s100k /incoming "user=bob;page=99999999")|ls -U|$ls_cmd $in100k|$RUNS|ratio<=1.2"
  "100k|search regex -i|$(req s100k /incoming "user=bob;expression=$expr")|grep -l -i -r|$grep_cmd $grep_files $expr $in100k|$BIG_RUNS|ms<1000"
  "100k|search, 2 cores|$two $(req s100k /incoming "user=bob;expression=$expr")|grep, 2 cores|$two $grep_cmd $grep_files $expr $in100k|$BIG_RUNS|ratio<1"
  "100k|main page (50x2000)|$(req w100k "" "user=bob")|ls -U (50 dirs)|$ls_cmd $(dirs_of w100k)|$RUNS|-"
  "100k|main page regex (50x2000)|$(req w100k "" "user=bob;expression=$expr")|grep -l -i -r|$grep_cmd $grep_files $expr $(dirs_of w100k)|$BIG_RUNS|ms<1000"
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
rows=$out/rows
: > "$rows"
for c in "${cases[@]}"; do
    IFS='|' read -r size name cmd bname bcmd runs target <<<"$c"
    i=$((i + 1))
    echo "  $size $name" >&2
    # hyperfine's advice on noisy runs stays out of the table; its errors show.
    hyperfine "${no_shell[@]}" --style none --warmup 2 --runs "$runs" --export-json "$json/$i.json" \
        -n "$name" "$cmd" -n "$bname" "$bcmd" >/dev/null 2>"$json/$i.err" || { cat "$json/$i.err" >&2; exit 1; }
    rss=$(eval "\"\$bb/peak_rss\" $cmd" || true)
    printf '%s\t%s\t%s\t%s\t%s\n' "$i" "$size" "$target" "$rss" "$name" >> "$rows"
done

# ---- Intake.  Mails are new reports taken from the 1k store; they are filed
# into the kept stores, which are put back afterwards.
mails=$out/mails
mkdir -p "$mails"
for n in $(seq 1 200); do cp "$in1k/$n" "$mails/$n"; done
one=$mails/1
now() { date +%s.%N; }
intake_runs=$((RUNS * 2))
fen() { echo "env -i QUILLFEN_CONFIG_DIR=$out/etc-$1 $bb/with_input $2 $bin/fenpost bench.cfg"; }
declare -A msgs_of=([s1k]=1000 [s10k]=10000 [s100k]=100000)
intake_rows=$out/intake
: > "$intake_rows"
# Each run files a mail of its own: the intake recognises a mail it has
# already filed (by its bytes) and does not file it again.
next_mail=$out/next-mail
printf '#!/bin/sh\nn=$(cat %q 2>/dev/null || echo 0)\nn=$((n + 1))\necho "$n" > %q\n{ echo "X-Bench-Run: $n"; cat %q; } > %q\n' \
    "$out/run-count" "$out/run-count" "$one" "$out/one-mail" > "$next_mail"
for s in s1k s10k s100k; do
    touch "$stores/$s.dirty"
    hyperfine "${no_shell[@]}" --style none --warmup 2 --runs "$intake_runs" --export-json "$json/in-$s.json" \
        --prepare "sh $next_mail" \
        -n "fenpost one mail" "$(fen "$s" "$out/one-mail")" >/dev/null 2>"$json/in-$s.err" || { cat "$json/in-$s.err" >&2; exit 1; }
    sh "$next_mail"
    rss=$(env -i QUILLFEN_CONFIG_DIR="$out/etc-$s" "$bb/peak_rss" "$bb/with_input" "$out/one-mail" "$bin/fenpost" bench.cfg || true)
    printf '%s\t%s\n' "$s" "$rss" >> "$intake_rows"
    reset_store "$stores/$s" "${msgs_of[$s]}"
    rm -f "$stores/$s.dirty"
done

# 200 mails into the 100k store, one process per mail, one after another and
# as a 16-way burst, against the durable write also run once per mail.
ls "$mails" | sort -n | sed "s|^|$mails/|" > "$out/maillist"
nmail=$(wc -l < "$out/maillist")
touch "$stores/s100k.dirty"
t0=$(now)
while read -r m; do QUILLFEN_CONFIG_DIR=$out/etc-s100k "$bin/fenpost" bench.cfg < "$m"; done < "$out/maillist"
t_seq=$(echo "$(now) - $t0" | bc -l)
reset_store "$stores/s100k" 100000
t0=$(now)
xargs -P 16 -I{} sh -c "QUILLFEN_CONFIG_DIR=$out/etc-s100k $bin/fenpost bench.cfg < {}" < "$out/maillist"
t_burst=$(echo "$(now) - $t0" | bc -l)
reset_store "$stores/s100k" 100000
rm -f "$stores/s100k.dirty"
dw=$out/dw
rm -rf "$dw"; mkdir -p "$dw"
t0=$(now)
k=0
while read -r m; do k=$((k + 1)); "$bb/durable_write" "$dw" "$k" "$m"; done < "$out/maillist"
t_dw=$(echo "$(now) - $t0" | bc -l)
rm -rf "$dw"; mkdir -p "$dw"
t0=$(now)
awk '{ print NR, $0 }' "$out/maillist" | xargs -P 16 -n 2 sh -c "\"$bb/durable_write\" \"$dw\" \"\$0\" \"\$1\""
t_dw_burst=$(echo "$(now) - $t0" | bc -l)

# A 20 MB mail, filed into an empty store, against the durable write of the
# same bytes.
big=$out/big-mail
python3 - "$big" <<'PY'
import sys
line = "0123456789 the quick brown fox jumps over the lazy dog, again and again.\n"
with open(sys.argv[1], "w") as f:
    f.write("From: Big Sender <big@example.net>\nTo: bugs@example.org\nSubject: a very large log\n"
            "Date: Mon, 7 Dec 2026 10:00:00 +0000\n\n")
    n = 0
    while n < 20 * 1024 * 1024:
        f.write(line)
        n += len(line)
PY
config big "$out/big-store"
fresh_big() { rm -rf "$out/big-store"; mkdir -p "$out/big-store/incoming"; }
# Each run starts from an empty store (hyperfine runs this without a shell)
# (the whole store: the intake's journal would know the mail again).
printf 'rm -rf %q/big-store && mkdir -p %q/big-store/incoming\n' "$out" "$out" > "$out/prepare-big"
rm -rf "$out/dw"; mkdir -p "$out/dw"
hyperfine "${no_shell[@]}" --style none --warmup 1 --runs "$BIG_RUNS" --export-json "$json/bigmail.json" \
    --prepare "bash $out/prepare-big" \
    -n "fenpost 20 MB mail" "$(fen big "$big")" \
    -n "durable write" "$bb/durable_write $out/dw 1 $big" >/dev/null 2>"$json/bigmail.err" || { cat "$json/bigmail.err" >&2; exit 1; }
fresh_big
rss_big=$(env -i QUILLFEN_CONFIG_DIR="$out/etc-big" "$bb/peak_rss" "$bb/with_input" "$big" "$bin/fenpost" bench.cfg || true)

python3 - "$json" "$rows" "$intake_rows" "$nmail" "$t_seq" "$t_burst" "$t_dw" "$t_dw_burst" "$rss_big" <<'PY'
import json, os, sys
d, rows_file, intake_file = sys.argv[1:4]
nmail = int(sys.argv[4])
t_seq, t_burst, t_dw, t_dw_burst = map(float, sys.argv[5:9])
rss_big = sys.argv[9]
MEM = 8192
def verdict(ok): return "yes" if ok else "NO"
def ms(x): return x * 1000
print(f"machine: {os.cpu_count()} cores (nproc), load {os.getloadavg()[0]:.1f}; medians of hyperfine runs")
hdr = f"{'size':5} {'case':27} {'median ms':>10}  {'baseline':16} {'median ms':>10} {'ratio':>6} {'peak KB':>8}  {'target':20} {'met':>3}"
print(hdr)
print("-" * len(hdr))
for line in open(rows_file):
    i, size, target, rss, name = line.rstrip("\n").split("\t")
    r = json.load(open(f"{d}/{i}.json"))["results"]
    a, b = r[0]["median"], r[1]["median"]
    ratio = a / b
    ok = True
    shown = target
    if target.startswith("ratio<="):
        ok = ratio <= float(target[7:])
    elif target.startswith("ratio<"):
        ok = ratio < float(target[6:])
    elif target.startswith("ms<"):
        ok = ms(a) < float(target[3:])
    rss_ok = rss.isdigit() and int(rss) <= MEM
    shown = (target + ", " if target != "-" else "") + "<=8 MB"
    print(f"{size:5} {name:27} {ms(a):10.2f}  {r[1]['command']:16} {ms(b):10.2f} {ratio:6.2f} {rss:>8}  {shown:20} {verdict(ok and rss_ok):>3}")
intake = {}
for line in open(intake_file):
    s, rss = line.split()
    intake[s] = (json.load(open(f"{d}/in-{s}.json"))["results"][0]["median"], rss)
base = intake["s1k"][0]
for s, size in (("s1k", "1k"), ("s10k", "10k"), ("s100k", "100k")):
    t, rss = intake[s]
    target = "<=1.2x 1k" if s == "s100k" else "-"
    ok = t / base <= 1.2 if s == "s100k" else True
    print(f"{size:5} {'fenpost one mail':27} {ms(t):10.2f}  {'same at 1k':16} {ms(base):10.2f} {t / base:6.2f} {rss:>8}  {target:20} {verdict(ok):>3}")
for name, t, tb in (("fenpost 200 sequential", t_seq, t_dw), ("fenpost 200 16-way burst", t_burst, t_dw_burst)):
    ratio = t / tb
    print(f"{'100k':5} {name:27} {nmail / t:8.0f}/s  {'durable, per mail':16} {nmail / tb:8.0f}/s {ratio:6.2f} {'':>8}  {'ratio<=2':20} {verdict(ratio <= 2):>3}")
r = json.load(open(f"{d}/bigmail.json"))["results"]
a, b = r[0]["median"], r[1]["median"]
ok = a / b <= 1.5 and rss_big.isdigit() and int(rss_big) <= 4096
print(f"{'-':5} {'fenpost 20 MB mail':27} {ms(a):10.2f}  {'durable write':16} {ms(b):10.2f} {a / b:6.2f} {rss_big:>8}  {'ratio<=1.5, <=4 MB':20} {verdict(ok):>3}")
PY

# Pages of hostile and of big MIME mail (their own table).
BUILD=$BUILD RUNS=$RUNS BIG_RUNS=$BIG_RUNS bash "$root/bench/mime_pages.sh"
