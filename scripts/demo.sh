#!/usr/bin/env bash
# make demo: a whole tracker on this machine.  Installs what it needs (as
# root; otherwise prints the apt-get line), builds quillfen and fenpost,
# creates a fresh demo tracker under demo/ (configuration, store, site
# files, example reports filed through fenpost), and runs lighttpd on
# 127.0.0.1:$PORT (default 8080) with a staff path behind HTTP basic
# authentication, one account per staff member whose name is the tracker
# user that acts ("group authentication"), and a guest path that shows no
# mail addresses.  As root it also runs a private Postfix on
# 127.0.0.1:$SMTP_PORT (default 2525) that takes real mail: the tracker's
# address and its "+N" forms go to fenpost with the envelope recipient,
# every other address into demo/mailbox (a Maildir).  Mail never leaves the
# machine.  Without root there is no mail port: the tracker's "mailer"
# hands its mail to scripts/demo/deliver.sh instead.  Ctrl-C stops
# everything it started.
#
# Settings: PORT, SMTP_PORT, DEMO_DIR (default demo/), BUILD (default build/),
# STAFF_PASSWORD (default: a new random one for each account), DEMO_KEEP=1
# keeps the store of an earlier run.
set -euo pipefail

cd "$(dirname "$0")/.."
repo=$(pwd)
# lighttpd lives in /usr/sbin, which a normal user's PATH may lack.
PATH=$PATH:/usr/sbin:/sbin
port=${PORT:-8080}
smtp_port=${SMTP_PORT:-2525}
demo=${DEMO_DIR:-$repo/demo}
build=${BUILD:-build}
tracker_address=tracker@localhost
# The staff accounts: web-server account = tracker user, and a full name.
staff_users=(alice bob)
staff_names=("Alice Moreau" "Bob Okafor")
staff_path=/staff/quillfen
guest_path=/quillfen

die() { echo "make demo: $*" >&2; exit 1; }

