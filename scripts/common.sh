# Shared by the scripts in this folder (sourced, not run): usage, option errors and the
# progress of long steps.

# The comment block under the script's first line, without its "# ".
norvex_usage() {
  sed -n '2,/^[^#]/p' "$0" | sed -n 's/^# \{0,1\}//p'
}

# "1 event", "3 events": norvex_count N NOUN
norvex_count() {
  if [ "$1" = 1 ]; then echo "1 $2"; else echo "$1 $2s"; fi
}

# An option the script does not know: say so, show the usage, exit 2.
norvex_bad_option() {
  echo "$(basename "$0"): $1" >&2
  norvex_usage >&2
  exit 2
}

# Seconds of silence after which a long step says it is still at work.
norvex_quiet_seconds=5

# Reads a build's output and shows its "[ nn%]" lines: on a terminal one line that keeps
# changing; elsewhere every "Built target" line, and the latest progress line whenever some
# seconds have passed without one shown. When nothing comes for a while, it says so.
norvex_progress_lines() {
  local label=$1 line chunk partial="" latest="" width=100 tty=false last_shown=$SECONDS started=$SECONDS
  if [ -t 1 ]; then
    tty=true
    width=$(( $(tput cols 2>/dev/null || echo 100) - ${#label} - 3 ))
  fi
  while :; do
    chunk=""
    if IFS= read -r -t "$norvex_quiet_seconds" chunk; then
      line=$partial$chunk
      partial=""
    elif [ $? -gt 128 ]; then
      # Nothing for a while: what came so far of a line waits for the rest of it.
      partial+=$chunk
      if [ "$tty" = false ] && [ $(( SECONDS - last_shown )) -ge "$norvex_quiet_seconds" ]; then
        echo "$label: still at work, $(( SECONDS - started )) s so far${latest:+; last: ${latest:0:$width}}"
        last_shown=$SECONDS
      fi
      continue
    else
      break
    fi
    case "$line" in
      "["*"%]"*) ;;
      *) continue ;;
    esac
    latest=$line
    if [ "$tty" = true ]; then
      printf '\r\033[K%s: %s' "$label" "${line:0:$width}"
    elif [[ "$line" == *"] Built target "* ]] || [ $(( SECONDS - last_shown )) -ge "$norvex_quiet_seconds" ]; then
      echo "$label: ${line:0:$width}"
      last_shown=$SECONDS
    fi
  done
  if [ "$tty" = true ]; then
    printf '\r\033[K'
  fi
}

# Reads ctest's output and passes it on; when no test has ended for a while, names the tests
# that are still running (those listed by LIST_FILE, "ctest -N" output, that have not ended).
norvex_ctest_lines() {
  local list=$1 line chunk partial="" started=$SECONDS last_shown=$SECONDS
  local -A ended=()
  while :; do
    chunk=""
    if IFS= read -r -t "$norvex_quiet_seconds" chunk; then
      line=$partial$chunk
      partial=""
    elif [ $? -gt 128 ]; then
      partial+=$chunk
      if [ $(( SECONDS - last_shown )) -ge "$norvex_quiet_seconds" ]; then
        local running=() name
        while read -r name; do
          [ -n "${ended[$name]:-}" ] || running+=("$name")
        done < <(sed -n 's/^ *Test *#[0-9]*: \([^ ]*\).*/\1/p' "$list")
        if [ ${#running[@]} -gt 0 ]; then
          echo "ctest: still running after $(( SECONDS - started )) s: ${running[*]:0:4}$([ ${#running[@]} -le 4 ] || echo " and $(( ${#running[@]} - 4 )) more")"
        fi
        last_shown=$SECONDS
      fi
      continue
    else
      break
    fi
    echo "$line"
    if [[ "$line" =~ ^\ *[0-9]+/[0-9]+\ Test\ +\#[0-9]+:\ ([^ ]+) ]]; then
      ended[${BASH_REMATCH[1]}]=1
      last_shown=$SECONDS
    fi
  done
}

# Runs ctest in the current folder with ARGS, announcing the tests still running when it is
# quiet for a while; fails as ctest does.
#   norvex_ctest ARGS...
norvex_ctest() {
  local list status
  list=$(mktemp)
  ctest -N "$@" >"$list" 2>/dev/null || true
  set +e
  ctest "$@" 2>&1 | norvex_ctest_lines "$list"
  status=${PIPESTATUS[0]}
  set -e
  rm -f "$list"
  return "$status"
}

# Runs a configure or build command with its whole output in LOG while showing its progress;
# when it fails, shows the end of the log and fails too.
#   norvex_progress LOG LABEL COMMAND...
norvex_progress() {
  local log=$1 label=$2 status
  shift 2
  echo "$label: $* (log: $log)"
  set +e
  "$@" 2>&1 | tee "$log" | norvex_progress_lines "$label"
  status=${PIPESTATUS[0]}
  set -e
  if [ "$status" -ne 0 ]; then
    echo "$label: failed (exit $status); the end of $log:" >&2
    tail -n 40 "$log" >&2
    return "$status"
  fi
}
