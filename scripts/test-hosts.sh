#!/usr/bin/env bash
# Several hosts sharing one store, simulated on this machine (make test-hosts).
# Each "host" is its own set of namespaces (PID, UTS with its own host name,
# mount, and network where the run allows), so every other host's processes
# are invisible to it, as on real hosts.  All hosts share one store and at
# once run bursts of fenpost deliveries (new reports and followups) and web
# changes (moves and notes, the quillfen CGI run directly with CGI variables).
# Afterwards: every delivered mail is in the store exactly once, message
# numbers are unique, followups sit beside their message without gaps, the
# counter is past every number, and the lock log shows no lock broken (no
# holder died, so any break would have been one under a live holder).
# Then a mail filed on one host is found by the very next search on
# another, whose own index catches up from the store's record of changes.
#
# Two runs: the hosts on a local directory, then on a GlusterFS volume served
# on loopback by a private glusterd and mounted through FUSE inside each
# host's own mount namespace.  Everything the test starts (glusterd, the
# brick, the volume, the mounts) it stops again by its own process ids.
#
# Settings: BUILD (default build), HOSTS (4), MAILS per host (24), PARALLEL
# deliveries per host (4), CHANGES web changes per host (12), RUNS ("local
# gluster"), HOSTS_KEEP=1 keeps the work directory.  --figures measures
# mails per second with 1, 2 and 4 hosts and page times on the volume.
set -uo pipefail

cd "$(dirname "$0")/.."
repo=$(pwd)
build=${BUILD:-build}
case "$build" in /*) ;; *) build=$repo/$build ;; esac
bin=$build/bin
HOSTS=${HOSTS:-4}
MAILS=${MAILS:-24}
PARALLEL=${PARALLEL:-4}
CHANGES=${CHANGES:-12}
RUNS=${RUNS:-local gluster}
SEEDS=8
OWNER=65534
figures=0
# The mail figures are of mail alone.
[ "${1-}" = --figures ] && { figures=1; CHANGES=0; }

say() { echo "test-hosts: $*"; }
failures=0
fail() { say "FAIL: $*"; failures=$((failures + 1)); }

if [ "$(id -u)" -ne 0 ]; then
    say "skipped: it needs root (namespaces, its own glusterd, FUSE mounts)"
    exit 0
fi
for tool in unshare setpriv glusterd gluster glusterfs python3; do
    command -v "$tool" >/dev/null || { say "missing $tool: run scripts/install-deps.sh hosts"; exit 1; }
done
[ -x "$bin/fenpost" ] && [ -x "$bin/quillfen" ] && [ -x "$bin/quillfen-index" ] && [ -x "$bin/quillfen-search" ] ||
    { say "build the programs first ($bin)"; exit 1; }

work=$(mktemp -d /tmp/qf-hosts.XXXXXX)
chmod 755 "$work"
# The hosts run the programs as the tracker's user, who may not be able to
# enter a private checkout: install them where that user can, as a real
# installation would (the reader beside the web program).
mkdir -m 755 "$work/bin"
for program in fenpost quillfen quillfen-mime quillfen-index quillfen-search; do
    [ -e "$bin/$program" ] && cp -p "$bin/$program" "$work/bin/"
done
bin=$work/bin
gluster_dir=$work/gluster
glusterd_pid=
volume=qfhosts$$
gl() { gluster --mode=script --log-file="$gluster_dir/cli.log" "$@"; }

# ---- stopping what we started, by our own process ids
stop_pid() {
    local pid=$1
    [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
    kill "$pid" 2>/dev/null
    for _ in $(seq 40); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.25; done
    kill -9 "$pid" 2>/dev/null
}
stop_gluster() {
    [ -n "$glusterd_pid" ] || return 0
    gl volume stop "$volume" >/dev/null 2>&1
    gl volume delete "$volume" >/dev/null 2>&1
    # The brick and anything else glusterd started write their pid files
    # under our run directory.
    for f in $(find "$gluster_dir/run" -name '*.pid' 2>/dev/null); do
        p=$(tr -dc 0-9 < "$f")
        [ "$p" != "$glusterd_pid" ] && stop_pid "$p"
    done
    stop_pid "$glusterd_pid"
    wait "$glusterd_pid" 2>/dev/null
    # Our glusterd leaves its socket behind when it is stopped.
    rm -f /var/run/glusterd.socket
    glusterd_pid=
}
cleanup() {
    for f in "$work"/*/mount.pid; do [ -f "$f" ] && stop_pid "$(tr -dc 0-9 < "$f")"; done
    stop_gluster
    if [ "${HOSTS_KEEP:-0}" = 1 ]; then say "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# ---- one host's work, run inside its namespaces
