"""corvane doctor against the simulators, a silent pseudo-terminal, a port held by another process,
and device nodes a non-root user may not open."""

import fcntl
import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

TOOL = os.environ.get("CORVANE_TOOL", "")
SIM = os.environ.get("CORVANE_SIM", "")
pytestmark = pytest.mark.skipif(not (TOOL and SIM), reason="CORVANE_TOOL and CORVANE_SIM are set by ctest")


@pytest.fixture(scope="module")
def reachable_tool():
    """The tool and its library copied to a folder every user can enter: the build tree may sit in
    one that the created user cannot (a clone in a 0700 home). Yields (tool, library folder)."""
    library, soname = os.environ.get("CORVANE_LIBRARY", ""), os.environ.get("CORVANE_LIBRARY_SONAME", "")
    if not (library and soname):
        pytest.skip("CORVANE_LIBRARY and CORVANE_LIBRARY_SONAME are set by ctest")
    folder = tempfile.mkdtemp(prefix="corvane-doctor-")
    os.chmod(folder, 0o755)
    shutil.copy(TOOL, os.path.join(folder, "corvane"))
    shutil.copy(library, os.path.join(folder, soname))
    yield os.path.join(folder, "corvane"), folder
    shutil.rmtree(folder, ignore_errors=True)


def doctor(*arguments, user=None, groups="init", tool=None):
    """Runs corvane doctor --json; with user, as that user (groups: init = the group database's,
    clear = none at all, the state of a session started before a group change) and the copy of
    the tool that `tool` (reachable_tool) names."""
    environment = None
    command = [TOOL, "doctor", "--json", *arguments]
    if user is not None:
        program, library_folder = tool
        environment = dict(os.environ, LD_LIBRARY_PATH=library_folder)
        entry = pwd.getpwnam(user)
        command = ["setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}",
                   "--init-groups" if groups == "init" else "--clear-groups", program, *command[1:]]
    result = subprocess.run(command, capture_output=True, text=True, timeout=120, env=environment,
                            cwd="/")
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
                sim["CONSOLE"]: ("firmware_console", None)}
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


def test_permission_findings_for_a_user_outside_the_ports_group(sim, test_user, reachable_tool):
    port = sim["VX640"]
    before = os.stat(port)
    try:
        # The usual node of a USB adapter: root:dialout, rw for the group.
        os.chown(port, 0, 20)
        os.chmod(port, 0o660)
        ports, _ = doctor(port, user=test_user, tool=reachable_tool)
        entry = ports[port]
        assert (entry["access"], entry["owner"], entry["group"], entry["mode"]) == \
            ("permission_denied", "root", "dialout", "crw-rw----")
        assert entry["user_in_group"] is False
        assert findings(entry)["not_in_group"]["fix"].startswith(f"sudo usermod -aG dialout {test_user}")

        subprocess.run(["usermod", "-aG", "dialout", test_user], check=True)
        # A session that started before the change still lacks the group.
        ports, _ = doctor(port, user=test_user, groups="clear", tool=reachable_tool)
        assert "group_not_active" in findings(ports[port])
        # A new login has it: the port opens and the spectrometer answers.
        ports, _ = doctor(port, user=test_user, tool=reachable_tool)
        assert ports[port]["access"] == "ok" and ports[port]["device"]["kind"] == "spectrometer"

        # Owner-only: no group to join; the fix is the udev rules.
        os.chmod(port, 0o600)
        ports, _ = doctor(port, user=test_user, tool=reachable_tool)
        assert ports[port]["access"] == "permission_denied"
        assert "udev" in findings(ports[port])["permission_denied"]["fix"]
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
    assert entry["access"] == "permission_denied" and "permission_denied" in findings(entry)


@pytest.fixture
def silent_line():
    """A pseudo-terminal nobody answers on, with its master side to see what reached the line."""
    master, slave = os.openpty()
    path = os.ttyname(slave)
    os.close(slave)
    os.set_blocking(master, False)
    yield path, master
    os.close(master)


def received(master):
    """What reached the line so far (EIO: nobody has the other side open, so nothing did)."""
    try:
        return os.read(master, 4096)
    except (BlockingIOError, OSError):
        return b""


