// The sink of the core's logging facade that forwards records to Python's
// `logging`.
#pragma once

#include <string>

#include "ref.hpp"

namespace kpy {

// Imports `logging` and installs the bridge as the facade's one sink, with
// the maximum level debug. On failure, the reason (and no exception set).
std::expected<void, std::string> install_logging_bridge() noexcept;

// The log target of the module itself.
inline constexpr std::string_view kModuleLogTarget = "_korvalin_sdk";

}  // namespace kpy
