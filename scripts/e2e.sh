#!/usr/bin/env bash
# The end-to-end test (make test-e2e): the road of one report through real
# parts on this machine.  It installs its packages (as root), builds the
# programs when needed, installs playwright-core from the lock file, then
# starts a private Postfix instance on 127.0.0.1:25 (whose aliases pipe the
# tracker's address to fenpost and keep Maildir folders for the reporter and
# a subscriber), lighttpd running quillfen with one account per staff member
# ("group authentication"), and a second web server on another port that
# plays a foreign site (tests/e2e/other-site.mjs), and drives headless
# Chromium through tests/e2e/road.mjs.  Screenshots and logs go to
# $BUILD/e2e-artifacts.  Every process it starts is stopped before it ends.
# The last line says "e2e: N passed, M failed".
#
# Settings: BUILD (default build), E2E_KEEP=1 keeps the run directory,
# E2E_DOCS_SCREENSHOT=1 also refreshes docs/listing.png (it is written
# anyway when missing).
set -uo pipefail

cd "$(dirname "$0")/.."
repo=$(pwd)
build=${BUILD:-build}
case "$build" in /*) ;; *) build=$repo/$build ;; esac
artifacts=$build/e2e-artifacts
tracker=tracker@localhost

say() { echo "e2e: $*"; }
give_up() {
    say "$*"
    say "0 passed, 1 failed"
    exit 1
}

if [ "$(id -u)" -ne 0 ]; then
    say "skipped: it needs root (its own Postfix on port 25, the web server's user)"
    say "0 passed, 0 failed, 1 skipped"
    exit 0
fi

# ---- packages; a mail or web server that installing them starts is stopped
alive_pidfile() { [ -s "$1" ] && kill -0 "$(head -n1 "$1" | tr -dc 0-9)" 2>/dev/null; }
system_postfix_pid=/var/spool/postfix/pid/master.pid
system_lighttpd_pid=/run/lighttpd.pid
postfix_was_up=0; alive_pidfile "$system_postfix_pid" && postfix_was_up=1
lighttpd_was_up=0; alive_pidfile "$system_lighttpd_pid" && lighttpd_was_up=1
if ! dpkg-query -W -f='${Status}' postfix 2>/dev/null | grep -q "install ok installed"; then
    # The test runs its own instance; the system's stays unconfigured.
    echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
fi
scripts/install-deps.sh e2e || give_up "cannot install the packages it needs"
if [ $postfix_was_up = 0 ] && alive_pidfile "$system_postfix_pid"; then
    say "stopping the system Postfix that installing it started"
    postfix stop >/dev/null 2>&1 || kill "$(head -n1 "$system_postfix_pid" | tr -dc 0-9)" 2>/dev/null
fi
if [ $lighttpd_was_up = 0 ] && alive_pidfile "$system_lighttpd_pid"; then
    say "stopping the system lighttpd that installing it started"
    kill "$(head -n1 "$system_lighttpd_pid" | tr -dc 0-9)" 2>/dev/null
fi

# ---- programs and the browser driver
if [ ! -x "$build/bin/quillfen" ] || [ ! -x "$build/bin/fenpost" ] || [ ! -x "$build/bin/quillfen-mime" ] ||
    [ ! -x "$build/bin/quillfen-index" ] || [ ! -x "$build/bin/quillfen-search" ]; then
    scripts/install-deps.sh build || give_up "cannot install the build tools"
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null &&
        cmake --build "$build" -j "$(nproc)" --target quillfen fenpost quillfen-mime quillfen-index quillfen-search >/dev/null ||
        give_up "cannot build quillfen and fenpost"
fi
want=$(sed -n 's/.*"playwright-core": *"\([0-9.]*\)".*/\1/p' tests/e2e/package.json | head -n1)
have=$(sed -n 's/^ *"version": *"\([0-9.]*\)".*/\1/p' tests/e2e/node_modules/playwright-core/package.json 2>/dev/null | head -n1)
if [ "$want" != "$have" ]; then
    (cd tests/e2e && npm ci --no-audit --no-fund --loglevel=error >/dev/null) ||
        give_up "npm ci in tests/e2e failed"
fi

# ---- the run directory: configuration, store, mail folders, servers
run=$(mktemp -d /tmp/quillfen-e2e.XXXXXX)
chmod 755 "$run"
rm -rf "$artifacts"
mkdir -p "$artifacts"

