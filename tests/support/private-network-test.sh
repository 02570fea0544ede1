#!/bin/sh
# The private-network launcher: inside, the command sees loopback and the veth pair with their
# two addresses and nothing of the machine's own interfaces; where no namespace can be made, the
# command is not run and one line says why.
set -eu
launcher="$1"
work=$(mktemp -d "${TMPDIR:-/tmp}/hxnetns.XXXXXX")
trap 'rm -rf "$work"' EXIT

failed() {
    echo "private-network-test: $*" >&2
    exit 1
}

inside=$("$launcher" sh -c 'ip -o link show | awk -F": " "{print \$2}" | cut -d@ -f1 | sort | tr "\n" " "; ip -o -4 addr show | awk "{print \$4}" | sort | tr "\n" " "')
[ "$inside" = "hx0 hx1 lo 10.77.0.1/24 10.77.0.2/24 127.0.0.1/8 " ] || failed "inside the namespace: [$inside]"

# A machine where unshare is refused: a stand-in that fails comes first on the path.
mkdir "$work/bin"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/unshare"
chmod +x "$work/bin/unshare"
status=0
PATH="$work/bin:$PATH" "$launcher" touch "$work/ran" 2>"$work/err" || status=$?
[ "$status" -eq 1 ] || failed "status $status where no namespace can be made"
[ ! -e "$work/ran" ] || failed "the command ran without a private namespace"
[ "$(wc -l <"$work/err")" -eq 1 ] || failed "not one line: $(cat "$work/err")"
grep -q "cannot make a private network namespace" "$work/err" || failed "unclear line: $(cat "$work/err")"

# Run inside a namespace that is not fresh, it refuses too.
status=0
"$launcher" sh -c 'HX_PRIVATE_NETWORK_INSIDE=$$ exec "$0" touch "$1"' "$launcher" "$work/ran" 2>"$work/err" || status=$?
[ "$status" -eq 1 ] && [ ! -e "$work/ran" ] || failed "ran in a namespace that was not fresh (status $status)"
grep -q "not a fresh private one" "$work/err" || failed "unclear line: $(cat "$work/err")"
echo "private network launcher: isolated, and refuses where it cannot isolate"
