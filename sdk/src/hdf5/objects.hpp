// Groups and datasets of a file image open for reading: links looked up and
// followed, datasets opened and read whole, attributes read. Each object
// holds the file's bytes, its decompressor and the decode's memory budget,
// which outlive it.
#pragma once

#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "column.hpp"
#include "hdf5/attributes.hpp"
#include "hdf5/handle.hpp"
#include "hdf5/raw.hpp"
#include "korvalin/errors.hpp"
#include "policy.hpp"

namespace korvalin::h5 {

// What a link of a group is, as far as the reader cares.
enum class LinkKind : std::uint8_t { Missing, Hard, Soft, External, UserDefined };

// How a dataset keeps its data.
struct StorageInfo {
    enum class Layout : std::uint8_t { Compact, Contiguous, Chunked, Virtual };
    Layout layout = Layout::Contiguous;
    int external_files = 0;
    std::vector<int> filters;           // filter ids of the pipeline, in order
    std::vector<std::uint64_t> chunk;   // chunk dimensions of a chunked layout
    std::uint64_t compact_bytes = 0;    // bytes a compact layout holds
};

// The one decompressor of an open file, shared by the reads of all its
// datasets (hdf5/filters.hpp).
class Inflater;

class Dataset {
public:
    // `path` names the dataset in error texts ("nav_points/lat"); `image`
    // is the file's bytes and `inflater` its decompressor, which both
    // outlive the dataset.
    Dataset(Handle handle, std::string path, const raw::Image* image, Inflater* inflater, policy::Budget* budget,
            std::uint64_t file_len) noexcept
        : handle_(std::move(handle)),
          path_(std::move(path)),
          image_(image),
          inflater_(inflater),
          budget_(budget),
          file_len_(file_len) {}

    // The stored element size in bytes; a size of 0 is an error.
    std::expected<std::size_t, SdkError> element_size() const;
    // The current dimensions as the file declares them (none for a scalar
    // or null dataspace): for a virtual dataset, without the library
    // resolving them from its sources.
    std::expected<std::vector<std::uint64_t>, SdkError> dims() const;
    std::expected<StorageInfo, SdkError> storage() const;

    // The whole dataset in the type asked for; as many elements as the
    // dataspace holds, whatever its rank.
    //
    // A chunked dataset is never read by the library: every stored chunk
    // is taken from the file's bytes where one pass over the chunk index
    // finds it (through the library's raw chunk read after a user block)
    // and undone here, filter by filter (deflate, shuffle and
    // fletcher32, in any order, with the filters its mask says were
    // skipped left out), checked on the way (the stored size, each zlib
    // stream's exact size and end, each checksum, the chunk's final size)
    // and cut to the dataset's extent; chunks never written hold the fill
    // value. A stored type other than the one asked for is then converted
    // by the library in memory. A chunk that fails a check, or a pipeline
    // with anything else in it, refuses the dataset by name; so does a
    // chunk without filters that the chunk index records with another size
    // than a chunk's.
    std::expected<Column<std::int64_t>, SdkError> read_i64() const;
    std::expected<Column<std::uint64_t>, SdkError> read_u64() const;
    std::expected<Column<std::uint32_t>, SdkError> read_u32() const;
    std::expected<Column<std::uint8_t>, SdkError> read_u8() const;
    std::expected<Column<float>, SdkError> read_f32() const;
    std::expected<Column<double>, SdkError> read_f64() const;
    // As read_f64, into a plain vector (a channel keeps its values in one).
    std::expected<std::vector<double>, SdkError> read_f64_vector() const;

    const std::string& path() const noexcept { return path_; }

private:
    Handle handle_;
    std::string path_;
    const raw::Image* image_;
    Inflater* inflater_;
    policy::Budget* budget_;
    std::uint64_t file_len_;  // no stored chunk can be larger
};

// One link of a group, as a single pass over the group lists it.
struct Member {
    std::string name;
    LinkKind kind = LinkKind::Missing;
#if H5_VERSION_GE(1, 12, 0)
    H5O_token_t target{};  // the object a hard link leads to
#else
    haddr_t target = HADDR_UNDEF;
#endif
};

// Before the library decodes a structure it is known to mishandle, a group
// looks at it in the file's bytes (hdf5/headers.hpp): the header of a group or
// dataset before the library loads it, a group's symbol table or link info
// as it is opened, the attribute messages and attribute info of an object
// before its attributes are read, its link messages before its members are
// listed, a dataset's dataspace, datatype, fill value, layout and chunk
// index before the dataset is opened, and the global heap objects behind
// variable-length strings before they are read.
class Group {
public:
    // `path` names the group in error texts ("channels/speed"; empty for
    // the root); `image` is the file's bytes and `inflater` its
    // decompressor, which outlive the group.
    Group(Handle handle, std::string path, const raw::Image* image, Inflater* inflater, hid_t gapl, hid_t dapl,
          hid_t lapl, policy::Budget* budget, std::uint64_t file_len) noexcept
        : handle_(std::move(handle)),
          path_(std::move(path)),
          image_(image),
          inflater_(inflater),
          gapl_(gapl),
          dapl_(dapl),
          lapl_(lapl),
          budget_(budget),
          file_len_(file_len) {}

    // Missing when the group has no link of that name.
    std::expected<LinkKind, SdkError> link_kind(std::string_view name) const;
    // Opens through a link the caller has looked at; fails with the
    // library's text when the name is missing or not of that kind.
    std::expected<Group, SdkError> open_group(std::string_view name) const;
    // `display_path` names the dataset in error texts (the name itself
    // when empty).
    std::expected<Dataset, SdkError> open_dataset(std::string_view name, std::string_view display_path = {}) const;

    // Every attribute of the group, by name, each whole.
    std::expected<AttributeMap, SdkError> read_attributes() const;
    // Only the attributes of the names given that the group has, each
    // looked up by its name and taken as asked: the others are never read.
    std::expected<AttributeMap, SdkError> read_attributes(std::span<const Wanted> wanted) const;

    // Every link of the group, listed in one pass over the group in the
    // order the library keeps them (by name for the groups of older
    // files; the order of the messages, or of the name index's hashes, for
    // newer ones).
    std::expected<std::vector<Member>, SdkError> members() const;
    // The member as a group: a hard link is followed to its object
    // directly, a soft link by its name; a member that is not a group
    // fails, named by `display_name` in the message.
    std::expected<Group, SdkError> open_member_group(const Member& member, std::string_view display_name) const;

    policy::Budget& budget() const noexcept { return *budget_; }

private:
    Group child(Handle handle, std::string path) const noexcept {
        return Group(std::move(handle), std::move(path), image_, inflater_, gapl_, dapl_, lapl_, budget_, file_len_);
    }
    // The group in error texts: "the root group", "group \"channels\"".
    std::string text() const;

    Handle handle_;
    std::string path_;
    const raw::Image* image_;
    Inflater* inflater_;
    hid_t gapl_;
    hid_t dapl_;
    hid_t lapl_;
    policy::Budget* budget_;
    std::uint64_t file_len_;
};

}  // namespace korvalin::h5
