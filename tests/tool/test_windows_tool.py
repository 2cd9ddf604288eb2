"""corvane.exe under wine, as a Windows user runs it, against the host's simulators on pseudo-terminals
that wine maps to COM ports (scripts/run-windows-tests.sh names them in CORVANE_TEST_COM_*)."""

import csv
import json
import os
import re
import selectors
import shlex
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree

import pytest

TOOL = shlex.split(os.environ.get("CORVANE_TOOL_COMMAND", ""))
MAKE_RBL = shlex.split(os.environ.get("CORVANE_MAKE_RBL_COMMAND", ""))
HOST_TEST_VIEW = os.environ.get("CORVANE_HOST_TEST_VIEW", "")
ROLES = ("VX640", "SILENT", "BOARD", "CONSOLE", "HELD", "VIEW")
PORTS = {role: os.environ.get(f"CORVANE_TEST_COM_{role}", "") for role in ROLES}
pytestmark = pytest.mark.skipif(
    not (TOOL and all(PORTS.values())),
    reason="run scripts/run-windows-tests.sh, which maps simulated devices to COM ports")


def wine(command, timeout=120, **options):
    """Runs a Windows program under wine. Wine's launcher now and then fails to start a program when
    another one is starting: status 1 within moments, nothing printed. Such a start is tried again;
    a program that ran is never run twice."""
    for attempt in range(2):
        result = subprocess.run(command, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL,
                                **options)
        if not (result.returncode == 1 and not result.stdout and not result.stderr) or attempt == 1:
            return result
    return result


def corvane(*arguments, expect=0, timeout=120):
    result = wine([*TOOL, *arguments], timeout=timeout)
    if expect is not None:
        assert result.returncode == expect, f"corvane {' '.join(arguments)}: {result.returncode}\n{result.stdout}\n{result.stderr}"
    return result


def corvane_json(*arguments, expect=0):
    return json.loads(corvane(*arguments, "--json", expect=expect).stdout)


