#!/usr/bin/env bash
# The scale benchmark (make bench-million, outside make test): stores of
# small reports (make_million: about 1 KB each, a fifth with replies) of
# 1,000 to 1,000,000 reports, each in one directory ("one") and in 100
# ("hundred"), generated once and kept; each store indexed once (the time is
# kept beside the index); then the listing pages, the state selections, the
# main page's counts, the word and phrase search, one filed mail and the
# page right after it, each at 10k, 100k and 1M side by side, with the
# request's peak memory.  Prints one table.
#
#   MILLION_DIR=/work/bench-million RUNS=10 bench/million.sh
#   SIZES="10000 100000" bench/million.sh      fewer stores (1000 is the intake's base)
#   SHAPES=one bench/million.sh                only the one-directory stores
#
# A store takes about 5.5 KB of disk a report (a million: about 6 GB, and
# its index as much again); the script checks the free space first.  Mail
# filed by a run stays in the store (a few dozen reports more each run).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh bench
BUILD=${BUILD:-build}
RUNS=${RUNS:-10}
SIZES=${SIZES:-"1000 10000 100000 1000000"}
SHAPES=${SHAPES:-"one hundred"}
dir=${MILLION_DIR:-$root/$BUILD/bench-million}
tests_off=()
[ -f "$BUILD/CMakeCache.txt" ] || tests_off=(-DQUILLFEN_TESTS=OFF)
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release "${tests_off[@]}" >/dev/null
cmake --build "$BUILD" -j 4 --target quillfen fenpost quillfen-index quillfen-search quillfen-mime make_million peak_rss with_input hello_static >/dev/null
bin=$root/$BUILD/bin
bb=$root/$BUILD/bench
out=$root/bench/out-million
rm -rf "$out"
mkdir -p "$out/json" "$dir/work"

name_of() { if [ "$2" = 1000000 ]; then echo "${1}1m"; else echo "$1$2"; fi; }
ndirs_of() { if [ "$1" = one ]; then echo 1; else echo 100; fi; }

# 1. The stores, generated once (make_million shows its progress).
for n in $SIZES; do
    for shape in $SHAPES; do
        s=$(name_of "$shape" "$n")
        want="$(sha1sum bench/make_million.cpp | cut -c1-16) $(ndirs_of "$shape") $n"
        [ -f "$dir/$s.ok" ] && [ "$(cat "$dir/$s.ok")" = "$want" ] && continue
        need_kb=$((n * 12))
        free_kb=$(df -Pk "$dir" | awk 'NR == 2 { print $4 }')
        if [ "$free_kb" -lt "$need_kb" ]; then
            echo "not enough disk for $s: $((need_kb / 1048576)) GB wanted, $((free_kb / 1048576)) GB free" >&2
            exit 1
        fi
        echo "generating $s ($n reports in $(ndirs_of "$shape") directories)..." >&2
        rm -rf "${dir:?}/$s" "$dir/$s.ok"
        nice "$bb/make_million" "$dir/$s" "$(ndirs_of "$shape")" "$n" && echo "$want" > "$dir/$s.ok"
    done
done

# 2. Configurations (with and without the index), a user who lists newest
#    first, and the index: built once and timed, caught up on later runs.
for n in $SIZES; do
    for shape in $SHAPES; do
        s=$(name_of "$shape" "$n")
        etc=$dir/work/etc-$s
        mkdir -p "$etc" "$etc-scan"
        cat > "$etc/quillfen" <<CFG
from address = bugs@example.org
base directory = $dir/$s
index directory = $dir/work/idx-$s
uid = $(id -u)
gid = $(id -g)
guest uid = $(id -u)
guest gid = $(id -g)
mailer = cat > /dev/null
CFG
        grep -v '^index directory' "$etc/quillfen" > "$etc-scan/quillfen"
        grep -q newestfirst=1 "$dir/$s/carol.prefs" || sed -i 's/messagespscreen=10/messagespscreen=10\&newestfirst=1/' "$dir/$s/carol.prefs"
        if [ ! -f "$dir/work/idx-$s.seconds" ]; then
            echo "indexing $s..." >&2
            t0=$(date +%s.%N)
            "$bin/quillfen-index" --base "$dir/$s" --index "$dir/work/idx-$s" rebuild
            echo "$(date +%s.%N) - $t0" | bc -l > "$dir/work/idx-$s.seconds"
        else
            "$bin/quillfen-index" --base "$dir/$s" --index "$dir/work/idx-$s" update
        fi
    done
done

