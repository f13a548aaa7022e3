#!/bin/sh
# Renders every manual page below DIR with all of groff's warnings on, and
# with man(1) as a reader would; any diagnostic is a failure.
# Usage: check_man_pages.sh DIR. Exits 77 (skipped) without groff.
set -eu
dir=$1
command -v groff > /dev/null || { echo "SKIP: groff is not installed"; exit 77; }

status=0
found=0
for page in "$dir"/*.[1-8]; do
  [ -e "$page" ] || continue
  found=1
  out=$(groff -man -ww -z "$page" 2>&1) || { echo "FAIL: groff exits with $? on $page"; status=1; }
  [ -z "$out" ] || { echo "FAIL: groff on $page:"; echo "$out"; status=1; }
  if command -v man > /dev/null; then
    out=$(MANWIDTH=80 man -l --warnings "$page" 2>&1 > /dev/null) || {
      echo "FAIL: man -l exits with $? on $page"; status=1; }
    [ -z "$out" ] || { echo "FAIL: man -l on $page:"; echo "$out"; status=1; }
  fi
  [ $status -ne 0 ] || echo "renders cleanly: $page"
done
[ $found -eq 1 ] || { echo "FAIL: no manual page in $dir"; status=1; }
exit $status
