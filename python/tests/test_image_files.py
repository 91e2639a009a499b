"""read_image and write_image: files through the tool's own read (with its
checks) and its staged write, the voxels indexed [z, y, x] and the geometry in
the toolkit's (x, y, z) order."""

import contextlib
import io
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import pelmora
from conftest import (TOOL, read_meta_image, readme_block, readme_blocks, same_bits,
                      write_meta_image)

# A rotation of the axes and a flip: exact in every format's stored numbers
# (NIfTI's quaternion included).
TURNED = np.array([[0.0, -1.0, 0.0], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]])


def header_fields(header):
    fields = {}
    for line in Path(header).read_bytes().split(b"\n"):
        key, _, value = line.decode("latin-1").partition("=")
        fields[key.strip()] = value.strip()
        if key.strip() == "ElementDataFile":
            break
    return fields


def test_the_tools_map_reads_as_its_raw_data_with_its_geometry(tmp_path):
    mask = np.zeros((5, 6, 7), np.uint8)
    mask[1:4, 2:5, 1:6] = 1
    pelmora.write_image(tmp_path / "mask.mha", mask, spacing=(0.5, 1.25, 2.0),
                        origin=(-3.5, 4.0, 10.25), direction=TURNED)
    run = subprocess.run([TOOL, "mask.mha", "case"], cwd=tmp_path, capture_output=True,
                         text=True, check=False)
    assert run.returncode == 0, run.stderr

    image = pelmora.read_image(tmp_path / "case-ddm.mhd")
    raw, spacing = read_meta_image(tmp_path / "case-ddm.mhd")
    assert image.array.dtype == np.float32 and image.array.shape == (5, 6, 7)
    assert same_bits(image.array, raw)
    assert image.array[2, 3, 0] == 1.0 and image.array[2, 3, 1] == 0.0
    assert image.array[2, 3, 3] == -1.0
    fields = header_fields(tmp_path / "case-ddm.mhd")
    assert image.spacing == spacing == (0.5, 1.25, 2.0)
    assert image.origin == (-3.5, 4.0, 10.25)
    assert fields["Offset"].split() == ["-3.5", "4", "10.25"]
    np.testing.assert_array_equal(image.direction, TURNED)
    # MetaImage stores the matrix column after column.
    assert [float(v) for v in fields["TransformMatrix"].split()] == TURNED.T.ravel().tolist()

    array, spacing, origin, direction = image
    assert array is image.array and isinstance(image, tuple)
    assert image._fields == ("array", "spacing", "origin", "direction")


@pytest.mark.parametrize(
    "name, dtype",
    [
        ("map.mhd", "<f4"),
        ("map.mha", ">f8"),
        ("labels.mha", "|u1"),
        ("labels.nrrd", "<u2"),
        ("signed.nrrd", ">i2"),
        ("wide.mha", "<i4"),
        ("wider.mha", "<u4"),
        ("huge.nrrd", "<i8"),
        ("mask.nii.gz", "<u2"),
        ("map.nii", "<f4"),
        ("map.nii.gz", "<f8"),
    ],
)
def test_write_then_read_gives_the_same_voxels_and_geometry(tmp_path, name, dtype):
    rng = np.random.default_rng(len(name))
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        voxels = (rng.standard_normal((4, 5, 6)) * 100).astype(dtype)
        voxels[0, 0, :1] = -0.0
        if ".nii" not in name:  # see the NIfTI test below
            voxels[0, 0, 1:3] = [np.inf, -np.inf]
    else:
        info = np.iinfo(dtype)
        voxels = rng.integers(max(info.min, -(2**40)), min(info.max, 2**40), (4, 5, 6),
                              dtype=dtype.newbyteorder("="), endpoint=True).astype(dtype)
        voxels[0, 0, :2] = [info.min if info.min > -(2**40) else 0, min(info.max, 2**40)]
    pelmora.write_image(tmp_path / name, voxels, (0.75, 1.5, 3.0), (1.0, -2.5, 8.0), TURNED)
    image = pelmora.read_image(str(tmp_path / name))
    assert image.array.dtype == dtype.newbyteorder("=")
    assert image.array.shape == voxels.shape
    if dtype.kind == "f":
        assert np.array_equal(image.array.view(f"u{dtype.itemsize}"),
                              voxels.astype(dtype.newbyteorder("=")).view(f"u{dtype.itemsize}"))
    else:
        assert np.array_equal(image.array, voxels)
    assert image.spacing == (0.75, 1.5, 3.0)
    assert image.origin == (1.0, -2.5, 8.0)
    np.testing.assert_array_equal(image.direction, TURNED)