# 3. The requests, timed by hyperfine (no shell, empty environment).
req() {  # store, PATH_INFO, QUERY_STRING[, -scan]
    local path=()
    [ -n "$2" ] && path=("PATH_INFO=$2")
    echo "env -i QUILLFEN_CONFIG_DIR=$dir/work/etc-$1${4:-} AUTH_TYPE=Basic REQUEST_METHOD=GET SCRIPT_NAME=/cgi-bin/quillfen REMOTE_ADDR=127.0.0.1 ${path[*]} QUERY_STRING=$3 $bin/quillfen"
}
: > "$out/rows"
for n in $SIZES; do
    [ "$n" = 1000 ] && continue
    for shape in $SHAPES; do
        s=$(name_of "$shape" "$n")
        per_dir=$(( (n + $(ndirs_of "$shape") - 1) / $(ndirs_of "$shape") ))
        middle=$((per_dir / 20))
        # name | PATH_INFO | QUERY_STRING | target
        cases=(
          "listing page 0|/incoming|user=bob;page=0|listing"
          "listing middle page|/incoming|user=bob;page=$middle|listing"
          "listing last page|/incoming|user=bob;page=999999|listing"
          "listing newest first|/incoming|user=carol;page=0|listing"
          "pending, page 0|/incoming|user=bob;messagetype=1;page=0|listing"
          "unreplied, middle page|/incoming|user=bob;messagetype=3;page=$((middle * 4 / 5))|listing"
          "message page, middle report|/incoming|user=bob;id=$((per_dir / 2))|listing"
          "main page, counts||user=bob|listing"
          "main page, replied counts||user=bob;messagetype=2|listing"
          "word search||user=bob;search=panic|search"
          "phrase search||user=bob;search=%22kernel+panic%22|search"
        )
        for c in "${cases[@]}"; do
            IFS='|' read -r cname pinfo query target <<<"$c"
            key="$shape|$cname|$n"
            j="$out/json/$(echo "$key" | tr -c 'a-zA-Z0-9\n' '_').json"
            echo "  $s: $cname" >&2
            cmd=$(req "$s" "$pinfo" "$query")
            hyperfine -N --style none --warmup 2 --runs "$RUNS" --export-json "$j" "$cmd" >/dev/null 2>&1
            read -ra argv <<<"$cmd"
            rss=$("$bb/peak_rss" "${argv[@]}" || true)
            printf '%s\t%s\t%s\t%s\t%s\n' "$shape" "$cname" "$n" "$target" "$rss" >> "$out/rows"
            echo "$j" >> "$out/rows.json"
        done
        # The page as it was: the same listing with no index configured.
        j="$out/json/scan_$s.json"
        hyperfine -N --style none --warmup 1 --runs 3 --export-json "$j" "$(req "$s" /incoming "user=bob;page=0" -scan)" >/dev/null 2>&1
        read -ra argv <<<"$(req "$s" /incoming "user=bob;page=0" -scan)"
        rss=$("$bb/peak_rss" "${argv[@]}" || true)
        printf '%s\t%s\t%s\t%s\t%s\n' "$shape" "listing page 0, no index" "$n" "none" "$rss" >> "$out/rows"
        echo "$j" >> "$out/rows.json"
    done
done

# The floor on this machine now: exec of a static program printing a line.
hyperfine -N --style none --warmup 2 --runs "$RUNS" --export-json "$out/json/floor.json" "$bb/hello_static" >/dev/null 2>&1

# 4. Filing one mail (fresh each time: the journal files a mail once), and
#    the listing page right after it (caught up in place by the page), and
#    the listing files made again from nothing.
python3 - "$dir" "$bin" "$bb" "$SIZES" "$SHAPES" "$RUNS" > "$out/intake" <<'PY'
import os, shutil, statistics, subprocess, sys, time
d, bin_, bb, sizes, shapes, runs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4].split(), sys.argv[5].split(), int(sys.argv[6])
def name(shape, n): return f"{shape}1m" if n == "1000000" else f"{shape}{n}"
page_env = lambda s: {"QUILLFEN_CONFIG_DIR": f"{d}/work/etc-{s}", "AUTH_TYPE": "Basic", "REQUEST_METHOD": "GET",
                      "SCRIPT_NAME": "/cgi-bin/quillfen", "REMOTE_ADDR": "127.0.0.1", "PATH_INFO": "/incoming",
                      "QUERY_STRING": "user=bob;page=0"}
src = open(f"{d}/{name(shapes[0], sizes[0])}/incoming/37", "rb").read()
stores = [(shape, n) for n in sizes for shape in shapes]
filing = {key: [] for key in stores}
page = {key: [] for key in stores}
# Round by round over every store, so that the disk's slower and faster
# moments fall on all sizes alike.
for k in range(runs * 2 + 2):
    for shape, n in stores:
        s = name(shape, n)
        mail = f"X-Bench-Million: {time.time_ns()} {k}\n".encode() + src
        t0 = time.perf_counter()
        subprocess.run([f"{bin_}/fenpost", "quillfen", "incoming"], input=mail, env={"QUILLFEN_CONFIG_DIR": f"{d}/work/etc-{s}"},
                       stdout=subprocess.DEVNULL, check=True)
        t1 = time.perf_counter()
        subprocess.run([f"{bin_}/quillfen"], env=page_env(s), stdout=subprocess.DEVNULL, check=True)
        t2 = time.perf_counter()
        if k >= 2:
            filing[(shape, n)].append(t1 - t0)
            page[(shape, n)].append(t2 - t1)
