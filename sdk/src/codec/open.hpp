// Opening the groups and datasets of a .kvd file: links the decoder does
// not follow, storage it does not read and sizes past the size guard are
// refused before anything is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "hdf5/read.hpp"
#include "korvalin/errors.hpp"

namespace korvalin::codec {

// A group of the file with the path text its messages use ("nav_points",
// "channels/speed"; empty for the root) and the length of the file.
struct GroupHandle {
    h5::Group group;
    std::string path;
    std::uint64_t file_len = 0;
};

// "group/name", or the bare name inside a group whose path is empty.
std::string dataset_path(std::string_view group_path, std::string_view name);

// Absent exactly when the name is not there; an external or user-defined
// link is refused rather than followed.
std::expected<std::optional<GroupHandle>, SdkError> open_optional_group(const GroupHandle& parent,
                                                                         std::string_view name);
std::expected<GroupHandle, SdkError> open_required_group(const GroupHandle& parent, std::string_view name);

// A dataset found is opened and checked by policy::open_dataset: the size
// guard, then where its data lives, its filters and its layout.
std::expected<std::optional<h5::Dataset>, SdkError> open_optional_dataset(const GroupHandle& group,
                                                                           std::string_view name);
std::expected<h5::Dataset, SdkError> open_required_dataset(const GroupHandle& group, std::string_view name);

// Open, size-check and read one column; `read` is one of the as_* readers.
template <class Read>
auto read_required(const GroupHandle& group, std::string_view name, Read read)
    -> decltype(read(std::declval<const h5::Dataset&>())) {
    auto dataset = open_required_dataset(group, name);
    if (!dataset) return std::unexpected(dataset.error());
    return read(*dataset);
}

template <class Read>
auto read_optional(const GroupHandle& group, std::string_view name, Read read)
    -> std::expected<std::optional<typename decltype(read(std::declval<const h5::Dataset&>()))::value_type>,
                     SdkError> {
    using Column = typename decltype(read(std::declval<const h5::Dataset&>()))::value_type;
    auto dataset = open_optional_dataset(group, name);
    if (!dataset) return std::unexpected(dataset.error());
    if (!*dataset) return std::optional<Column>();
    auto column = read(**dataset);
    if (!column) return std::unexpected(column.error());
    return std::optional<Column>(std::move(*column));
}

inline constexpr auto as_i64 = [](const h5::Dataset& d) { return d.read_i64(); };
inline constexpr auto as_u64 = [](const h5::Dataset& d) { return d.read_u64(); };
inline constexpr auto as_f64 = [](const h5::Dataset& d) { return d.read_f64(); };
inline constexpr auto as_u32 = [](const h5::Dataset& d) { return d.read_u32(); };
inline constexpr auto as_u8 = [](const h5::Dataset& d) { return d.read_u8(); };
inline constexpr auto as_f32 = [](const h5::Dataset& d) { return d.read_f32(); };
inline constexpr auto as_f64_vector = [](const h5::Dataset& d) { return d.read_f64_vector(); };

// Counts `bytes` of records made from the columns of `group` against the
// decode's memory budget, before they are allocated.
std::expected<void, SdkError> charge_records(const GroupHandle& group, u128 bytes);

}  // namespace korvalin::codec
