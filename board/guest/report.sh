# shellcheck shell=bash
# What a board's checks print: one line a check, "board: X. WHAT: ok" or
# "board: X. WHAT: FAILED: WHY", and at the end "board: end: N checks, M failed",
# which the host waits for. Sourced by the checks.
failed=0 checks=0
# shellcheck disable=SC2034 # the table's lines, which the checks add
rows=()
say() { echo "board: $*"; }
# A script that dies early says so too.
trap 'say "end: $checks checks, $failed failed, then the checks script stopped early"' EXIT
verdict() { # what, why (empty: ok)
  checks=$((checks + 1))
  if [ -z "$2" ]; then say "$1: ok"; else say "$1: FAILED: $2"; failed=$((failed + 1)); fi
}
finish() {
  trap - EXIT
  say "end: $checks checks, $failed failed"
}
