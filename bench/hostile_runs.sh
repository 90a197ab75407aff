# Sourced by the hostile-input benchmarks, after bench/programs.sh, with $work (a
# scratch folder) and $limit (seconds) set: one run of the viewer or of tarvel-decode
# of a given build on one input, as those benchmarks measure it.
mkdir -p "$work/one-config/tarvel"
printf '[view]\nfit=false\n' >"$work/one-config/tarvel/viewer.ini"

# The viewer, piped the whole file by a fake parent that adopts the detached child
# (so that it can be ended by its id) and stays until told, showing the picture 1:1
# (fit=false in the user's key file). Prints "MS CPU KB" for the foreground: MS from
# the end of the input to its exit, or ">N s" when it was stopped.
viewer() {  # viewer BUILD INPUT FOLDER
  local programs=$1 input=$2 d=$3
  mkdir -p "$d"
  XDG_CONFIG_HOME="$work/one-config" \
    "$build/tests/fake_parent" "$programs/app/tarvel-viewer" "$d/$(basename "$input")" \
    "$d/events" --log "$d" --input "$input" --subreaper --linger "$d/done" &
  local parent=$! waited=0 ms
  until grep -q '^cpu' "$d/events" 2>/dev/null; do
    if [ "$waited" -eq $((limit * 10)) ]; then
      kill -KILL "$(awk '/^started/ {print $2}' "$d/events")" 2>/dev/null || true
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  ms=$(awk '/^exit/ {print $3}' "$d/events")
  [ -n "$ms" ] || ms=">$limit s"
  # The detached viewer is the parent's child now: ended by its id.
  local child
  for child in $(cat /proc/"$parent"/task/*/children 2>/dev/null); do kill -KILL "$child" || true; done
  touch "$d/done"
  wait "$parent" 2>/dev/null || true
  echo "$ms $(awk '/^cpu/ {print $2}' "$d/events") $(awk '/^maxrss/ {print $2}' "$d/events")"
}

# tarvel-decode --chunk 256 INPUT /dev/null. Prints "SECONDS CPU KB", SECONDS ">N s"
# when it was stopped.
decode() {  # decode BUILD INPUT FOLDER
  local programs=$1 input=$2 d=$3 status=0 secs user system kb
  mkdir -p "$d"
  /usr/bin/time -f '%e %U %S %M' -o "$d/time" timeout -s KILL "$limit" \
    "$programs/decode/tarvel-decode" --chunk 256 "$input" /dev/null 2>/dev/null || status=$?
  read -r secs user system kb < <(tail -n 1 "$d/time")
  [ "$status" -ne 137 ] || secs=">$limit s"
  echo "$secs $(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }') $kb"
}
