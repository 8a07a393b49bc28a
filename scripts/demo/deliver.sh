#!/bin/sh
# The demo's fallback where it cannot run its own mail server (without
# root): the tracker's "mailer" option runs this with one whole mail on
# standard input (From/To/CC/BCC/Subject/Date headers, an empty line, the
# body) and, as "sendmail -t" does, takes the recipients from the header.
# Mail for the tracker's address and its "+N" forms is handed to fenpost
# with that address as the envelope recipient, as a mail system's alias
# would; every other recipient's copy is kept as one file in a mailbox
# folder that a person can read.  A BCC header is not passed on.  A mail
# without any recipient is refused, and kept in the mailbox all the same.
#
#   deliver.sh TRACKER_ADDRESS FENPOST CONFIG_DIR CONFIG_NAME MAILBOX_DIR
#
# Exit status: 0 when the mail was delivered or kept, 64 when it named no
# recipient, 75 when it could not even be kept (the same "try again later"
# status that fenpost uses).
set -u
if [ $# -ne 5 ]; then
    echo "usage: deliver.sh TRACKER_ADDRESS FENPOST CONFIG_DIR CONFIG_NAME MAILBOX_DIR" >&2
    exit 64
fi
tracker=$(printf '%s' "$1" | tr 'A-Z' 'a-z')
tracker_local=${tracker%@*}
tracker_domain=${tracker#*@}
fenpost=$2
QUILLFEN_CONFIG_DIR=$3
export QUILLFEN_CONFIG_DIR
config=$4
mailbox=$5

umask 077
tmp=$(mktemp "$mailbox/.in.XXXXXX") || exit 75
trap 'rm -f "$tmp" "$tmp.orig" "$tmp.out"' EXIT
cat > "$tmp.orig" || exit 75
# The copy that is passed on leaves the BCC header out (folded lines too)
# and, like a mail server, gains a Date header when it has none.
awk -v now="$(date -R)" '
    !body && /^\r?$/ { body = 1; if (!dated) print "Date: " now }
    !body && /^[ \t]/ { if (skip) next }
    !body && /^[^ \t]/ { skip = (tolower($0) ~ /^bcc:/); if (tolower($0) ~ /^date:/) dated = 1 }
    !(skip && !body) { print }
' "$tmp.orig" > "$tmp" || exit 75

# Recipients from the To, CC and BCC headers of the header block, one bare
# lower-case address a line; a quoted display name may contain commas.
recipients=$(awk '
    /^\r?$/ { exit }
    { sub(/\r$/, "") }
    /^[ \t]/ { if (cur) list = list " " $0; next }
    {
        cur = 0
        i = index($0, ":")
        if (i == 0) next
        name = tolower(substr($0, 1, i - 1))
        if (name == "to" || name == "cc" || name == "bcc") { cur = 1; list = list "," substr($0, i + 1) }
    }
    END {
        gsub(/"[^"]*"/, "", list)
        gsub(/\([^)]*\)/, "", list)
        n = split(list, parts, ",")
        for (p = 1; p <= n; p++) {
            part = parts[p]
            if (match(part, /<[^>]*>/)) { print tolower(substr(part, RSTART + 1, RLENGTH - 2)); continue }
            m = split(part, words, /[ \t]+/)
            for (w = 1; w <= m; w++) if (words[w] != "") print tolower(words[w])
        }
    }
' "$tmp.orig" | sort -u)

keep() {  # keep REASON_HEADER...: one file in the mailbox folder
    name=$(date +%Y%m%d-%H%M%S)-$$-$1
    shift
    { for line in "$@"; do printf '%s\n' "$line"; done; cat "$tmp"; } > "$tmp.out" &&
        chmod 644 "$tmp.out" && mv "$tmp.out" "$mailbox/$name.eml"
}

if [ -z "$recipients" ]; then
    keep refused "X-Demo-Refused: no recipient in To, CC or BCC" || exit 75
    echo "deliver.sh: no recipient addresses found in header" >&2
    exit 64
fi

status=0
local_lines=""
for r in $recipients; do
    is_tracker=0
    case "$r" in
        "$tracker") is_tracker=1 ;;
        "$tracker_local+"*"@$tracker_domain")
            n=${r#"$tracker_local+"}
            n=${n%"@$tracker_domain"}
            case "$n" in '' | *[!0-9]*) ;; *) is_tracker=1 ;; esac ;;
    esac
    if [ $is_tracker = 1 ]; then
        tries=0
        while :; do
            "$fenpost" "$config" --recipient "$r" < "$tmp"
            rc=$?
            [ $rc -eq 75 ] && [ $tries -lt 5 ] || break
            tries=$((tries + 1))
            sleep 2
        done
        if [ $rc -ne 0 ]; then
            keep refused "X-Demo-Fenpost-Status: $rc (not filed)" || status=75
        fi
    else
        local_lines="$local_lines $r"
    fi
done
if [ -n "$local_lines" ]; then
    set --
    for r in $local_lines; do set -- "$@" "Delivered-To: $r"; done
    keep mail "$@" || status=75
fi
exit $status
