"""Firmware query and update against the console simulator; finding and installing the binding."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import corvane
from conftest import BINDING_DIR, run_python


def test_query_reads_the_running_version(console):
    report = corvane.query(console)
    assert report.status == "succeeded" and report.ok
    assert report.firmware_version == "1.0.3" and report.board == "DB-7"


def test_update_reports_progress_and_ends_in_manual_verification(console, make_rbl):
    package = make_rbl(bytes(range(256)) * 20, version="1.0.4")
    seen = []
    report = corvane.update(console, package, progress=seen.append, device_wait_ms=300)
    assert report.status == "awaiting_manual_verification" and report.manual_verification
    assert report.transfer_confirmed and report.operation == "upgrade"
    assert "1.0.4" in report.message and report.diagnostics
    stages = [p.stage for p in seen]
    assert stages[0] == "querying" and stages[-1] == "awaiting_manual_verification"
    transferred = [p.bytes_done for p in seen if p.stage == "transferring"]
    assert transferred == sorted(transferred) and transferred[-1] == package.stat().st_size
    # Cancelling only has an effect up to the end of the transfer.
    assert all(not p.can_cancel for p in seen[stages.index("finishing_transfer"):])


def test_update_of_a_missing_package_raises_before_touching_the_port(console, tmp_path):
    with pytest.raises(corvane.CorvaneError) as caught:
        corvane.update(console, tmp_path / "missing.rbl")
    assert caught.value.code in (1, 8) and caught.value.message


def test_a_progress_callback_that_raises_does_not_stop_the_update(console, make_rbl):
    def fail(progress):
        raise RuntimeError("callback failure")
    with pytest.raises(RuntimeError) as caught:
        corvane.update(console, make_rbl(b"\x01" * 2000), progress=fail, device_wait_ms=300)
    assert caught.value.report.status == "awaiting_manual_verification"


def _environment(**changes):
    env = {k: v for k, v in os.environ.items() if k != "CORVANE_LIBRARY"}
    env.update(changes)
    return env


def test_library_is_found_beside_the_package_or_by_corvane_library(tmp_path):
    built = os.environ["CORVANE_LIBRARY"]
    copy = tmp_path / "corvane"
    shutil.copytree(BINDING_DIR / "corvane", copy)
    shutil.copy(built, copy / "libCorvane.so")
    script = "import corvane; print(corvane.library_path()); print(corvane.library_version())"
    beside = run_python(script, env=_environment(PYTHONPATH=str(tmp_path)), cwd=tmp_path)
    assert beside.returncode == 0, beside.stderr
    assert beside.stdout.split()[0] == str(copy / "libCorvane.so")
    # CORVANE_LIBRARY wins, and a wrong one is an error naming the path, not a silent fallback.
    chosen = run_python(script, env=_environment(PYTHONPATH=str(tmp_path), CORVANE_LIBRARY=built), cwd=tmp_path)
    assert chosen.stdout.split()[0] == built
    wrong = run_python(script, env=_environment(PYTHONPATH=str(tmp_path), CORVANE_LIBRARY="/nonexistent/lib.so"))
    assert wrong.returncode != 0 and "/nonexistent/lib.so" in wrong.stderr


def test_library_is_found_in_the_source_trees_build():
    built = Path(os.environ["CORVANE_LIBRARY"]).resolve()
    if built.parent != BINDING_DIR.parents[1] / "build" / "default":
        pytest.skip("the library under test is not the source tree's default build")
    found = run_python("import corvane; print(corvane.library_path())",
                       env=_environment(PYTHONPATH=str(BINDING_DIR)))
    assert found.returncode == 0, found.stderr
    assert Path(found.stdout.strip()).resolve().parent == built.parent


def test_pip_installs_the_binding_without_network(tmp_path):
    if subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True).returncode != 0:
        pytest.skip("pip is not installed for this interpreter")
    # pip builds in the source directory, so it gets a copy.
    source = tmp_path / "source"
    shutil.copytree(BINDING_DIR, source, ignore=shutil.ignore_patterns("tests", "__pycache__"))
    target = tmp_path / "site"
    pip = subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--no-index", "--no-build-isolation",
                          "--no-deps", "--target", str(target), str(source)], capture_output=True, text=True,
                         timeout=300)
    assert pip.returncode == 0, pip.stderr
    installed = run_python("import corvane; print(corvane.__file__); print(corvane.library_version())",
                           env=dict(os.environ, PYTHONPATH=str(target)), cwd=tmp_path)
    assert installed.returncode == 0, installed.stderr
    assert installed.stdout.split()[0].startswith(str(target))