def test_a_nifti_file_with_infinities_is_refused_not_read_as_zeros(tmp_path):
    # The toolkit's NIfTI reader turns them into 0 and says so only when asked.
    voxels = np.ones((2, 3, 4), np.float32)
    voxels[1, 2, 3] = np.inf
    pelmora.write_image(tmp_path / "map.nii.gz", voxels)
    with pytest.raises(OSError) as refused:
        pelmora.read_image(tmp_path / "map.nii.gz")
    assert str(refused.value) == (
        f"{tmp_path / 'map.nii.gz'}: 1 voxel holds a value that no label can be (NaN or infinity)")


@pytest.mark.parametrize(
    "layout",
    [
        lambda a: np.asfortranarray(a),
        lambda a: a[::-1, :, ::-2],
        lambda a: a.transpose(0, 2, 1),
        lambda a: a.astype(">u2"),
    ],
    ids=["fortran", "reversed-strided", "transposed", "big-endian"],
)
def test_any_layout_is_written_as_it_is_indexed(tmp_path, layout):
    voxels = layout(np.arange(4 * 6 * 8, dtype=np.uint16).reshape(4, 6, 8))
    pelmora.write_image(tmp_path / "out.mha", voxels)
    stored, _ = read_meta_image(tmp_path / "out.mha")
    assert np.array_equal(stored, voxels)
    assert np.array_equal(pelmora.read_image(tmp_path / "out.mha").array, voxels)


def test_a_boolean_array_is_written_as_bytes(tmp_path):
    voxels = np.zeros((3, 4, 5), bool)
    voxels[1, 2, 3] = True
    pelmora.write_image(tmp_path / "mask.mha", voxels)
    assert header_fields(tmp_path / "mask.mha")["ElementType"] == "MET_UCHAR"
    read = pelmora.read_image(tmp_path / "mask.mha").array
    assert read.dtype == np.uint8 and np.array_equal(read, voxels)


def test_a_two_dimensional_file_reads_with_one_slice(tmp_path):
    header = tmp_path / "slice.mhd"
    (tmp_path / "slice.raw").write_bytes(bytes(range(12)))
    header.write_text("ObjectType = Image\nNDims = 2\nDimSize = 4 3\nElementType = MET_UCHAR\n"
                      "ElementSpacing = 0.5 2\nElementDataFile = slice.raw\n")
    image = pelmora.read_image(header)
    assert image.array.shape == (1, 3, 4)
    assert image.array.tolist() == [[[0, 1, 2, 3], [4, 5, 6, 7], [8, 9, 10, 11]]]
    assert image.spacing == (0.5, 2.0, 1.0)


def refused_inputs(tmp_path):
    """Files the tool refuses, each with the name it is passed by."""
    (tmp_path / "text.mha").write_text("not an image\n")
    write_meta_image(tmp_path / "short.mhd", np.ones((4, 4, 4), np.uint8))
    with open(tmp_path / "short.raw", "r+b") as data:
        data.truncate(40)
    (tmp_path / "folder.mha").mkdir()
    return ["missing.mha", "text.mha", "short.mhd", "folder.mha"]


def test_a_file_the_tool_refuses_raises_the_tools_message(tmp_path):
    for name in refused_inputs(tmp_path):
        run = subprocess.run([TOOL, name, "out"], cwd=tmp_path, capture_output=True, text=True,
                             check=False)
        assert run.returncode == 1, name
        with contextlib.chdir(tmp_path), pytest.raises(OSError) as refused:
            pelmora.read_image(name)
        assert f"Exception caught : {refused.value}\n" == run.stderr, name


