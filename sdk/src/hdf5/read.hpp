// The reading side of the HDF5 layer: a file image opened in place from the
// caller's bytes, groups, datasets and attributes. Everything a file can
// point at outside its own bytes (external links, external or virtual
// dataset storage, filter plugins) is refused here, before the library is
// asked to follow it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "column.hpp"
#include "hdf5/handle.hpp"
#include "korvalin/errors.hpp"

namespace korvalin::h5 {

// What a link of a group is, as far as the reader cares.
enum class LinkKind : std::uint8_t { Missing, Hard, Soft, External, UserDefined };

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

// How a dataset keeps its data.
struct StorageInfo {
    enum class Layout : std::uint8_t { Compact, Contiguous, Chunked, Virtual };
    Layout layout = Layout::Contiguous;
    int external_files = 0;
    std::vector<int> filters;           // filter ids of the pipeline, in order
    std::vector<std::uint64_t> chunk;   // chunk dimensions of a chunked layout
    std::uint64_t compact_bytes = 0;    // bytes a compact layout holds
};

class Dataset {
public:
    Dataset(Handle handle, std::uint64_t byte_budget, std::uint64_t file_len) noexcept
        : handle_(std::move(handle)), budget_(byte_budget), file_len_(file_len) {}

    // The stored element size in bytes; a size of 0 is an error.
    std::expected<std::size_t, SdkError> element_size() const;
    // The current dimensions (none for a scalar or null dataspace).
    std::expected<std::vector<std::uint64_t>, SdkError> dims() const;
    std::expected<StorageInfo, SdkError> storage() const;

    // The whole dataset, converted by the library to the type asked for; as
    // many elements as the dataspace holds, whatever its rank.
    //
    // A chunked dataset whose pipeline is the format's own (deflate, or
    // shuffle then deflate), stored in exactly the type asked for, is read
    // chunk by chunk past the library's chunk cache: each stored chunk is
    // inflated here, unshuffled straight into the result and cut to the
    // dataset's extent. Every other dataset, and one with a chunk missing
    // or skipped by a filter, goes through the library's own read.
    std::expected<Column<std::int64_t>, SdkError> read_i64() const;
    std::expected<Column<std::uint64_t>, SdkError> read_u64() const;
    std::expected<Column<std::uint32_t>, SdkError> read_u32() const;
    std::expected<Column<std::uint8_t>, SdkError> read_u8() const;
    std::expected<Column<float>, SdkError> read_f32() const;
    std::expected<Column<double>, SdkError> read_f64() const;
    // As read_f64, into a plain vector (a channel keeps its values in one).
    std::expected<std::vector<double>, SdkError> read_f64_vector() const;

private:
    Handle handle_;
    std::uint64_t budget_;    // the most bytes one read may allocate
    std::uint64_t file_len_;  // no stored chunk can be larger
};

class Group {
public:
    Group(Handle handle, hid_t gapl, hid_t dapl, hid_t lapl, std::uint64_t byte_budget, std::uint64_t file_len) noexcept
        : handle_(std::move(handle)), gapl_(gapl), dapl_(dapl), lapl_(lapl), budget_(byte_budget), file_len_(file_len) {}

    // Missing when the group has no link of that name.
    std::expected<LinkKind, SdkError> link_kind(std::string_view name) const;
    // Opens through a link the caller has looked at; fails with the
    // library's text when the name is missing or not of that kind.
    std::expected<Group, SdkError> open_group(std::string_view name) const;
    std::expected<Dataset, SdkError> open_dataset(std::string_view name) const;

    // Every attribute of the group, by name.
    std::expected<AttributeMap, SdkError> read_attributes() const;

    // Members in the order of the name index.
    std::expected<std::uint64_t, SdkError> link_count() const;
    std::expected<std::string, SdkError> link_name_at(std::uint64_t index) const;
    std::expected<LinkKind, SdkError> link_kind_at(std::uint64_t index) const;
    // The member as a group; a member that is not a group fails, named by
    // `display_name` in the message.
    std::expected<Group, SdkError> open_group_at(std::uint64_t index, std::string_view display_name) const;

private:
    Group child(Handle handle) const noexcept {
        return Group(std::move(handle), gapl_, dapl_, lapl_, budget_, file_len_);
    }

    Handle handle_;
    hid_t gapl_;
    hid_t dapl_;
    hid_t lapl_;
    std::uint64_t budget_;
    std::uint64_t file_len_;
};

// An HDF5 file opened read-only from bytes held in memory. The bytes are
// used in place (never copied) and owned by the file, which closes every
// object of the library before it lets go of them.
class ImageFile {
public:
    static std::expected<ImageFile, SdkError> open(std::vector<std::uint8_t> bytes);

    ImageFile(ImageFile&&) noexcept;
    ImageFile& operator=(ImageFile&&) noexcept;
    ~ImageFile();

    std::uint64_t length() const noexcept;
    std::expected<Group, SdkError> root() const;
    // True when the library reads the caller's bytes themselves, not a copy.
    bool reads_in_place() const noexcept;

    struct State;

private:
    explicit ImageFile(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> state_;
};

// The number of bytes one read may allocate for a file of `file_len`
// bytes: 1032 bytes per byte of file, as for the declared size of a
// dataset, times 8 for the widest element the reader asks for.
std::uint64_t read_budget(std::uint64_t file_len) noexcept;

}  // namespace korvalin::h5
