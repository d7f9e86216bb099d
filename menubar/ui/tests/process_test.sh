#!/usr/bin/env bash
# The kelvane process: two copies (the second exits 0 and brings the first forward), the
# panel as a window, the one-shot modes with a probe stand-in beside a copy of the program,
# and a picture from kelvane-shot.
set -euo pipefail
kelvane=$1 shot=$2 fixtures=$3
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR=$tmp/run KELVANE_TRACE=1
mkdir -m 700 "$XDG_RUNTIME_DIR"
fail() { echo "process_test: $*" >&2; exit 1; }
# Waits up to 60 s for a line in a file.
wait_for() {
  for _ in $(seq 600); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "--- $1"; cat "$1"; fail "no '$2' in $1"
}
stop() {  # SIGTERM, then the exit status must be 0
  kill -TERM "$1"
  wait "$1" || fail "pid $1 ended with $?"
}

# Two copies.
"$kelvane" --fake-model "$fixtures/shell-overview.json" >"$tmp/first.out" &
first=$!; pids+=("$first")
wait_for "$tmp/first.out" "kelvane: ready"
"$kelvane" --fake-model "$fixtures/shell-overview.json" >"$tmp/second.out" || fail "second copy exited $?"
grep -q "another copy runs" "$tmp/second.out" || fail "second copy did not see the first"
wait_for "$tmp/first.out" "kelvane: raised"
stop "$first"
grep -q "calls .*setWindowVisible(true).*shutdownForExit" "$tmp/first.out" || { cat "$tmp/first.out"; fail "no teardown on quit"; }

# A mode word after another argument is no mode: a normal start.
"$kelvane" --popover --diagnose-access --fake-model "$fixtures/shell-overview.json" >"$tmp/panel.out" &
panel=$!; pids+=("$panel")
wait_for "$tmp/panel.out" "kelvane: ready"
stop "$panel"
grep -q "calls refreshPopoverSnapshot" "$tmp/panel.out" || { cat "$tmp/panel.out"; fail "the panel did not refresh"; }
grep -q "probe-" "$tmp/panel.out" && fail "a second-position mode word ran"

# The modes, with the probe beside the program.
mkdir "$tmp/bin"
ln "$kelvane" "$tmp/bin/kelvane" 2>/dev/null || cp "$kelvane" "$tmp/bin/kelvane"
probe() { printf '#!/bin/sh\n%s\n' "$1" >"$tmp/bin/probe"; chmod +x "$tmp/bin/probe"; }
check_mode() {  # mode, expected status, expected output
  set +e
  out=$("$tmp/bin/kelvane" "$1" 2>/dev/null)
  rc=$?
  set -e
  [ "$rc" = "$2" ] || fail "$1: status $rc, wanted $2 (output: $out)"
  [ "$out" = "$3" ] || fail "$1: output '$out', wanted '$3'"
}
probe 'case "$1" in trust) printf "yes\n";; *) echo checked;; esac'
check_mode --diagnose-access 0 $'app-ax-ok\nprobe-ax-ok'
check_mode --request-access 0 ''
probe 'printf "no\n"'
check_mode --diagnose-access 0 $'app-ax-ok\nprobe-ax-denied'
probe 'printf "yes"'
check_mode --diagnose-access 1 $'app-ax-ok\nprobe-unavailable'
probe 'printf "yes\n"; exec sleep 600'
start=$(date +%s)
check_mode --diagnose-access 1 $'app-ax-ok\nprobe-unavailable'
[ $(( $(date +%s) - start )) -lt 60 ] || fail "the hanging probe was waited for"
rm "$tmp/bin/probe"
check_mode --diagnose-access 1 $'app-ax-ok\nprobe-unavailable'
if command -v tmux >/dev/null; then
  probe 'exit 3'
  check_mode --diagnose-terminal 1 'diagnostic unavailable'
fi

# A picture of the onboarding.
"$shot" --page onboarding --state "$fixtures/onboarding-login.json" --out "$tmp/o.png"
[ "$(head -c 8 "$tmp/o.png" | od -An -tx1 | tr -d ' ')" = "89504e470d0a1a0a" ] || fail "o.png is no PNG"
# The QR view as drawn, decoded back to its payload.
payload='https://relay.example.test/kelvane?device=工作室-Mac'
for appearance in system tokyoNight linen; do
  "$shot" --page qr --appearance "$appearance" --payload "$payload" --out "$tmp/qr.png"
  got=$(zbarimg --nodbus --quiet --raw -Sdisable -Sqrcode.enable -Sqrcode.binary "$tmp/qr.png" 2>/dev/null)
  [ "$got" = "$payload" ] || fail "QR view ($appearance) decoded as '$got'"
done
# The home page's QR popover, decoded back to the relay address.
"$shot" --page home --state "$fixtures/home-ready.json" --open-qr --out "$tmp/h.png"
got=$(zbarimg --nodbus --quiet --raw -Sdisable -Sqrcode.enable -Sqrcode.binary "$tmp/h.png" 2>/dev/null)
[ "$got" = "https://relay.kelvane.app/kelvane" ] || fail "home QR popover decoded as '$got'"
echo "process_test: ok"
