#!/usr/bin/env bash
# Files 1000 mails into a fresh store with fenpost, first one after another,
# then as a 16-way burst into another fresh store, and prints mails per
# second for each.  Every mail is a new report; nothing is mailed out (the
# mailer discards), so the figures are those of filing: the lock, the copy,
# the counter and the syncs that make each mail durable.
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

# A tracker named NAME with its own store.
make_tracker() {
  local name=$1
  mkdir -p "$work/$name/etc" "$work/$name/store/incoming"
  cat > "$work/$name/etc/bench.cfg" <<CFG
from address = tracker@example.org
base directory = $work/$name/store
uid = $(id -u)
gid = $(id -g)
guest uid = $(id -u)
guest gid = $(id -g)
mailer = cat > /dev/null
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
