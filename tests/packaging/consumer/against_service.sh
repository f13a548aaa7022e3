#!/bin/sh
# Runs consumer programs as modules of a private `techsupport serve`: the
# service below a TMPDIR of its own, then each program in turn, registered
# under the name it is given. The service must list the module as connected,
# with the program's process id and the basic event it declared; a basic
# collection of that module must complete with the program's own answer in
# the bundle; the program must then end by itself with status 0, and the
# service must stop cleanly on SIGTERM.
#
# Registering as root sets up the device's storage table, which creates
# directories below /data and /mnt, so root runs this in a private root
# (ts_private_root), never on the host itself.
#
# Usage: against_service.sh TECHSUPPORT WORK_DIR NAME PROGRAM [NAME PROGRAM]...
# NAME is PKG#MOD; the module registers as PKG/MOD.
set -eu
techsupport=$1 work=$2
shift 2

rm -rf "$work"
mkdir -p "$work/rt" "$work/out"
TMPDIR=$work/rt
export TMPDIR

status=0
module_ok=yes
fail() {
  echo "FAIL: $*"
  status=1
  module_ok=no
}

# Whatever is still running when the script ends, for any reason.
service_pid='' module_pid=''
stop_all() {
  for pid in $module_pid $service_pid; do
    kill -TERM "$pid" 2> /dev/null || true
  done
  wait 2> /dev/null || true
}
trap stop_all EXIT
trap 'exit 1' INT TERM

show_log() {
  echo "---- $1"
  cat "$1" 2> /dev/null || true
}

# "NAME PID STATE MASK" for each module the service lists; the JSON comes
# one key to a line, each module an object at the second level.
listed_modules() {
  "$techsupport" modules --json | awk '
    /^  [{]/ { split("", field) }
    /^    "[a-z_]+": / {
      key = $1; gsub(/[":]/, "", key)
      value = $0; sub(/^[^:]*: /, "", value); sub(/,$/, "", value); gsub(/"/, "", value)
      field[key] = value
    }
    /^  [}]/ { print field["name"], field["pid"], field["state"], field["mask"] }'
}

module_listed() {
  listed_modules | grep -qxF "$1"
}

ended() {
  ! kill -0 "$1" 2> /dev/null
}

# Waits up to 10 s for a command to succeed.
wait_for() {
  tries=0
  until "$@" > /dev/null 2>&1; do
    tries=$((tries + 1))
    [ $tries -lt 100 ] || return 1
    sleep 0.1
  done
}

"$techsupport" serve > "$work/serve.log" 2>&1 &
service_pid=$!
if ! wait_for "$techsupport" modules --json; then
  show_log "$work/serve.log"
  echo "FAIL: the service did not start"
  exit 1
fi

while [ $# -ge 2 ]; do
  name=$1 program=$2
  shift 2
  registered="${name%%#*}/${name#*#}"
  log=$work/$name.log
  module_ok=yes

  "$program" "$name" > "$log" 2>&1 &
  module_pid=$!
  expected="$registered $module_pid connected 1"
  if ! wait_for module_listed "$expected"; then
    fail "$program: the service does not list '$expected':"
    listed_modules || true
    kill -TERM "$module_pid" 2> /dev/null || true
    wait "$module_pid" || true
    module_pid=''
    show_log "$log"
    continue
  fi

  if "$techsupport" collect --basic --timeout 5 --module "$registered" --out "$work/out" \
      > "$work/$name.collect" 2> "$work/$name.collect.err"; then
    # The archive's path is the last line, its directory beside it.
    archive=$(tail -n 1 "$work/$name.collect")
    bundle=${archive%.tar.gz}
    answer=$bundle/modules/$name/basic.txt
    grep -qF "(pid $module_pid) answers the basic event" "$answer" 2> /dev/null ||
      { fail "$program: its answer is not in $answer"; show_log "$answer"; }
  else
    fail "$program: the basic collection exited with $?"
    show_log "$work/$name.collect"
    show_log "$work/$name.collect.err"
  fi

  if ! wait_for ended "$module_pid"; then
    fail "$program does not end by itself after the collection"
    kill -TERM "$module_pid" 2> /dev/null || true
  fi
  if ! wait "$module_pid"; then
    fail "$program exited with $?"
    show_log "$log"
  fi
  [ $module_ok = no ] || echo "$program: registered as $registered and answered a basic collection"
  module_pid=''
done

kill -TERM "$service_pid"
if ! wait "$service_pid"; then
  fail "the service exited with $? on SIGTERM"
  show_log "$work/serve.log"
fi
service_pid=''
exit $status
