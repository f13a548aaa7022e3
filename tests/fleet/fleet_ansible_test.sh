#!/usr/bin/env bash
# A fleet of test devices on this machine, collected by the shipped
# playbook over SSH: DEVICES network namespaces on a bridge, each a device
# with its own address, its own sshd (host key and authorised key made
# here, listening on that address only), its own temporary root, a running
# `techsupport serve` and three example modules. Device 2 also runs a
# module that hangs; device 3's sshd is stopped. The controller is a
# network namespace of its own holding the bridge, and the whole test runs
# in a private root, so nothing of it reaches beyond its namespaces or
# onto this machine's files.
#
# usage: fleet_ansible_test.sh TECHSUPPORT EXAMPLE_MODULE HANG_MODULE PLAYBOOK_DIR DEVICES SCRATCH
# Run under ts_private_root; it enters its own network namespace itself.
set -euo pipefail

ts=$1 example=$2 hang=$3 playbook=$4 devices=$5 scratch=$6
if [ "${FLEET_TEST_INSIDE:-}" != 1 ]; then
    for tool in ansible-playbook /usr/sbin/sshd ssh-keygen ip unshare; do
        command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
    done
    [ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root for network namespaces"; exit 77; }
    FLEET_TEST_INSIDE=1 exec unshare --net -- "$0" "$@"
fi

fail() {
    echo "FAIL: $*"
    if [ -f "$scratch/play.log" ]; then tail -n 60 "$scratch/play.log"; fi
    if [ -f "$scratch/dest/fleet.json" ]; then cat "$scratch/dest/fleet.json"; fi
    exit 1
}
rm -rf "$scratch"
mkdir -p "$scratch"/home "$scratch"/dest
chmod 0700 "$scratch"
pids=()
cleanup() {
    # The hung module blocks in its callback and takes no SIGTERM.
    for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    for i in $(seq 1 "$devices"); do ip netns del "tsdev$i" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'fail "a command failed on line $LINENO"' ERR

ip link set lo up
ip link add tsbr0 type bridge
ip addr add 10.77.0.1/16 dev tsbr0
ip link set tsbr0 up
mkdir -p /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$scratch/id" -C fleet-test
cp "$scratch/id.pub" "$scratch/authorized_keys"

address() { echo "10.77.$(($1 / 200 + 1)).$(($1 % 200 + 1))"; }

start_device() {
    local i=$1 root=$scratch/dev$i ns=tsdev$i addr
    addr=$(address "$i")
    mkdir -p "$root/tmp" "$root/bundles"
    ip netns add "$ns"
    ip link add "tsv$i" type veth peer name eth0 netns "$ns"
    ip link set "tsv$i" master tsbr0 up
    ip netns exec "$ns" ip link set lo up
    ip netns exec "$ns" ip addr add "$addr/16" dev eth0
    ip netns exec "$ns" ip link set eth0 up
    TMPDIR=$root/tmp ip netns exec "$ns" "$ts" serve --quiet &
    pids+=($!)
    ssh-keygen -q -t ed25519 -N '' -f "$root/host_key" -C "dev$i"
    cat > "$root/sshd_config" <<CONF
ListenAddress $addr
HostKey $root/host_key
AuthorizedKeysFile $scratch/authorized_keys
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
UseDNS no
GSSAPIAuthentication no
StrictModes no
PidFile $root/sshd.pid
SetEnv TMPDIR=$root/tmp
Subsystem sftp /usr/lib/openssh/sftp-server
CONF
    ip netns exec "$ns" /usr/sbin/sshd -D -f "$root/sshd_config" -E "$root/sshd.log" &
    pids+=($!)
    echo "$!" > "$root/sshd.pid.test"
}

start_modules() {
    local i=$1 root=$scratch/dev$i n want=3
    for m in sys net app; do
        TMPDIR=$root/tmp ip netns exec "tsdev$i" "$example" --name "dev#$m" --dir "$root/$m" \
            >/dev/null 2>&1 &
        pids+=($!)
    done
    if [ "$i" -eq 2 ]; then
        TMPDIR=$root/tmp ip netns exec "tsdev$i" "$hang" rt/hangd hang >/dev/null 2>&1 &
        pids+=($!)
        want=4
    fi
    for _ in $(seq 1 500); do
        n=$(TMPDIR=$root/tmp "$ts" modules --json 2>/dev/null | grep -o '"state": *"connected"' | wc -l || true)
        [ "$n" -ge "$want" ] && return 0
        sleep 0.02
    done
    fail "device $i: $n of $want modules connected"
}

echo "$(date +%T) starting $devices devices"
for i in $(seq 1 "$devices"); do start_device "$i"; done
for i in $(seq 1 "$devices"); do start_modules "$i"; done
for i in $(seq 1 "$devices"); do
    for _ in $(seq 1 250); do
        ip netns exec "tsdev$i" ss -Hltn "src $(address "$i")" | grep -q ':22 ' && break
        sleep 0.02
    done
done
echo "$(date +%T) devices up"
# Device 3's sshd is stopped: the playbook must find it unreachable.
kill "$(cat "$scratch/dev3/sshd.pid.test")"

# The inventory, in JSON (which Ansible reads as YAML): each device's
# address, its bundle directory and the TMPDIR its service runs below.
python3 - "$scratch" "$devices" "$ts" > "$scratch/inventory.json" <<'PY'
import json, sys
scratch, n, ts = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def address(i):
    return "10.77.%d.%d" % (i // 200 + 1, i % 200 + 1)
hosts = {"dev%02d" % i: {"ansible_host": address(i),
                         "techsupport_device_dir": "%s/dev%d/bundles" % (scratch, i),
                         "techsupport_environment": {"TMPDIR": "%s/dev%d/tmp" % (scratch, i)}}
         for i in range(1, n + 1)}
print(json.dumps({"devices": {"hosts": hosts, "vars": {
    "ansible_user": "root",
    "ansible_ssh_private_key_file": scratch + "/id",
    "ansible_ssh_common_args": "-o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                               " -o ConnectTimeout=5 -o GSSAPIAuthentication=no",
    "ansible_python_interpreter": "/usr/bin/python3",
    "techsupport_command": ts,
    "techsupport_become": False,
    "techsupport_timeout": 2}}}, indent=1))
PY

export HOME=$scratch/home ANSIBLE_LOCAL_TEMP=$scratch/home/ansible-local \
    ANSIBLE_REMOTE_TEMP=$scratch/home/ansible-remote ANSIBLE_NOCOLOR=1 \
    ANSIBLE_HOST_KEY_CHECKING=False ANSIBLE_RETRY_FILES_ENABLED=False
start=$(date +%s.%N)
play=0
ansible-playbook -i "$scratch/inventory.json" "$playbook/collect.yml" -f "$devices" \
    -e "techsupport_dest=$scratch/dest" -e techsupport_hosts=devices > "$scratch/play.log" 2>&1 ||
    play=$?
end=$(date +%s.%N)
echo "ansible-playbook over $devices devices: $(python3 -c "print(round($end - $start, 1))") s, exit $play"
[ "${FLEET_TEST_VERBOSE:-}" != 1 ] || cat "$scratch/play.log" "$scratch/dest/fleet.json"
[ "$play" -eq 0 ] || fail "the play was not green (exit $play)"

# Every device but the stopped one: its archive and .sha256, which sha256sum takes.
fetched=0
for i in $(seq 1 "$devices"); do
    d=$(printf 'dev%02d' "$i")
    [ "$i" -eq 3 ] && { [ ! -e "$scratch/dest/$d" ] || ! ls "$scratch/dest/$d"/*.tar.gz >/dev/null 2>&1 || fail "$d: a bundle from a stopped device"; continue; }
    (cd "$scratch/dest/$d" && sha256sum -c --quiet ./*.sha256) || fail "$d: its archive fails sha256sum -c"
    fetched=$((fetched + 1))
done
[ "$fetched" -eq $((devices - 1)) ] || fail "$fetched bundles fetched"

# fleet.json: one entry per device, the stopped one unreachable, the hung one partial.
python3 - "$scratch/dest/fleet.json" "$devices" <<'PY' || fail "fleet.json"
import json, sys
doc = json.load(open(sys.argv[1]))
n = int(sys.argv[2])
got = {d["name"]: d for d in doc["devices"]}
assert len(got) == n, sorted(got)
for i in range(1, n + 1):
    d = got["dev%02d" % i]
    want = {2: "partial", 3: "unreachable"}.get(i, "ok")
    assert d["outcome"] == want, (d["name"], d["outcome"], d.get("reason"))
    if want != "unreachable":
        assert d["bundle"].startswith(d["name"] + "/"), d
assert got["dev03"]["reason"], got["dev03"]
PY

# The hung module timed out in its device's bundle and on the fleet page.
# show exits with the bundle's status: 2, partial.
"$ts" show --json "$scratch/dest/dev02/"*.tar.gz > "$scratch/dev02.json" || [ $? -eq 2 ] ||
    fail "show cannot read dev02's bundle"
status=$(python3 -c '
import json, sys
m = json.load(sys.stdin)
print(" ".join(e["status"] for mod in m["modules"] if mod["name"] == "rt/hangd" for e in mod["events"]))' < "$scratch/dev02.json")
[ "$status" = timed_out ] || fail "rt/hangd in dev02's bundle: '$status'"
fleet=0
"$ts" fleet --json "$scratch/dest" > "$scratch/fleet.out" 2> "$scratch/fleet.err" || fleet=$?
[ "$fleet" -eq 2 ] || { cat "$scratch/fleet.err"; fail "techsupport fleet exit $fleet"; }
python3 - "$scratch/fleet.out" "$devices" <<'PY' || fail "techsupport fleet --json"
import json, sys
doc = json.load(open(sys.argv[1]))
got = {d["name"]: d for d in doc["devices"]}
assert len(got) == int(sys.argv[2]), sorted(got)
assert got["dev02"]["modules"]["rt/hangd"]["status"] == "timed_out", got["dev02"]
assert got["dev03"]["outcome"] == "unreachable", got["dev03"]
assert sum(d["outcome"] == "ok" for d in got.values()) == len(got) - 2
PY
grep -q 'rt/hangd' "$scratch/dest/index.html" || fail "the page lacks the hung module"
# Every link of the page is a file below DEST.
python3 - "$scratch/dest" <<'PY' || fail "a link of the page leaves DEST"
import os, re, sys, urllib.parse
dest = os.path.realpath(sys.argv[1])
page = open(os.path.join(dest, "index.html")).read()
links = re.findall(r'href="([^"]*)"', page)
assert links, "no links"
for link in links:
    path = os.path.realpath(os.path.join(dest, urllib.parse.unquote(link)))
    assert path.startswith(dest + "/") and os.path.isfile(path), link
PY
echo "PASS: $devices devices, $fetched bundles fetched and verified"
