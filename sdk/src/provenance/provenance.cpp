#include "korvalin/provenance.hpp"

#include <string>

#include "korvalin/log.hpp"
#include "korvalin/text.hpp"
#include "korvalin/time.hpp"
#include "korvalin_provenance.inc"
#include "provenance/stamp.hpp"

namespace korvalin {

std::string_view sdk_version_text() noexcept { return KORVALIN_SDK_VERSION_TEXT; }
std::string_view sdk_git_commit_text() noexcept { return KORVALIN_SDK_GIT_COMMIT_TEXT; }
std::string_view sdk_commit_time_text() noexcept { return KORVALIN_SDK_COMMIT_TIME_TEXT; }

void stamp_provenance(Meta& meta) {
    provenance::stamp_with(meta, sdk_version_text(), sdk_git_commit_text(), sdk_commit_time_text());
}

namespace provenance {

void stamp_with(Meta& meta, std::string_view version, std::string_view commit, std::string_view commit_time_text) {
    meta.sdk_version = std::string(version);
    meta.sdk_git_commit = std::string(commit);
    // Parsed on every call rather than once: the text is fixed, and a parse
    // failure must be reported for every file that ends up without a time.
    auto parsed = parse_rfc3339(commit_time_text);
    if (parsed) {
        meta.sdk_commit_time = *parsed;
        return;
    }
    meta.sdk_commit_time.reset();
    KORVALIN_LOG(log_target::provenance, LogLevel::Warning, [&] {
        std::string message = "the commit time build wrote is ";
        message += korvalin::quoted(commit_time_text);
        message += ", which is not RFC 3339: ";
        message += parsed.error();
        return message;
    }());
}

}  // namespace provenance
}  // namespace korvalin
