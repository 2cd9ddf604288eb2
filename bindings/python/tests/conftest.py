"""Fixtures: the binding from this source tree, the simulators as child processes."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

BINDING_DIR = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(BINDING_DIR))


def tool(name):
    path = os.environ.get(name)
    if not path:
        pytest.fail(f"{name} is not set (ctest sets it to the built program)")
    return path


class Simulator:
    """A simulator process and the ports it printed ("KIND /dev/pts/N ...")."""

    def __init__(self, command, kinds):
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.ports = {}
        while len(self.ports) < len(kinds):
            line = self.process.stdout.readline()
            if not line:
                self.stop()
                pytest.fail(f"{command[0]} ended before it printed its ports")
            words = line.split()
            if len(words) >= 2 and words[0] in kinds:
                self.ports.setdefault(words[0], words[1])

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


@pytest.fixture(scope="module")
def devices():
    """One simulated spectrometer and one LED board: {"VX640": port, "QB730": port}."""
    sim = Simulator([tool("CORVANE_SIM"), "--vx640", "1", "--qb730", "1", "--console", "0"], ("VX640", "QB730"))
    yield sim.ports
    sim.stop()


@pytest.fixture
def console():
    """A board firmware console; a fresh one per test, since an update changes its state."""
    sim = Simulator([tool("CORVANE_SIM"), "--vx640", "0", "--qb730", "0", "--console", "1"], ("CONSOLE",))
    yield sim.ports["CONSOLE"]
    sim.stop()


@pytest.fixture
def make_rbl(tmp_path):
    """Builds a valid .rbl package of a payload and version; returns its path."""
    def build(payload, version="1.0.4"):
        source = tmp_path / "payload.bin"
        source.write_bytes(payload)
        target = tmp_path / "fw.rbl"
        subprocess.run([tool("CORVANE_MAKE_RBL"), "--version", version, str(source), str(target)], check=True)
        return target
    return build


def run_python(code, env=None, cwd=None):
    """Runs code in a fresh interpreter (the one running the tests); returns the completed process."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd=cwd,
                          timeout=120)
