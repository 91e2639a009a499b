#include "SurfaceCleanup.h"

void findBoundaryVoxels(MaskNeighborhoodIterator&, BoundaryStack&) {}

void erodePimplesAndDimples(MaskNeighborhoodIterator&, BoundaryStack&) {}
