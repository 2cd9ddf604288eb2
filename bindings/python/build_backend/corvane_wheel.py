"""Builds the corvane wheel: a PEP 517 build backend and a command-line wheel builder in one file.

It needs nothing outside Python's standard library, so `pip install --no-build-isolation .` works
in a fresh venv that has no setuptools or wheel, and the release wheels are built offline.

Without a library the wheel is pure (py3-none-any) and the binding loads the system's library.
Given a built library (config setting or --library), the wheel carries it inside the package and
its platform tag is read from the binary: win_amd64 for an x86-64 DLL; for an ELF library,
manylinux_2_N_<arch> with N the newest glibc symbol version the library needs. A library that
needs anything but the C library and the loader has no manylinux tag and is refused.

    python3 corvane_wheel.py --library build/default/libCorvane.so.2 --out dist [--license-dir DIR]
"""

import base64
import hashlib
import io
import os
import re
import struct
import sys
import zipfile
from pathlib import Path

PROJECT_DIR = Path(__file__).resolve().parents[1]

# Libraries every manylinux platform provides; anything else a wheel must carry or avoid.
_MANYLINUX_LIBRARIES = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
                        "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1"}
_ELF_MACHINES = {62: "x86_64", 183: "aarch64"}
_SHT_DYNAMIC = 6
_SHT_GNU_VERNEED = 0x6FFFFFFE
_DT_NEEDED = 1
# Zip entries get a fixed time, so that the same inputs give the same wheel.
_ZIP_TIME = (2020, 1, 1, 0, 0, 0)


def _project():
    """name, version, summary, requires-python, optional dependencies and licence from pyproject.toml."""
    text = (PROJECT_DIR / "pyproject.toml").read_text(encoding="utf-8")
    try:
        import tomllib
        project = tomllib.loads(text)["project"]
    except ImportError:
        # Python < 3.11: the [project] table's plain string values and the extras, read by line.
        project = {}
        section = None
        for line in text.splitlines():
            header = re.match(r"^\[([^\]]+)\]", line)
            if header:
                section = header.group(1)
                continue
            pair = re.match(r'^([A-Za-z0-9_-]+)\s*=\s*(.*)$', line.strip())
            if not pair:
                continue
            key, value = pair.groups()
            if section == "project" and value.startswith('"'):
                project[key] = value.strip('"')
            elif section == "project.optional-dependencies":
                project.setdefault("optional-dependencies", {})[key] = re.findall(r'"([^"]+)"', value)
    return project


def _dist_name(name):
    return re.sub(r"[-_.]+", "_", name).lower()


def _metadata(project):
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project.get('description', '')}",
        f"License: {project.get('license', '')}",
        "Classifier: License :: OSI Approved :: MIT License",
    ]
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    for extra, requirements in project.get("optional-dependencies", {}).items():
        lines.append(f"Provides-Extra: {extra}")
        lines += [f'Requires-Dist: {r}; extra == "{extra}"' for r in requirements]
    readme = PROJECT_DIR / "README.md"
    body = ""
    if readme.exists():
        lines.append("Description-Content-Type: text/markdown")
        body = "\n" + readme.read_text(encoding="utf-8")
    return "\n".join(lines) + "\n" + body


def elf_requirements(data):
    """(architecture, NEEDED libraries, the versions needed of each) of a 64-bit little-endian ELF file."""
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise ValueError("not a 64-bit little-endian ELF file")
    machine = struct.unpack_from("<H", data, 18)[0]
    if machine not in _ELF_MACHINES:
        raise ValueError(f"ELF machine {machine} has no wheel platform here")
    shoff = struct.unpack_from("<Q", data, 0x28)[0]
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]

    def string(section_index, offset):
        start = sections[section_index][4] + offset
        return data[start:data.index(b"\0", start)].decode("ascii")

    needed = []
    versions = {}
    for _, kind, _, _, offset, size, link, info, _, _ in sections:
        if kind == _SHT_DYNAMIC:
            for at in range(offset, offset + size, 16):
                tag, value = struct.unpack_from("<qQ", data, at)
                if tag == _DT_NEEDED:
                    needed.append(string(link, value))
        elif kind == _SHT_GNU_VERNEED:
            at = offset
            for _ in range(info):
                _, count, file_name, aux, following = struct.unpack_from("<HHIII", data, at)
                names = versions.setdefault(string(link, file_name), [])
                entry = at + aux
                for _ in range(count):
                    _, _, _, name, next_aux = struct.unpack_from("<IHHII", data, entry)
                    names.append(string(link, name))
                    entry += next_aux
                at += following
    return _ELF_MACHINES[machine], needed, versions


