// The reading side of the HDF5 layer: a file image opened in place from the
// caller's bytes, groups, datasets and attributes. Everything a file can
// point at outside its own bytes (external links, external or virtual
// dataset storage, filter plugins) is refused here, before the library is
// asked to follow it.
#pragma once

#include "hdf5/attributes.hpp"  // attribute values
#include "hdf5/image.hpp"       // ImageFile
#include "hdf5/objects.hpp"     // Group, Dataset