def windows_path(path):
    """The name under which a Windows program sees a host file (wine's Z: drive is the root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def test_ports_lists_the_mapped_com_ports():
    listed = {entry["port"]: entry for entry in corvane_json("ports")}
    for role, port in PORTS.items():
        assert port in listed, f"{role} port {port} is not listed: {sorted(listed)}"
        # Each port has its description field; wine's device set has no text for mapped ports.
        assert isinstance(listed[port]["description"], str)
    table = corvane("ports").stdout
    assert table.splitlines()[0].split() == ["PORT", "DESCRIPTION"]
    assert all(port in table for port in PORTS.values())


def test_info_names_the_simulated_spectrometer():
    info = corvane_json("info", PORTS["VX640"])
    assert info["serial_number"] == "VX640SIM0001"
    assert info["protocol"] == "VX640"
    assert info["sensor"]["pixel_count"] > 0
    assert info["parameters"]["serial_number"] == "VX640SIM0001"
    assert "serial number: VX640SIM0001" in corvane("info", PORTS["VX640"]).stdout


def test_read_writes_the_csv_and_the_svg(tmp_path):
    pixels = corvane_json("info", PORTS["VX640"])["sensor"]["pixel_count"]
    csv_file, svg_file = os.path.join(tmp_path, "s.csv"), os.path.join(tmp_path, "s.svg")
    corvane("read", PORTS["VX640"], "--integration-time", "20000", "--csv", windows_path(csv_file), "--svg",
            windows_path(svg_file))
    with open(csv_file, newline="") as f:
        text = f.read()
    assert "# serial_number: VX640SIM0001" in text and "# integration_time: 20000 us" in text
    rows = list(csv.reader(line for line in text.splitlines() if not line.startswith("#")))
    assert rows[0] == ["pixel", "wavelength_nm", "raw_counts", "intensity_counts"]
    assert len(rows) == pixels + 1
    assert [int(row[0]) for row in rows[1:]] == list(range(pixels))
    wavelengths = [float(row[1]) for row in rows[1:]]
    assert wavelengths == sorted(wavelengths) and wavelengths[0] > 0  # the device is calibrated
    assert any(int(row[2]) > 0 for row in rows[1:])
    svg = ElementTree.parse(svg_file).getroot()  # well-formed
    assert svg.tag == "{http://www.w3.org/2000/svg}svg"
    lines = [element for element in svg.iter("{http://www.w3.org/2000/svg}polyline")]
    assert len(lines) == 1 and len(lines[0].get("points").split()) == pixels  # the spectrum, a point a pixel


def test_stream_for_two_seconds_reports_its_rate():
    started = time.monotonic()
    result = corvane("stream", PORTS["VX640"], "--seconds", "2", "--json")
    lines = [json.loads(line) for line in result.stdout.splitlines()]  # a line per spectrum, then the summary
    document = lines[-1]
    assert document["type"] == "summary" and all(line["type"] == "spectrum" for line in lines[:-1])
    assert document["spectra"] == len(lines) - 1 > 0 and document["spectra_per_second"] > 0
    assert time.monotonic() - started >= 2  # it ran for its time, not until a count
    assert "spectra/s" in corvane("stream", PORTS["VX640"], "--seconds", "0.5").stdout


def test_ctrl_c_ends_a_stream_cleanly():
    # wine hands SIGINT to the program's console control handlers as Ctrl-C.
    stream = subprocess.Popen([*TOOL, "stream", PORTS["VX640"]], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        seen = ""
        with selectors.DefaultSelector() as selector:
            selector.register(stream.stdout, selectors.EVENT_READ)
            deadline = time.monotonic() + 60
            while "spectra/s" not in seen and time.monotonic() < deadline:  # the first live line
                if selector.select(timeout=1):
                    line = stream.stdout.readline()
                    assert line, f"the stream ended: {seen}"
                    seen += line
        assert "spectra/s" in seen, seen
        stream.send_signal(signal.SIGINT)
        out, err = stream.communicate(timeout=60)
    finally:
        if stream.poll() is None:
            stream.kill()
            stream.wait()
    assert stream.returncode == 130, f"{stream.returncode}\n{seen}{out}\n{err}"
    assert "(interrupted)" in out, seen + out
    assert corvane_json("info", PORTS["VX640"])["serial_number"] == "VX640SIM0001"  # the port works again


@pytest.mark.parametrize("name, value, expected", [
    ("integration-time", "20000", 20000),
    ("average-times", "128", 128),
    ("filter-state", "on", True),
    ("grating", "1200 l/mm", "1200 l/mm"),
])
def test_set_and_get_read_back(name, value, expected):
    key = name.replace("-", "_")  # the JSON keys are snake_case
    assert corvane_json("set", PORTS["VX640"], name, value)[key] == expected
    assert corvane_json("get", PORTS["VX640"], name)[key] == expected


def test_a_value_outside_the_range_is_refused():
    refused = corvane("set", PORTS["VX640"], "average-times", "500", expect=2)
    assert "1" in refused.stderr and "128" in refused.stderr


def test_led_duties_on_the_board():
    assert corvane_json("led", "set", PORTS["BOARD"], "2", "700")["read_back"] == 700
    assert corvane_json("led", "get", PORTS["BOARD"])["duties"][2] == 700
    assert "LED channel 2: duty 700" in corvane("led", "get", PORTS["BOARD"], "2").stdout
    corvane("led", "set", PORTS["BOARD"], "0", "1001", expect=2)  # above full duty


def test_query_then_update_the_firmware_console_with_progress(tmp_path):
    query = corvane_json("query", PORTS["CONSOLE"])
    assert query["firmware_version"] == "1.0.3"
    payload, package = os.path.join(tmp_path, "payload.bin"), os.path.join(tmp_path, "fw.rbl")
    with open(payload, "wb") as f:
        f.write(bytes(range(256)) * 80)
    made = wine([*MAKE_RBL, "--version", "1.1.0", windows_path(payload), windows_path(package)])
    assert made.returncode == 0, made.stderr + made.stdout
    update = corvane("update", PORTS["CONSOLE"], windows_path(package), "--device-wait", "300", timeout=300)
    size = os.path.getsize(package)
    assert f"transfer 100%  {size} / {size} bytes" in update.stderr, update.stderr
    assert "awaiting manual verification" in update.stdout, update.stdout
    assert "upgrade from 1.0.3 to 1.1.0" in update.stdout
    assert corvane_json("query", PORTS["CONSOLE"])["firmware_version"] == "1.1.0"  # after its restart


# Holds a terminal in exclusive mode, as a serial program on the host does, until stdin closes,
# then gives it back (the simulator keeps the terminal open, and the mode with it).
HOLDER = """
import fcntl, os, sys, termios
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
fcntl.ioctl(fd, termios.TIOCEXCL)
print("holding", flush=True)
sys.stdin.read()
fcntl.ioctl(fd, termios.TIOCNXCL)
"""


def test_doctor_names_each_device_a_silent_port_and_a_held_one():
    held_terminal = os.environ.get("CORVANE_TEST_PTY_HELD", "")
    assert held_terminal, "scripts/run-windows-tests.sh names the HELD port's terminal"
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, held_terminal], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "holding"
        result = corvane("doctor", "--json", expect=1)  # problems: a silent and a held port
        report = json.loads(result.stdout)
        assert report["problems"] is True
        ports = {entry["port"]: entry for entry in report["ports"]}
        for role in ROLES:
            assert PORTS[role] in ports and ports[PORTS[role]]["listed"], role

        def ids(role):
            return {f["id"]: f for f in ports[PORTS[role]]["findings"]}

        assert ports[PORTS["VX640"]]["device"]["kind"] == "spectrometer"
        assert ports[PORTS["VX640"]]["device"]["serial_number"] == "VX640SIM0001"
        assert ports[PORTS["BOARD"]]["device"]["kind"] == "board"
        assert ports[PORTS["CONSOLE"]]["device"]["kind"] == "firmware_console"
        for role in ("VX640", "BOARD", "CONSOLE"):
            assert not any(f["problem"] for f in ports[PORTS[role]]["findings"]), ports[PORTS[role]]
        assert ports[PORTS["SILENT"]]["access"] == "ok" and ports[PORTS["SILENT"]]["device"] is None
        assert ids("SILENT")["silent"]["problem"] and ids("SILENT")["silent"]["fix"]
        held = ports[PORTS["HELD"]]
        assert held["access"] == "busy" and held["device"] is None, held
        assert ids("HELD")["busy"]["problem"] and ids("HELD")["busy"]["fix"], held
        text = corvane("doctor", PORTS["HELD"], "--no-probe", expect=None).stdout
        assert re.search(r"^user \S+$", text, re.M), text
        assert f"\n{PORTS['HELD']}\n  access: busy\n  problem: {PORTS['HELD']} is in use by another program." in text, text
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)


@pytest.mark.skipif(not HOST_TEST_VIEW, reason="CORVANE_HOST_TEST_VIEW names the host build's test_view")
def test_view_served_under_wine_draws_frames_in_chromium():
    assert os.access(HOST_TEST_VIEW, os.X_OK), f"{HOST_TEST_VIEW} is missing: build the default preset's test_view"
    # The host's browser test drives headless Chromium against corvane.exe's view.
    environment = dict(os.environ, CORVANE_VIEW_COMMAND=shlex.join(TOOL), CORVANE_VIEW_PORT=PORTS["VIEW"])
    result = subprocess.run([HOST_TEST_VIEW, "--gtest_filter=ViewInBrowser.PlotUpdatesAsSpectraArriveOnBothAxes"],
                            env=environment, capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
    output = result.stdout + result.stderr
    assert result.returncode == 0, output
    assert "[  PASSED  ] 1 test" in output and "SKIPPED" not in output, output