# Has a port open, as a terminal program does: no exclusive mode, no lock.
OPENER = """
import os, sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
print("holding", flush=True)
sys.stdin.read()
"""


def test_a_port_open_in_another_process_is_reported_and_not_probed(silent_line):
    path, master = silent_line
    holder = subprocess.Popen([sys.executable, "-c", OPENER, path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "holding"
        ports, report = doctor(path)
        entry = ports[path]
        assert entry["access"] == "in_use", entry
        assert holder.pid in [h["pid"] for h in entry["holders"]]
        assert str(holder.pid) in findings(entry)["in_use"]["message"]
        assert report["problems"]
        assert received(master) == b"", "doctor wrote to a port another process has open"
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    # Closed there, the port is probed again (and nothing answers).
    ports, _ = doctor(path)
    assert ports[path]["access"] == "ok" and "silent" in findings(ports[path])
    assert received(master) != b""


# In a private mount namespace with a devpts instance of its own, opens the pseudo-terminal with
# the same number as argv[1] and holds it: the same device number, another node.
OTHER_INSTANCE = """
import ctypes, os, subprocess, sys, tempfile
libc = ctypes.CDLL(None, use_errno=True)
libc.ptsname.restype = ctypes.c_char_p
target = sys.argv[1].rsplit("/", 1)[1]
mount = tempfile.mkdtemp()
subprocess.run(["mount", "-t", "devpts", "-o", "newinstance,ptmxmode=0666", "devpts", mount], check=True)
masters = []
while True:
    master = os.open(os.path.join(mount, "ptmx"), os.O_RDWR | os.O_NOCTTY)
    masters.append(master)
    if libc.ptsname(master).decode().rsplit("/", 1)[1] == target:
        break
libc.unlockpt(master)
slave = os.open(os.path.join(mount, target), os.O_RDWR | os.O_NOCTTY)
for m in masters:
    os.close(m)
print("holding", flush=True)
sys.stdin.read()
"""


def test_holders_are_matched_by_the_node_not_its_number(sim):
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("a second devpts instance needs root and unshare")
    port = sim["VX640"]
    holder = subprocess.Popen(["unshare", "--mount", "--propagation", "private", sys.executable, "-c", OTHER_INSTANCE,
                               port], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        if holder.stdout.readline().strip() != "holding":
            pytest.skip("no second devpts instance could be made here")
        ports, _ = doctor(port)
        entry = ports[port]
        assert holder.pid not in [h["pid"] for h in entry["holders"]]
        assert entry["access"] == "ok" and entry["device"]["kind"] == "spectrometer", entry
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)


def test_a_name_that_is_not_utf8_is_refused_as_the_library_refuses_it(silent_line, tmp_path):
    path, master = silent_line
    link = os.path.join(os.fsencode(str(tmp_path)), b"port-\xff")
    os.symlink(path, link)
    result = subprocess.run([TOOL, "doctor", "--json", link], capture_output=True, text=True, timeout=120)
    assert result.returncode == 1, result.stderr
    (entry,) = json.loads(result.stdout)["ports"]
    assert entry["access"] == "invalid_name" and findings(entry)["invalid_name"]["problem"], entry
    assert received(master) == b""
    text = subprocess.run([TOOL, "doctor", link], capture_output=True, timeout=120).stdout
    assert b"access: ok" not in text and b"\\xFF" in text, text


def test_a_named_port_is_the_only_one_examined():
    # Under corvane-sim run the system lists the simulated adapters; naming one examines it alone.
    result = subprocess.run([SIM, "run", "--exposure-scale", "0", "--", TOOL, "doctor", "--json", "/dev/ttyUSB0"],
                            capture_output=True, text=True, timeout=120)
    if result.returncode == 125:
        pytest.skip("no private namespace here: " + result.stderr)
    assert result.returncode == 0, result.stdout + result.stderr
    report = json.loads(result.stdout)
    assert [entry["port"] for entry in report["ports"]] == ["/dev/ttyUSB0"]
    assert report["ports"][0]["device"]["kind"] == "spectrometer"
