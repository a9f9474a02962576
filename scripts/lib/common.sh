# Shared by the scripts (sourced, bash): their --help, the refusal of what they do not
# take, and build steps that keep quiet while they work but show a progress line, and
# show their own output when they fail.

# The script's opening comment (from its second line to the first line that is not a
# comment) is its usage text.
show_help() {
  sed -n '2,/^[^#]/{/^#/{s/^# \{0,1\}//;p}}' "$0"
}

# refuse WHY: a bad command line ends the script with status 2 before it does anything.
refuse() {
  local name
  name=$(basename "$0")
  echo "$name: $1" >&2
  echo "($name --help for the usage)" >&2
  exit 2
}

# Reads a step's output: keeps it in the log and shows its progress (ninja's [done/total]
# counter): rewritten in place on a terminal, otherwise a line every 30 seconds.
_step_progress() {  # label
  local label=$1 line last=$SECONDS
  local terminal=0
  [ -t 1 ] && terminal=1
  while IFS= read -r line; do
    [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
    if [ $terminal = 1 ]; then
      printf '\r\033[K== %s [%s/%s]' "$label" "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}"
    elif [ $((SECONDS - last)) -ge 30 ]; then
      echo "== $label [${BASH_REMATCH[1]}/${BASH_REMATCH[2]}]"
      last=$SECONDS
    fi
  done
  if [ $terminal = 1 ]; then printf '\r\033[K'; fi
  return 0
}

# step LABEL COMMAND...: runs COMMAND with its output in a log. Success prints one line;
# failure prints the command's own output (without the progress counter's lines) and
# returns its status.
step() {
  local label=$1 log status=0 started=$SECONDS
  shift
  log=$(mktemp "${TMPDIR:-/tmp}/zeuk-step.XXXXXX")
  echo "== $label"
  # In a list, so that a failure under set -e comes back here with its status.
  { "$@" 2>&1 | tee "$log" | _step_progress "$label"; status=${PIPESTATUS[0]}; } || true
  if [ "$status" = 0 ]; then
    echo "== $label: done ($((SECONDS - started)) s)"
    rm -f "$log"
    return 0
  fi
  echo "== $label FAILED (status $status); its output:" >&2
  grep -v -E '^\[[0-9]+/[0-9]+\] ' "$log" >&2 || true
  echo "== (the whole output is kept in $log)" >&2
  return "$status"
}
