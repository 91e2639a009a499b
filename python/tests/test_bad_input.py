"""Bad input raises, with the command-line tool's message where the tool
refuses the same voxels in a file: the module names the mask "mask" where the
tool names the file."""

import numpy as np
import pytest

import pelmora
from conftest import tool_failure, write_meta_image

# The whole run and each stage: every one takes the mask alone.
STAGES = [pelmora.distance_map, pelmora.clean_surface, pelmora.close, pelmora.signed_distance]


def labels(dtype, values, order="C"):
    """A small mask of `dtype` holding `values` ({[z, y, x]: value}) in
    background."""
    mask = np.zeros((4, 5, 6), dtype)
    for at, value in values.items():
        mask[at] = value
    return np.asfortranarray(mask) if order == "F" else mask


# Two refused values: the message names the first in raster order (x fastest),
# also where the array's memory holds them the other way round.
BAD_LABELS = {
    "below zero": labels(np.int16, {(0, 0, 1): -1, (1, 0, 0): -2}),
    "below zero, Fortran order": labels(np.int16, {(0, 0, 1): -1, (1, 0, 0): -2}, "F"),
    "above 65535": labels(np.int32, {(2, 2, 2): 70000}),
    "NaN": labels(np.float32, {(2, 2, 2): np.nan}),
    "infinity and a negative fraction": labels(np.float64, {(2, 2, 2): np.inf, (3, 3, 3): -0.5}),
}


@pytest.mark.parametrize("name", BAD_LABELS)
def test_refused_labels_raise_the_tools_message(tmp_path, name):
    mask = BAD_LABELS[name]
    write_meta_image(tmp_path / "bad.mhd", mask)
    expected = "mask: " + tool_failure("bad.mhd", tmp_path)
    assert "no label can be" in expected
    for stage in STAGES:
        with pytest.raises(ValueError) as raised:
            stage(mask)
        assert str(raised.value) == expected


def test_refused_headers_raise_the_tools_message(tmp_path):
    # An empty array, and a first spacing whose closing kernel is too large.
    for mask, spacing in [
        (np.zeros((0, 4, 4), np.uint8), (1.0, 1.0, 1.0)),
        (np.zeros((4, 4, 4), np.uint8), (100.0, 1.0, 1.0)),
    ]:
        write_meta_image(tmp_path / "bad.mhd", mask, spacing)
        expected = "mask: " + tool_failure("bad.mhd", tmp_path)
        with pytest.raises(ValueError) as raised:
            pelmora.distance_map(mask, spacing)
        assert str(raised.value) == expected


def test_a_mask_too_large_for_memory_raises_the_tools_message(tmp_path):
    shape = (4096, 4096, 4096)
    # A header alone: the tool refuses it before it looks for the voxels.
    write_meta_image(tmp_path / "huge.mhd", np.zeros((1, 1, 1), np.uint8))
    header = tmp_path / "huge.mhd"
    header.write_text(header.read_text().replace("DimSize = 1 1 1", "DimSize = 4096 4096 4096"))
    expected = "mask: " + tool_failure("huge.mhd", tmp_path)
    assert "does not fit in memory" in expected
    # One byte seen as 2^36 voxels.
    huge = np.broadcast_to(np.uint8(0), shape)
    for stage in STAGES:
        with pytest.raises(MemoryError) as raised:
            stage(huge)
        assert str(raised.value) == expected


@pytest.mark.parametrize(
    "mask, error, text",
    [
        (np.zeros((4, 4), np.uint8), ValueError, "mask must have 3 axes, indexed [z, y, x]; "),
        (np.zeros((2, 4, 4, 4), np.uint8), ValueError, "mask must have 3 axes"),
        (np.zeros((4, 4, 4), np.complex64), TypeError, "mask's dtype complex64 holds no labels"),
        (np.zeros((4, 4, 4), object), TypeError, "dtype object holds no labels"),
        (np.zeros((4, 4, 4), "U1"), TypeError, "holds no labels"),
        (np.zeros((4, 4, 4), "datetime64[s]"), TypeError, "holds no labels"),
        ([[[0, 1], [1, 0]]], TypeError, "mask must be a numpy array, not list"),
        (None, TypeError, "mask must be a numpy array, not NoneType"),
        (np.uint16(1), TypeError, "mask must be a numpy array"),
    ],
)
def test_masks_of_other_shapes_and_types_raise(mask, error, text):
    for stage in STAGES:
        with pytest.raises(error) as raised:
            stage(mask)
        assert text in str(raised.value)


