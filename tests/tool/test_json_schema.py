"""Every corvane command's --json output against its documented schema (docs/schema/), run against
corvane-sim: successes, failures (the failure object) and stream's JSON lines."""

import json
import os
import pathlib
import subprocess

import jsonschema
import pytest

TOOL = os.environ.get("CORVANE_TOOL", "")
SIM = os.environ.get("CORVANE_SIM", "")
SCHEMAS = pathlib.Path(__file__).resolve().parents[2] / "docs" / "schema"
pytestmark = pytest.mark.skipif(not (TOOL and SIM), reason="CORVANE_TOOL and CORVANE_SIM are set by ctest")
NO_NAMESPACE = 125  # corvane-sim run: no private mount namespace here


def schema(name):
    document = json.loads((SCHEMAS / f"{name}.json").read_text())
    jsonschema.Draft202012Validator.check_schema(document)
    return jsonschema.Draft202012Validator(document)


def corvane(*arguments, code=0):
    result = subprocess.run([TOOL, *arguments, "--json"], capture_output=True, text=True, timeout=120)
    assert result.returncode == code, f"{arguments}: {result.returncode}\n{result.stdout}\n{result.stderr}"
    return result.stdout


def check(name, text):
    errors = sorted(schema(name).iter_errors(json.loads(text)), key=lambda e: list(e.path))
    assert not errors, "\n".join(f"{list(e.path)}: {e.message}" for e in errors[:5])


@pytest.fixture(scope="module")
def sim():
    process = subprocess.Popen([SIM, "--exposure-scale", "0"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               text=True)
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


def test_every_schema_is_valid_and_names_its_command():
    names = sorted(p.stem for p in SCHEMAS.glob("*.json"))
    assert "failure" in names
    for name in names:
        assert schema(name).schema["title"].startswith(("corvane ", "A failed command"))


def test_spectrometer_commands(sim, tmp_path):
    vx = sim["VX640"]
    block = tmp_path / "block.bin"
    cases = [
        ("ports", ["ports"]),
        ("info", ["info", vx]),
        ("spectrum", ["read", vx, "--samples", "--csv", str(tmp_path / "s.csv")]),
        ("spectrum", ["read", vx, "-t", "200000", "--axis", "pixel"]),
        ("spectrum", ["trigger", vx]),
        ("get", ["get", vx, "integration-time", "serial-number", "filter-state", "temperature"]),
        ("parameter-list", ["get", "--list"]),
        ("set", ["set", vx, "average-times", "2"]),
        ("calibration", ["calibration", "get", vx]),
        ("storage", ["storage", "read", vx, "1", str(block)]),
        ("raw", ["raw", vx, "01A500000000"]),
    ]
    for name, arguments in cases:
        check(name, corvane(*arguments))


def test_stream_lines(sim):
    lines = corvane("stream", sim["VX640"], "--count", "3").splitlines()
    assert len(lines) == 4
    for line in lines:
        check("stream", line)
    assert [json.loads(line)["type"] for line in lines] == ["spectrum"] * 3 + ["summary"]


def test_board_console_and_package_commands(sim, tmp_path):
    qb, console = sim["QB730"], sim["CONSOLE"]
    image = tmp_path / "image.bin"
    image.write_bytes(bytes(range(256)) * 40)
    package = tmp_path / "fw.rbl"
    cases = [
        ("led", ["led", "get", qb]),
        ("led", ["led", "get", qb, "2"]),
        ("led", ["led", "set", qb, "1", "300"]),
        ("board", ["board", "info", qb]),
        ("board", ["board", "set-serial", qb, "QB-SCHEMA"]),
        ("package", ["package", "make", str(image), str(package), "--version", "1.1.0"]),
        ("package", ["package", "info", str(package)]),
        ("query", ["query", console]),
        ("update", ["update", console, str(package), "--device-wait", "300"]),
    ]
    for name, arguments in cases:
        check(name, corvane(*arguments))


def test_failures_print_the_failure_object(sim, tmp_path):
    (tmp_path / "fw.bin").write_bytes(b"not a package")
    cases = [
        (["read", sim["VX640"], "-a", "500"], 2, "usage"),
        (["get", sim["VX640"], "tec-status"], 3, "not_supported"),
        (["info", str(tmp_path / "no-such-port")], 6, "io_error"),
        (["info", sim["QB730"]], 5, "timeout"),
        (["package", "info", str(tmp_path / "fw.bin")], 7, "invalid_data"),
        (["no-such-command"], 2, "usage"),
    ]
    for arguments, code, failure_class in cases:
        text = corvane(*arguments, code=code)
        check("failure", text)
        document = json.loads(text)
        assert document["code"] == code
        assert document["class"] == failure_class, document


def test_discover_under_corvane_sim_run():
    result = subprocess.run([SIM, "run", "--exposure-scale", "0", "--", TOOL, "discover", "--json"],
                            capture_output=True, text=True, timeout=120)
    if result.returncode == NO_NAMESPACE:
        pytest.skip(result.stderr.strip())
    assert result.returncode == 0, result.stderr
    check("discover", result.stdout)
    kinds = {entry["kind"] for entry in json.loads(result.stdout) if entry["state"] == "found"}
    assert kinds == {"spectrometer", "board"}


def test_doctor_on_each_kind_of_port(sim, tmp_path):
    # Named ports only: doctor then looks at nothing else of the machine. The three devices are
    # found; a missing name is a problem (exit 1) with its finding.
    report = corvane("doctor", sim["VX640"], sim["QB730"], sim["CONSOLE"])
    check("doctor", report)
    kinds = [entry["device"]["kind"] for entry in json.loads(report)["ports"]]
    assert kinds == ["spectrometer", "board", "firmware_console"]
    missing = corvane("doctor", str(tmp_path / "no-such-port"), code=1)
    check("doctor", missing)
    assert json.loads(missing)["ports"][0]["access"] == "missing"
