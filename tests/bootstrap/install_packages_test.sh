#!/bin/sh
# .ci/install-packages decides what is missing and how to install it. Each
# case runs it with a PATH of stand-ins only: dpkg-query knows the packages
# of $installed (there is none for no-dpkg), id answers $uid, sudo exists when the case says so, and
# apt-get and sudo log what they were asked to do (apt-get fails when the
# case says so). Nothing real is queried or installed.
#
# Usage: install_packages_test.sh SCRIPT SCRATCH_DIR
set -eu
script=$1 scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
cat > "$scratch/packages" <<'LIST'
# a comment, then an empty line

cmake        demo
libfoo-dev   demo test
libgtest-dev test
clang-format lint
LIST

status=0
fail() {
  echo "FAIL: $case_name: $*"
  status=1
}

# run_case NAME UID HAS_SUDO APT_FAILS "INSTALLED..." PURPOSE...: runs the
# script; its exit status, output and the stand-ins' log are then in
# $rc, $scratch/out and $scratch/calls.
run_case() {
  case_name=$1 uid=$2 has_sudo=$3 apt_fails=$4 installed=$5
  shift 5
  bin=$scratch/bin
  rm -rf "$bin"
  mkdir -p "$bin"
  for tool in awk dirname; do ln -s "$(command -v $tool)" "$bin/$tool"; done
  printf '#!/bin/sh\necho %s\n' "$uid" > "$bin/id"
  [ "$installed" = no-dpkg ] || cat > "$bin/dpkg-query" <<STUB
#!/bin/sh
for last; do :; done
for p in $installed; do
  [ "\$p" = "\$last" ] && { printf 'install ok installed'; exit 0; }
done
echo "dpkg-query: no packages found matching \$last" >&2
exit 1
STUB
  cat > "$bin/apt-get" <<STUB
#!/bin/sh
echo "apt-get \$*" >> "$scratch/calls"
exit $apt_fails
STUB
  if [ "$has_sudo" = yes ]; then
    printf '#!/bin/sh\necho "sudo $1" >> "%s"\nexec "$@"\n' "$scratch/calls" > "$bin/sudo"
  fi
  chmod +x "$bin"/*
  : > "$scratch/calls"
  rc=0
  PATH=$bin /bin/sh "$script" --list "$scratch/packages" "$@" > "$scratch/out" 2>&1 || rc=$?
}

expect_rc() { [ "$rc" -eq "$1" ] || fail "exit status $rc, not $1; output: $(cat "$scratch/out")"; }
expect_out() { grep -qF -- "$1" "$scratch/out" || fail "no '$1' in: $(cat "$scratch/out")"; }
expect_calls() {
  printf '%s' "$1" > "$scratch/calls.expected"
  [ -z "$1" ] || echo >> "$scratch/calls.expected"
  cmp -s "$scratch/calls.expected" "$scratch/calls" ||
    fail "calls were: [$(cat "$scratch/calls")], not [$1]"
}

run_case "nothing missing" 0 yes 0 "cmake libfoo-dev libgtest-dev" demo test
expect_rc 0
[ ! -s "$scratch/out" ] || fail "printed: $(cat "$scratch/out")"
expect_calls ""

# Only the packages of the purposes asked for are looked at: clang-format
# (lint) is missing, and demo does not need it.
run_case "other purposes missing" 1000 no 0 "cmake libfoo-dev" demo
expect_rc 0
expect_calls ""

run_case "root installs with apt-get" 0 yes 0 "cmake" demo test
expect_rc 0
expect_out "installing the packages that make demo test needs: libfoo-dev libgtest-dev"
expect_calls "apt-get update -qq
apt-get install -y -qq --no-install-recommends libfoo-dev libgtest-dev"

run_case "a user installs through sudo" 1000 yes 0 "libfoo-dev" demo
expect_rc 0
expect_out "installing the packages that make demo needs: cmake (through sudo)"
expect_calls "sudo apt-get
apt-get update -qq
sudo apt-get
apt-get install -y -qq --no-install-recommends cmake"

run_case "a user without sudo" 1000 no 0 "" lint
expect_rc 1
expect_out "make lint needs these packages, which are not installed: clang-format"
expect_out "this is not root and there is no sudo; run this as root, then make again:"
expect_out "  apt-get install -y --no-install-recommends clang-format"
expect_calls ""

run_case "apt-get fails" 0 no 100 "" demo
expect_rc 1
expect_out "apt-get could not install them; run this as root, then make again:"
expect_out "  apt-get install -y --no-install-recommends cmake libfoo-dev"

# Off Debian the packages cannot be checked: say what is needed and go on.
run_case "no dpkg-query" 0 no 0 no-dpkg demo
expect_rc 0
expect_out "cannot be checked; the build needs (by their Debian names): cmake libfoo-dev"
expect_calls ""

[ $status -eq 0 ] && echo "every case decided as expected"
exit $status
