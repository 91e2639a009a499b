"""Reads a MetaImage file with VTK and prints what VTK makes of it.

    readMetaImageWithVtk.py <header.mhd>

Prints, one per line: "size X Y Z", "spacing X Y Z", "origin X Y Z",
"type NAME COMPONENTS", then every voxel value, x fastest. Floats are printed
with repr so that they read back exactly. Exits with status 2 if VTK cannot
read the file.
"""

import sys

from vtkmodules.vtkIOImage import vtkMetaImageReader


def main():
    reader = vtkMetaImageReader()
    if not reader.CanReadFile(sys.argv[1]):
        print("VTK cannot read " + sys.argv[1], file=sys.stderr)
        return 2
    reader.SetFileName(sys.argv[1])
    reader.Update()
    image = reader.GetOutput()
    scalars = image.GetPointData().GetScalars()
    lines = [
        "size %d %d %d" % image.GetDimensions(),
        "spacing %r %r %r" % image.GetSpacing(),
        "origin %r %r %r" % image.GetOrigin(),
        "type %s %d" % (scalars.GetDataTypeAsString(), scalars.GetNumberOfComponents()),
    ]
    lines.extend(repr(scalars.GetValue(i)) for i in range(scalars.GetNumberOfValues()))
    print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
