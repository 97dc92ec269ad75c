// The .kvd codec: a NavFile to the bytes of a file and back.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "korvalin/errors.hpp"
#include "korvalin/navfile.hpp"

namespace korvalin {

// Encodes `file` as the complete bytes of a .kvd file (format version 2).
std::expected<std::vector<std::uint8_t>, SdkError> write_nav_file(const NavFile& file);

// Decodes the whole bytes of a .kvd file (format version 1 or 2). The
// buffer is handed to the HDF5 library as the file image without a copy.
std::expected<NavFile, SdkError> read_nav_file(std::vector<std::uint8_t> bytes);

}  // namespace korvalin
