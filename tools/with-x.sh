#!/usr/bin/env bash
# Runs a command against a private X server (Xvfb) with a small window manager
# (openbox), then stops both. Usage: tools/with-x.sh COMMAND [ARGS...]
#
# The server picks a free display number itself (-displayfd) and says it when it is
# ready, so that two runs side by side never take the same number. -noreset keeps it
# from resetting when its last client leaves: a window manager starting during such a
# reset exits at once, and the tests that need one would run without it.
set -euo pipefail

logdir=$(mktemp -d)
xvfb_pid=""
wm_pid=""
cleanup() {
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$logdir"
}
trap cleanup EXIT

fail() {  # fail MESSAGE LOG
  echo "with-x: $1" >&2
  [ -f "$2" ] && cat "$2" >&2
  exit 1
}

mkfifo "$logdir/ready"
Xvfb -displayfd 3 -noreset -screen 0 1280x1024x24 -nolisten tcp \
  3>"$logdir/ready" >"$logdir/xvfb.log" 2>&1 &
xvfb_pid=$!
number=""
# The server writes its number once it accepts clients; a loaded machine may take a
# while, and a server that dies closes the pipe, which ends the read at once.
read -r -t 120 number <"$logdir/ready" || true
[[ $number =~ ^[0-9]+$ ]] || fail "Xvfb did not start" "$logdir/xvfb.log"
export DISPLAY=":$number"

wm_up() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
openbox --sm-disable >"$logdir/openbox.log" 2>&1 &
wm_pid=$!
deadline=$((SECONDS + 120))
until wm_up; do
  kill -0 "$wm_pid" 2>/dev/null || fail "openbox exited before it managed the screen" "$logdir/openbox.log"
  [ "$SECONDS" -lt "$deadline" ] || fail "openbox did not come up in 120 s" "$logdir/openbox.log"
  sleep 0.1
done

# No accessibility bus and no session bus: the toolkit would try to start one.
export NO_AT_BRIDGE=1
export DBUS_SESSION_BUS_ADDRESS=
"$@"