def test_signed_voxels_read_as_they_are_stored(tmp_path):
    # The tool refuses -1 as a label; as int16 data it is a value like any other.
    write_meta_image(tmp_path / "negative.mhd", np.full((2, 2, 2), -1, np.int16))
    assert pelmora.read_image(tmp_path / "negative.mhd").array.tolist() == [[[-1] * 2] * 2] * 2


@pytest.mark.parametrize(
    "arguments, error, text",
    [
        ({"array": [[[1]]]}, TypeError, "array must be a numpy array, not list"),
        ({"array": np.zeros((2, 2))}, ValueError, "array must have 3 axes, indexed [z, y, x]"),
        ({"array": np.zeros((2, 0, 2))}, ValueError, "at least one voxel along each axis"),
        ({"array": np.zeros((2, 2, 2), complex)}, TypeError, "has no image file type"),
        ({"spacing": (1.0, 0.0, 1.0)}, ValueError, "spacing must be 3 positive finite numbers"),
        ({"spacing": (1.0, 1.0)}, ValueError, "spacing must be 3 positive finite numbers"),
        ({"origin": (0.0, float("nan"), 0.0)}, ValueError, "origin must be 3 finite numbers"),
        ({"direction": np.eye(2)}, ValueError, "direction must be a 3 x 3 matrix"),
        ({"direction": np.ones((3, 3))}, ValueError, "direction must span space"),
    ],
    ids=["list", "two-axes", "empty-axis", "complex", "zero-spacing", "two-spacings",
         "nan-origin", "small-direction", "flat-direction"],
)
def test_a_write_it_cannot_make_is_refused_and_leaves_the_earlier_file(tmp_path, arguments,
                                                                        error, text):
    target = tmp_path / "out.mha"
    pelmora.write_image(target, np.ones((2, 2, 2), np.uint8))
    before = target.read_bytes()
    call = {"array": np.zeros((2, 2, 2), np.uint8)} | arguments
    with pytest.raises(error) as refused:
        pelmora.write_image(target, **call)
    assert text in str(refused.value)
    assert target.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.mha"]


def test_a_failed_write_raises_oserror_and_leaves_nothing(tmp_path):
    with pytest.raises(OSError) as refused:
        pelmora.write_image(tmp_path / "missing" / "out.mha", np.ones((2, 2, 2), np.uint8))
    assert "missing" in str(refused.value) and "\n" not in str(refused.value)
    assert list(tmp_path.iterdir()) == []


def test_progress_goes_to_sys_stdout_only_when_asked(tmp_path, capfd):
    voxels = np.ones((2, 2, 2), np.float32)
    target = str(tmp_path / "out.mha")
    pelmora.write_image(target, voxels)
    pelmora.read_image(target)
    assert capfd.readouterr() == ("", "")
    console = io.StringIO()
    with contextlib.redirect_stdout(console):
        pelmora.write_image(target, voxels, verbose=True)
        pelmora.read_image(target, verbose=True)
        pelmora.distance_map(voxels, verbose=True)
    assert capfd.readouterr() == ("", "")
    lines = console.getvalue()
    assert lines.startswith(f"Writing <{target}> ... done\nReading <{target}> ... done\n")
    assert lines.endswith("Generating distance map ... done\n")


def test_the_readmes_binarisation_gives_the_map_of_the_0_1_mask(tmp_path):
    rng = np.random.default_rng(3)
    mask = np.zeros((20, 20, 20), np.uint8)
    mask[4:16, 4:16, 4:16] = 1
    mask[10, 4:16, 10] = 0  # a one-voxel slit, which the closing fills
    mask[rng.random(mask.shape) < 0.02] ^= 1
    geometry = ((0.5, 0.5, 1.5), (1.0, 2.0, 3.0), TURNED)
    pelmora.write_image(tmp_path / "case7-255.nii.gz", mask * 255, *geometry)
    # The README's lines as they stand, with this build's module and tool.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "python3").symlink_to("/usr/bin/python3")
    (bin_dir / "Pelmora").symlink_to(TOOL)
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
    run = subprocess.run(["/bin/bash", "-euo", "pipefail", "-c",
                          readme_block("Usage", "pelmora.write_image")],
                         cwd=tmp_path, env=env, capture_output=True, text=True, check=False)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stderr == ""

    binary = pelmora.read_image(tmp_path / "case7.nii.gz")
    assert binary.array.dtype == np.uint8 and np.array_equal(binary.array, mask)
    assert binary.spacing == geometry[0] and binary.origin == geometry[1]
    np.testing.assert_array_equal(binary.direction, TURNED)
    written = pelmora.read_image(tmp_path / "case7-ddm.mhd").array
    assert same_bits(written, pelmora.distance_map(mask, geometry[0]))
    # What the README warns of: the 0/255 mask's own map is another.
    assert not np.array_equal(pelmora.distance_map(mask * 255, geometry[0]), written)


