# The module's signatures, for type checkers and editors (the module itself
# is compiled: python/pelmora.cxx and python/ImageFiles.cxx).
import os
from typing import NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

__version__: str

# A mask indexed [z, y, x], of any boolean, integer or floating dtype.
_Mask = npt.NDArray[Union[np.bool_, np.integer, np.floating]]
_Triple = Sequence[float]
_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

class Image(NamedTuple):
    """An image file's voxels, indexed [z, y, x], and its geometry in (x, y, z) order."""

    array: np.ndarray
    spacing: Tuple[float, float, float]
    origin: Tuple[float, float, float]
    direction: npt.NDArray[np.float64]

def distance_map(
    mask: _Mask,
    spacing: _Triple = (1.0, 1.0, 1.0),
    *,
    threads: Optional[int] = None,
    verbose: bool = False,
) -> npt.NDArray[np.float32]: ...
def clean_surface(
    mask: _Mask, *, threads: Optional[int] = None, verbose: bool = False
) -> Tuple[npt.NDArray[np.uint16], int]: ...
def close(
    mask: _Mask,
    radius: Optional[float] = None,
    spacing: _Triple = (1.0, 1.0, 1.0),
    *,
    threads: Optional[int] = None,
    verbose: bool = False,
) -> npt.NDArray[np.uint16]: ...
def signed_distance(
    mask: _Mask, *, threads: Optional[int] = None, verbose: bool = False
) -> npt.NDArray[np.float32]: ...
def closing_radius(spacing: _Triple) -> float: ...
def read_image(path: _Path, *, verbose: bool = False) -> Image: ...
def write_image(
    path: _Path,
    array: np.ndarray,
    spacing: _Triple = (1.0, 1.0, 1.0),
    origin: _Triple = (0.0, 0.0, 0.0),
    direction: Optional[npt.ArrayLike] = None,
    *,
    compress: bool = False,
    verbose: bool = False,
) -> None: ...
