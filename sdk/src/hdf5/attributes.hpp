// Attributes of a group, read whole: every one, or only those of the names
// asked for. Before the library decodes an object's attributes, their
// messages are looked at in the file's bytes (hdf5/headers.hpp), and so are
// the global heap objects behind variable-length strings before they are
// read. Every value is counted against the decode's memory budget.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hdf5/raw.hpp"
#include "korvalin/errors.hpp"
#include "policy.hpp"

namespace korvalin::h5 {

// One attribute's value. Strings are read whatever their kind (fixed or
// variable length, any padding or character set); floats of 4 or 8 bytes
// are widened to double. Values of any other class are not read.
struct AttributeValue {
    enum class Shape : std::uint8_t { Scalar, List, Other };  // List: rank-1 simple dataspace
    enum class Class : std::uint8_t { String, Float, Other };
    Shape shape = Shape::Other;
    Class type = Class::Other;
    std::vector<std::string> strings;  // Class::String: one text per element
    std::vector<double> floats;        // Class::Float: one value per element
};
using AttributeMap = std::map<std::string, AttributeValue, std::less<>>;

// The attributes of `object` (named `owner` in texts, "the root group"):
// all of them when `wanted` is empty, else only those of the names given
// that the object has, each looked up by its name (the others are never
// read).
std::expected<AttributeMap, SdkError> attributes_of(hid_t object, const raw::Image& image, const std::string& owner,
                                                     policy::Budget& budget, std::span<const std::string_view> wanted);

}  // namespace korvalin::h5