lighttpd_pid=""
other_site_pid=""
postfix_started=0
driver_pid=""
cleanup() {
    trap - EXIT INT TERM
    if [ -n "$driver_pid" ]; then kill -KILL -- "-$driver_pid" 2>/dev/null; wait "$driver_pid" 2>/dev/null; fi
    if [ -n "$lighttpd_pid" ]; then kill -TERM "$lighttpd_pid" 2>/dev/null; wait "$lighttpd_pid" 2>/dev/null; fi
    if [ -n "$other_site_pid" ]; then kill -TERM "$other_site_pid" 2>/dev/null; wait "$other_site_pid" 2>/dev/null; fi
    if [ $postfix_started = 1 ]; then
        local master
        master=$(head -n1 "$run/postfix/spool/pid/master.pid" 2>/dev/null | tr -dc 0-9)
        postfix -c "$run/postfix/etc" stop >/dev/null 2>&1
        for _ in $(seq 50); do
            [ -n "$master" ] && kill -0 "$master" 2>/dev/null || break
            sleep 0.1
        done
        [ -n "$master" ] && kill -KILL "$master" 2>/dev/null
    fi
    cp "$run/log/"* "$artifacts/" 2>/dev/null
    if [ "${E2E_KEEP:-0}" = 1 ]; then say "kept $run"; else rm -rf "$run"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

www=www-data
uid=$(id -u $www)
gid=$(id -g $www)

free_port() {
    node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'
}
web_port=$(free_port)
other_port=$(free_port)
if (exec 3<>/dev/tcp/127.0.0.1/25) 2>/dev/null; then
    # Something else holds port 25 (a system mail server): use a port of our own.
    smtp_port=$(free_port)
    smtp_option="127.0.0.1:$smtp_port"
    say "port 25 is taken; the test's Postfix listens on $smtp_option"
else
    smtp_port=25
    smtp_option="127.0.0.1"
fi

mkdir -p "$run"/{etc,bin,cgi-bin,store/incoming,mail,www,log,tmp,other-site} "$run"/postfix/{etc,spool,data}
install -m 755 "$build/bin/quillfen" "$run/cgi-bin/quillfen"
# The MIME reader is found beside the web program.
install -m 755 "$build/bin/quillfen-mime" "$run/cgi-bin/quillfen-mime"
# So is the index program; the index lives outside the store.
install -m 755 "$build/bin/quillfen-index" "$run/cgi-bin/quillfen-index"
install -m 755 "$build/bin/quillfen-search" "$run/cgi-bin/quillfen-search"
mkdir -p "$run/index"
install -m 755 "$build/bin/fenpost" "$run/bin/fenpost"
for f in header.html footer.html intro.html guestintro.html reportform.html autoreply.txt; do
    install -m 644 "scripts/demo/$f" "$run/store/$f"
done
cat > "$run/etc/quillfen" <<EOF
title = Quillfen e2e
from address = $tracker
base directory = $run/store
base url = http://127.0.0.1:$web_port/staff/quillfen
public url = http://127.0.0.1:$web_port/quillfen
smtp address = $smtp_option
uid = $uid
gid = $gid
guest uid = $uid
guest gid = $gid
group authentication = yes
guest addresses = no
reply address = ${tracker%@*}+%d@${tracker#*@}
index directory = $run/index
EOF
chmod 755 "$run"/{etc,bin,cgi-bin,www}
chown -R "$uid:$gid" "$run/store" "$run/mail" "$run/log" "$run/tmp" "$run/index"
# The index of the (empty) store, made as the web program's user.
setpriv --reuid="$uid" --regid="$gid" --clear-groups "$run/cgi-bin/quillfen-index" --base "$run/store" \
    --index "$run/index" rebuild || give_up "cannot build the search index"
chown postfix "$run/postfix/data"

# One web-server account per staff member; the account name is the tracker
# user that acts.
new_password() { head -c 32 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 16; }
staff_user=casey
staff_password=$(new_password)
second_user=dana
second_password=$(new_password)
printf '%s\n' "$staff_password" | htpasswd -ciB "$run/etc/htpasswd" "$staff_user" 2>/dev/null
printf '%s\n' "$second_password" | htpasswd -iB "$run/etc/htpasswd" "$second_user" 2>/dev/null
chgrp "$gid" "$run/etc/htpasswd" && chmod 640 "$run/etc/htpasswd"

fill() {
    sed -e "s|@PORT@|$web_port|g" -e "s|@RUN@|$run|g" -e "s|@CGI@|$run/cgi-bin/quillfen|g" \
        -e "s|@CONFIG_DIR@|$run/etc|g" -e "s|@HTPASSWD@|$run/etc/htpasswd|g" \
        -e "s|@STAFF_PATH@|/staff/quillfen|g" -e "s|@GUEST_PATH@|/quillfen|g" \
        -e "s|@SMTP_LISTEN@|127.0.0.1:$smtp_port|g" "$1"
}
fill scripts/demo/lighttpd.conf.in |
    awk -v u="server.username = \"$www\"" -v g="server.groupname = \"$(id -gn $www)\"" \
        '/^@SERVER_USER@$/ { print u; print g; next } { print }' > "$run/lighttpd.conf"
fill scripts/demo/index.html > "$run/www/index.html"
install -D -m 644 scripts/demo/quillfen.css "$run/www/css/quillfen.css"
fill tests/e2e/main.cf.in > "$run/postfix/etc/main.cf"
fill tests/e2e/master.cf.in > "$run/postfix/etc/master.cf"
fill tests/e2e/aliases.in > "$run/postfix/etc/aliases"

postalias -c "$run/postfix/etc" "$run/postfix/etc/aliases" || give_up "postalias failed"
chown "$uid:$gid" "$run/postfix/etc/aliases" "$run/postfix/etc/aliases.db"
postfix -c "$run/postfix/etc" start >/dev/null 2>&1 || {
    cp "$run/log/"* "$artifacts/" 2>/dev/null
    give_up "the test's Postfix did not start (see $artifacts/postfix.log)"
}
postfix_started=1

lighttpd -D -f "$run/lighttpd.conf" &
lighttpd_pid=$!
# The foreign site: plain files from $run/other-site, which the road writes.
node tests/e2e/other-site.mjs "$other_port" "$run/other-site" &
other_site_pid=$!

for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$web_port") 2>/dev/null &&
        (exec 3<>"/dev/tcp/127.0.0.1/$smtp_port") 2>/dev/null &&
        (exec 3<>"/dev/tcp/127.0.0.1/$other_port") 2>/dev/null && break
    kill -0 "$lighttpd_pid" 2>/dev/null || give_up "lighttpd did not start"
    kill -0 "$other_site_pid" 2>/dev/null || give_up "the foreign site's server did not start"
    sleep 0.1
done

# ---- the road, in its own process group (timeout makes one and leads it),
# so nothing of the browser outlives it
docs_shot=""
if [ ! -e docs/listing.png ] || [ "${E2E_DOCS_SCREENSHOT:-0}" = 1 ]; then docs_shot=$repo/docs/listing.png; fi
say "web server on 127.0.0.1:$web_port, mail server on 127.0.0.1:$smtp_port"
say "screenshots and logs go to ${artifacts#"$repo"/}"
E2E_BASE_URL="http://127.0.0.1:$web_port" E2E_GUEST_PATH=/quillfen E2E_STAFF_PATH=/staff/quillfen \
E2E_STAFF_USER="$staff_user" E2E_STAFF_PASSWORD="$staff_password" E2E_STORE="$run/store" \
E2E_SECOND_USER="$second_user" E2E_SECOND_PASSWORD="$second_password" \
E2E_OTHER_ORIGIN="http://127.0.0.1:$other_port" E2E_OTHER_DIR="$run/other-site" \
E2E_MAIL="$run/mail" E2E_ARTIFACTS="$artifacts" E2E_SMTP_PORT="$smtp_port" \
E2E_TRACKER_ADDRESS="$tracker" E2E_RUN="$run" E2E_DOCS_SCREENSHOT="$docs_shot" \
    timeout -k 10 900 node tests/e2e/road.mjs &
driver_pid=$!
wait "$driver_pid"
status=$?
kill -KILL -- "-$driver_pid" 2>/dev/null
driver_pid=""
[ $status -eq 124 ] && say "time limit reached" && say "0 passed, 1 failed"
exit $status
