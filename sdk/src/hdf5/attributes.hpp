// Attributes of a group: every one, or only those of the names asked for.
// Before the library decodes an object's attributes, their messages are
// looked at in the file's bytes (hdf5/headers.hpp), and so are the global
// heap objects behind variable-length strings before they are read. Every
// value is counted against the decode's memory budget, and so is what the
// library allocates to read it, before the library is asked: the strings
// of a variable-length list are added up from the heap objects they name.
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

// How much of an attribute's value the reader takes.
enum class Take : std::uint8_t {
    // One value: a scalar's, or the one element of a list of one. A list of
    // any other length is left unread, its elements never converted: a
    // single text or number that is a list of many counts as none.
    One,
    // Every element, whatever their number.
    All,
};

// An attribute asked for by name.
struct Wanted {
    std::string_view name;
    Take take = Take::One;
};

// One attribute's value. Strings are read whatever their kind (fixed or
// variable length, any padding or character set); floats of 4 or 8 bytes
// are widened to double. Values of any other class are not read, and
// neither are the elements of a list taken for one value (Take::One) that
// does not have exactly one: `strings` and `floats` are then empty.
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
// all of them, every element, when `wanted` is empty; else only those of
// the names given that the object has, each looked up by its name and taken
// as asked (the others are never read).
std::expected<AttributeMap, SdkError> attributes_of(hid_t object, const raw::Image& image, const std::string& owner,
                                                     policy::Budget& budget, std::span<const Wanted> wanted);

}  // namespace korvalin::h5
