"""What the module's tests share: MetaImage files written and read without the
toolkit, and runs of the real command-line tool on them.

ctest sets PELMORA_EXECUTABLE, PELMORA_SOURCE_DIR and PYTHONPATH (the module in
the build tree); see python/CMakeLists.txt."""

import os
import re
import subprocess
import zlib
from pathlib import Path

import numpy as np
import pytest

TOOL = os.environ.get("PELMORA_EXECUTABLE", "")
SOURCE_DIR = Path(os.environ.get("PELMORA_SOURCE_DIR", Path(__file__).parents[2]))
SAMPLE = SOURCE_DIR / "examples" / "sphere64.mha"

_ELEMENT_TYPES = {
    ("b", 1): "MET_UCHAR",
    ("u", 1): "MET_UCHAR",
    ("i", 1): "MET_CHAR",
    ("u", 2): "MET_USHORT",
    ("i", 2): "MET_SHORT",
    ("u", 4): "MET_UINT",
    ("i", 4): "MET_INT",
    ("u", 8): "MET_ULONG_LONG",
    ("i", 8): "MET_LONG_LONG",
    ("f", 4): "MET_FLOAT",
    ("f", 8): "MET_DOUBLE",
}
_DTYPES = {name: (kind, size) for (kind, size), name in _ELEMENT_TYPES.items() if kind != "b"}


def write_meta_image(header, array, spacing=(1.0, 1.0, 1.0)):
    """Writes `array`, indexed [z, y, x], as `header` (.mhd) and its .raw
    beside it, in the array's own type and byte order (float16 as float32,
    which holds its values exactly)."""
    header = Path(header)
    array = np.ascontiguousarray(array)
    if array.dtype == np.float16:
        array = array.astype(np.float32)
    nz, ny, nx = array.shape
    element = _ELEMENT_TYPES[(array.dtype.kind, array.dtype.itemsize)]
    big_endian = array.dtype.byteorder == ">" or (
        array.dtype.byteorder == "=" and np.little_endian is False
    )
    raw = header.with_suffix(".raw")
    raw.write_bytes(array.tobytes())
    header.write_text(
        "ObjectType = Image\nNDims = 3\nBinaryData = True\n"
        f"BinaryDataByteOrderMSB = {big_endian}\nCompressedData = False\n"
        f"ElementSpacing = {' '.join(repr(float(s)) for s in spacing)}\n"
        f"DimSize = {nx} {ny} {nz}\nElementType = {element}\n"
        f"ElementDataFile = {raw.name}\n"
    )


def read_meta_image(header):
    """The voxels, indexed [z, y, x], and the spacing (x, y, z) of a MetaImage
    file: a .mha with its data inline, or a header with a data file beside it."""
    header = Path(header)
    content = header.read_bytes()
    fields = {}
    at = 0
    while True:
        end = content.index(b"\n", at)
        key, _, value = content[at:end].decode().partition("=")
        fields[key.strip()] = value.strip()
        at = end + 1
        if key.strip() == "ElementDataFile":
            break
    data_file = fields["ElementDataFile"]
    data = content[at:] if data_file == "LOCAL" else (header.parent / data_file).read_bytes()
    if fields.get("CompressedData") == "True":
        data = zlib.decompress(data)
    kind, size = _DTYPES[fields["ElementType"]]
    order = ">" if fields.get("BinaryDataByteOrderMSB") == "True" else "<"
    nx, ny, nz = (int(n) for n in fields["DimSize"].split())
    voxels = np.frombuffer(data, dtype=np.dtype(f"{order}{kind}{size}"), count=nx * ny * nz)
    spacing = tuple(float(s) for s in fields.get("ElementSpacing", "1 1 1").split())
    return voxels.reshape(nz, ny, nx), spacing


def readme_blocks(section, language, containing):
    """The fenced blocks in `language` of the README section titled `section`
    (its "## " heading) that hold `containing`, in order."""
    blocks, in_section, block = [], False, None
    for line in (SOURCE_DIR / "README.md").read_text().splitlines():
        if block is not None:
            if line == "```":
                blocks.append(block)
                block = None
            else:
                block += line + "\n"
        elif line.startswith("## "):
            in_section = line == "## " + section
        elif in_section and line == "```" + language:
            block = ""
    return [b for b in blocks if containing in b]


def readme_block(section, containing):
    """The one ```sh block of the README section titled `section` that holds
    `containing`."""
    found = readme_blocks(section, "sh", containing)
    assert len(found) == 1, f"README's {section!r} has {len(found)} blocks running {containing!r}"
    return found[0]


def run_tool(input_file, prefix, cwd):
    """The real tool on `input_file`, writing `prefix`-ddm.mhd in `cwd`."""
    if not TOOL:
        pytest.fail("PELMORA_EXECUTABLE names no tool: run the tests through ctest")
    return subprocess.run(
        [TOOL, str(input_file), prefix], cwd=cwd, capture_output=True, text=True, check=False
    )


def tool_map(input_file, cwd):
    """The tool's map of `input_file`, read back from its .raw, and what it
    printed."""
    run = run_tool(input_file, "out", cwd)
    assert run.returncode == 0, run.stderr
    voxels, _ = read_meta_image(Path(cwd) / "out-ddm.mhd")
    assert voxels.dtype == np.dtype("<f4")
    return voxels, run.stdout


def tool_failure(input_file, cwd):
    """The description of the tool's failure on `input_file`, without the
    file's name in front."""
    run = run_tool(input_file, "out", cwd)
    assert run.returncode == 1
    prefix = f"Exception caught : {input_file}: "
    assert run.stderr.startswith(prefix), run.stderr
    return run.stderr[len(prefix) :].rstrip("\n")


def reported_changes(console):
    """The clean-up's count of changes in the tool's last progress line."""
    return int(re.findall(r"changed (\d+) \(stack size 0\)", console)[-1])


def same_bits(a, b):
    """Equal bit for bit, infinities and signed zeros included."""
    return a.shape == b.shape and np.array_equal(
        np.ascontiguousarray(a, dtype="<f4").view("<u4"),
        np.ascontiguousarray(b, dtype="<f4").view("<u4"),
    )


def sample_mask():
    voxels, spacing = read_meta_image(SAMPLE)
    return np.array(voxels, dtype=np.uint16), spacing


def noisy_mask():
    """Random speckle: many voxels that touch others only at corners, which
    the clean-up flips."""
    rng = np.random.default_rng(22)
    return (rng.random((18, 21, 24)) < 0.3).astype(np.uint16)


def three_label_mask():
    """Labels 0, 1 and 2 at random: a label other than 1 is flipped, closed and
    mapped as the tool does with it."""
    rng = np.random.default_rng(5)
    return rng.integers(0, 3, (16, 18, 20)).astype(np.uint16)
