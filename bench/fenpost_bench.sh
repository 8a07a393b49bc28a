#!/usr/bin/env bash
# Files 1000 mails into a fresh store with fenpost, first one after another,
# then as a 16-way burst into another fresh store, and prints mails per
# second for each.  Every mail is a new report; nothing is mailed out (the
# mailer discards), so the figures are those of filing: the lock, the copy,
# the counter and the syncs that make each mail durable.
#
# Then, when the benchmark tools are built (BENCH_TOOLS, default
# BUILD_DIRECTORY/bench: make_store, durable_write, peak_rss):
# - the same mails one after another into stores of 100,000 messages (one
#   directory, and 50 directories of 2,000), generated once and cached in
#   the tools directory, against the durable write of the same mails;
# - one 20 MB mail: time and peak memory against its durable write;
# - a 16-way burst of 200 mails whose auto-replies go to an SMTP server
#   that takes 200 ms a reply, with each run's wait for the store lock
#   (QUILLFEN_INTAKE_TIMING) summed up.
#   bench/fenpost_bench.sh BUILD_DIRECTORY [MAILS]
set -euo pipefail

build=${1:?usage: fenpost_bench.sh BUILD_DIRECTORY [MAILS]}
mails=${2:-1000}
fenpost=$(cd "$build" && pwd)/bin/fenpost
[ -x "$fenpost" ] || { echo "no fenpost in $build/bin" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/fenpost_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/mails"
for ((i = 1; i <= mails; i++)); do
  {
    printf 'From: Reporter %d <user%d@example.com>\nSubject: Bench report %d\nTo: tracker@example.org\n\n' "$i" "$i" "$i"
    printf 'Something broke in run %d.\n%2000s\n' "$i" ""
  } > "$work/mails/$i"
done

# A tracker named NAME with its own store (or STORE), and an extra
# configuration line (default: a mailer that discards).
make_tracker() { make_tracker_at "$@"; }
make_tracker_at() {
  local name=$1 store=${2:-$work/$1/store}
  mkdir -p "$work/$name/etc" "$store/incoming"
  cat > "$work/$name/etc/bench.cfg" <<CFG
from address = tracker@example.org
base directory = $store
uid = $(id -u)
gid = $(id -g)
guest uid = $(id -u)
guest gid = $(id -g)
${3:-mailer = cat > /dev/null}
CFG
}

now() { date +%s.%N; }

# Runs fenpost for one mail file; any status but 0 stops the benchmark.
deliver() {
  QUILLFEN_CONFIG_DIR="$1" "$fenpost" bench.cfg < "$2" || { echo "fenpost failed on $2" >&2; exit 255; }
}
export -f deliver
export fenpost

check() {
  local name=$1 count
  count=$(find "$work/$name/store/incoming" -type f -name '[0-9]*' | wc -l)
  [ "$count" -eq "$mails" ] || { echo "$name: $count of $mails mails filed" >&2; exit 1; }
}

make_tracker sequential
start=$(now)
for ((i = 1; i <= mails; i++)); do deliver "$work/sequential/etc" "$work/mails/$i"; done
end=$(now)
check sequential
awk -v n="$mails" -v s="$start" -v e="$end" \
  'BEGIN { printf "fenpost sequential: %d mails in %.2f s, %.0f mails/s\n", n, e - s, n / (e - s) }'

make_tracker burst
start=$(now)
seq 1 "$mails" | xargs -P 16 -I{} bash -c 'deliver "$0" "$1"' "$work/burst/etc" "$work/mails/{}"
end=$(now)
check burst
awk -v n="$mails" -v s="$start" -v e="$end" \
  'BEGIN { printf "fenpost 16-way burst: %d mails in %.2f s, %.0f mails/s\n", n, e - s, n / (e - s) }'

tools=${BENCH_TOOLS:-$(cd "$build" && pwd)/bench}
[ -x "$tools/make_store" ] && [ -x "$tools/durable_write" ] && [ -x "$tools/peak_rss" ] || exit 0

for ((i = 1; i <= mails && i <= 200; i++)); do echo "$work/mails/$i"; done > "$work/list200"
floor() {
  rm -rf "$work/dw" && mkdir -p "$work/dw"
  local s e
  s=$(now); "$tools/durable_write" "$work/dw" < "$1"; e=$(now)
  awk -v s="$s" -v e="$e" 'BEGIN { printf "%.4f", e - s }'
}
dw200=$(floor "$work/list200")
awk -v t="$dw200" 'BEGIN { printf "durable write: 200 mails in %.2f s, %.0f mails/s\n", t, 200 / t }'

# Stores of 100,000 messages, made once; each run files 200 mails and then
# takes them out again, so the cache stays as generated.
for layout in "1 one-directory" "50 fifty-directories"; do
  set -- $layout
  store="$tools/store-100k-$2"
  [ -f "$store/.complete" ] || { rm -rf "$store"; "$tools/make_store" "$store" "$1" 100000 7 && touch "$store/.complete"; }
  make_tracker_at "big-$2" "$store"
  saved_next=$(cat "$store/.nextid")
  start=$(now)
  while read -r m; do deliver "$work/big-$2/etc" "$m"; done < "$work/list200"
  end=$(now)
  find "$store" -name '[0-9]*' -newer "$store/.complete" -type f -delete
  rm -f "$store/.journal" "$store/incoming/.notify"
  printf '%s\n' "$saved_next" > "$store/.nextid"
  awk -v s="$start" -v e="$end" -v d="$dw200" -v l="$2" \
    'BEGIN { printf "fenpost into 100k (%s): 200 mails in %.2f s, %.0f mails/s, %.2f x the durable write\n", l, e - s, 200 / (e - s), (e - s) / d }'
done

# One 20 MB mail.
{ printf 'From: big@example.com\nSubject: A big one\n\n'; head -c 15000000 /dev/urandom | base64 -w 76; } | head -c 20971520 > "$work/big.eml"
echo "$work/big.eml" > "$work/biglist"
# Best of three for both, since one sync can take many times another.
dwbig=
bigtime=
for k in 1 2 3; do
  t=$(floor "$work/biglist")
  dwbig=$(awk -v a="$dwbig" -v b="$t" 'BEGIN { print (a == "" || b < a) ? b : a }')
  make_tracker "big-mail-$k"
  start=$(now); deliver "$work/big-mail-$k/etc" "$work/big.eml"; end=$(now)
  bigtime=$(awk -v a="$bigtime" -v s="$start" -v e="$end" 'BEGIN { b = e - s; print (a == "" || b < a) ? b : a }')
done
make_tracker big-mail-rss
rss=$(QUILLFEN_CONFIG_DIR="$work/big-mail-rss/etc" "$tools/peak_rss" "$fenpost" bench.cfg < "$work/big.eml")
awk -v t="$bigtime" -v d="$dwbig" -v r="$rss" \
  'BEGIN { printf "fenpost 20 MB mail (best of 3): %.3f s, %.2f x the durable write (%.3f s), peak RSS %d kB\n", t, t / d, d, r }'

# The burst with auto-replies through a slow SMTP server.
cat > "$work/slow_smtp.py" <<'PY'
import socketserver, sys, time
class H(socketserver.StreamRequestHandler):
    def handle(self):
        self.wfile.write(b"220 slow ready\r\n")
        data = False
        for line in self.rfile:
            if data:
                if line.rstrip(b"\r\n") == b".":
                    data = False
                    time.sleep(0.2)
                    self.wfile.write(b"250 ok\r\n")
                continue
            cmd = line[:4].upper()
            if cmd == b"DATA":
                data = True
                self.wfile.write(b"354 go\r\n")
            elif cmd == b"QUIT":
                self.wfile.write(b"221 bye\r\n")
                return
            else:
                self.wfile.write(b"250 ok\r\n")
class S(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
s = S(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
PY
python3 "$work/slow_smtp.py" > "$work/smtp.port" &
smtp_pid=$!
trap 'kill $smtp_pid 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 50); do [ -s "$work/smtp.port" ] && break; sleep 0.1; done
make_tracker_at slow "$work/slow/store" "smtp address = 127.0.0.1:$(cat "$work/smtp.port")"
echo 'Thanks, this is report %PRNUM%.' > "$work/slow/store/autoreply.txt"
deliver_timed() {
  QUILLFEN_INTAKE_TIMING=1 QUILLFEN_CONFIG_DIR="$1" "$fenpost" bench.cfg < "$2" 2>> "$3" ||
    { echo "fenpost failed on $2" >&2; exit 255; }
}
export -f deliver_timed
start=$(now)
head -n 200 "$work/list200" | xargs -P 16 -I{} bash -c 'deliver_timed "$0" "$1" "$2"' "$work/slow/etc" {} "$work/timing.log"
end=$(now)
kill $smtp_pid 2>/dev/null || true
awk -v s="$start" -v e="$end" '/fenpost timing/ { w = $5; h = $8; n++; sw += w; sh += h; if (w > mw) mw = w; if (h > mh) mh = h }
  END { if (n == 0) { printf "fenpost 16-way burst, 200 mails, auto-replies via SMTP at 200 ms: %.2f s (no lock figures)\n", e - s; exit } printf "fenpost 16-way burst, 200 mails, auto-replies via SMTP at 200 ms: %.2f s; lock wait mean %.1f ms, max %.1f ms; lock held mean %.2f ms, max %.2f ms (%d runs)\n", e - s, sw / n, mw, sh / n, mh, n }' "$work/timing.log"
