"""corvane doctor against the simulators, a silent pseudo-terminal, a port held by another process,
and device nodes a non-root user may not open."""

import json
import os
import pwd
import subprocess
import sys
import time

import pytest

TOOL = os.environ.get("CORVANE_TOOL", "")
SIM = os.environ.get("CORVANE_SIM", "")
pytestmark = pytest.mark.skipif(not (TOOL and SIM), reason="CORVANE_TOOL and CORVANE_SIM are set by ctest")


def doctor(*arguments, user=None, groups="init"):
    """Runs corvane doctor --json; with user, as that user (groups: init = the group database's,
    clear = none at all, the state of a session started before a group change)."""
    command = [TOOL, "doctor", "--json", *arguments]
    if user is not None:
        entry = pwd.getpwnam(user)
        command = ["setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}",
                   "--init-groups" if groups == "init" else "--clear-groups", *command]
    result = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert result.returncode in (0, 1), result.stderr
    report = json.loads(result.stdout)
    assert report["problems"] == (result.returncode == 1)
    return {entry["port"]: entry for entry in report["ports"]}, report


def findings(entry):
    return {f["id"]: f for f in entry["findings"]}


@pytest.fixture
def sim():
    # One per test: a test that claims a port exclusively leaves the claim on the terminal, which
    # the simulator keeps open.
    process = subprocess.Popen([SIM], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
    ports = {}
    while len(ports) < 3:
        line = process.stdout.readline()
        assert line, "corvane-sim ended before it printed its ports"
        words = line.split()
        if len(words) >= 2 and words[0] in ("VX640", "QB730", "CONSOLE"):
            ports[words[0]] = words[1]
    yield ports
    process.terminate()
    process.wait(timeout=30)


@pytest.fixture
def silent_port():
    """A pseudo-terminal nobody answers on."""
    master, slave = os.openpty()
    path = os.ttyname(slave)
    os.close(slave)
    yield path
    os.close(master)


def test_each_device_kind_and_a_silent_port(sim, silent_port):
    ports, report = doctor(sim["VX640"], sim["QB730"], sim["CONSOLE"], silent_port)
    expected = {sim["VX640"]: ("spectrometer", "VX640SIM0001"), sim["QB730"]: ("board", "QB730SIM0001"),
                sim["CONSOLE"]: ("firmware-console", None)}
    for port, (kind, serial) in expected.items():
        entry = ports[port]
        assert entry["access"] == "ok" and entry["device"]["kind"] == kind, entry
        assert not any(f["problem"] for f in entry["findings"]), entry
        if serial:
            assert entry["device"]["serial_number"] == serial
        assert entry["listed"] is False  # pseudo-terminals are not in the system's list
    assert ports[sim["CONSOLE"]]["device"]["firmware_version"] == "1.0.3"
    silent = ports[silent_port]
    assert silent["access"] == "ok" and silent["device"] is None
    assert findings(silent)["silent"]["problem"] and findings(silent)["silent"]["fix"]
    assert report["problems"]


# Claims a port as serial libraries do (exclusive mode and a lock) until stdin closes, then
# releases it (the exclusive mode outlives the descriptor while the simulator keeps the terminal
# open, as a real port's does not).
HOLDER = """
import fcntl, os, sys, termios
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
fcntl.ioctl(fd, termios.TIOCEXCL)
if sys.argv[2] == "lock":
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
print("holding", flush=True)
sys.stdin.read()
fcntl.ioctl(fd, termios.TIOCNXCL)
"""


@pytest.mark.parametrize("claim", ["lock", "exclusive-mode-only"])
def test_a_port_held_by_another_process_names_it(sim, claim):
    if claim == "exclusive-mode-only" and os.geteuid() == 0 and os.environ.get("CORVANE_TOOL_EMULATOR"):
        # Root opens through exclusive mode and asks for it with TIOCGEXCL, which qemu-user does
        # not pass on to the kernel.
        pytest.skip("the tool runs under an emulator that does not support TIOCGEXCL")
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, sim["VX640"], claim], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "holding"
        ports, _ = doctor(sim["VX640"])
        entry = ports[sim["VX640"]]
        assert entry["access"] == "busy"
        assert holder.pid in [h["pid"] for h in entry["holders"]]
        busy = findings(entry)["busy"]
        assert str(holder.pid) in busy["message"]
        if claim == "lock":  # the lock names its owner
            assert f"kill {holder.pid}" in busy["fix"]
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    # Released, the port answers again.
    ports, _ = doctor(sim["VX640"])
    assert ports[sim["VX640"]]["device"]["kind"] == "spectrometer"


@pytest.fixture
def test_user():
    if os.geteuid() != 0:
        pytest.skip("creating a user needs root")
    name = f"cvdoc{os.getpid()}"
    subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name], check=True)
    yield name
    subprocess.run(["userdel", name], check=False)


def test_permission_findings_for_a_user_outside_the_ports_group(sim, test_user):
    port = sim["VX640"]
    before = os.stat(port)
    try:
        # The usual node of a USB adapter: root:dialout, rw for the group.
        os.chown(port, 0, 20)
        os.chmod(port, 0o660)
        ports, _ = doctor(port, user=test_user)
        entry = ports[port]
        assert (entry["access"], entry["owner"], entry["group"], entry["mode"]) == \
            ("permission-denied", "root", "dialout", "crw-rw----")
        assert entry["user_in_group"] is False
        assert findings(entry)["not-in-group"]["fix"].startswith(f"sudo usermod -aG dialout {test_user}")

        subprocess.run(["usermod", "-aG", "dialout", test_user], check=True)
        # A session that started before the change still lacks the group.
        ports, _ = doctor(port, user=test_user, groups="clear")
        assert "group-not-active" in findings(ports[port])
        # A new login has it: the port opens and the spectrometer answers.
        ports, _ = doctor(port, user=test_user)
        assert ports[port]["access"] == "ok" and ports[port]["device"]["kind"] == "spectrometer"

        # Owner-only: no group to join; the fix is the udev rules.
        os.chmod(port, 0o600)
        ports, _ = doctor(port, user=test_user)
        assert ports[port]["access"] == "permission-denied"
        assert "udev" in findings(ports[port])["permission-denied"]["fix"]
    finally:
        os.chown(port, before.st_uid, before.st_gid)
        os.chmod(port, before.st_mode & 0o7777)


def test_a_missing_port():
    ports, report = doctor("/dev/corvane-doctor-no-such-port", "--no-probe")
    assert ports["/dev/corvane-doctor-no-such-port"]["access"] == "missing" and report["problems"]


def test_a_node_this_user_may_not_open(silent_port):
    # Run by a non-root user (root opens everything): a node of its own without read and write.
    if os.geteuid() == 0:
        pytest.skip("root may open any node; the test with a created user covers this")
    os.chmod(silent_port, 0o000)
    ports, _ = doctor(silent_port)
    entry = ports[silent_port]
    assert entry["access"] == "permission-denied" and "permission-denied" in findings(entry)
