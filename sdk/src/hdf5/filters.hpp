// The filters of a chunk, each beside its inverse: deflate and inflate
// (zlib streams, through libdeflate), the byte shuffle and its undoing, and
// the fletcher32 checksum with its check. The writer applies the first of
// each pair to the chunks it stores, the chunk reader undoes them. Shuffle
// and fletcher32 are the library's own filters byte for byte; deflate makes
// a zlib stream the library's filter inflates, and inflate takes any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

struct libdeflate_compressor;
struct libdeflate_decompressor;

namespace korvalin::h5 {

// --- Deflate and inflate -------------------------------------------------------

// One compressor for every chunk of a write: libdeflate sets its tables up
// once, and each chunk becomes a zlib stream of its own (what the library's
// deflate filter stores, and inflates on reading). Allocated on the first
// chunk, so that a file without chunks never pays for it.
class Deflater {
public:
    Deflater() noexcept = default;
    ~Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // The zlib stream of `in` at `level` in `out`, or absent when no
    // compressor can be had or the stream would not fit the 4 bytes the
    // chunk index keeps its size in.
    std::optional<std::size_t> compress(unsigned level, const std::uint8_t* in, std::size_t size,
                                        std::vector<std::uint8_t>& out);

private:
    libdeflate_compressor* compressor_ = nullptr;
    unsigned level_ = 0;  // the level compressor_ was made for
};

// The largest input whose zlib stream at `level` is sure to fit the 4 bytes
// the chunk index keeps a size in (libdeflate's bound for it does); 0 when
// no compressor of that level can be had.
std::uint64_t largest_deflatable(unsigned level) noexcept;

// One decompressor for every chunk of a file: libdeflate allocates it
// once, on the first chunk that needs inflating.
class Inflater {
public:
    Inflater() noexcept = default;
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // False when no decompressor can be had.
    bool ready() noexcept;

    // True when `in` is exactly one whole zlib stream, its checksum
    // matching, of exactly `size` bytes; the output never goes past
    // `out + size`.
    bool inflate_exact(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t size) noexcept;

private:
    libdeflate_decompressor* decompressor_ = nullptr;
};

// --- Shuffle and unshuffle -----------------------------------------------------

// The byte shuffle of the library's shuffle filter over `count` elements of
// `size` bytes: the first bytes of all elements, then all second bytes, and
// so on (byte b of element e to out[b * count + e]).
void shuffle(const std::uint8_t* in, std::size_t count, std::size_t size, std::uint8_t* out) noexcept;

// Its inverse for the first `count` elements of `size` bytes whose byte
// streams lie `stride` bytes apart in `in` (byte b of element e at
// in[b * stride + e]), written as whole elements to `out`: with `stride`
// equal to `count`, the exact inverse of shuffle.
void unshuffle(const std::uint8_t* in, std::size_t stride, std::size_t count, std::size_t size,
               std::uint8_t* out) noexcept;

// The shuffle filter over a whole chunk of `bytes` bytes in units of
// `unit`, as the library applies it: a tail shorter than one unit stays in
// place, and a chunk of fewer than two units, or units of one byte, is
// left as it is.
void shuffle_chunk(const std::uint8_t* in, std::size_t bytes, std::size_t unit, std::uint8_t* out) noexcept;
// Its inverse.
void unshuffle_chunk(const std::uint8_t* in, std::size_t bytes, std::size_t unit, std::uint8_t* out) noexcept;

// --- Fletcher32 ------------------------------------------------------------------

// The Fletcher checksum the library's fletcher32 filter appends to a chunk:
// 16-bit big-endian words, an odd last byte as the high byte of a word.
std::uint32_t fletcher32(const std::uint8_t* data, std::size_t len) noexcept;

// Writes the checksum of the `len` bytes at `data` into the four bytes after
// them, as the filter stores it (least significant byte first).
void append_fletcher32(std::uint8_t* data, std::size_t len) noexcept;

// Whether the last four of the `len` bytes at `data` (at least four) are the
// checksum of the rest. The library also takes the checksum with the bytes
// of each half swapped, which older versions of it wrote.
bool fletcher32_matches(const std::uint8_t* data, std::size_t len) noexcept;

}  // namespace korvalin::h5
