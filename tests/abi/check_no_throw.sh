#!/bin/sh
# Nothing may unwind through the C ABI: the library imports no routine of the
# C++ runtime that throws (it is built without exceptions, so a throw would
# abort the host process). Usage: check_no_throw.sh LIBRARY
set -eu
found=$(nm -D --undefined-only "$1" | awk '{print $2}' | grep -E '__cxa_throw|__cxa_rethrow|_Unwind_|_ZSt[0-9]+__throw|_ZSt9terminate' || true)
if [ -n "$found" ]; then
  echo "$1 imports routines that throw or terminate:"
  echo "$found"
  exit 1
fi
echo "$1 imports no routine that throws"