@pytest.mark.parametrize(
    "arguments, error, text",
    [
        ({"spacing": (0.0, 1.0, 1.0)}, ValueError, "mask: the voxel spacing along axis 0 is 0; "),
        ({"spacing": (1.0, float("nan"), 1.0)}, ValueError, "along axis 1 is nan"),
        ({"spacing": (1.0, 1.0)}, ValueError, "spacing must hold 3 numbers (x, y, z); it holds 2"),
        ({"spacing": "abc"}, TypeError, "spacing must be a sequence of 3 numbers"),
        ({"spacing": (1.0, "a", 1.0)}, TypeError, "must be real number"),
        ({"threads": 0}, ValueError, "threads must be a positive count"),
        ({"threads": 1.5}, TypeError, "integer"),
    ],
)
def test_bad_arguments_raise(arguments, error, text):
    with pytest.raises(error) as raised:
        pelmora.distance_map(np.zeros((4, 4, 4), np.uint8), **arguments)
    assert text in str(raised.value)


# Every function that takes a spacing, called with one.
SPACING_TAKERS = {
    "distance_map": lambda spacing: pelmora.distance_map(np.zeros((4, 4, 4), np.uint8), spacing),
    "close": lambda spacing: pelmora.close(np.zeros((4, 4, 4), np.uint8), spacing=spacing),
    "close with a radius": lambda spacing: pelmora.close(
        np.zeros((4, 4, 4), np.uint8), 1.0, spacing=spacing
    ),
    "closing_radius": lambda spacing: pelmora.closing_radius(spacing),
}

NAN = float("nan")
INF = float("inf")


def not_positive(axis, value):
    """The tool's refusal of a spacing, as it refuses a file's header."""
    return f"mask: the voxel spacing along axis {axis} is {value}; it must be a positive number"


@pytest.mark.parametrize(
    "spacing, error, text",
    [
        ((NAN, 1.0, 1.0), ValueError, not_positive(0, "nan")),
        ((1.0, NAN, 1.0), ValueError, not_positive(1, "nan")),
        ((1.0, 1.0, INF), ValueError, not_positive(2, "inf")),
        ((-INF, 1.0, 1.0), ValueError, not_positive(0, "-inf")),
        ((0.0, 1.0, 1.0), ValueError, not_positive(0, "0")),
        ((1.0, -0.0, 1.0), ValueError, not_positive(1, "-0")),
        ((1.0, 1.0, -2.5), ValueError, not_positive(2, "-2.5")),
        ((1.0, 1.0), ValueError, "spacing must hold 3 numbers (x, y, z); it holds 2"),
        ((1.0, 1.0, 1.0, 1.0), ValueError, "spacing must hold 3 numbers (x, y, z); it holds 4"),
        ((), ValueError, "spacing must hold 3 numbers (x, y, z); it holds 0"),
        (1.0, TypeError, "spacing must be a sequence of 3 numbers (x, y, z)"),
        ("abc", TypeError, "spacing must be a sequence of 3 numbers (x, y, z)"),
    ],
)
def test_bad_spacings_are_refused_alike_by_every_function(spacing, error, text):
    for name, call in SPACING_TAKERS.items():
        with pytest.raises(error) as raised:
            call(spacing)
        assert str(raised.value) == text, name


def test_good_spacings_are_taken_by_every_function():
    spacing = (0.5, 2.0, 1e-3)
    assert pelmora.closing_radius(spacing) == 0.5 - 0.0001
    mask = np.zeros((4, 4, 4), np.uint8)
    mask[1:3, 1:3, 1:3] = 1
    assert np.array_equal(pelmora.close(mask, 0.4, spacing=spacing), mask)
    assert pelmora.distance_map(mask, spacing).shape == mask.shape
