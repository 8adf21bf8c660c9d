"""The build backend of the quorlin package (PEP 517), on the standard library alone.

It builds a pure-Python wheel of the `quorlin` directory and an sdist of this directory, with
the name, version, description and Python version of pyproject.toml. Nothing else is
supported: no extensions, no dependencies, no editable installs.
"""
import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = "quorlin"
SDIST_FILES = ["pyproject.toml", "quorlin_build.py", "README.md"]


def _project():
    """The [project] keys this backend uses, read from pyproject.toml."""
    with open(os.path.join(HERE, "pyproject.toml"), encoding="utf-8") as file:
        text = file.read()
    section = text.split("[project]", 1)[1].split("\n[", 1)[0]
    found = dict(re.findall(r'^([a-z-]+) = "([^"]*)"$', section, re.MULTILINE))
    return found["name"], found["version"], found.get("description", ""), found.get(
        "requires-python", "")


def _metadata():
    name, version, description, python = _project()
    with open(os.path.join(HERE, "README.md"), encoding="utf-8") as file:
        readme = file.read()
    lines = ["Metadata-Version: 2.1", f"Name: {name}", f"Version: {version}",
             f"Summary: {description}"]
    if python:
        lines.append(f"Requires-Python: {python}")
    lines.append("Description-Content-Type: text/markdown")
    return "\n".join(lines) + "\n\n" + readme


def _dist_info():
    name, version, _, _ = _project()
    return f"{name}-{version}.dist-info"


def _package_files():
    """(path in the archive, path on disk) of every Python file of the package, in order."""
    out = []
    root = os.path.join(HERE, PACKAGE)
    for directory, subdirectories, files in os.walk(root):
        subdirectories[:] = sorted(d for d in subdirectories if d != "__pycache__")
        for file in sorted(files):
            if file.endswith(".py"):
                path = os.path.join(directory, file)
                out.append((os.path.relpath(path, HERE).replace(os.sep, "/"), path))
    return out


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


def _dist_info_files():
    info = _dist_info()
    wheel = "Wheel-Version: 1.0\nGenerator: quorlin_build\nRoot-Is-Purelib: true\n" \
            "Tag: py3-none-any\n"
    return [(f"{info}/METADATA", _metadata().encode()), (f"{info}/WHEEL", wheel.encode())]


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info = _dist_info()
    for path, data in _dist_info_files():
        target = os.path.join(metadata_directory, path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as file:
            file.write(data)
    return info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    name, version, _, _ = _project()
    filename = f"{name}-{version}-py3-none-any.whl"
    entries = []
    for path, source in _package_files():
        with open(source, "rb") as file:
            entries.append((path, file.read()))
    entries += _dist_info_files()
    record_path = f"{_dist_info()}/RECORD"
    record = "\n".join([_record_line(p, d) for p, d in entries] + [f"{record_path},,", ""])
    entries.append((record_path, record.encode()))
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w",
                         zipfile.ZIP_DEFLATED) as wheel:
        for path, data in entries:
            entry = zipfile.ZipInfo(path, date_time=(1980, 1, 1, 0, 0, 0))
            entry.external_attr = 0o644 << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            wheel.writestr(entry, data)
    return filename


def build_sdist(sdist_directory, config_settings=None):
    name, version, _, _ = _project()
    base = f"{name}-{version}"
    filename = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz") as sdist:
        for path in SDIST_FILES + [p for p, _ in _package_files()]:
            sdist.add(os.path.join(HERE, path), arcname=f"{base}/{path}")
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = _metadata().encode()
        info.size = len(data)
        sdist.addfile(info, io.BytesIO(data))
    return filename
