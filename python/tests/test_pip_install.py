"""`pip install .` in a clone, offline, into a virtual environment that sees
Debian's packages, as the README shows it: the module, its version and its
type stubs land in the environment, and its interpreter imports them."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from conftest import readme_block

SOURCE_DIR = Path(os.environ.get("PELMORA_SOURCE_DIR", Path(__file__).parents[2]))


def clone(target):
    """The clone's files as git knows them (the tracked ones and the new ones
    it does not ignore), copied without the build trees."""
    listed = subprocess.run(
        ["git", "-C", str(SOURCE_DIR), "ls-files", "-z", "--cached", "--others",
         "--exclude-standard"],
        capture_output=True, check=False,
    )
    if listed.returncode != 0:
        shutil.copytree(SOURCE_DIR, target, ignore=shutil.ignore_patterns("build*", ".git"))
        return
    for name in filter(None, listed.stdout.decode().split("\0")):
        if (SOURCE_DIR / name).is_file():
            (target / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(SOURCE_DIR / name, target / name)


def test_pip_installs_the_module_into_a_virtual_environment(tmp_path):
    probe = subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages",
                            str(tmp_path / "probe")], capture_output=True, text=True, check=False)
    if probe.returncode != 0:
        pytest.skip("no virtual environments here (Debian package python3-venv; `make test` "
                    f"installs it): {probe.stdout.strip()}")
    source = tmp_path / "pelmora"
    clone(source)
    # The README's block as it stands, in the clone; the build's jobs as the
    # other tests'.
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL=os.environ.get("PELMORA_TEST_JOBS", "3"))
    env.pop("PYTHONPATH", None)
    block = readme_block("From Python", "pip install")
    pip = subprocess.run(["/bin/bash", "-euo", "pipefail", "-c", block], cwd=source, env=env,
                         capture_output=True, text=True, check=False)
    assert pip.returncode == 0, pip.stdout + pip.stderr
    assert "Successfully installed pelmora-" in pip.stdout
    import pelmora

    assert pip.stdout.endswith(f"\n{pelmora.__version__}\n")
    # setuptools' files stay in its build directory, out of the clone's way.
    assert not list(source.glob("*.egg-info"))
    venv = source / "venv"

    script = (
        "import importlib.metadata, pathlib, numpy, pelmora\n"
        "print(importlib.metadata.version('pelmora'))\n"
        "print(importlib.metadata.requires('pelmora'))\n"
        "print(pathlib.Path(pelmora.__file__).parent)\n"
        "mask = numpy.zeros((4, 4, 9), numpy.uint8)\n"
        "mask[..., 4:] = 1\n"
        "print(pelmora.distance_map(mask)[2, 2].tolist())\n"
    )
    run = subprocess.run([str(venv / "bin" / "python"), "-c", script], cwd=tmp_path, env=env,
                         capture_output=True, text=True, check=False)
    assert run.returncode == 0, run.stderr
    distribution, requires, where, row = run.stdout.splitlines()
    assert distribution == pelmora.__version__
    assert requires == "['numpy']"
    packages = Path(where)
    assert packages.is_relative_to(venv)
    assert (packages / "pelmora.pyi").read_text() == (SOURCE_DIR / "python/pelmora.pyi").read_text()
    assert row == str([float(v) for v in range(4, -5, -1)])
