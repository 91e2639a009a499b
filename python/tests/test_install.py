"""`cmake --install` puts the module under the prefix, in lib/python3/dist-packages,
and Debian's interpreter imports it from there."""

import os
import subprocess
from pathlib import Path


def test_the_installed_module_imports_and_computes_a_map(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(
        [os.environ["CMAKE_EXECUTABLE"], "--install", os.environ["PELMORA_BINARY_DIR"],
         "--prefix", str(prefix)],
        check=True, capture_output=True,
    )
    packages = prefix / "lib" / "python3" / "dist-packages"
    assert [p.name.split(".")[0] for p in packages.glob("pelmora*.so")] == ["pelmora"]
    script = (
        "import numpy, pelmora\n"
        "mask = numpy.zeros((12, 12, 12), numpy.uint8)\n"
        "mask[:, :, 5:] = 1\n"
        "print(pelmora.__file__)\n"
        "print(pelmora.distance_map(mask)[6, 6].tolist())\n"
    )
    env = dict(os.environ, PYTHONPATH=str(packages))
    run = subprocess.run(["/usr/bin/python3", "-c", script], cwd=tmp_path, env=env,
                         capture_output=True, text=True, check=True)
    where, row = run.stdout.splitlines()
    assert Path(where).parent == packages
    assert row == str([float(v) for v in range(5, -7, -1)])


def test_the_version_is_the_cmake_packages(tmp_path):
    """`pelmora.__version__` is the version that find_package finds in the
    installed CMake package."""
    import pelmora

    prefix = tmp_path / "prefix"
    subprocess.run(
        [os.environ["CMAKE_EXECUTABLE"], "--install", os.environ["PELMORA_BINARY_DIR"],
         "--prefix", str(prefix)],
        check=True, capture_output=True,
    )
    consumer = tmp_path / "consumer"
    consumer.mkdir()
    (consumer / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.16)\nproject(Consumer CXX)\n"
        f"find_package(Pelmora {pelmora.__version__} EXACT CONFIG REQUIRED)\n"
        'message(STATUS "version <${Pelmora_VERSION}>")\n'
    )
    env = dict(os.environ, CMAKE_PREFIX_PATH=str(prefix), CMAKE_GENERATOR="")
    run = subprocess.run(
        [os.environ["CMAKE_EXECUTABLE"], "-S", str(consumer), "-B", str(consumer / "build")],
        env=env, capture_output=True, text=True,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert f"-- version <{pelmora.__version__}>\n" in run.stdout
    assert len(pelmora.__version__.split(".")) == 3


def test_the_stubs_give_every_calls_parameters():
    """python/pelmora.pyi, installed beside the module, names every public
    call with the parameters the module takes, in order, keyword-only where
    the module's are, and the fields of Image."""
    import ast
    import re

    import pelmora

    source = Path(os.environ["PELMORA_SOURCE_DIR"]) / "python" / "pelmora.pyi"
    tree = ast.parse(source.read_text())
    stubs = {node.name: node for node in tree.body
             if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    assert set(stubs) == {name for name in dir(pelmora) if not name.startswith("_")}
    image = stubs.pop("Image")
    assert tuple(n.target.id for n in image.body if isinstance(n, ast.AnnAssign)) == \
        pelmora.Image._fields
    for name, stub in stubs.items():
        # pybind11's signature line: name(a: T, b: T = ..., *, c: T = ...) -> R
        signature = getattr(pelmora, name).__doc__.splitlines()[0]
        assert signature.startswith(name + "(")
        inner = signature[len(name) + 1 : signature.rindex(") -> ")]
        positional, _, keywords = inner.partition(", *, ")
        assert [a.arg for a in stub.args.args] == re.findall(r"(?:^|, )(\w+): ", positional), name
        assert [a.arg for a in stub.args.kwonlyargs] == re.findall(r"(?:^|, )(\w+): ", keywords), \
            name
