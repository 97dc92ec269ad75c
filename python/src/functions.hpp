// The module functions.
#pragma once

#include <span>

#include "ref.hpp"

namespace kpy {

// The method definitions of the eight module functions, in registration
// order. Static: the function objects point into them.
std::span<PyMethodDef> module_function_defs() noexcept;

}  // namespace kpy
