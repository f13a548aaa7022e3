#!/bin/sh
# The tree's lint: clang-format (as a dry run) over our C and C++ sources,
# and clang-tidy (.clang-tidy) over every translation unit of a build's
# compile_commands.json. Any finding fails.
#
# Usage: cmake/lint.sh format
#        cmake/lint.sh tidy BUILD_DIR [JOBS]
# Run from the top of the tree. CLANG_FORMAT and CLANG_TIDY name the tools;
# by default version 14, which the tree is formatted with, where it is
# installed under its versioned name, else clang-format and clang-tidy.
set -eu
versioned() {
  if command -v "$1-14" > /dev/null; then echo "$1-14"; else echo "$1"; fi
}
clang_format=${CLANG_FORMAT:-$(versioned clang-format)}
clang_tidy=${CLANG_TIDY:-$(versioned clang-tidy)}
# Our sources; build directories and other generated files are not among
# them, and neither are the files that .gitignore leaves out.
source_dirs='src include platform tests bench fuzz tools examples'

need() {
  command -v "$1" > /dev/null ||
    { echo "lint: $1 is not installed (apt-get install clang-format clang-tidy)"; exit 1; }
}

sources() {
  # shellcheck disable=SC2086
  if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard -- $source_dirs
  else
    find $source_dirs -type f 2> /dev/null
  fi | grep -E '\.(c|cc|cpp|h|hpp)$' | while read -r f; do [ -f "$f" ] && echo "$f"; done
}

lint_format() {
  need "$clang_format"
  list=$(mktemp)
  trap 'rm -f "$list"' EXIT
  sources > "$list"
  failing=$(xargs "$clang_format" --dry-run -Werror < "$list" 2>&1 |
    sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
  if [ -n "$failing" ]; then
    echo "lint: these files are not formatted as .clang-format says:"
    echo "$failing" | sed 's/^/  /'
    echo "Fix them with:"
    echo "  $clang_format -i $(echo "$failing" | tr "\n" " " | sed "s/ $//")"
    exit 1
  fi
  echo "lint: $(wc -l < "$list") files formatted as .clang-format says"
}

lint_tidy() {
  build=$1 jobs=$2
  need "$clang_tidy"
  [ -f "$build/compile_commands.json" ] ||
    { echo "lint: no $build/compile_commands.json; configure the build first"; exit 1; }
  top=$(pwd -P)
  # The service wing's headers are found through the views of its rooms in
  # the build tree (tools/techsupport/CMakeLists.txt), and checked there.
  rooms=$(cd "$build" && pwd -P)/tools/techsupport/rooms
  logs=$(mktemp -d)
  trap 'rm -rf "$logs"' EXIT
  # Every translation unit of the build that is one of ours, each checked
  # with our own headers (not the system's or third parties').
  sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build/compile_commands.json" |
    grep -F "$top/" | sort -u > "$logs/units"
  export clang_tidy build logs top rooms
  # shellcheck disable=SC2016
  xargs -P "$jobs" -I '{}' sh -c '
    log=$logs/$(echo "$1" | tr / _).log
    "$clang_tidy" -p "$build" --quiet \
      --header-filter="^($top/(src|include|platform|tests|bench|fuzz|tools|examples)|$rooms)/" \
      "$1" > "$log" 2>&1 || echo "$1" >> "$logs/failed"' _ '{}' < "$logs/units"
  if [ -s "$logs/failed" ]; then
    sort "$logs/failed" | while read -r unit; do
      grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' \
        "$logs/$(echo "$unit" | tr / _).log" || true
    done
    echo "lint: clang-tidy finds faults in $(wc -l < "$logs/failed") of" \
      "$(wc -l < "$logs/units") translation units (above)"
    exit 1
  fi
  echo "lint: clang-tidy finds nothing in $(wc -l < "$logs/units") translation units"
}

case "${1:-}" in
format) lint_format ;;
tidy) lint_tidy "${2:?usage: cmake/lint.sh tidy BUILD_DIR [JOBS]}" "${3:-$(nproc)}" ;;
*)
  echo "usage: cmake/lint.sh format | tidy BUILD_DIR [JOBS]"
  exit 2
  ;;
esac
