// Object headers looked at in the file's bytes before the library loads or
// decodes them (each structure is checked by hdf5/raw.hpp): the header of a
// group or dataset before the library loads it, a group's symbol table or
// link info as it is opened, a dataset's dataspace, datatype, fill value,
// layout and chunk index before it is opened, the attribute messages and
// attribute info of an object before its attributes are read, and its link
// messages before its members are listed. A structure refused is named with
// the object in an SdkError::Hdf5.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "hdf5/raw.hpp"
#include "korvalin/errors.hpp"

namespace korvalin::h5 {

// The group in texts: "the root group" for the empty path, else
// "group \"channels\"".
std::string group_text(const std::string& path);

// Where the dataset a link of `group` leads to lies in the file, as the
// library finds it; absent when it leads to no dataset the library can
// find.
std::optional<std::uint64_t> dataset_address(hid_t group, const std::string& name, hid_t lapl);

// Where a hard link of `group` leads, read from the link alone: the library
// has not loaded the object's header yet. Absent for any other link, or
// when the library cannot tell.
std::optional<std::uint64_t> link_target(hid_t group, const std::string& name, hid_t lapl);

// The group's header walked and checked, at `address` when the caller knows
// it before the library opens the group, else where the open `group` lies
// (nothing is checked when the library cannot tell). `text` names the group.
std::expected<void, SdkError> check_group(const raw::Image& image, std::optional<std::uint64_t> address, hid_t group,
                                          const std::string& text);

// The headers the library loads while it opens the file, walked before it
// is opened: the root group's and the superblock extension's, where
// `superblock` (the one the library reads) says they lie (HDF5 1.10 follows
// a continuation message of the root group's header to any address).
std::expected<void, SdkError> check_opening_headers(const raw::Image& image, const raw::Superblock& superblock);

// The header of the dataset at `address` walked, and the messages the
// library decodes as it opens the dataset checked. `shown` names it.
std::expected<void, SdkError> check_dataset(const raw::Image& image, std::uint64_t address, const std::string& shown);

// Every attribute message and attribute info message of the open `object`,
// named `owner`.
std::expected<void, SdkError> check_attribute_messages(hid_t object, const raw::Image& image,
                                                       const std::string& owner);

// Every link message of the open `group`, named `text`.
std::expected<void, SdkError> check_link_messages(hid_t group, const raw::Image& image, const std::string& text);

}  // namespace korvalin::h5
