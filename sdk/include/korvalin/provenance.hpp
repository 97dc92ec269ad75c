// Which build of the SDK made a file: fixed when the library is built.
#pragma once

#include <string_view>

#include "korvalin/records.hpp"

namespace korvalin {

std::string_view sdk_version_text() noexcept;      // e.g. "0.7.0"
std::string_view sdk_git_commit_text() noexcept;   // 40 lower-case hex digits
std::string_view sdk_commit_time_text() noexcept;  // RFC 3339, "YYYY-MM-DDTHH:MM:SSZ"

// Sets the three provenance fields of `meta` from this build's constants,
// replacing any earlier values; the user fields are left untouched. A commit
// time text that does not parse leaves `sdk_commit_time` absent and logs a
// warning on korvalin_sdk::provenance.
void stamp_provenance(Meta& meta);

}  // namespace korvalin
