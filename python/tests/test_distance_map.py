"""The module's maps against the command-line tool's, read back from its .raw:
the same voxels and spacing give the same map, bit for bit, whatever the
array's dtype and memory order."""

import numpy as np
import pytest

import pelmora
from conftest import (
    SAMPLE,
    noisy_mask,
    reported_changes,
    same_bits,
    sample_mask,
    three_label_mask,
    tool_map,
    write_meta_image,
)

# name: (mask [z, y, x], spacing (x, y, z))
MASKS = {
    "sample": sample_mask(),
    # A first spacing of 1.5 gives the closing a kernel of [1, 2, 2].
    "anisotropic": (sample_mask()[0], (1.5, 0.8, 1.2)),
    "flips": (noisy_mask(), (1.0, 1.0, 1.0)),
    "three labels": (three_label_mask(), (1.0, 1.0, 1.0)),
}

DTYPES = [
    np.bool_,
    np.uint8,
    np.int8,
    np.uint16,
    np.dtype(">u2"),
    np.int16,
    np.uint32,
    np.int32,
    np.dtype(">i4"),
    np.uint64,
    np.int64,
    np.float16,
    np.float32,
    np.float64,
    np.dtype(">f8"),
    np.longdouble,
]


def in_dtype(mask, dtype):
    """The labels in `dtype`; floating ones with fractions, which drop toward
    zero."""
    dtype = np.dtype(dtype)
    return (mask + 0.75 if dtype.kind == "f" else mask).astype(dtype)


def in_order(array, order):
    if order == "C":
        return np.ascontiguousarray(array)
    if order == "F":
        return np.asfortranarray(array)
    if order == "strided":  # every other plane and every third column of a larger array
        nz, ny, nx = array.shape
        larger = np.zeros((2 * nz, ny + 1, 3 * nx), dtype=array.dtype)
        larger[::2, 1:, ::3] = array
        return larger[::2, 1:, ::3]
    if order == "reversed":  # negative strides along z and x
        return np.ascontiguousarray(array[::-1, :, ::-1])[::-1, :, ::-1]
    if order == "unaligned":  # C order, one byte past an aligned start
        nbytes = array.size * array.dtype.itemsize
        buffer = np.zeros(nbytes + 1, np.uint8)
        view = buffer[1:].view(array.dtype).reshape(array.shape)
        view[...] = array
        return view
    raise ValueError(order)


@pytest.fixture(scope="module")
def tool_maps(tmp_path_factory):
    """The tool's map and console for each mask in each dtype, run once."""
    cache = {}

    def get(name, dtype):
        dtype = np.dtype(dtype)
        # The tool reads no float16 or long double files: their labels, exact
        # in float32 and float64, are written as those.
        stored = {np.dtype(np.float16): np.float32, np.dtype(np.longdouble): np.float64}
        stored_dtype = np.dtype(stored.get(dtype, dtype))
        key = (name, stored_dtype.str)
        if key not in cache:
            mask, spacing = MASKS[name]
            work = tmp_path_factory.mktemp(name)
            if name == "sample" and stored_dtype == np.uint16:
                input_file = SAMPLE  # the bundled file itself
            else:
                input_file = work / "mask.mhd"
                write_meta_image(input_file, in_dtype(mask, stored_dtype), spacing)
            cache[key] = tool_map(input_file, work)
        return cache[key]

    return get


@pytest.mark.parametrize("order", ["C", "F", "strided", "reversed", "unaligned"])
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: np.dtype(d).str)
@pytest.mark.parametrize("name", MASKS)
def test_map_equals_the_tools_bit_for_bit(tool_maps, name, dtype, order):
    mask, spacing = MASKS[name]
    array = in_order(in_dtype(mask, dtype), order)
    before = array.copy()
    result = pelmora.distance_map(array, spacing)
    expected, _ = tool_maps(name, dtype)
    assert result.dtype == np.float32 and result.shape == mask.shape
    assert same_bits(result, expected)
    assert np.array_equal(array, before)  # the caller's array is left alone


@pytest.mark.parametrize("name", MASKS)
def test_stages_one_by_one_make_the_tools_run(tool_maps, name):
    mask, spacing = MASKS[name]
    expected, console = tool_maps(name, np.uint16)
    cleaned, changes = pelmora.clean_surface(mask)
    assert changes == reported_changes(console)
    assert cleaned.dtype == np.uint16 and cleaned.shape == mask.shape
    closed = pelmora.close(cleaned, pelmora.closing_radius(spacing), spacing)
    assert same_bits(pelmora.signed_distance(closed), expected)
    # The closing's radius left out is the run's own.
    assert np.array_equal(pelmora.close(cleaned, spacing=spacing), closed)
    if name in ("flips", "three labels"):
        assert changes > 0 and not np.array_equal(cleaned, mask)


def test_stages_on_small_masks_give_exact_values():
    # A half-space, x >= 5: every row of the map reads 5 ... 1, 0, -1 ... -6.
    half = np.zeros((12, 12, 12), np.uint8)
    half[:, :, 5:] = 1
    rows = pelmora.signed_distance(half).reshape(-1, 12)
    assert (rows == np.arange(5, -7, -1, dtype=np.float32)).all()

    # Two object voxels touching at a corner: the later one in raster order
    # is flipped, and only it.
    pair = np.zeros((6, 6, 6), np.int32)
    pair[2, 2, 2] = pair[3, 3, 3] = 1
    cleaned, changes = pelmora.clean_surface(pair)
    assert changes == 1
    assert cleaned[2, 2, 2] == 1 and cleaned.sum() == 1

    # A one-voxel slit inside a block is closed; the block's border is not
    # worn away.
    slabs = np.ones((9, 9, 9), np.uint16)
    slabs[4, 1:-1, 1:-1] = 0
    assert (pelmora.close(slabs) == 1).all()


def test_results_own_the_maps_buffer():
    mask, spacing = MASKS["sample"]
    for result in (
        pelmora.distance_map(mask, spacing),
        pelmora.signed_distance(mask),
        pelmora.close(mask),
        pelmora.clean_surface(mask)[0],
    ):
        assert type(result.base).__name__ == "PyCapsule"  # the image's buffer, not a copy
        assert result.flags.c_contiguous and result.flags.writeable


def test_progress_is_printed_only_when_asked(capfd):
    mask, spacing = MASKS["sample"]
    pelmora.distance_map(mask, spacing)
    pelmora.clean_surface(mask)
    assert capfd.readouterr().out == ""
    pelmora.distance_map(mask, spacing, verbose=True)
    out = capfd.readouterr().out
    for text in (
        "Finding all boundary voxels ... ",
        "Eroding pimples and dimples ... \n",
        "\r\tExamined ",
        "Creating structuring element [1, 1, 1] ... done\n",
        "Dilating ... done\nEroding ... done\n",
        "Generating distance map ... done\n",
    ):
        assert text in out


def test_progress_goes_through_sys_stdout(capfd):
    """A notebook or contextlib.redirect_stdout sees the progress; the
    process's descriptor 1 gets none of it."""
    import contextlib
    import io

    mask, spacing = MASKS["sample"]
    console = io.StringIO()
    with contextlib.redirect_stdout(console):
        pelmora.distance_map(mask, spacing, verbose=True)
        pelmora.signed_distance(mask)
    assert capfd.readouterr() == ("", "")
    assert console.getvalue().startswith("Finding all boundary voxels ... ")
    assert console.getvalue().endswith("Generating distance map ... done\n")
    assert console.getvalue().count("Generating distance map") == 1
