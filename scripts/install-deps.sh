#!/usr/bin/env bash
# Installs the Debian packages a target needs, only those that are missing.
# As root it runs apt-get; otherwise it prints the one line to run and fails.
#   scripts/install-deps.sh build|test|demo|bench|fuzz|e2e|hosts
set -euo pipefail

packages_for() {
    case "$1" in
        build) echo "g++ cmake make nettle-dev pkg-config libgmime-3.0-dev libxapian-dev" ;;
        # python3: its email package checks every mail the tests send; the
        # feed tests check with xmllint and python3-feedparser.
        test)  echo "g++ cmake make nettle-dev pkg-config libgmime-3.0-dev libxapian-dev libgtest-dev libgmock-dev python3 libxml2-utils python3-feedparser strace util-linux" ;;
        # The demo configures the whole tree (the test suite needs GoogleTest
        # to configure) but builds only the two programs.
        # As root the demo runs its own Postfix; swaks sends it mail.
        demo)  echo "g++ cmake make nettle-dev pkg-config libgmime-3.0-dev libxapian-dev libgtest-dev libgmock-dev lighttpd apache2-utils postfix swaks" ;;
        bench) echo "g++ cmake make nettle-dev pkg-config libgmime-3.0-dev libxapian-dev notmuch hyperfine python3 bc" ;;
        fuzz)  echo "clang libclang-rt-14-dev cmake make nettle-dev pkg-config libgmime-3.0-dev libxapian-dev" ;;
        # Some nodejs builds bring npm along; Debian's npm is needed only where
        # the npm command is missing.
        e2e)   echo "lighttpd apache2-utils postfix swaks chromium nodejs python3-feedparser libxml2-utils $(command -v npm >/dev/null || echo npm)" ;;
        # Several hosts on one machine: namespaces (util-linux) and a
        # GlusterFS volume served and mounted on loopback.
        hosts) echo "g++ cmake make nettle-dev pkg-config libgmime-3.0-dev libxapian-dev util-linux python3 glusterfs-server glusterfs-client" ;;
        *) echo "unknown target $1" >&2; exit 2 ;;
    esac
}

missing=()
for target in "$@"; do
    for p in $(packages_for "$target"); do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            case " ${missing[*]-} " in *" $p "*) ;; *) missing+=("$p") ;; esac
        fi
    done
done

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Run as root:" >&2
    echo "  apt-get update && apt-get install -y ${missing[*]}" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# The demo and the tests run Postfix instances of their own; the system's
# stays unconfigured.
case " ${missing[*]} " in
    *" postfix "*) echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections ;;
esac
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
