"""The build backend (pip installs offline in a fresh venv, the wheel that carries the library and
its platform tag) and where an installed binding loads the library from."""

import base64
import csv
import hashlib
import io
import os
import shutil
import struct
import subprocess
import sys
import venv
import zipfile
from pathlib import Path

import pytest

from conftest import BINDING_DIR

sys.path.insert(0, str(BINDING_DIR / "build_backend"))
import corvane_wheel  # noqa: E402


def _environment(**changes):
    env = {k: v for k, v in os.environ.items() if k not in ("CORVANE_LIBRARY", "PYTHONPATH")}
    env.update(changes)
    return env


def _fresh_venv(path):
    """A venv without the system's site packages, with pip (Debian's ensurepip works offline)."""
    venv.EnvBuilder(with_pip=True, system_site_packages=False, symlinks=True).create(path)
    return path / "bin" / "python"


def _source_copy(tmp_path):
    source = tmp_path / "source"
    shutil.copytree(BINDING_DIR, source, ignore=shutil.ignore_patterns("tests", "__pycache__"))
    return source


def _pip(python, *arguments):
    return subprocess.run([str(python), "-m", "pip", "install", "--quiet", "--no-index", "--disable-pip-version-check",
                           *arguments], capture_output=True, text=True, timeout=300, env=_environment())


def test_fresh_venv_installs_the_source_without_build_isolation(tmp_path):
    # A venv's own setuptools has no bdist_wheel without the wheel package; the backend needs neither.
    python = _fresh_venv(tmp_path / "venv")
    installed = _pip(python, "--no-build-isolation", str(_source_copy(tmp_path)))
    assert installed.returncode == 0, installed.stderr
    run = subprocess.run([str(python), "-c", "import corvane; print(corvane.__file__); print(corvane.library_version())"],
                         capture_output=True, text=True, cwd=tmp_path, timeout=120,
                         env=_environment(CORVANE_LIBRARY=os.environ["CORVANE_LIBRARY"]))
    assert run.returncode == 0, run.stderr
    assert run.stdout.split()[0].startswith(str(tmp_path / "venv"))


def _pe(machine):
    header = bytearray(0x100)
    header[:2] = b"MZ"
    struct.pack_into("<I", header, 0x3C, 0x80)
    header[0x80:0x84] = b"PE\0\0"
    struct.pack_into("<H", header, 0x84, machine)
    return bytes(header)


@pytest.mark.parametrize("data, expected", [
    (_pe(0x8664), "win_amd64"),
    (_pe(0x14C), None),                     # a 32-bit DLL
    (b"\x7fELF\x01\x01" + bytes(58), None),  # a 32-bit ELF file
    (b"not a library", None),
])
def test_platform_tag_of_windows_and_unknown_files(tmp_path, data, expected):
    library = tmp_path / "library"
    library.write_bytes(data)
    if expected is None:
        with pytest.raises(ValueError):
            corvane_wheel.platform_tag(library)
    else:
        assert corvane_wheel.platform_tag(library) == expected


def test_platform_tag_of_the_built_library_is_its_glibc_baseline():
    library = os.environ["CORVANE_LIBRARY"]
    # binutils reads the same version needs independently of the backend's own ELF reader.
    dump = subprocess.run(["objdump", "-p", library], capture_output=True, text=True, check=True).stdout
    versions = {tuple(int(p) for p in word[len("GLIBC_"):].split("."))
                for word in dump.split() if word.startswith("GLIBC_") and word[6:7].isdigit()}
    arch = {"x86_64": "x86_64", "aarch64": "aarch64"}[os.uname().machine]
    major, minor = max(versions)[:2]
    assert corvane_wheel.platform_tag(library) == f"manylinux_{major}_{minor}_{arch}"


def test_a_library_that_needs_more_than_glibc_has_no_manylinux_tag():
    tool = os.environ.get("CORVANE_TOOL")
    if not tool:
        pytest.skip("the corvane tool is not built")
    # The tool needs libCorvane and the C++ runtime.
    with pytest.raises(ValueError, match="libCorvane.so.2"):
        corvane_wheel.platform_tag(tool)


def _wheel_with_library(tmp_path):
    name = corvane_wheel.build(tmp_path / "wheels", os.environ["CORVANE_LIBRARY"])
    return tmp_path / "wheels" / name


