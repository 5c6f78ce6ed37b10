"""A PEP 517 build backend in the standard library only, so that `pip install ./python`
needs no download: pip's isolated build environment gets no requirement to fetch.

It builds a pure-Python wheel of the package folder `mdfeed` and an sdist of the tree."""
import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NAME = "mdfeed"


def _version():
    """The package's __version__ (the library's), read without importing it."""
    with open(os.path.join(ROOT, NAME, "__init__.py")) as f:
        return re.search(r'^__version__ = "([^"]+)"', f.read(), re.M).group(1)


VERSION = _version()
DIST_INFO = "%s-%s.dist-info" % (NAME, VERSION)
METADATA = ("Metadata-Version: 2.1\nName: %s\nVersion: %s\n"
            "Summary: Readers of the mdfeed handler's shared memory and recordings\n"
            "Requires-Python: >=3.9\nRequires-Dist: numpy\nProvides-Extra: pandas\n"
            "Requires-Dist: pandas; extra == \"pandas\"\nProvides-Extra: exporter\n"
            "Requires-Dist: prometheus-client; extra == \"exporter\"\n" % (NAME, VERSION))
# `mdfeed` on the PATH runs what `python3 -m mdfeed` runs.
ENTRY_POINTS = "[console_scripts]\nmdfeed = mdfeed.__main__:main\n"
WHEEL = "Wheel-Version: 1.0\nGenerator: mdfeed_build\nRoot-Is-Purelib: true\nTag: py3-none-any\n"


def _package_files():
    base = os.path.join(ROOT, NAME)
    for name in sorted(os.listdir(base)):
        if name.endswith(".py"):
            yield "%s/%s" % (NAME, name), os.path.join(base, name)


def _hash(data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "sha256=%s,%d" % (digest, len(data))


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    path = os.path.join(metadata_directory, DIST_INFO)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "METADATA"), "w") as f:
        f.write(METADATA)
    with open(os.path.join(path, "WHEEL"), "w") as f:
        f.write(WHEEL)
    with open(os.path.join(path, "entry_points.txt"), "w") as f:
        f.write(ENTRY_POINTS)
    return DIST_INFO


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    filename = "%s-%s-py3-none-any.whl" % (NAME, VERSION)
    record = []
    with zipfile.ZipFile(os.path.join(wheel_directory, filename), "w", zipfile.ZIP_DEFLATED) as whl:
        def add(arcname, data):
            whl.writestr(arcname, data)
            record.append("%s,%s" % (arcname, _hash(data)))
        for arcname, path in _package_files():
            with open(path, "rb") as f:
                add(arcname, f.read())
        add(DIST_INFO + "/METADATA", METADATA.encode())
        add(DIST_INFO + "/WHEEL", WHEEL.encode())
        add(DIST_INFO + "/entry_points.txt", ENTRY_POINTS.encode())
        record.append(DIST_INFO + "/RECORD,,")
        whl.writestr(DIST_INFO + "/RECORD", "\n".join(record) + "\n")
    return filename


def build_sdist(sdist_directory, config_settings=None):
    base = "%s-%s" % (NAME, VERSION)
    filename = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz") as tar:
        for rel in ["pyproject.toml", "README.md", "build_backend/mdfeed_build.py"] + \
                [a for a, _ in _package_files()]:
            tar.add(os.path.join(ROOT, rel), arcname="%s/%s" % (base, rel))
        info = tarfile.TarInfo("%s/PKG-INFO" % base)
        data = METADATA.encode()
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
    return filename
