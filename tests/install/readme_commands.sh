#!/bin/sh
# The README's way from the demo to a module of one's own, run as it is
# written: every shell block marked <!-- readme-run --> in the order of the
# README, in one shell with -e (any command that fails fails the test), and
# before them every block marked <!-- readme-file: NAME --> saved as NAME.
# They run in a directory that stands for a clone whose `make demo` has run
# (build-demo is this build, examples/ the tree's), with HOME a scratch
# directory, in a private root as the demo's test does: as root, a module's
# registration makes the storage directories. Whatever the blocks left
# running is stopped at the end.
#
# Usage: readme_commands.sh README SOURCE_DIR BUILD_DIR SCRATCH_DIR PRIVATE_ROOT
# Exits 77 (skipped) where root cannot have a private root.
set -eu
readme=$1 source=$2 build=$3 scratch=$4 private_root=$5
clone=$scratch/clone
rm -rf "$scratch"
mkdir -p "$clone" "$scratch/home"
ln -s "$build" "$clone/build-demo"
ln -s "$source/examples" "$clone/examples"

# The marked blocks: files into the clone, commands into run.sh.
cat > "$scratch/run.sh" << 'EOF'
stop_left() {
  jobs -p > "$HOME/.left"
  for pid in $(cat "$HOME/.left"); do kill "$pid" 2> /dev/null || true; done
}
trap stop_left EXIT
set -x
EOF
awk -v clone="$clone" -v run="$scratch/run.sh" '
  /^<!-- readme-run -->$/ { want = run; next }
  /^<!-- readme-file: [^ ]+ -->$/ { want = clone "/" $3; printf "" > want; next }
  want != "" && !inside && /^```/ { inside = 1; next }
  inside && /^```$/ { inside = 0; close(want); want = ""; blocks++; next }
  inside { print >> want }
  END { print blocks + 0 > "/dev/stderr" }
' "$readme" 2> "$scratch/blocks"
blocks=$(cat "$scratch/blocks")
grep -q 'techsupport serve' "$scratch/run.sh" && [ "$blocks" -ge 3 ] ||
  { echo "FAIL: the README has no marked blocks that start a service ($blocks blocks)"; exit 1; }

cd "$clone"
set +e
HOME=$scratch/home "$private_root" sh -eu "$scratch/run.sh" > "$scratch/out" 2>&1
status=$?
set -e
cat "$scratch/out"
[ $status -eq 77 ] && exit 77
[ $status -eq 0 ] || { echo "FAIL: the README's commands stopped with status $status"; exit 1; }
# The module of the README registered, and its collection completed.
grep -Eq '^pkg/mod ' "$scratch/out" || { echo "FAIL: pkg/mod is not listed"; exit 1; }
grep -Eq '^pkg/mod +basic +completed ' "$scratch/out" ||
  { echo "FAIL: pkg/mod did not complete its basic event"; exit 1; }
echo "the README's commands ran: $blocks blocks"