def platform_tag(library):
    """The wheel platform tag a bundled library needs (see the module's description)."""
    data = Path(library).read_bytes()
    if data[:2] == b"MZ":
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0" or struct.unpack_from("<H", data, pe + 4)[0] != 0x8664:
            raise ValueError(f"{library}: not an x86-64 Windows DLL")
        return "win_amd64"
    arch, needed, versions = elf_requirements(data)
    foreign = sorted(set(needed) - _MANYLINUX_LIBRARIES)
    if foreign:
        raise ValueError(f"{library} needs {', '.join(foreign)}, which a manylinux system need not have")
    glibc = [tuple(int(p) for p in v[len("GLIBC_"):].split("."))
             for names in versions.values() for v in names if re.fullmatch(r"GLIBC_\d+(\.\d+)*", v)]
    others = [v for names in versions.values() for v in names
              if not v.startswith("GLIBC_")]
    if others:
        raise ValueError(f"{library} needs symbol versions outside glibc: {', '.join(sorted(others))}")
    major, minor = max(glibc, default=(2, 17))[:2]
    return f"manylinux_{major}_{minor}_{arch}"


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _write_wheel(directory, files, tag, project, pure):
    """Writes the wheel from {archive name: bytes}; returns its file name."""
    name = _dist_name(project["name"])
    version = project["version"]
    info = f"{name}-{version}.dist-info"
    files = dict(files)
    files[f"{info}/METADATA"] = _metadata(project).encode("utf-8")
    files[f"{info}/WHEEL"] = ("Wheel-Version: 1.0\nGenerator: corvane_wheel\n"
                              f"Root-Is-Purelib: {'true' if pure else 'false'}\nTag: {tag}\n").encode()
    files[f"{info}/top_level.txt"] = b"corvane\n"
    record_name = f"{info}/RECORD"
    record = "\n".join(_record_line(n, d) for n, d in files.items()) + f"\n{record_name},,\n"
    files[record_name] = record.encode("utf-8")
    wheel_name = f"{name}-{version}-{tag}.whl"
    Path(directory).mkdir(parents=True, exist_ok=True)
    with zipfile.ZipFile(Path(directory) / wheel_name, "w", zipfile.ZIP_DEFLATED) as archive:
        for archive_name, data in files.items():
            entry = zipfile.ZipInfo(archive_name, _ZIP_TIME)
            entry.compress_type = zipfile.ZIP_DEFLATED
            executable = archive_name.endswith((".so", ".dll")) or ".so." in archive_name
            entry.external_attr = (0o755 if executable else 0o644) << 16
            archive.writestr(entry, data)
    return wheel_name


def _package_files():
    files = {}
    for path in sorted((PROJECT_DIR / "corvane").rglob("*.py")):
        files[path.relative_to(PROJECT_DIR).as_posix()] = path.read_bytes()
    return files


def _licence_files(project, license_dir):
    """LICENSE and THIRD-PARTY-NOTICES from license_dir, or from the source tree above the binding."""
    info = f"{_dist_name(project['name'])}-{project['version']}.dist-info"
    found = {}
    for directory in ([Path(license_dir)] if license_dir else []) + [PROJECT_DIR, PROJECT_DIR.parents[1]]:
        for name in ("LICENSE", "THIRD-PARTY-NOTICES"):
            if name not in found and (directory / name).is_file():
                found[name] = (directory / name).read_bytes()
    return {f"{info}/licenses/{n}": d for n, d in found.items()}


def build(directory, library=None, license_dir=None):
    """Builds the wheel into directory; with a library, the platform wheel that carries it."""
    project = _project()
    files = _package_files()
    if library:
        tag = platform_tag(library)
        bundled = "Corvane.dll" if tag.startswith("win") else "libCorvane.so.2"
        files[f"corvane/{bundled}"] = Path(library).read_bytes()
        files.update(_licence_files(project, license_dir))
        return _write_wheel(directory, files, f"py3-none-{tag}", project, pure=False)
    files.update(_licence_files(project, license_dir))
    return _write_wheel(directory, files, "py3-none-any", project, pure=True)


# PEP 517 hooks. config_settings may name a library to bundle: --config-settings library=PATH.

def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    settings = config_settings or {}
    return build(wheel_directory, settings.get("library"), settings.get("license-dir"))


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    """A wheel holding only a .pth file that puts this source directory on sys.path."""
    project = _project()
    pth = f"{_dist_name(project['name'])}.pth"
    return _write_wheel(wheel_directory, {pth: (str(PROJECT_DIR) + "\n").encode()}, "py3-none-any", project,
                        pure=True)


def build_sdist(sdist_directory, config_settings=None):
    import tarfile
    project = _project()
    base = f"{_dist_name(project['name'])}-{project['version']}"
    members = ["pyproject.toml", "README.md", "build_backend/corvane_wheel.py"]
    members += [p.relative_to(PROJECT_DIR).as_posix() for p in sorted((PROJECT_DIR / "corvane").rglob("*.py"))]
    name = f"{base}.tar.gz"
    Path(sdist_directory).mkdir(parents=True, exist_ok=True)
    with tarfile.open(Path(sdist_directory) / name, "w:gz", format=tarfile.PAX_FORMAT) as archive:
        for member in members:
            data = (PROJECT_DIR / member).read_bytes()
            entry = tarfile.TarInfo(f"{base}/{member}")
            entry.size = len(data)
            entry.mode = 0o644
            archive.addfile(entry, io.BytesIO(data))
    return name


def main(argv):
    import argparse
    parser = argparse.ArgumentParser(description="Builds the corvane wheel.")
    parser.add_argument("--library", help="the built library to carry (libCorvane.so.2 or Corvane.dll)")
    parser.add_argument("--out", default=".", help="the directory to write the wheel into")
    parser.add_argument("--license-dir", help="where LICENSE and THIRD-PARTY-NOTICES are")
    parser.add_argument("--print-tag", action="store_true", help="print the library's platform tag only")
    args = parser.parse_args(argv)
    try:
        if args.print_tag:
            print(platform_tag(args.library))
            return 0
        print(os.path.join(args.out, build(args.out, args.library, args.license_dir)))
    except (OSError, ValueError) as e:
        print(f"corvane_wheel: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
