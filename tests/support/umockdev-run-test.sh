#!/bin/sh
# The umockdev launcher under ThreadSanitizer: a program that a test program starts keeps the
# preload list it needs, and its race still ends up as a report in the report directory, with
# the status that fails its test.
# Usage: umockdev-run-test.sh LAUNCHER REPORT-PATH-LIBRARY RACY-PROGRAM
set -u
launcher=$1
library=$2
racy=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    [ -f "$work/out" ] && sed 's/^/  out: /' "$work/out" >&2
    [ -f "$work/err" ] && sed 's/^/  err: /' "$work/err" >&2
    exit 1
}

mkdir "$work/reports"
TSAN_OPTIONS="halt_on_error=1 exitcode=66 log_path=$work/reports/report" \
    "$launcher" "--report-path-library=$library" "$racy" >"$work/out" 2>"$work/err"
status=$?
[ "$status" = 66 ] || fail "the racing child's status came back as $status, not ThreadSanitizer's 66"
grep -q 'child LD_PRELOAD=.*libumockdev-preload' "$work/out" || fail "the child lost umockdev's preload library"
grep -l 'WARNING: ThreadSanitizer: data race' "$work/reports"/report.* >/dev/null 2>&1 ||
    fail "no report of the child's race in the report directory"

# Without the library the launcher refuses rather than lose the reports.
TSAN_OPTIONS="log_path=$work/reports/again" "$launcher" "$racy" >"$work/out" 2>"$work/err"
status=$?
[ "$status" = 1 ] || fail "the launcher ran without the report-path library (status $status)"
grep -q 'cannot be collected' "$work/err" || fail "the launcher's refusal is not said"
echo "PASS"
