#!/bin/sh
# The system service's unit as the tools component installs it: where
# systemd reads the packages' units below the prefix, its ExecStart naming
# the command that the same install put there, and `systemd-analyze
# verify` content with it. The hardening must leave the machine's /tmp
# (where the modules look for the sockets) and the home directories (where
# modules register files and bundles go) as they are, and root its power
# to read and hand over files.
#
# Usage: check_unit.sh CMAKE BUILD_DIR SCRATCH_DIR
# Exits 77 (skipped) where systemd-analyze is missing.
set -eu
cmake=$1 build=$2 scratch=$3
command -v systemd-analyze > /dev/null || { echo "SKIP: systemd-analyze is not installed"; exit 77; }
rm -rf "$scratch"
prefix=$scratch/usr
"$cmake" --install "$build" --component tools --prefix "$prefix" > "$scratch.install.log"
unit=$prefix/lib/systemd/system/techsupport.service
[ -f "$unit" ] || { echo "FAIL: the tools component installs no $unit"; exit 1; }
status=0
fail() {
  echo "FAIL: $*"
  status=1
}
value() { sed -n "s/^$1=//p" "$unit"; }

[ "$(value ExecStart)" = "$prefix/bin/techsupport serve" ] ||
  fail "ExecStart is '$(value ExecStart)', not the installed $prefix/bin/techsupport serve"
[ "$(value Type)" = notify ] || fail "Type is '$(value Type)', not notify"
[ "$(value Restart)" = on-failure ] || fail "Restart is '$(value Restart)', not on-failure"
[ "$(value WantedBy)" = multi-user.target ] || fail "WantedBy is '$(value WantedBy)'"
for option in PrivateTmp ProtectHome PrivateUsers DynamicUser User; do
  [ -z "$(value $option)" ] || fail "$option= would keep the service from its modules or their files"
done
for cap in CAP_DAC_OVERRIDE CAP_CHOWN CAP_SETUID CAP_SETGID; do
  value CapabilityBoundingSet | grep -qw $cap || fail "CapabilityBoundingSet lacks $cap"
done
[ -n "$(value NoNewPrivileges)" ] && [ -n "$(value ProtectSystem)" ] ||
  fail "the unit is not hardened"

# Offline: systemd need not run here; the unit's own words and its
# ExecStart are what is checked.
out=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$unit" 2>&1) ||
  fail "systemd-analyze verify failed"
if [ -n "$out" ]; then
  printf 'systemd-analyze verify:\n%s\n' "$out"
  status=1
fi
[ $status -eq 0 ] && echo "the unit verifies: $unit"
exit $status
