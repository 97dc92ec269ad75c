// Provenance stamping with the build's constants passed in, so that tests
// can exercise what a malformed commit time does.
#pragma once

#include <string_view>

#include "korvalin/records.hpp"

namespace korvalin::provenance {

void stamp_with(Meta& meta, std::string_view version, std::string_view commit, std::string_view commit_time_text);

}  // namespace korvalin::provenance
