# Shared by the scripts in this folder (sourced, not run): usage, option errors and the
# progress of long steps.

# The comment block under the script's first line, without its "# ".
norvex_usage() {
  sed -n '2,/^[^#]/p' "$0" | sed -n 's/^# \{0,1\}//p'
}

# An option the script does not know: say so, show the usage, exit 2.
norvex_bad_option() {
  echo "$(basename "$0"): $1" >&2
  norvex_usage >&2
  exit 2
}

# Reads a build's output and shows its "[ nn%]" lines: on a terminal one line that keeps
# changing, elsewhere one line for each tenth of the way.
norvex_progress_lines() {
  local label=$1 shown=-10 percent line width=100
  if [ -t 1 ]; then
    width=$(( $(tput cols 2>/dev/null || echo 100) - ${#label} - 3 ))
  fi
  while IFS= read -r line; do
    case "$line" in
      "["*"%]"*) ;;
      *) continue ;;
    esac
    percent=${line#[}
    percent=${percent%%\%*}
    percent=${percent// /}
    if [ -t 1 ]; then
      printf '\r\033[K%s: %s' "$label" "${line:0:$width}"
    elif [ $(( percent / 10 )) -gt $(( shown / 10 )) ]; then
      echo "$label: ${line:0:$width}"
      shown=$percent
    fi
  done
  if [ -t 1 ]; then
    printf '\r\033[K'
  fi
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
