#!/usr/bin/env bash
# Runs a command against a private X server (Xvfb) with a small window manager
# (openbox), then stops both. Usage: tools/with-x.sh COMMAND [ARGS...]
set -euo pipefail

display=""
for n in $(seq 90 140); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "with-x: no free display number" >&2; exit 1; }

logdir=$(mktemp -d)
Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >"$logdir/xvfb.log" 2>&1 &
xvfb_pid=$!
wm_pid=""
cleanup() {
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$logdir"
}
trap cleanup EXIT

export DISPLAY="$display"
for _ in $(seq 1 100); do
  xdpyinfo >/dev/null 2>&1 && break
  sleep 0.1
done
xdpyinfo >/dev/null 2>&1 || { echo "with-x: Xvfb did not start" >&2; cat "$logdir/xvfb.log" >&2; exit 1; }

openbox --sm-disable >"$logdir/openbox.log" 2>&1 &
wm_pid=$!
for _ in $(seq 1 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done

# No accessibility bus and no session bus: the toolkit would try to start one.
export NO_AT_BRIDGE=1
export DBUS_SESSION_BUS_ADDRESS=
"$@"
