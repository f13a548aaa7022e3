#!/usr/bin/env python3
"""`techsupport serve` under systemd's Type=notify: it says READY=1 once its
three sockets are bound (a unit ordered after it finds them), and STOPPING=1
when it is asked to stop; without NOTIFY_SOCKET it says nothing and runs as
before.

Usage: service_readiness_test.py TECHSUPPORT SCRATCH_DIR
"""
import os
import shutil
import signal
import socket
import subprocess
import sys

techsupport, scratch = sys.argv[1], sys.argv[2]
shutil.rmtree(scratch, ignore_errors=True)
os.makedirs(scratch + "/tmp")
sockets = [scratch + "/tmp/mng/tech_support/" + name
           for name in (".tech_mdl_listen", ".tech_listen", ".techsupport_ctl")]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what)


supervisor = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
supervisor.bind(scratch + "/notify")
supervisor.settimeout(30)
env = dict(os.environ, TMPDIR=scratch + "/tmp", NOTIFY_SOCKET=scratch + "/notify")
service = subprocess.Popen([techsupport, "serve"], env=env)
try:
    ready = supervisor.recv(4096).decode()
    # What the sockets are when the supervisor hears of readiness: each
    # there, and a module connects to the first at once.
    there = [os.path.exists(path) for path in sockets]
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.connect(sockets[0])
        connected = True
    except OSError:
        connected = False
    probe.close()
    check("READY=1" in ready.split("\n"), "no READY=1 in " + repr(ready))
    check("STATUS=listening on " + sockets[0] in ready.split("\n"),
          "no STATUS naming the module socket in " + repr(ready))
    check(all(there), "READY=1 came before the sockets were there: " + repr(there))
    check(connected, "the module socket took no connection once ready")
    service.send_signal(signal.SIGTERM)
    stopping = supervisor.recv(4096).decode()
    check(stopping == "STOPPING=1", "asked to stop, it said " + repr(stopping))
    check(service.wait(30) == 0, "it did not stop with status 0")
except socket.timeout:
    check(False, "the service told its supervisor nothing within 30 seconds")
finally:
    if service.poll() is None:
        service.kill()
        service.wait()

# Without a supervisor: the same service, nothing to tell, the same start.
del env["NOTIFY_SOCKET"]
plain = subprocess.Popen([techsupport, "serve"], env=env)
probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
for _ in range(300):
    try:
        probe.connect(sockets[0])
        break
    except OSError:
        subprocess.run(["sleep", "0.1"])
else:
    check(False, "without NOTIFY_SOCKET the service never listened")
probe.close()
plain.send_signal(signal.SIGTERM)
check(plain.wait(30) == 0, "without NOTIFY_SOCKET it did not stop with status 0")

sys.exit(1 if failures else 0)
