#!/bin/sh
# The Debian packages of this build pass lintian with no error and no
# warning, and building them again from the same build gives the same
# bytes (file times come from the changelog, not from the clock).
#
# Usage: check_lintian.sh CPACK BUILD_DIR SCRATCH_DIR
# Exits 77 (skipped) where lintian or dpkg-deb is missing.
set -eu
cpack=$1 build=$2 scratch=$3
for tool in lintian dpkg-deb; do
  command -v "$tool" > /dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
rm -rf "$scratch"
for run in 1 2; do
  "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/$run" > "$scratch.cpack$run.log" 2>&1 ||
    { cat "$scratch.cpack$run.log"; echo "FAIL: cpack"; exit 1; }
done
status=0
set -- "$scratch"/1/*.deb
[ $# -eq 3 ] || { echo "FAIL: $# packages, not 3: $*"; exit 1; }
for deb; do
  cmp "$deb" "$scratch/2/$(basename "$deb")" ||
    { echo "FAIL: $(basename "$deb") differs between two runs of cpack"; status=1; }
done
# Root is warned that lintian would rather not run as root; nothing else
# may be said.
out=$(lintian --fail-on error,warning --tag-display-limit 0 "$@" 2>&1) || status=1
out=$(printf '%s\n' "$out" | grep -v '^running with root privileges is not recommended!$' || true)
if [ -n "$out" ]; then
  echo "lintian:"
  printf '%s\n' "$out"
  status=1
fi
[ $status -eq 0 ] && echo "lintian finds nothing in: $(for d; do basename "$d"; done | tr '\n' ' ')"
exit $status