def test_wheel_carries_the_library_and_a_true_record(tmp_path):
    wheel = _wheel_with_library(tmp_path)
    tag = corvane_wheel.platform_tag(os.environ["CORVANE_LIBRARY"])
    assert wheel.name == f"corvane-2.0.3.3-py3-none-{tag}.whl"
    with zipfile.ZipFile(wheel) as archive:
        names = set(archive.namelist())
        assert {"corvane/__init__.py", "corvane/_library.py", "corvane/libCorvane.so.2",
                "corvane-2.0.3.3.dist-info/licenses/LICENSE",
                "corvane-2.0.3.3.dist-info/licenses/THIRD-PARTY-NOTICES"} <= names
        assert f"Tag: py3-none-{tag}" in archive.read("corvane-2.0.3.3.dist-info/WHEEL").decode()
        assert "Root-Is-Purelib: false" in archive.read("corvane-2.0.3.3.dist-info/WHEEL").decode()
        record = list(csv.reader(io.StringIO(archive.read("corvane-2.0.3.3.dist-info/RECORD").decode())))
        assert {row[0] for row in record} == names
        for name, digest, size in record:
            if name.endswith("RECORD"):
                continue
            data = archive.read(name)
            expected = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
            assert digest == f"sha256={expected}" and int(size) == len(data), name
        assert archive.read("corvane/libCorvane.so.2") == Path(os.environ["CORVANE_LIBRARY"]).read_bytes()


def test_installed_wheel_reads_a_spectrum_with_the_library_it_carries(tmp_path, devices):
    python = _fresh_venv(tmp_path / "venv")
    installed = _pip(python, str(_wheel_with_library(tmp_path)))
    assert installed.returncode == 0, installed.stderr
    script = ("import os, corvane\n"
              f"with corvane.Spectrometer.connect({devices['VX640']!r}) as s:\n"
              "    wavelengths, intensities = s.spectrum()\n"
              "print(os.path.dirname(corvane.__file__), corvane.library_path(), len(intensities))\n")
    run = subprocess.run([str(python), "-c", script], capture_output=True, text=True, cwd=tmp_path, timeout=120,
                         env=_environment())
    assert run.returncode == 0, run.stderr
    package, library, count = run.stdout.split()
    assert package.startswith(str(tmp_path / "venv")) and library == os.path.join(package, "libCorvane.so.2")
    assert int(count) > 0


WINDOWS_LOADER = """
import ctypes, os, sys
import corvane._library as library
sys.platform = "win32"
added, opened = [], []
os.add_dll_directory = lambda d: added.append(d) or d
class Fake:
    def __getattr__(self, name):
        return lambda *a: 0
ctypes.CDLL = lambda path: opened.append(path) or Fake()
print(repr(library.candidates()))
library._load()
print(repr(opened), repr(added))
"""


def test_windows_loader_uses_absolute_paths_beside_the_package_only(tmp_path):
    # The package as a win_amd64 wheel installs it: no source tree around it, Corvane.dll inside.
    package = tmp_path / "site" / "corvane"
    shutil.copytree(BINDING_DIR / "corvane", package, ignore=shutil.ignore_patterns("__pycache__"))
    (package / "Corvane.dll").write_bytes(_pe(0x8664))
    run = subprocess.run([sys.executable, "-c", WINDOWS_LOADER], capture_output=True, text=True, cwd=tmp_path,
                         timeout=120, env=_environment(PYTHONPATH=str(tmp_path / "site")))
    assert run.returncode == 0, run.stderr
    candidates, loaded = run.stdout.splitlines()
    dll = str(package.resolve() / "Corvane.dll")
    assert eval(candidates) == [dll]
    assert loaded == f"{[dll]!r} {[str(package.resolve())]!r}"


def test_pyproject_reader_without_tomllib_reads_what_tomllib_reads(monkeypatch):
    # Python 3.9 and 3.10 have no tomllib; the backend's line reader stands in for it there.
    import tomllib
    expected = tomllib.loads((BINDING_DIR / "pyproject.toml").read_text())["project"]
    monkeypatch.setitem(sys.modules, "tomllib", None)
    project = corvane_wheel._project()
    for key in ("name", "version", "description", "license", "requires-python", "optional-dependencies"):
        assert project[key] == expected[key], key