cat > "$work/host.sh" <<'HOST'
#!/usr/bin/env bash
# host.sh NAME STORE_MOUNT MODE MAILS PARALLEL CHANGES: runs as PID 1 of a
# fresh PID namespace with its own host name.
set -uo pipefail
name=$1 mnt=$2 mode=$3 mails=$4 parallel=$5 changes=$6
dir=$(dirname "$0")/$name
hostname "$name"
if [ "$mode" = gluster ]; then
    glusterfs --volfile-server=127.0.0.2 --volfile-id="$VOLUME" --pid-file="$dir/mount.pid" \
        --log-file="$dir/mount.log" --attribute-timeout=0 --entry-timeout=0 --negative-timeout=0 "$mnt" || exit 91
    for _ in $(seq 80); do mountpoint -q "$mnt" && break; sleep 0.25; done
    mountpoint -q "$mnt" || exit 92
fi
as_owner() { setpriv --reuid="$OWNER" --regid="$OWNER" --clear-groups "$@"; }

run_fenpost() {  # run_fenpost I: one delivery attempt in the background
    as_owner env QUILLFEN_CONFIG_DIR="$CONFIG" QUILLFEN_LOCK_TIMEOUT=60 \
        "$BIN/fenpost" tracker.cfg < "$dir/mail.$1" > /dev/null 2>> "$dir/fenpost.err" &
}

deliver() {  # deliver I: until it is taken (exit 0) or refused for good
    local i=$1 rc tries=0 pid
    # Every fifth mail's first delivery is killed at a random moment, as a
    # mail system's timeout would; the same mail is then delivered again.
    # setpriv and env exec, so the pid killed is the one a lock names.
    if [ $((i % 5)) -eq 0 ]; then
        run_fenpost "$i"
        pid=$!
        sleep "0.0$((RANDOM % 10))$((RANDOM % 10))"
        kill -9 "$pid" 2> /dev/null && echo "$pid" >> "$dir/killed"
        { wait "$pid"; } 2> /dev/null
    fi
    while :; do
        run_fenpost "$i"
        wait $!
        rc=$?
        tries=$((tries + 1))
        [ $rc -eq 75 ] && echo "$i 75" >> "$dir/retried"
        [ $rc -eq 75 ] && [ $tries -lt 100 ] && { sleep 0.2; continue; }
        break
    done
    # Every sixth mail is delivered once more after it was taken.
    if [ $rc -eq 0 ] && [ $((i % 6)) -eq 1 ]; then
        run_fenpost "$i"
        wait $! || rc=$?
    fi
    echo "$i $rc" >> "$dir/delivered"
}