def test_a_nifti_whose_qform_and_sform_disagree_gives_a_map_placed_by_its_qform(tmp_path):
    nib = pytest.importorskip("nibabel", reason="nibabel is not installed (Debian package "
                              "python3-nibabel; `make test` installs it)")
    mask = np.zeros((6, 5, 4), np.uint8)  # nibabel's [x, y, z]
    mask[1:5, 1:4, 1:3] = 1
    qform = np.diag([2.0, 3.0, 4.0, 1.0])
    qform[:3, 3] = [10.0, 20.0, 30.0]
    sform = np.diag([-1.0, 1.5, 2.5, 1.0])
    sform[:3, 3] = [-5.0, 6.0, 7.0]
    image = nib.Nifti1Image(mask, None)
    image.set_qform(qform, code=1)
    image.set_sform(sform, code=2)
    nib.save(image, tmp_path / "mask.nii")
    np.testing.assert_array_equal(nib.load(tmp_path / "mask.nii").affine, sform)

    run = subprocess.run([TOOL, "mask.nii", "case"], cwd=tmp_path, capture_output=True,
                         text=True, check=False)
    assert (run.returncode, run.stderr) == (0, "")
    read = pelmora.read_image(tmp_path / "case-ddm.mhd")
    # The qform, in the toolkit's LPS convention: x and y negated.
    assert read.spacing == (2.0, 3.0, 4.0)
    assert read.origin == (-10.0, -20.0, 30.0)
    np.testing.assert_array_equal(read.direction, np.diag([-1.0, -1.0, 1.0]))
    assert same_bits(read.array, pelmora.distance_map(mask.T, (2.0, 3.0, 4.0)))


def test_the_readmes_blocks_read_the_map_back_with_its_direction(tmp_path):
    """The README's Python blocks that read results/case7-ddm.mhd, run as they
    stand on the tool's map of an oblique mask."""
    mask = np.zeros((4, 5, 6), np.uint8)
    mask[1:3, 1:4, 2:5] = 1
    pelmora.write_image(tmp_path / "case7.mha", mask, (0.5, 1.0, 2.0), (3.0, 2.0, 1.0), TURNED)
    (tmp_path / "results").mkdir()
    run = subprocess.run([TOOL, "case7.mha", "results/case7"], cwd=tmp_path,
                         capture_output=True, text=True, check=False)
    assert run.returncode == 0, run.stderr
    expected = pelmora.distance_map(mask, (0.5, 1.0, 2.0))
    blocks = readme_blocks("From Python", "python", "results/case7-ddm.mhd")
    assert len(blocks) == 2
    pytest.importorskip("vtkmodules", reason="VTK is not installed (Debian package "
                        "python3-vtk9; `make test` installs it)")
    plain, with_vtk = {}, {}
    with contextlib.chdir(tmp_path):
        exec(blocks[0], plain)
        exec(blocks[1], with_vtk)
    assert same_bits(plain["dmap"], expected)
    assert plain["spacing"] == (0.5, 1.0, 2.0) and plain["origin"] == (3.0, 2.0, 1.0)
    np.testing.assert_array_equal(plain["direction"], TURNED)
    assert np.array_equal(plain["inside"], expected < 0)
    assert same_bits(with_vtk["dmap"], expected)
    image = with_vtk["image"]
    assert image.GetSpacing() == (0.5, 1.0, 2.0) and image.GetOrigin() == (3.0, 2.0, 1.0)
    matrix = image.GetDirectionMatrix()
    assert [[matrix.GetElement(r, c) for c in range(3)] for r in range(3)] == TURNED.tolist()