case "$port" in '' | *[!0-9]*) die "PORT must be a number" ;; esac
case "$smtp_port" in '' | *[!0-9]*) die "SMTP_PORT must be a number" ;; esac
case "$demo" in *[\'\"\|\&\\]* | *' '*) die "DEMO_DIR must not contain quotes, blanks, '|', '&' or '\\'" ;; esac
case "$demo" in /*) ;; *) demo=$repo/$demo ;; esac

# ---- packages; a system Postfix that installing it starts is stopped again
system_postfix_pid=/var/spool/postfix/pid/master.pid
alive_pidfile() { [ -s "$1" ] && kill -0 "$(head -n1 "$1" | tr -dc 0-9)" 2>/dev/null; }
postfix_was_up=0; alive_pidfile "$system_postfix_pid" && postfix_was_up=1
scripts/install-deps.sh demo || exit 1
if [ $postfix_was_up = 0 ] && alive_pidfile "$system_postfix_pid"; then
    postfix stop >/dev/null 2>&1 || kill "$(head -n1 "$system_postfix_pid" | tr -dc 0-9)" 2>/dev/null || true
fi

# ---- build
echo "== building quillfen and fenpost ($build, Release)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$(nproc)" --target quillfen fenpost quillfen-mime quillfen-index quillfen-search

# ---- who the CGI programs run as
if [ "$(id -u)" -eq 0 ]; then
    run_user=${DEMO_USER:-www-data}
    id "$run_user" >/dev/null 2>&1 || die "no user $run_user for the web server"
    uid=$(id -u "$run_user")
    gid=$(id -g "$run_user")
    [ "$uid" -ne 0 ] || die "the web server must not run CGI programs as root"
    as_user() { setpriv --reuid="$uid" --regid="$gid" --clear-groups -- "$@"; }
    server_user="server.username  = \"$run_user\"
server.groupname = \"$(id -gn "$run_user")\""
else
    run_user=$(id -un)
    uid=$(id -u)
    gid=$(id -g)
    as_user() { "$@"; }
    server_user=""
fi

if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    die "port $port on 127.0.0.1 is in use; choose another with PORT=..."
fi
# The mail port needs root: Postfix starts as root and drops to its users.
with_postfix=0
if [ "$(id -u)" -eq 0 ]; then
    with_postfix=1
    if (exec 3<>"/dev/tcp/127.0.0.1/$smtp_port") 2>/dev/null; then
        die "port $smtp_port on 127.0.0.1 is in use; choose another with SMTP_PORT=..."
    fi
fi

# ---- the demo tracker
store=$demo/store
run=$demo/run
if [ "${DEMO_KEEP:-0}" != 1 ] || [ ! -d "$store" ]; then
    rm -rf "$demo"
fi
rm -rf "$run/postfix"
mkdir -p "$demo"/{etc,bin,cgi-bin,mailbox} "$store" "$run"/{www,log,tmp} "$run"/postfix/{etc,spool,data}
chmod 755 "$demo" "$demo"/{etc,bin,cgi-bin} "$run" "$run/www"

install -m 755 "$build/bin/quillfen" "$demo/cgi-bin/quillfen"
# The MIME reader is found beside the web program.
install -m 755 "$build/bin/quillfen-mime" "$demo/cgi-bin/quillfen-mime"
# So is the index program; the index itself lives outside the store.
install -m 755 "$build/bin/quillfen-index" "$demo/cgi-bin/quillfen-index"
install -m 755 "$build/bin/quillfen-search" "$demo/cgi-bin/quillfen-search"
mkdir -p "$demo/index"
install -m 755 "$build/bin/fenpost" "$demo/bin/fenpost"
install -m 755 scripts/demo/deliver.sh "$demo/bin/deliver"

mailer="'$demo/bin/deliver' $tracker_address '$demo/bin/fenpost' '$demo/etc' quillfen '$demo/mailbox'"
if [ $with_postfix = 1 ]; then
    mail_option="smtp address = 127.0.0.1:$smtp_port"
else
    mail_option="mailer = $mailer"
fi
cat > "$demo/etc/quillfen" <<EOF
# Demo tracker written by scripts/demo.sh; quillfen reads this file because
# the program is named quillfen, and fenpost reads it as "fenpost quillfen".
title = Quillfen demo
from address = $tracker_address
base directory = $store
base url = http://127.0.0.1:$port$staff_path
public url = http://127.0.0.1:$port$guest_path
$mail_option
# Each report has its own address: answers to it are filed under it.
reply address = ${tracker_address%@*}+%d@${tracker_address#*@}
uid = $uid
gid = $gid
guest uid = $uid
guest gid = $gid
guest download = yes
# The web server's account is the tracker user: nobody picks who acts.
group authentication = yes
# Guests read the reports, not the reporters' addresses, nor the staff's notes.
guest addresses = no
guest notes = no
# Bounces and out-of-office replies are kept apart from the reports.
automatic directory = automatic
# The full-text index of this host, outside the store.
index directory = $demo/index
EOF
chmod 644 "$demo/etc/quillfen"

# Without the mail port, bin/post-mail delivers one mail from standard
# input as the demo's mail system would.
if [ $with_postfix = 0 ]; then
    printf '#!/bin/sh\nexec %s\n' "$mailer" > "$demo/bin/post-mail"
    chmod 755 "$demo/bin/post-mail"
fi

fresh=0
if [ ! -e "$store/incoming" ]; then
    fresh=1
    mkdir -p "$store/incoming" "$store/accepted" "$store/closed"
fi
for f in header.html footer.html intro.html guestintro.html reportform.html autoreply.txt; do
    install -m 644 "scripts/demo/$f" "$store/$f"
done
# Each staff account is a tracker user with a full name, so the first visit
# goes straight to work; an earlier run's preferences are kept.
touch "$store/users"
demo_prefs='messagespscreen=50&newestfirst=1&mailfirst=1&'
for i in "${!staff_users[@]}"; do
    u=${staff_users[$i]}
    grep -qx "$u" "$store/users" || echo "$u" >> "$store/users"
    # A day's work: fifty reports a page, the newest on top, and each
    # report's mail before its controls.
    [ -e "$store/$u.prefs" ] ||
        printf 'fullname=%s&email=%s%%40localhost&%s\n' "${staff_names[$i]// /%20}" "$u" "$demo_prefs" > "$store/$u.prefs"
done
[ -e "$store/guest.prefs" ] || printf '%s\n' "$demo_prefs" > "$store/guest.prefs"
chown -R "$uid:$gid" "$store" "$demo/mailbox" "$run/tmp" "$run/log" "$demo/index"
chmod 755 "$store" "$demo/mailbox"

if [ "$fresh" = 1 ]; then
    echo "== filing the example reports through fenpost"
    for mail in 1 2 3 3.followup 4; do
        QUILLFEN_CONFIG_DIR=$demo/etc as_user "$demo/bin/fenpost" quillfen < "scripts/demo/reports/$mail.eml" ||
            die "fenpost refused scripts/demo/reports/$mail.eml (status $?)"
    done
fi
# The search index, made (or made again) as the web server's user.
QUILLFEN_CONFIG_DIR=$demo/etc as_user "$demo/cgi-bin/quillfen-index" --config quillfen rebuild ||
    die "quillfen-index could not build the search index"

# ---- the web server
passwords=()
rm -f "$demo/etc/htpasswd"
for u in "${staff_users[@]}"; do
    p=${STAFF_PASSWORD:-$(head -c 32 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 14)}
    passwords+=("$p")
    if [ -e "$demo/etc/htpasswd" ]; then create=""; else create=c; fi
    printf '%s\n' "$p" | htpasswd -${create}iB "$demo/etc/htpasswd" "$u" 2>/dev/null
done
chown "root:$gid" "$demo/etc/htpasswd" 2>/dev/null || true
chmod 640 "$demo/etc/htpasswd"

fill() {
    sed -e "s|@PORT@|$port|g" -e "s|@RUN@|$run|g" -e "s|@CGI@|$demo/cgi-bin/quillfen|g" \
        -e "s|@CONFIG_DIR@|$demo/etc|g" -e "s|@HTPASSWD@|$demo/etc/htpasswd|g" \
        -e "s|@STAFF_PATH@|$staff_path|g" -e "s|@GUEST_PATH@|$guest_path|g" "$1"
}
fill scripts/demo/lighttpd.conf.in | awk -v users="$server_user" '/^@SERVER_USER@$/ { print users; next } { print }' \
    > "$run/lighttpd.conf"
fill scripts/demo/index.html > "$run/www/index.html"
install -D -m 644 scripts/demo/quillfen.css "$run/www/css/quillfen.css"
chmod 644 "$run/www/index.html"

lighttpd -tt -f "$run/lighttpd.conf" >/dev/null || die "lighttpd rejects $run/lighttpd.conf"

lighttpd_pid=""
postfix_started=0
stop() {
    trap - INT TERM EXIT
    if [ -n "$lighttpd_pid" ] && kill -0 "$lighttpd_pid" 2>/dev/null; then
        kill -TERM "$lighttpd_pid" 2>/dev/null || true
        wait "$lighttpd_pid" 2>/dev/null || true
    fi
    if [ $postfix_started = 1 ]; then
        master=$(head -n1 "$run/postfix/spool/pid/master.pid" 2>/dev/null | tr -dc 0-9)
        postfix -c "$run/postfix/etc" stop >/dev/null 2>&1 || true
        for _ in $(seq 50); do
            [ -n "$master" ] && kill -0 "$master" 2>/dev/null || break
            sleep 0.1
        done
        if [ -n "$master" ] && kill -0 "$master" 2>/dev/null; then kill -KILL "$master" 2>/dev/null || true; fi
    fi
    echo
    echo "Demo stopped. The tracker stays in $demo (store, mailbox); make demo starts a fresh one."
}
trap stop EXIT
trap 'exit 0' INT TERM

# ---- the mail server: the end-to-end test's private Postfix, plus a
# catch-all that keeps every address but the tracker's in the mailbox
if [ $with_postfix = 1 ]; then
    pfill() { fill "$1" | sed -e "s|@SMTP_LISTEN@|127.0.0.1:$smtp_port|g"; }
    pfill tests/e2e/main.cf.in > "$run/postfix/etc/main.cf"
    pfill tests/e2e/master.cf.in > "$run/postfix/etc/master.cf"
    printf '# The demo: every address but the tracker'"'"'s ends in the mailbox.\nvirtual_alias_maps = regexp:%s\n' \
        "$run/postfix/etc/virtual" >> "$run/postfix/etc/main.cf"
    tracker_local=${tracker_address%@*}
    tracker_domain=${tracker_address#*@}
    {
        printf '/^(%s(\\+[0-9]+)?@%s)$/ ${1}\n' "$tracker_local" "$tracker_domain"
        printf '/^mailbox@localhost$/ mailbox@localhost\n'
        printf '/./ mailbox@localhost\n'
    } > "$run/postfix/etc/virtual"
    # fenpost reads the envelope recipient ("tracker+17@localhost") from the
    # ORIGINAL_RECIPIENT that Postfix's local delivery sets.
    {
        printf '%s: "|/usr/bin/env QUILLFEN_CONFIG_DIR=%s %s quillfen"\n' "$tracker_local" "$demo/etc" "$demo/bin/fenpost"
        printf 'mailbox: %s/\n' "$demo/mailbox"
    } > "$run/postfix/etc/aliases"
    chown postfix "$run/postfix/data"
    postalias -c "$run/postfix/etc" "$run/postfix/etc/aliases" || die "postalias failed"
    # Commands and files named in the aliases run as the database's owner.
    chown "$uid:$gid" "$run/postfix/etc/aliases" "$run/postfix/etc/aliases.db"
    postfix -c "$run/postfix/etc" start >/dev/null 2>&1 || die "Postfix did not start; see $run/log/postfix.log"
    postfix_started=1
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$smtp_port") 2>/dev/null && break
        sleep 0.1
    done
fi

lighttpd -D -f "$run/lighttpd.conf" &
lighttpd_pid=$!
for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    kill -0 "$lighttpd_pid" 2>/dev/null || die "lighttpd did not start; see $run/log/error.log"
    sleep 0.1
done

rel=${demo#"$repo"/}
if [ $with_postfix = 1 ]; then
    mail_line="  Mail:        smtp://127.0.0.1:$smtp_port (to $tracker_address, ${tracker_address%@*}+N@${tracker_address#*@} for report N)"
    mailbox_line="  Mailbox:     $rel/mailbox/new   (every mail to anyone but the tracker)"
    answer_step="  4. Send a report from the command line:
       swaks --server 127.0.0.1:$smtp_port --to $tracker_address
     and answer as the reporter: the tracker's mails carry Reply-To
     ${tracker_address%@*}+N@${tracker_address#*@}, and mail to it (any Subject) is filed under N:
       swaks --server 127.0.0.1:$smtp_port --to ${tracker_address%@*}+1@${tracker_address#*@} --header 'Subject: more'
     \"pending\" in the selection finds the followup."
else
    mail_line="  Mail:        no mail port without root; $rel/bin/post-mail < mail delivers one"
    mailbox_line="  Mailbox:     $rel/mailbox   (one file per mail to anyone but $tracker_address)"
    answer_step="  4. Answer as the reporter: copy that mailbox file, swap its From and To
     lines, and run   $rel/bin/post-mail < the-copy
     fenpost files it as a followup; \"pending\" in the selection finds it."
fi
cat <<EOF

Quillfen demo is running on 127.0.0.1:$port (Ctrl-C stops it).

  Start page:  http://127.0.0.1:$port/
  Guests:      http://127.0.0.1:$port$guest_path
  Staff:       http://127.0.0.1:$port$staff_path
$(for i in "${!staff_users[@]}"; do
    printf '               account "%s" (%s), password "%s"\n' "${staff_users[$i]}" "${staff_names[$i]}" "${passwords[$i]}"
done)
$mail_line
$mailbox_line
  Store:       $rel/store     (the tracker's plain files)

Things to try:
  1. As a guest, follow "report a problem", fill in the form and send it.
     It is mailed to $tracker_address, fenpost files it as the next report
     in "incoming", and its automatic reply appears in $rel/mailbox.
  2. As staff, log in as alice: the tracker knows you by your account, and
     every change you make is audited under your name. Open "incoming": the
     examples and your report are listed. (Guests see the reporters' names,
     not their addresses.)
  3. Open a report, "Compose reply", press Quote, write an answer and Send.
     The reply appears under the report and as a new file in the mailbox.
$answer_step
  5. Add notes, type your address under Notification on the directory
     page, and move a report to "accepted": the notification is in the
     mailbox and the report's audit trail records the move.
  6. Log in as bob in a private window and change something: the audit
     trail ("View Audit Trail") names bob, not alice.

EOF
wait "$lighttpd_pid" || true
lighttpd_pid=""
echo "lighttpd ended; see $run/log/error.log"