web() {  # web PATH_INFO BODY
    local body=$2
    as_owner env -i QUILLFEN_CONFIG_DIR="$CONFIG" REQUEST_METHOD=POST CONTENT_LENGTH=${#body} \
        PATH_INFO="$1" SCRIPT_NAME=/cgi-bin/quillfen AUTH_TYPE=Basic REMOTE_ADDR=127.0.0.1 \
        GATEWAY_INTERFACE=CGI/1.1 "$BIN/quillfen" <<< "$body" > "$dir/page" 2>> "$dir/web.err"
    local rc=$?
    if [ $rc -ne 0 ] || grep -qi "lockfile" "$dir/page"; then
        echo "web $1 $body: exit $rc $(grep -io '[^<>]*lockfile[^<>]*' "$dir/page" | head -1)" >> "$dir/problems"
    fi
}

start=$(date +%s.%N)
(
    for ((i = 1; i <= mails; i++)); do
        if [ $((i % 4)) -eq 3 ]; then
            subject="Re: seeded report (PR#$(( (i + ${#name}) % SEEDS + 1 )))"
        else
            subject="report $i from $name"
        fi
        printf 'From: user%s@%s.example\nSubject: %s\nMessage-ID: <%s.%s@example>\n\ntoken-%s-%s\n' \
            "$i" "$name" "$subject" "$i" "$name" "$name" "$i" > "$dir/mail.$i"
    done
    for ((i = 1; i <= mails; i += parallel)); do
        for ((j = i; j < i + parallel && j <= mails; j++)); do deliver "$j" & done
        wait
    done
) &
mail_job=$!
(
    for ((c = 1; c <= changes; c++)); do
        n=$(( (c * 7 + ${#name}) % SEEDS + 1 ))
        if [ $((c % 3)) -eq 0 ]; then
            web /incoming "user=bob&msg_change=1&changeid=$n&notes=note+$c+from+$name"
        elif [ $((c % 2)) -eq 0 ]; then
            web /incoming "user=bob&dir_change=1&moveto.$n=bugs"
        else
            web /bugs "user=bob&dir_change=1&moveto.$n=incoming"
        fi
    done
) &
web_job=$!
wait $mail_job
wait $web_job
end=$(date +%s.%N)
echo "$start $end" > "$dir/times"

if [ "$mode" = gluster ]; then
    umount "$mnt" || umount -l "$mnt"
fi
HOST
chmod 755 "$work/host.sh"

# ---- the checks over a finished store
cat > "$work/check.py" <<'CHECK'
import os, re, sys
store, hosts_dir, names = sys.argv[1], sys.argv[2], sys.argv[3].split()
problems = []
message = re.compile(r'^(\d+)(?:\.(reply|followup)\.(\d+))?$')
numbers = {}      # number -> directories
companions = {}   # (dir, number) -> {kind: [k...]}
tokens = {}
for d in sorted(os.listdir(store)):
    path = os.path.join(store, d)
    if d.startswith('.') or not os.path.isdir(path):
        continue
    for f in os.listdir(path):
        m = message.match(f)
        if not m:
            continue
        n = int(m.group(1))
        if m.group(2):
            companions.setdefault((d, n), {}).setdefault(m.group(2), []).append(int(m.group(3)))
        else:
            numbers.setdefault(n, []).append(d)
        with open(os.path.join(path, f), 'rb') as fh:
            for t in re.findall(rb'token-([\w.-]+-\d+)', fh.read()):
                tokens.setdefault(t.decode(), []).append(d + '/' + f)
for n, dirs in numbers.items():
    if len(dirs) > 1:
        problems.append('number %d is in %s' % (n, dirs))
for (d, n), kinds in companions.items():
    if d not in numbers.get(n, []):
        problems.append('%s/%d has replies or followups but no message' % (d, n))
    for kind, ks in kinds.items():
        if sorted(ks) != list(range(1, len(ks) + 1)):
            problems.append('%s/%d.%s numbers %s have gaps or repeats' % (d, n, kind, sorted(ks)))
sent = 0
for name in names:
    for line in open(os.path.join(hosts_dir, name, 'delivered')):
        i, rc = line.split()
        sent += 1
        t = '%s-%s' % (name, i)
        where = tokens.get(t, [])
        if rc != '0':
            problems.append('mail %s ended with exit %s' % (t, rc))
        if rc == '0' and not where:
            problems.append('mail %s was taken but is not in the store' % t)
        if len(where) > 1:
            problems.append('mail %s is filed %d times: %s' % (t, len(where), where))
    p = os.path.join(hosts_dir, name, 'problems')
    if os.path.exists(p):
        problems += ['%s: %s' % (name, l.strip()) for l in open(p)]
try:
    nextid = int(open(os.path.join(store, '.nextid')).read().strip() or '1')
except OSError:
    nextid = 1
if numbers and nextid <= max(numbers):
    problems.append('counter %d is not past the highest number %d' % (nextid, max(numbers)))
killed = set()
for name in names:
    k = os.path.join(hosts_dir, name, 'killed')
    if os.path.exists(k):
        killed |= {(name, int(l)) for l in open(k) if l.strip()}
lock_path = os.path.join(store, '.lock')
if os.path.lexists(lock_path):
    # Only a killed holder may leave its lock; the next taker breaks it.
    m = re.match(r'host=(\S+) pid=(\d+) ', open(lock_path).read())
    if not m or (m.group(1), int(m.group(2))) not in killed:
        problems.append('a lock is left behind: ' + open(lock_path).read().strip())
log = os.path.join(store, '.lock.log')
breaks = open(log).read().splitlines() if os.path.exists(log) else []
# A break is right only when its holder was killed; anything else in the log
# (a lock broken while held, a lock put back) is a fault.
for b in breaks:
    m = re.search(r'\tbroke lock host=(\S+) pid=(\d+) ', b)
    if not m or (m.group(1), int(m.group(2))) not in killed:
        problems.append('lock log: ' + b)
followups = sum(len(ks) for kinds in companions.values() for ks in kinds.values())
retried = sum(sum(1 for _ in open(os.path.join(hosts_dir, n, 'retried')))
              for n in names if os.path.exists(os.path.join(hosts_dir, n, 'retried')))
print('%d mails delivered, %d runs killed, %d lock breaks of killed holders, %d runs answered 75 and were retried, '
      '%d messages, %d replies and followups' % (sent, len(killed), len(breaks), retried, len(numbers), followups))
for p in problems[:40]:
    print('  ' + p)
sys.exit(1 if problems else 0)
CHECK

# ---- a fresh store under root_dir, seeded with reports to follow up and move
make_store() {
    local store=$1
    mkdir -p "$store/incoming" "$store/bugs"
    printf 'bob\n' > "$store/users"
    printf 'fullname=Bob&' > "$store/bob.prefs"
    mkdir -p "$work/etc"
    cat > "$work/etc/tracker.cfg" <<EOF
from address = tracker@example.org
base directory = $store
uid = $OWNER
gid = $OWNER
guest uid = $OWNER
guest gid = $OWNER
mailer = cat > /dev/null
lock stale seconds = 10
lock refresh seconds = 2
EOF
    cp "$work/etc/tracker.cfg" "$work/etc/quillfen"
    chown -R $OWNER:$OWNER "$store"
    for ((s = 1; s <= SEEDS; s++)); do
        printf 'From: seed@example.org\nSubject: seeded report %s\n\ntoken-seed-%s\n' "$s" "$s" |
            setpriv --reuid=$OWNER --regid=$OWNER --clear-groups env QUILLFEN_CONFIG_DIR="$work/etc" \
                "$bin/fenpost" tracker.cfg > /dev/null || { say "seeding failed"; return 1; }
    done
}

# cross_host_search MODE STORE: host B keeps its own index of the store;
# a mail filed on host A (its own host name and processes) is found by
# host B's next search, with no update run in between.
cross_host_search() {
    local mode=$1 store=$2 index=$work/index-b word="crosshost$RANDOM$RANDOM"
    rm -rf "$index"
    mkdir -p "$index"
    chown $OWNER:$OWNER "$index"
    unshare --uts --pid --fork --mount-proc sh -c 'hostname host-b; exec "$@"' sh \
        setpriv --reuid=$OWNER --regid=$OWNER --clear-groups \
        "$bin/quillfen-index" --base "$store" --index "$index" rebuild 2> "$work/index-b.err" ||
        { fail "$mode: host B could not build its index: $(head -1 "$work/index-b.err")"; return; }
    printf 'From: a@example.org\nSubject: filed on host A\n\nthe %s word\n' "$word" |
        unshare --uts --pid --fork --mount-proc sh -c 'hostname host-a; exec "$@"' sh \
            setpriv --reuid=$OWNER --regid=$OWNER --clear-groups env QUILLFEN_CONFIG_DIR="$work/etc" \
            "$bin/fenpost" tracker.cfg > /dev/null || { fail "$mode: host A could not file"; return; }
    local answer
    answer=$(unshare --uts --pid --fork --mount-proc sh -c 'hostname host-b; exec "$@"' sh \
        setpriv --reuid=$OWNER --regid=$OWNER --clear-groups \
        "$bin/quillfen-index" --base "$store" --index "$index" search "$word")
    if printf '%s\n' "$answer" | sed -n 2p | grep -q "^incoming	[0-9]*	"; then
        say "$mode: a mail filed on host A is found by host B's next search"
    else
        fail "$mode: host B's search did not find the mail filed on host A: $(printf '%s' "$answer" | head -2 | tr '\n' ' ')"
    fi
}

# run_hosts MODE STORE_MOUNT STORE COUNT: runs COUNT hosts at once and checks
run_hosts() {
    local mode=$1 mnt=$2 store=$3 count=$4 names=() pids=() net=
    [ "$mode" = local ] && net=--net
    for ((h = 1; h <= count; h++)); do
        local name=host$h
        names+=("$name")
        rm -rf "${work:?}/$name"
        mkdir -p "$work/$name"
        : > "$work/$name/delivered"
        chown -R $OWNER:$OWNER "$work/$name"
        BIN=$bin CONFIG=$work/etc OWNER=$OWNER SEEDS=$SEEDS VOLUME=$volume \
            unshare --pid --uts --mount --fork --mount-proc $net \
            "$work/host.sh" "$name" "$mnt" "$mode" "$MAILS" "$PARALLEL" "$CHANGES" &
        pids+=($!)
    done
    local rc=0
    for p in "${pids[@]}"; do wait "$p" || rc=$?; done
    [ $rc -eq 0 ] || fail "$mode: a host ended with exit $rc"
    python3 - "$work" "${names[@]}" <<'RATE'
import sys, os
work, names = sys.argv[1], sys.argv[2:]
starts, ends, mails = [], [], 0
for n in names:
    s, e = map(float, open(os.path.join(work, n, 'times')).read().split())
    starts.append(s); ends.append(e)
    mails += sum(1 for _ in open(os.path.join(work, n, 'delivered')))
wall = max(ends) - min(starts)
print('test-hosts: %d hosts: %d mails in %.1f s: %.1f mails/s' % (len(names), mails, wall, mails / wall))
RATE
    # The hosts' mounts were their own; look at the volume through one here.
    if [ "$mode" = gluster ]; then mount_here "$mnt" || { fail "gluster: could not mount to check"; return; }; fi
    python3 "$work/check.py" "$store" "$work" "${names[*]}" > "$work/check.out"
    local checked=$?
    sed "s/^/test-hosts: $mode: /" "$work/check.out"
    if [ $checked -eq 0 ]; then say "$mode: invariants hold"; else fail "$mode: invariants broken"; fi
    cross_host_search "$mode" "$store"
    [ $figures = 1 ] && page_times "$mode, $count hosts,"
    if [ "$mode" = gluster ]; then unmount_here "$mnt"; fi
}

start_gluster() {
    mkdir -p "$gluster_dir/wd" "$gluster_dir/run" "$gluster_dir/brick"
    if [ -S /var/run/glusterd.socket ] && gluster --mode=script volume list >/dev/null 2>&1; then
        say "another glusterd is running here; stop it first"
        return 1
    fi
    # A private management daemon: its own state and run directories, and it
    # listens on a loopback address only.  The CLI refuses 127.0.0.1 as a
    # brick host, so the volume lives on 127.0.0.2.
    cat > "$gluster_dir/glusterd.vol" <<EOF
volume management
    type mgmt/glusterd
    option working-directory $gluster_dir/wd
    option run-directory $gluster_dir/run
    option transport-type socket
    option transport.socket.listen-port 24007
    option transport.socket.bind-address 127.0.0.2
    option ping-timeout 0
    option event-threads 1
end-volume
EOF
    glusterd -N -f "$gluster_dir/glusterd.vol" --log-file="$gluster_dir/glusterd.log" \
        --pid-file="$gluster_dir/run/glusterd.pid" > "$gluster_dir/glusterd.out" 2>&1 &
    glusterd_pid=$!
    for _ in $(seq 80); do gl volume list >/dev/null 2>&1 && break; sleep 0.25; done
    gl volume create "$volume" "127.0.0.2:$gluster_dir/brick" force > /dev/null || return 1
    # Client-side caches serve stale data and attributes across clients (and
    # even within one: quick-read kept the counter's old text); a store needs
    # every read and every lookup answered by the brick.
    for option in performance.quick-read performance.io-cache performance.read-ahead performance.open-behind \
        performance.stat-prefetch performance.readdir-ahead performance.write-behind performance.nl-cache; do
        gl volume set "$volume" "$option" off > /dev/null || return 1
    done
    gl volume start "$volume" > /dev/null || return 1
}

# mount_here MOUNTPOINT: a mount in this namespace, for seeding and checking
mount_here() {
    mkdir -p "$1"
    glusterfs --volfile-server=127.0.0.2 --volfile-id="$volume" --pid-file="$work/main.mount.pid" \
        --log-file="$gluster_dir/main-mount.log" --attribute-timeout=0 --entry-timeout=0 --negative-timeout=0 "$1" || return 1
    for _ in $(seq 80); do mountpoint -q "$1" && return 0; sleep 0.25; done
    return 1
}
unmount_here() {
    umount "$1" 2>/dev/null || umount -l "$1"
    [ -f "$work/main.mount.pid" ] && stop_pid "$(tr -dc 0-9 < "$work/main.mount.pid")"
    rm -f "$work/main.mount.pid"
}

# ---- page times: the listing and one message view, as bob
page_times() {
    local label=$1
    python3 - "$bin/quillfen" "$work/etc" "$label" <<'PAGES'
import os, subprocess, sys, time
prog, config, label = sys.argv[1:]
env = {'QUILLFEN_CONFIG_DIR': config, 'REQUEST_METHOD': 'GET', 'SCRIPT_NAME': '/cgi-bin/quillfen',
       'AUTH_TYPE': 'Basic', 'REMOTE_ADDR': '127.0.0.1', 'GATEWAY_INTERFACE': 'CGI/1.1', 'PATH': '/usr/bin:/bin'}
for what, extra in (('listing', {'PATH_INFO': '/incoming', 'QUERY_STRING': 'user=bob'}),
                    ('message', {'PATH_INFO': '/incoming', 'QUERY_STRING': 'user=bob;msg=2'})):
    times = []
    for _ in range(20):
        t = time.perf_counter()
        subprocess.run([prog], env={**env, **extra}, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - t)
    times.sort()
    print('test-hosts: %s %s page: median %.1f ms' % (label, what, times[len(times) // 2] * 1000))
PAGES
}

for run in $RUNS; do
    case "$run" in
    local)
        say "local: $HOSTS hosts on one directory"
        store=$work/local/store
        make_store "$store" || { fail "local: seeding"; continue; }
        run_hosts local "$work/local" "$store" "$HOSTS"
        ;;
    gluster)
        say "gluster: $HOSTS hosts on a GlusterFS volume on loopback"
        start_gluster || { fail "gluster: could not start the volume (see $gluster_dir)"; continue; }
        mnt=$work/mnt
        counts=$HOSTS
        [ $figures = 1 ] && counts="1 2 4"
        for count in $counts; do
            mount_here "$mnt" || { fail "gluster: could not mount"; break; }
            rm -rf "${mnt:?}/store"
            make_store "$mnt/store" || { fail "gluster: seeding"; unmount_here "$mnt"; break; }
            unmount_here "$mnt"
            run_hosts gluster "$mnt" "$mnt/store" "$count"
        done
        ;;
    esac
done

runs=$(printf '%s\n' $RUNS | grep -c .)
say "$((runs > failures ? runs - failures : 0)) passed, $failures failed"
[ $failures -eq 0 ]
