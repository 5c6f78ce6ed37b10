"""`pip install ./python` works without an index (nothing to download) and installs the
whole package."""
import os
import re
import subprocess
import sys
import zipfile

from conftest import ROOT

PACKAGE = os.path.join(ROOT, "python")


def project_version():
    """The project's version, as CMakeLists.txt's project() gives it."""
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(mdfeed VERSION ([0-9.]+)", f.read()).group(1)


def test_the_package_has_the_librarys_version():
    import mdfeed
    with open(os.path.join(PACKAGE, "pyproject.toml")) as f:
        declared = re.search(r'^version = "([^"]+)"', f.read(), re.M).group(1)
    assert mdfeed.__version__ == declared == project_version()


def package_modules():
    return sorted("mdfeed/" + f for f in os.listdir(os.path.join(PACKAGE, "mdfeed")) if f.endswith(".py"))


def test_pip_installs_without_an_index(tmp_path):
    target = tmp_path / "site"
    res = subprocess.run([sys.executable, "-m", "pip", "install", "--no-index", "--no-deps", "--no-cache-dir",
                          "--target", str(target), PACKAGE], capture_output=True, text=True, timeout=300)
    assert res.returncode == 0, res.stdout + res.stderr
    installed = sorted("mdfeed/" + f for f in os.listdir(target / "mdfeed") if f.endswith(".py"))
    assert installed == package_modules()
    res = subprocess.run([sys.executable, "-c", "import mdfeed; print(mdfeed.__file__, mdfeed.__version__)"],
                         cwd=str(tmp_path), env=dict(os.environ, PYTHONPATH=str(target)), capture_output=True,
                         text=True, timeout=60)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == [str(target / "mdfeed" / "__init__.py"), project_version()]
    # The console script runs the command line of python3 -m mdfeed.
    script = target / "bin" / "mdfeed"
    assert script.exists(), sorted(os.listdir(target))
    res = subprocess.run([sys.executable, str(script), "--version"], cwd=str(tmp_path),
                         env=dict(os.environ, PYTHONPATH=str(target)), capture_output=True, text=True, timeout=60)
    assert res.returncode == 0, res.stderr
    assert res.stdout.startswith("mdfeed (mdfeed) %s\n" % project_version()), res.stdout


def test_the_wheel_records_every_file_it_holds(tmp_path):
    sys.path.insert(0, os.path.join(PACKAGE, "build_backend"))
    try:
        import mdfeed_build
    finally:
        sys.path.pop(0)
    name = mdfeed_build.build_wheel(str(tmp_path))
    with zipfile.ZipFile(tmp_path / name) as whl:
        names = set(whl.namelist())
        record = whl.read("mdfeed-%s.dist-info/RECORD" % project_version()).decode().splitlines()
    assert set(package_modules()) <= names
    assert {line.split(",")[0] for line in record} == names
