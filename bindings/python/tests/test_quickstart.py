"""The quick start's code blocks, run as written against a simulated spectrometer."""

import os
import re
import shlex
import shutil
import subprocess
from pathlib import Path

import pytest

import corvane
from conftest import BINDING_DIR, run_python

SOURCE_DIR = BINDING_DIR.parents[1]
QUICKSTART = SOURCE_DIR / "docs" / "quickstart.md"
PORT_IN_DOCS = "/dev/ttyUSB0"


def blocks(language):
    return re.findall(rf"```{language}\n(.*?)```", QUICKSTART.read_text(), re.S)


def wavelength_range(port):
    with corvane.Spectrometer.connect(port) as s:
        wavelengths, _ = s.spectrum()
    return min(wavelengths), max(wavelengths)


def test_python_block_prints_the_peak_wavelength(devices):
    [code] = blocks("python")
    assert len(code.strip().splitlines()) == 5 and PORT_IN_DOCS in code
    result = run_python(code.replace(PORT_IN_DOCS, devices["VX640"]),
                        env=dict(os.environ, PYTHONPATH=str(BINDING_DIR)))
    assert result.returncode == 0, result.stderr
    low, high = wavelength_range(devices["VX640"])
    assert low <= float(result.stdout) <= high


def test_c_block_builds_with_the_documented_line_and_prints_the_peak(devices, tmp_path):
    [code] = blocks("c")
    (tmp_path / "peak.c").write_text(code)
    library_dir = Path(os.environ["CORVANE_LIBRARY"]).parent
    compiler = shutil.which("cc") or pytest.fail("no C compiler")
    build = subprocess.run([compiler, "-std=c99", "-pedantic-errors", "-Wall", "-Wextra", "-Werror", "peak.c",
                            f"-I{SOURCE_DIR / 'include'}", f"-L{library_dir}", "-lCorvane",
                            f"-Wl,-rpath,{library_dir}", "-o", "peak"], cwd=tmp_path, capture_output=True, text=True)
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(tmp_path / "peak"), devices["VX640"]], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    low, high = wavelength_range(devices["VX640"])
    assert low <= float(run.stdout) <= high
    # The documented line is the one used here.
    assert "cc -std=c99 peak.c -Iinclude -Lbuild/default -lCorvane" in QUICKSTART.read_text()


def test_tool_lines_run(devices, tmp_path):
    tool = os.environ.get("CORVANE_TOOL")
    if not tool:
        pytest.skip("the corvane tool is not built")
    lines = [line.strip() for line in QUICKSTART.read_text().splitlines()
             if line.strip().startswith("build/default/tools/corvane/corvane ")]
    assert lines
    for line in lines:
        words = shlex.split(line.replace(PORT_IN_DOCS, devices["VX640"]))
        words[0] = tool
        result = subprocess.run(words, capture_output=True, text=True, timeout=60, cwd=tmp_path)
        assert result.returncode == 0, (line, result.stderr)
    assert (tmp_path / "spectrum.csv").stat().st_size > 0
