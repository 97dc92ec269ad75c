/*
 * Implements the refusal checks and the saturating size arithmetic declared alongside. Each check
 * returns an empty expected or one SdkError whose text names the link or dataset; the size guard
 * alone yields DatasetTooLarge, and the others yield Hdf5 through refusal. open_dataset opens a
 * dataset through the HDF5 layer and runs the checks in a fixed order, returning the first failure
 * before any data is read. Budget::charge adds memory requests to a running total that only grows
 * when the limit still holds.
 */
#include "policy.hpp"

#include <utility>
#include <vector>

#include "hdf5/objects.hpp"
#include "korvalin/text.hpp"

namespace korvalin::policy {

// Starts from the element size, so rank 0 yields it alone, and saturating_mul turns any zero
// dimension into 0: 8-byte elements with dims {1000, 3} give 24000.
u128 declared_size(std::size_t element_size, std::span<const std::uint64_t> dims) noexcept {
    u128 size = element_size;
    for (std::uint64_t d : dims) size = saturating_mul(size, d);
    return size;
}

SdkError refusal(std::string text) { return sdk_error::Hdf5{std::move(text)}; }

std::string dataset_text(std::string_view path) { return "dataset " + quoted(path); }

std::expected<void, SdkError> check_link(std::string_view path, h5::LinkKind kind) {
    if (kind == h5::LinkKind::External)
        return std::unexpected(
            refusal("link " + quoted(path) + " is an external link, which this reader does not follow"));
    if (kind == h5::LinkKind::UserDefined)
        return std::unexpected(
            refusal("link " + quoted(path) + " is a user-defined link, which this reader does not follow"));
    return {};
}

std::expected<void, SdkError> check_declared_size(std::string_view path, u128 declared, std::uint64_t file_len) {
    // A 64-bit length times 1032 cannot pass 128 bits, so no saturation is needed; a 100-byte file
    // allows 103200 bytes.
    const u128 limit = static_cast<u128>(file_len) * kInflateRatio;
    if (declared > limit) return std::unexpected(sdk_error::DatasetTooLarge{std::string(path), declared, file_len});
    return {};
}

std::expected<void, SdkError> check_data_place(std::string_view path, bool is_virtual, int external_files) {
    if (is_virtual)
        return std::unexpected(refusal(dataset_text(path) + " is a virtual dataset, which this reader does not read"));
    if (external_files != 0)
        return std::unexpected(
            refusal(dataset_text(path) + " keeps its data in external files, which this reader does not read"));
    return {};
}

std::expected<void, SdkError> check_filter(std::string_view path, long id) {
    if (known_filter(id)) return {};
    return std::unexpected(
        refusal(dataset_text(path) + " uses filter " + std::to_string(id) + ", which this reader does not load"));
}

std::expected<void, SdkError> check_compact(std::string_view path, u128 declared, std::uint64_t stored) {
    // Equal passes; 24 declared against 16 stored is refused.
    if (static_cast<u128>(stored) >= declared) return {};
    return std::unexpected(refusal(dataset_text(path) + " declares " + u128_to_string(declared) +
                                   " bytes of data but stores " + std::to_string(stored)));
}

std::expected<u128, SdkError> check_chunks(std::string_view path, std::size_t element_size,
                                           std::span<const std::uint64_t> dims, std::span<const std::uint64_t> chunk,
                                           std::uint64_t file_len, u128 largest_chunk) {
    // Checked first because the loop below indexes chunk with the data's dimension index.
    if (chunk.size() != dims.size())
        return std::unexpected(refusal(dataset_text(path) + " has chunks of another rank than its data"));
    u128 chunks = 1;
    for (std::size_t d = 0; d < dims.size(); ++d) {
        // Must come before the division on the next line.
        if (chunk[d] == 0) return std::unexpected(refusal(dataset_text(path) + " has chunks of size 0"));
        // Ceiling division per dimension: a dimension of 10 in chunks of 4 needs 3 chunks. A
        // dimension of 0 gives 0 chunks, so the product becomes 0 and the count check passes.
        chunks = saturating_mul(chunks, dims[d] / chunk[d] + (dims[d] % chunk[d] != 0 ? 1 : 0));
    }
    // The size of one chunk, not of the dataset.
    const u128 bytes = declared_size(element_size, chunk);
    // open_dataset passes no largest_chunk, so there only the file-length bound applies.
    if (bytes > static_cast<u128>(file_len) * kInflateRatio || bytes > largest_chunk)
        return std::unexpected(refusal(dataset_text(path) + " declares chunks of " + u128_to_string(bytes) +
                                       " bytes, past what a " + std::to_string(file_len) + "-byte file can hold"));
    // Every chunk is expected to take at least one byte of the file, so the count is compared with
    // the length itself.
    if (chunks > file_len)
        return std::unexpected(refusal(dataset_text(path) + " is split into " + u128_to_string(chunks) +
                                       " chunks, more than a " + std::to_string(file_len) + "-byte file can hold"));
    return bytes;
}

std::expected<h5::Dataset, SdkError> open_dataset(const h5::Group& group, std::string_view name,
                                                  std::string_view path, std::uint64_t file_len) {
    auto dataset = group.open_dataset(name, path);
    if (!dataset) return std::unexpected(dataset.error());

    auto element_size = dataset->element_size();
    if (!element_size) return std::unexpected(element_size.error());
    // The extent as the file declares it: for a virtual dataset, not one
    // resolved from its sources (the library would open them to resolve it).
    auto dims = dataset->dims();
    if (!dims) return std::unexpected(dims.error());
    const u128 declared = declared_size(*element_size, *dims);
    // The size guard runs before the storage is queried, so an oversized dataset is reported as
    // such whatever else is wrong.
    if (auto ok = check_declared_size(path, declared, file_len); !ok) return std::unexpected(ok.error());

    auto storage = dataset->storage();
    if (!storage) return std::unexpected(storage.error());
    if (auto ok = check_data_place(path, storage->layout == h5::StorageInfo::Layout::Virtual, storage->external_files);
        !ok)
        return std::unexpected(ok.error());
    // Each filter id of the pipeline is checked; the first unknown one is the reported one.
    for (int id : storage->filters)
        if (auto ok = check_filter(path, id); !ok) return std::unexpected(ok.error());
    // Layouts other than compact and chunked get no check past the ones above.
    if (storage->layout == h5::StorageInfo::Layout::Compact) {
        if (auto ok = check_compact(path, declared, storage->compact_bytes); !ok) return std::unexpected(ok.error());
    } else if (storage->layout == h5::StorageInfo::Layout::Chunked) {
        // Only the failure matters here; the chunk size returned is dropped.
        if (auto ok = check_chunks(path, *element_size, *dims, storage->chunk, file_len); !ok)
            return std::unexpected(ok.error());
    }
    return std::move(*dataset);
}

std::expected<void, SdkError> Budget::charge(u128 bytes, std::string_view what) {
    // Saturation keeps a huge request from wrapping around to a total under the limit.
    const u128 total = saturating_add(used_, bytes);
    if (total > limit_)
        return std::unexpected(refusal(std::string(what) + " needs " + u128_to_string(bytes) +
                                       " bytes of memory, past what is left of the " + u128_to_string(limit_) +
                                       " bytes a " + std::to_string(file_len_) + "-byte file may take"));
    // Reached only when the total fits, so a refused charge leaves the count as it was.
    used_ = total;
    return {};
}

}  // namespace korvalin::policy
