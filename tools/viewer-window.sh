# Sourced by the scripts that drive a viewer on an X server (tools/with-x.sh's or a
# desktop's): find its window by title, tell whether a process still runs, close
# the window and wait for the viewer to go.

# True while process $1 runs (a zombie has ended: nobody may reap an orphan soon).
process_alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) && [[ $state != Z* ]]
}

# Prints the id of the visible window titled exactly $1, waiting up to $2 seconds
# (default 20) for it to appear; fails when none does.
viewer_window() {
  local pattern id
  # The title is a file name: every regular-expression character in it is literal.
  pattern="^$(printf '%s' "$1" | sed 's/[][\\.*^$+?(){}|]/\\&/g')\$"
  id=$(timeout "${2:-20}" xdotool search --sync --onlyvisible --name "$pattern" 2>/dev/null |
    head -n 1) || true
  [ -n "$id" ] && echo "$id"
}

# Closes window $1 as the window manager's close button would and waits up to 5
# seconds for the viewer that owns it to end, then kills it.
close_viewer_window() {
  local pid
  pid=$(xdotool getwindowpid "$1" 2>/dev/null) || pid=""
  wmctrl -i -c "$1" || true
  [ -n "$pid" ] || return 0
  for _ in $(seq 1 50); do
    process_alive "$pid" || return 0
    sleep 0.1
  done
  echo "the viewer (process $pid) did not close its window; killing it" >&2
  kill "$pid" 2>/dev/null || true
}
