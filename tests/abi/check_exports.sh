#!/bin/sh
# Compares the names a shared library really exports with its version script,
# and checks its SONAME. Usage: check_exports.sh LIBRARY VERSION_SCRIPT SONAME
#                                 [NAME_THAT_MUST_STAY_UNDEFINED_PATTERN]
set -eu
lib=$1 map=$2 soname=$3 forbidden=${4:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Names listed in the script's global section, comments removed.
sed -e 's:/\*.*\*/::g' "$map" |
  awk '/global:/ {on=1; next} /local:/ {on=0} on' |
  tr -d ' \t;' | grep -v '^$' | sort > "$tmp/expected"

# Defined dynamic symbols, without their version and without the version
# nodes themselves (absolute symbols).
nm -D --defined-only "$lib" | awk '$2 != "A" {print $3}' | sed 's/@.*//' | sort -u > "$tmp/actual"

status=0
if ! diff -u "$tmp/expected" "$tmp/actual" > "$tmp/diff"; then
  echo "exported names differ from $map ('-' listed but not exported, '+' exported but not listed):"
  cat "$tmp/diff"
  status=1
fi
if [ -n "$forbidden" ] && grep -E "$forbidden" "$tmp/actual"; then
  echo "the names above must be left to the process, not defined by $lib"
  status=1
fi
actual_soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
if [ "$actual_soname" != "$soname" ]; then
  echo "SONAME is '$actual_soname', expected '$soname'"
  status=1
fi
[ $status -eq 0 ] && echo "$(wc -l < "$tmp/actual") exported names match $map; SONAME $actual_soname"
exit $status
