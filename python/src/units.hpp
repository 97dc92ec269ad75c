// Making and reading `Unit` and `ChannelUnit` objects from other classes.
#pragma once

#include "frame.hpp"
#include "korvalin/units.hpp"

namespace kpy {

// A new `ChannelUnit` object holding `unit`.
Fallible<Ref> channel_unit_to_py(korvalin::ChannelUnit unit);
// The `Unit` class attribute of a catalog row.
Fallible<Ref> unit_to_py(const korvalin::Unit& unit);
// The catalog row of a `Unit` object (the caller checked its class).
Fallible<korvalin::Unit> unit_of(PyObject* obj);

}  // namespace kpy