for shape, n in stores:
    s = name(shape, n)
    listings = f"{d}/work/idx-{s}/listings"
    shutil.rmtree(listings, ignore_errors=True)
    t0 = time.perf_counter()
    subprocess.run([f"{bin_}/quillfen-index", "--base", f"{d}/{s}", "--index", f"{d}/work/idx-{s}", "listings"], check=True)
    made = time.perf_counter() - t0
    print(shape, n, statistics.median(filing[(shape, n)]) * 1000, statistics.median(page[(shape, n)]) * 1000, made, sep="\t")
PY

python3 - "$out" "$dir" "$SIZES" "$SHAPES" <<'PY'
import json, os, sys, datetime
out, d, sizes, shapes = sys.argv[1], sys.argv[2], sys.argv[3].split(), sys.argv[4].split()
rows = [l.rstrip("\n").split("\t") for l in open(f"{out}/rows")]
jsons = [l.strip() for l in open(f"{out}/rows.json")]
ms = {}
rss = {}
for (shape, case, n, target, r), j in zip(rows, jsons):
    ms[(shape, case, n)] = json.load(open(j))["results"][0]["median"] * 1000
    rss[(shape, case, n)] = int(r) if r.isdigit() else None
intake = {}
for l in open(f"{out}/intake"):
    shape, n, filing, page, made = l.split("\t")
    intake[(shape, n)] = (float(filing), float(page), float(made))
def name(shape, n): return f"{shape}1m" if n == "1000000" else f"{shape}{n}"
big = "1000000" if "1000000" in sizes else sizes[-1]
label = lambda n: {"1000": "1k", "10000": "10k", "100000": "100k", "1000000": "1M"}.get(n, n)
shown = [n for n in sizes if n != "1000"]
yes = lambda ok: "yes" if ok else "NO"
floor = json.load(open(f"{out}/json/floor.json"))["results"][0]["median"] * 1000
print(f"scale bench: nproc {os.cpu_count()}, {datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC, load {os.getloadavg()[0]:.1f} at the end;"
      f" exec of a static hello: {floor:.1f} ms")
for shape in shapes:
    print(f"\n{shape} directory" if shape == "one" else f"\n{shape} directories")
    head = "".join(f"{label(n):>9}" for n in shown)
    print(f"{'case':28}{head}  {'x 10k':>6} {'peak KB':>8}  {'target':28} met")
    cases = []
    for (sh, case, n) in ms:
        if sh == shape and case not in cases: cases.append(case)
    for case in cases:
        vals = [ms.get((shape, case, n)) for n in shown]
        cells = "".join(f"{v:7.1f}ms" if v is not None else f"{'':>9}" for v in vals)
        b, t = ms.get((shape, case, big)), ms.get((shape, case, "10000"))
        ratio = b / t if b and t else float("nan")
        mem = rss.get((shape, case, big))
        target = next(r[3] for r in rows if r[0] == shape and r[1] == case)
        if target == "listing":
            goal, ok = "<30 ms, <=1.5x 10k, <=16 MB", b < 30 and ratio <= 1.5
        elif target == "search":
            goal, ok = "<50 ms, <=1.5x 10k, <=16 MB", b < 50 and ratio <= 1.5
        else:
            goal, ok = "(the scan, for comparison)", True
        ok = ok and mem is not None and mem <= 16 * 1024
        print(f"{case:28}{cells}  {ratio:6.2f} {mem if mem else '':>8}  {goal:28} {yes(ok) if target != 'none' else ''}")
    f1k = intake.get((shape, "1000"), (None,))[0]
    vals = [intake.get((shape, n), (None, None, None)) for n in shown]
    fb = intake.get((shape, big), (None,))[0]
    cells = "".join(f"{v[0]:7.1f}ms" if v[0] is not None else f"{'':>9}" for v in vals)
    r1k = fb / f1k if fb and f1k else float("nan")
    print(f"{'filing one mail':28}{cells}  {'':>6} {'':>8}  {f'<=1.2x 1k ({f1k:.1f} ms): {r1k:.2f}x' if f1k else '':28} {yes(r1k <= 1.2)}")
    cells = "".join(f"{v[1]:7.1f}ms" if v[1] is not None else f"{'':>9}" for v in vals)
    pb, pt = intake.get((shape, big), (0, 0))[1], intake.get((shape, "10000"), (0, 1))[1]
    print(f"{'listing right after it':28}{cells}  {pb / pt if pt else float('nan'):6.2f} {'':>8}  {'(caught up in place)':28}")
    cells = "".join(f"{v[2]:8.2f}s" if v[2] is not None else f"{'':>9}" for v in vals)
    print(f"{'listing files, made anew':28}{cells}")
    secs = []
    for n in shown:
        p = f"{d}/work/idx-{name(shape, n)}.seconds"
        secs.append(float(open(p).read()) if os.path.exists(p) else None)
    cells = "".join(f"{v:8.0f}s" if v is not None else f"{'':>9}" for v in secs)
    sb = secs[shown.index(big)] if big in shown else None
    print(f"{'building the index':28}{cells}  {'':>6} {'':>8}  {'<15 min at 1M':28} {yes(sb is not None and sb < 900)}")
PY
