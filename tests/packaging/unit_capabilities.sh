#!/bin/sh
# What the service's unit leaves root is enough: `techsupport serve` run
# with only the unit's CapabilityBoundingSet and NoNewPrivileges (as
# setpriv sets them, in a private root, since root's modules make the
# storage directories) collects from a module of root's and one of another
# user (65534), and hands the bundle to that user in a directory that all
# may write (sticky, as /tmp is). Each capability of the set but kill, which
# stops a helper that hangs, is needed for that: a test without it fails.
#
# Usage: unit_capabilities.sh UNIT_SOURCE TECHSUPPORT EXAMPLE_MODULE PRIVATE_ROOT
# Exits 77 (skipped) when not root, without setpriv, or where root cannot
# have a private root.
set -eu
unit=$1 techsupport=$2 module=$3 private_root=$4
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root"; exit 77; }
command -v setpriv > /dev/null || { echo "SKIP: setpriv is not installed"; exit 77; }
caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$unit")
[ -n "$caps" ] || { echo "FAIL: the unit has no CapabilityBoundingSet"; exit 1; }
grep -qx 'NoNewPrivileges=yes' "$unit" || { echo "FAIL: the unit has no NoNewPrivileges=yes"; exit 1; }
bounding=-all
for cap in $caps; do
  bounding="$bounding,+$(echo "${cap#CAP_}" | tr 'A-Z' 'a-z')"
done
echo "bounding set: $bounding"

exec "$private_root" sh -eu -c '
bounding=$1 techsupport=$2 module=$3
as_other() { setpriv --reuid 65534 --regid 65534 --clear-groups "$@"; }
pids=""
stop() { kill $pids 2> /dev/null || true; }
trap stop EXIT
export TMPDIR=$(mktemp -d /tmp/ts-XXXXXX)
chmod 1777 "$TMPDIR"
mkdir -p /data
setpriv --bounding-set "$bounding" --no-new-privs "$techsupport" serve --quiet --trust-uid 65534 &
pids=$!
for i in $(seq 100); do [ -S "$TMPDIR/mng/tech_support/.techsupport_ctl" ] && break; sleep 0.1; done
"$module" --storage --name root#mod > /dev/null &
pids="$pids $!"
setpriv --reuid 65534 --regid 65534 --clear-groups "$module" --name other#mod > /dev/null &
pids="$pids $!"
for i in $(seq 100); do
  [ "$("$techsupport" modules --json | grep -c "\"name\"")" -eq 2 ] && break
  sleep 0.1
done
out=$(mktemp -d /tmp/out-XXXXXX)
chmod 1777 "$out"
as_other "$techsupport" collect --basic --detail --timeout 30 --out "$out" > "$out.table"
cat "$out.table"
for row in "root/mod +basic +completed" "root/mod +detail +completed" \
           "other/mod +basic +completed" "other/mod +detail +completed"; do
  grep -Eq "^$row " "$out.table" || { echo "FAIL: no row $row"; exit 1; }
done
archive=$(tail -n 1 "$out.table")
[ "$(stat -c %u "$archive")" -eq 65534 ] || { echo "FAIL: $archive is not the requester'"'"'s"; exit 1; }
echo "with the unit'"'"'s capabilities the service collected and handed over $archive"
' check "$bounding" "$techsupport" "$module"
