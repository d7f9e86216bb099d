#!/usr/bin/env bash
# kelvane on the real model in an empty home: the signed-out onboarding, the login vault's
# folder under the data home, and a clean end on SIGTERM.
set -euo pipefail
kelvane=$1
tmp=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() { echo "real_model_test: $*" >&2; [ -f "$tmp/out" ] && cat "$tmp/out" "$tmp/err" >&2; exit 1; }
export HOME=$tmp/home XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config XDG_RUNTIME_DIR=$tmp/run KELVANE_TRACE=1
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
wait_for() {  # up to 60 s for a line in the output
  for _ in $(seq 600); do
    grep -q -- "$1" "$tmp/out" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no '$1'"
}

"$kelvane" >"$tmp/out" 2>"$tmp/err" &
pid=$!
wait_for "kelvane: ready"
wait_for "kelvane: shows onboarding step 1"
# The window's restore looked for a saved login in the vault.
for _ in $(seq 600); do [ -d "$XDG_DATA_HOME/Kelvane/Sessions" ] && break; sleep 0.1; done
[ -d "$XDG_DATA_HOME/Kelvane/Sessions" ] || fail "the vault was not looked at"
[ "$(stat -c %a "$XDG_DATA_HOME/Kelvane/Sessions")" = 700 ] || fail "the sessions folder is not private"
kill -TERM "$pid"
rc=0; wait "$pid" || rc=$?
pid=
[ "$rc" = 0 ] || fail "ended with $rc"
grep -q "shows shell" "$tmp/out" && fail "the shell was shown signed out"
grep -q "kelvane: calls" "$tmp/out" && fail "the fake model ran"
echo ok
