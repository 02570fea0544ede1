#!/bin/sh
# scripts/install-deps as a user who is neither root nor may use sudo, on a machine that lacks
# packages: it must stop with one line naming them and what to do, and install nothing.
set -eu
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
# Every package reads as missing, the user is not root, and there is no sudo on the PATH.
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\necho 1000\n' >"$work/bin/id"
printf '#!/bin/sh\necho "apt-get ran" >>"%s/ran"\nexit 0\n' "$work" >"$work/bin/apt-get"
chmod +x "$work/bin/"*
ln -s "$(command -v grep)" "$work/bin/grep"
status=0
PATH="$work/bin" /bin/sh "$src/scripts/install-deps" >"$work/out" 2>"$work/err" || status=$?
fail() { echo "$1"; echo "--- stdout"; cat "$work/out"; echo "--- stderr"; cat "$work/err"; exit 1; }
[ "$status" -eq 1 ] || fail "status $status, not 1"
[ "$(wc -l <"$work/err")" -eq 1 ] || fail "not one line on standard error"
grep -q '^install-deps: missing .*file.*; run scripts/install-deps as root' "$work/err" || fail "the line does not name the packages and what to do"
[ ! -e "$work/ran" ] || fail "apt-get ran"
[ ! -s "$work/out" ] || fail "something on standard output"
echo "install-deps without root or sudo: one line, nothing installed"
