# The job lock (sourced, bash). Two runs of a job in one build folder at once would build
# over each other and share its results, its virtual key and its Wine prefix: a run holds
# the folder's lock while it works there, and a second run refuses at once.
#
# The lock is an open file (flock): the system lets it go however the run ends, Ctrl-C and
# kill -9 included. A program the run leaves behind on purpose would keep it, so start
# such programs with the lock's file closed: COMMAND {job_lock}>&-

# hold_job_lock FOLDER: takes FOLDER's lock, or ends the script with status 1 and one line.
hold_job_lock() {
  local folder=$1
  mkdir -p "$folder"
  exec {job_lock}>>"$folder/.job-lock"
  flock -n "$job_lock" && return 0
  echo "$(basename "$0"): another run holds the job in $folder; try again once it has ended" >&2
  exit 1
}

# release_job_lock: lets the lock go while the script stays (it waits for Ctrl-C, say).
release_job_lock() {
  exec {job_lock}>&-
}
