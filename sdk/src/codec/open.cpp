#include <string>

#include "codec/open.hpp"
#include "korvalin/text.hpp"

namespace korvalin::codec {

namespace {

// Filters the library carries itself; anything else would make it look for
// a plugin.
constexpr int kFilterDeflate = 1;
constexpr int kFilterShuffle = 2;
constexpr int kFilterFletcher32 = 3;

SdkError refusal(std::string text) { return sdk_error::Hdf5{std::move(text)}; }

std::string child_path(std::string_view parent, std::string_view name) {
    if (parent.empty()) return std::string(name);
    std::string path(parent);
    path += '/';
    path += name;
    return path;
}

std::expected<void, SdkError> refuse_link(std::string_view parent, std::string_view name, h5::LinkKind kind) {
    if (kind == h5::LinkKind::External)
        return std::unexpected(refusal("link " + quoted(child_path(parent, name)) +
                                       " is an external link, which this reader does not follow"));
    if (kind == h5::LinkKind::UserDefined)
        return std::unexpected(refusal("link " + quoted(child_path(parent, name)) +
                                       " is a user-defined link, which this reader does not follow"));
    return {};
}

std::expected<h5::StorageInfo, SdkError> check_storage(const GroupHandle& group, std::string_view name,
                                                       const h5::Dataset& dataset) {
    auto storage = dataset.storage();
    if (!storage) return std::unexpected(storage.error());
    const std::string path = dataset_path(group.path, name);
    if (storage->layout == h5::StorageInfo::Layout::Virtual)
        return std::unexpected(
            refusal("dataset " + quoted(path) + " is a virtual dataset, which this reader does not read"));
    if (storage->external_files > 0)
        return std::unexpected(
            refusal("dataset " + quoted(path) + " keeps its data in external files, which this reader does not read"));
    for (int id : storage->filters) {
        if (id != kFilterDeflate && id != kFilterShuffle && id != kFilterFletcher32)
            return std::unexpected(refusal("dataset " + quoted(path) + " uses filter " + std::to_string(id) +
                                           ", which this reader does not load"));
    }
    return std::move(*storage);
}

// Layout facts a damaged file can get wrong in ways the library does not
// check before reading: every chunk touched costs the library memory and
// time of its own, however small the chunk, a chunk is held whole however
// little of it the dataset uses, and compact data shorter than its
// dataspace is read past its end.
std::expected<void, SdkError> check_layout(const GroupHandle& group, std::string_view name,
                                           const h5::Dataset& dataset, const h5::StorageInfo& storage) {
    if (storage.layout != h5::StorageInfo::Layout::Chunked && storage.layout != h5::StorageInfo::Layout::Compact)
        return {};
    auto element_size = dataset.element_size();
    if (!element_size) return std::unexpected(element_size.error());
    auto dims = dataset.dims();
    if (!dims) return std::unexpected(dims.error());
    const std::string path = dataset_path(group.path, name);
    if (storage.layout == h5::StorageInfo::Layout::Compact) {
        const u128 declared = declared_size(*element_size, *dims);
        if (static_cast<u128>(storage.compact_bytes) < declared)
            return std::unexpected(refusal("dataset " + quoted(path) + " declares " + u128_to_string(declared) +
                                           " bytes of data but stores " + std::to_string(storage.compact_bytes)));
        return {};
    }
    if (storage.chunk.size() != dims->size())
        return std::unexpected(refusal("dataset " + quoted(path) + " has chunks of another rank than its data"));
    // The library holds a whole chunk in memory to read any part of it.
    const u128 chunk_bytes = declared_size(*element_size, storage.chunk);
    if (chunk_bytes > static_cast<u128>(group.file_len) * 1032u)
        return std::unexpected(refusal("dataset " + quoted(path) + " declares chunks of " + u128_to_string(chunk_bytes) +
                                       " bytes, past what a " + std::to_string(group.file_len) +
                                       "-byte file can hold"));
    const u128 max = ~static_cast<u128>(0);
    u128 chunks = 1;
    for (std::size_t i = 0; i < dims->size(); ++i) {
        const std::uint64_t extent = (*dims)[i];
        const std::uint64_t chunk = storage.chunk[i];
        if (chunk == 0) return std::unexpected(refusal("dataset " + quoted(path) + " has chunks of size 0"));
        const u128 across = extent / chunk + (extent % chunk != 0 ? 1 : 0);
        if (across == 0) {
            chunks = 0;
            break;
        }
        chunks = chunks > max / across ? max : chunks * across;
    }
    if (chunks > group.file_len)
        return std::unexpected(refusal("dataset " + quoted(path) + " is split into " + u128_to_string(chunks) +
                                       " chunks, more than a " + std::to_string(group.file_len) +
                                       "-byte file can hold"));
    return {};
}

}  // namespace

std::string dataset_path(std::string_view group_path, std::string_view name) { return child_path(group_path, name); }


std::expected<std::optional<GroupHandle>, SdkError> open_optional_group(const GroupHandle& parent,
                                                                         std::string_view name) {
    auto kind = parent.group.link_kind(name);
    if (!kind) return std::unexpected(kind.error());
    if (*kind == h5::LinkKind::Missing) return std::optional<GroupHandle>();
    if (auto refused = refuse_link(parent.path, name, *kind); !refused) return std::unexpected(refused.error());
    auto group = parent.group.open_group(name);
    if (!group) return std::unexpected(group.error());
    return std::optional<GroupHandle>(GroupHandle{std::move(*group), child_path(parent.path, name), parent.file_len});
}

std::expected<GroupHandle, SdkError> open_required_group(const GroupHandle& parent, std::string_view name) {
    auto group = open_optional_group(parent, name);
    if (!group) return std::unexpected(group.error());
    if (*group) return std::move(**group);
    // Missing: the library's own "not found" text tells the caller why.
    auto opened = parent.group.open_group(name);
    if (!opened) return std::unexpected(opened.error());
    return GroupHandle{std::move(*opened), child_path(parent.path, name), parent.file_len};
}

std::expected<std::optional<h5::Dataset>, SdkError> open_optional_dataset(const GroupHandle& group,
                                                                           std::string_view name) {
    auto kind = group.group.link_kind(name);
    if (!kind) return std::unexpected(kind.error());
    if (*kind == h5::LinkKind::Missing) return std::optional<h5::Dataset>();
    if (auto refused = refuse_link(group.path, name, *kind); !refused) return std::unexpected(refused.error());
    auto dataset = group.group.open_dataset(name, dataset_path(group.path, name));
    if (!dataset) return std::unexpected(dataset.error());
    // Where the data lives is checked first: asking for the extent of a
    // virtual dataset can already make the library open its source files.
    auto storage = check_storage(group, name, *dataset);
    if (!storage) return std::unexpected(storage.error());
    if (auto ok = check_dataset_size(group, name, *dataset); !ok) return std::unexpected(ok.error());
    if (auto ok = check_layout(group, name, *dataset, *storage); !ok) return std::unexpected(ok.error());
    return std::optional<h5::Dataset>(std::move(*dataset));
}

std::expected<h5::Dataset, SdkError> open_required_dataset(const GroupHandle& group, std::string_view name) {
    auto dataset = open_optional_dataset(group, name);
    if (!dataset) return std::unexpected(dataset.error());
    if (*dataset) return std::move(**dataset);
    auto opened = group.group.open_dataset(name, dataset_path(group.path, name));
    if (!opened) return std::unexpected(opened.error());
    // The name appeared between the two looks; it still passes every check.
    auto storage = check_storage(group, name, *opened);
    if (!storage) return std::unexpected(storage.error());
    if (auto ok = check_dataset_size(group, name, *opened); !ok) return std::unexpected(ok.error());
    if (auto ok = check_layout(group, name, *opened, *storage); !ok) return std::unexpected(ok.error());
    return std::move(*opened);
}

u128 declared_size(std::size_t element_size, std::span<const std::uint64_t> dims) noexcept {
    const u128 max = ~static_cast<u128>(0);
    u128 size = element_size;
    for (std::uint64_t d : dims) {
        if (size == 0 || d == 0) {
            size = 0;
            continue;
        }
        size = size > max / d ? max : size * d;
    }
    return size;
}

std::expected<void, SdkError> check_declared_size(std::string_view path, u128 declared, std::uint64_t file_len) {
    const u128 limit = static_cast<u128>(file_len) * 1032u;
    if (declared > limit) return std::unexpected(sdk_error::DatasetTooLarge{std::string(path), declared, file_len});
    return {};
}

std::expected<void, SdkError> check_dataset_size(const GroupHandle& group, std::string_view name,
                                                 const h5::Dataset& dataset) {
    auto element_size = dataset.element_size();
    if (!element_size) return std::unexpected(element_size.error());
    auto dims = dataset.dims();
    if (!dims) return std::unexpected(dims.error());
    return check_declared_size(dataset_path(group.path, name), declared_size(*element_size, *dims), group.file_len);
}

std::expected<void, SdkError> charge_records(const GroupHandle& group, u128 bytes) {
    return group.group.budget().charge(bytes, "the records of group " + quoted(group.path));
}

}  // namespace korvalin::codec
