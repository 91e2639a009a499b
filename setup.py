"""Builds the module `pelmora` for the interpreter that runs pip, with the
project's own CMake (python/CMakeLists.txt), and puts its type stubs beside
it. The version is the one on the project() line of CMakeLists.txt.

CMake takes the usual variables from the environment: CMAKE_BUILD_PARALLEL_LEVEL
(the build's jobs), CMAKE_GENERATOR (Ninja where it is installed), and
PELMORA_CMAKE_ARGS adds arguments of its own to the configure step."""

import os
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = Path(__file__).resolve().parent
# setuptools' own build files, beside the CMake build tree that `make` uses
# rather than in it or in the source tree.
BUILD_BASE = "build-pip"


def projectVersion():
    cmake = (SOURCE / "CMakeLists.txt").read_text()
    found = re.search(r"^project\(Pelmora VERSION ([0-9]+\.[0-9]+\.[0-9]+)\b", cmake, re.M)
    if found is None:
        sys.exit("setup.py: no `project(Pelmora VERSION x.y.z ...)` line in CMakeLists.txt")
    return found.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        tree = Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(SOURCE), "-B", str(tree),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DPELMORA_BUILD_TESTS=OFF",
            "-DPELMORA_SANITIZE=OFF",
            f"-DPELMORA_PYTHON_EXECUTABLE={sys.executable}",
        ]
        if "CMAKE_GENERATOR" not in os.environ and shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        configure += shlex.split(os.environ.get("PELMORA_CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(tree), "--target", "pelmora"], check=True)
        built = list((tree / "python").glob("pelmora*.so"))
        if len(built) != 1:
            sys.exit("setup.py: the CMake build made no Python module (python3-dev and "
                     "pybind11-dev are needed; see CMake's output above)")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], target)
        shutil.copymode(built[0], target)
        shutil.copyfile(SOURCE / "python" / "pelmora.pyi", target.parent / "pelmora.pyi")


# setuptools' notes of the distribution (pelmora.egg-info) go there too.
(SOURCE / BUILD_BASE).mkdir(exist_ok=True)

setup(
    version=projectVersion(),
    # The one module is the compiled one: no Python packages to discover.
    packages=[],
    py_modules=[],
    ext_modules=[Extension("pelmora", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": BUILD_BASE}, "egg_info": {"egg_base": BUILD_BASE}},
    zip_safe=False,
)
