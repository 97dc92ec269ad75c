// What a file may not make the reader read, follow, load or allocate, and
// why: the bounds and refusals of the decoder, in one place. The HDF5 layer
// applies them as it reads (hdf5/), the decoder's table readers as they open
// datasets (codec/); both call these, so each rule has one text and one
// number.
//
// A file comes from anywhere. Everything it names outside its own bytes is
// refused: links into other files and links of classes the library would
// call out to, dataset data kept in other files (external storage, virtual
// datasets), filters other than the three the library carries itself (any
// other would make the library look for a plugin). Everything it makes the
// reader hold in memory is bounded by the file's own length: each dataset
// by what deflate could have stored in the file (the size guard), each
// chunk likewise, the number of chunks by the file's bytes, and the whole
// decode by a budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "korvalin/errors.hpp"

namespace korvalin::h5 {
class Dataset;
class Group;
enum class LinkKind : std::uint8_t;
}  // namespace korvalin::h5

namespace korvalin::policy {

// --- Bounds ------------------------------------------------------------------

// Deflate turns at most 2 bits into a 258-byte match: no zlib stream
// inflates to more than 1032 bytes per byte of it. No dataset can hold more
// data than that many bytes per byte of the file that stores it, so none
// that declares more is read (the size guard), no chunk may be larger, and
// no chunk's zlib stream is taken to inflate to more.
inline constexpr std::uint64_t kInflateRatio = 1032;

// The library keeps a chunk's size in 4 bytes, and the chunk reader holds a
// chunk whole in memory: no chunk larger than this is read.
inline constexpr std::uint64_t kLargestChunkBytes = std::numeric_limits<std::uint32_t>::max();

// The memory one decode may hold, counted as it is asked for (see Budget),
// per byte of file. No file the encoder writes comes near it: its
// best-compressed file, nav points whose every column is constant, decodes
// to about 1700 bytes of columns and points per byte of file (a chunk of
// 8192 equal values deflates to some 80 bytes, and its index entry takes
// about 30 more), so the limit leaves more than twice that. No file,
// however small, makes the decoder hold more than the multiple.
inline constexpr std::uint64_t kMemoryPerFileByte = 4096;

// What one block from the C library's allocator takes beyond the bytes
// asked for, at most: its header and the rounding of its size (glibc keeps
// 8 bytes before a block, rounds it to 16 and makes none smaller than 32).
// The HDF5 library takes one block for every variable-length string it
// converts, however short, so a list of many short strings costs this per
// string.
inline constexpr std::uint64_t kAllocationOverhead = 32;

// A column the size guard lets through, read in the width the format
// stores it in, must fit the budget, with room left for the records made
// from it; else the guard's limit would be the budget's in disguise.
static_assert(kMemoryPerFileByte > kInflateRatio, "the budget must hold a column the size guard lets through");
// Chunk sizes are held in the process's sizes.
static_assert(kLargestChunkBytes <= std::numeric_limits<std::size_t>::max(), "a chunk's size fits size_t");

// --- Filters -----------------------------------------------------------------

// The filters the library carries itself, and the only ones read: any other
// id would make the library look for a plugin.
inline constexpr int kFilterDeflate = 1;
inline constexpr int kFilterShuffle = 2;
inline constexpr int kFilterFletcher32 = 3;

constexpr bool known_filter(long id) noexcept {
    return id == kFilterDeflate || id == kFilterShuffle || id == kFilterFletcher32;
}

// --- Arithmetic --------------------------------------------------------------

// Sizes a file declares are multiplied and added in 128 bits, saturating at
// the largest value: no product or sum of them can wrap around and fall
// under a limit.
inline constexpr u128 kLargest = ~static_cast<u128>(0);

constexpr u128 saturating_mul(u128 a, u128 b) noexcept {
    if (a == 0 || b == 0) return 0;
    return a > kLargest / b ? kLargest : a * b;
}

constexpr u128 saturating_add(u128 a, u128 b) noexcept { return a > kLargest - b ? kLargest : a + b; }

// The memory a block of `bytes` from the C library's allocator takes.
constexpr u128 allocation_cost(u128 bytes) noexcept { return saturating_add(bytes, kAllocationOverhead); }

// Element size times the product of the dimensions, saturating; the element
// size alone when there are no dimensions, 0 when any dimension is 0.
u128 declared_size(std::size_t element_size, std::span<const std::uint64_t> dims) noexcept;

// --- Refusals ----------------------------------------------------------------

// A refusal: SdkError::Hdf5 with the reason.
SdkError refusal(std::string text);

// A dataset in refusal texts: "dataset \"nav_points/lat\"".
std::string dataset_text(std::string_view path);

// External and user-defined links are never followed; `path` names the
// link ("channels/wind").
std::expected<void, SdkError> check_link(std::string_view path, h5::LinkKind kind);

// The size guard: DatasetTooLarge when `declared` bytes exceed kInflateRatio
// bytes per byte of a `file_len`-byte file (equal passes).
std::expected<void, SdkError> check_declared_size(std::string_view path, u128 declared, std::uint64_t file_len);

// Data kept outside the file: a virtual dataset, or external storage.
std::expected<void, SdkError> check_data_place(std::string_view path, bool is_virtual, int external_files);

// A filter of the dataset's pipeline other than the known ones.
std::expected<void, SdkError> check_filter(std::string_view path, long id);

// Compact data shorter than its dataspace, which the library reads past.
std::expected<void, SdkError> check_compact(std::string_view path, u128 declared, std::uint64_t stored);

// The chunk shape of a chunked dataset of `element_size`-byte elements and
// extent `dims`: of the data's rank, no dimension 0, a chunk no larger than
// kInflateRatio bytes per byte of file (a chunk is held whole to read any
// part of it) nor than `largest_chunk`, and no more chunks across the
// extent than the file has bytes (every chunk touched costs the library
// memory and time of its own, however small). The chunk's size in bytes.
std::expected<u128, SdkError> check_chunks(std::string_view path, std::size_t element_size,
                                           std::span<const std::uint64_t> dims, std::span<const std::uint64_t> chunk,
                                           std::uint64_t file_len, u128 largest_chunk = kLargest);

// --- Opening a dataset -------------------------------------------------------

// Opens the dataset `name` of `group` (`path` names it in texts) and checks
// it before anything of its data is read, in this order: the size guard,
// then where its data lives, its filters and its layout. The size guard
// comes first, so a dataset too large for the file is reported as such
// whatever else is wrong with it; it takes the extent the file declares,
// never one the library would resolve from a virtual dataset's sources.
std::expected<h5::Dataset, SdkError> open_dataset(const h5::Group& group, std::string_view name,
                                                  std::string_view path, std::uint64_t file_len);

// --- Memory ------------------------------------------------------------------

// The memory one decode may hold, counted as it is asked for: every column
// at its declared size in the width it is read into (chunks never written
// cost as much as written ones), every record list made from the columns,
// every attribute value and the scratch space of the chunk reader; and what
// the HDF5 library allocates for a read on the reader's behalf (conversion
// buffers, the strings it converts), counted before the library is called
// and given back when the read is done. An object reached through several
// links is counted once per link. The limit is kMemoryPerFileByte bytes per
// byte of file.
class Budget {
public:
    explicit Budget(std::uint64_t file_len) noexcept
        : file_len_(file_len), limit_(static_cast<u128>(file_len) * kMemoryPerFileByte) {}

    // Counts `bytes` more; a refusal naming `what` when they would pass the
    // limit (nothing is counted then).
    std::expected<void, SdkError> charge(u128 bytes, std::string_view what);
    // Gives back bytes counted for scratch space that is freed again.
    void release(u128 bytes) noexcept { used_ = bytes > used_ ? 0 : used_ - bytes; }

    u128 used() const noexcept { return used_; }
    u128 limit() const noexcept { return limit_; }

private:
    std::uint64_t file_len_;
    u128 limit_;
    u128 used_ = 0;
};

}  // namespace korvalin::policy
