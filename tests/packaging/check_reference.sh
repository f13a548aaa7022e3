#!/bin/sh
# The README's "Reference" section and the linker version scripts name the
# same things: every name of a script has an entry under its library's
# heading, and every entry names something that the library exports.
# Entries are list items that begin with a name in backticks and a colon.
#
# Usage: check_reference.sh README TECHSUPPORT_MAP KXPLATFORM_MAP
set -eu
readme=$1 techsupport_map=$2 kxplatform_map=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Names in a version script's global section, comments removed.
map_names() {
  sed -e 's:/\*.*\*/::g' "$1" |
    awk '/global:/ {on=1; next} /local:/ {on=0} on' |
    tr -d ' \t;' | grep -v '^$' | sort
}

# The entries of the "Reference" section below the heading "### LIBRARY",
# up to the next heading of that level or the section's end.
entries() {
  awk -v want="### $1" '
    /^## / { in_ref = ($0 == "## Reference"); lib = 0; next }
    /^### / { lib = in_ref && $0 == want; next }
    lib && /^- `[^`]+`: / { sub(/^- `/, ""); sub(/`: .*/, ""); print }' "$readme" | sort
}

status=0
for lib in libtechsupport libkxplatform; do
  map=$techsupport_map
  [ $lib = libtechsupport ] || map=$kxplatform_map
  map_names "$map" > "$tmp/$lib.map"
  entries $lib > "$tmp/$lib.readme"
  if [ ! -s "$tmp/$lib.readme" ]; then
    echo "FAIL: $readme has no entries under '### $lib' in its 'Reference' section"
    status=1
    continue
  fi
  if ! diff -u "$tmp/$lib.map" "$tmp/$lib.readme" > "$tmp/$lib.diff"; then
    echo "FAIL: the reference of $lib in $readme and $map differ"
    echo "('-' exported but not described, '+' described but not exported, or described twice):"
    sed '1,2d' "$tmp/$lib.diff" | grep '^[-+]'
    status=1
  else
    echo "$lib: all $(wc -l < "$tmp/$lib.map") exported names are described"
  fi
done
exit $status
