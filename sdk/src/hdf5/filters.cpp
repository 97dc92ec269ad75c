/*
 * Compresses and inflates zlib streams with libdeflate, rearranges fixed-size elements into byte
 * streams (shuffle) and back, and computes and checks Fletcher32 sums. A Deflater keeps one
 * compressor between calls and rebuilds it only when the level changes; an Inflater creates its
 * decompressor on first use. For 4- and 8-byte elements, SSE2 routines handle whole groups of
 * sixteen and return how many elements they covered, and portable code does the rest. The chunk
 * wrappers leave any trailing bytes that do not fill a whole element unchanged at the end of the
 * output.
 */
#include "hdf5/filters.hpp"

#include <libdeflate.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>
#include <limits>

namespace korvalin::h5 {

// --- Deflate and inflate -------------------------------------------------------

Deflater::~Deflater() { libdeflate_free_compressor(compressor_); }

std::optional<std::size_t> Deflater::compress(unsigned level, const std::uint8_t* in, std::size_t size,
                                              std::vector<std::uint8_t>& out) {
    // A compressor made for another level is freed, so the branch below builds one for this level.
    if (compressor_ != nullptr && level_ != level) {
        libdeflate_free_compressor(compressor_);
        compressor_ = nullptr;
    }
    if (compressor_ == nullptr) {
        compressor_ = libdeflate_alloc_compressor(static_cast<int>(level));
        level_ = level;
    }
    // A failed allocation returns nothing. Because compressor_ stays null, the next call tries the
    // allocation again.
    if (compressor_ == nullptr) return std::nullopt;
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor_, size);
    // Any input whose worst-case zlib size exceeds the largest 32-bit value is refused before
    // anything is compressed.
    if (bound > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    // The buffer only grows and is never shrunk, so callers must use only the first `written`
    // bytes of it.
    if (out.size() < bound) out.resize(bound);
    const std::size_t written = libdeflate_zlib_compress(compressor_, in, size, out.data(), bound);
    // libdeflate returns 0 when the output does not fit in the space given. Even with room for the
    // bound, that case is treated as failure.
    if (written == 0) return std::nullopt;
    return written;
}

// Finds the largest input size that compress would accept at this level. Returns 0 when no
// compressor can be made.
std::uint64_t largest_deflatable(unsigned level) noexcept {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(static_cast<int>(level));
    if (compressor == nullptr) return 0;
    const std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
    // The bound grows with the size: the largest size whose bound fits.
    std::uint64_t low = 0;
    std::uint64_t high = limit;
    while (low < high) {
        // Rounding the midpoint up means `low = mid` always moves forward. For example, with low 5
        // and high 6, mid is 6, so the loop cannot stall.
        const std::uint64_t mid = low + (high - low + 1) / 2;
        // The search relies on the bound never shrinking as the size grows.
        if (libdeflate_zlib_compress_bound(compressor, static_cast<std::size_t>(mid)) <= limit) low = mid;
        else high = mid - 1;
    }
    libdeflate_free_compressor(compressor);
    return low;
}

Inflater::~Inflater() { libdeflate_free_decompressor(decompressor_); }

bool Inflater::ready() noexcept {
    // A failed allocation leaves the pointer null, so a later call tries again.
    if (decompressor_ == nullptr) decompressor_ = libdeflate_alloc_decompressor();
    return decompressor_ != nullptr;
}

bool Inflater::inflate_exact(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t size) noexcept {
    if (!ready()) return false;
    std::size_t used = 0;
    // Without a place for the inflated size, a stream that inflates to
    // fewer bytes than `size` fails (and one to more never gets past it).
    const libdeflate_result result = libdeflate_zlib_decompress_ex(decompressor_, in, in_size, out, size, &used, nullptr);
    // Requiring `used == in_size` also rejects a stream followed by extra bytes.
    return result == LIBDEFLATE_SUCCESS && used == in_size;
}

// --- Shuffle and unshuffle -----------------------------------------------------

namespace {

// Elements of 2, 4 and 8 bytes go eight at a time: their bytes form an 8x8
// byte matrix (one element per row), transposed with three rounds of block
// swaps, so that each row of the result is eight consecutive bytes of one
// output stream.
void transpose8x8(std::uint64_t (&a)[8]) noexcept {
    for (int i = 0; i < 4; ++i) {  // 4x4 blocks
        const std::uint64_t x = a[i], y = a[i + 4];
        a[i] = (x & 0x00000000FFFFFFFFull) | (y << 32);
        a[i + 4] = (y & 0xFFFFFFFF00000000ull) | (x >> 32);
    }
    for (int i : {0, 1, 4, 5}) {  // 2x2 blocks
        const std::uint64_t x = a[i], y = a[i + 2];
        constexpr std::uint64_t m = 0x0000FFFF0000FFFFull;
        a[i] = (x & m) | ((y & m) << 16);
        a[i + 2] = (y & ~m) | ((x >> 16) & m);
    }
    for (int i : {0, 2, 4, 6}) {  // single bytes
        const std::uint64_t x = a[i], y = a[i + 1];
        constexpr std::uint64_t m = 0x00FF00FF00FF00FFull;
        a[i] = (x & m) | ((y & m) << 8);
        a[i + 1] = (y & ~m) | ((x >> 8) & m);
    }
}

template <std::size_t N>
void shuffle_fixed(const std::uint8_t* in, std::size_t first, std::size_t elements, std::uint8_t* out) noexcept {
    static_assert(N == 2 || N == 4 || N == 8);
    std::size_t e = first;
    for (; e + 8 <= elements; e += 8) {
        std::uint64_t a[8];
        for (std::size_t k = 0; k < 8; ++k) {
            // Only N bytes are copied into each row, so the rest of the row must start at zero.
            // Transposed rows N to 7 are never stored.
            a[k] = 0;
            std::memcpy(&a[k], in + (e + k) * N, N);
        }
        transpose8x8(a);
        // After the transpose, row b holds byte b of elements e to e+7, which are eight
        // consecutive bytes of output stream b.
        for (std::size_t b = 0; b < N; ++b) std::memcpy(out + b * elements + e, &a[b], 8);
    }
    // Elements left over after the last group of eight are placed one byte at a time. For example,
    // N = 4 with 20 elements covers 0 to 15 in two groups and 16 to 19 here.
    for (; e < elements; ++e) {
        for (std::size_t b = 0; b < N; ++b) out[b * elements + e] = in[e * N + b];
    }
}

#if defined(__SSE2__)
// Sixteen elements at a time, with the byte, word and quadword interleaves
// every x86-64 processor has.
std::size_t shuffle8_sse2(const std::uint8_t* in, std::size_t elements, std::uint8_t* out) noexcept {
    std::size_t e = 0;
    for (; e + 16 <= elements; e += 16) {
        __m128i x[8], a[8], b[8];
        // Eight loads of 16 bytes take in sixteen 8-byte elements.
        for (int k = 0; k < 8; ++k) x[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + e * 8 + 16 * k));
        // Pairs of elements four apart, then runs of four elements: b[2m]
        // holds bytes 0-3 and b[2m+1] bytes 4-7 of elements 4m to 4m+3.
        for (int m = 0; m < 4; ++m) {
            a[2 * m] = _mm_unpacklo_epi8(x[2 * m], x[2 * m + 1]);
            a[2 * m + 1] = _mm_unpackhi_epi8(x[2 * m], x[2 * m + 1]);
        }
        for (int m = 0; m < 4; ++m) {
            b[2 * m] = _mm_unpacklo_epi8(a[2 * m], a[2 * m + 1]);
            b[2 * m + 1] = _mm_unpackhi_epi8(a[2 * m], a[2 * m + 1]);
        }
        // Gather each byte's four runs of four.
        for (int half = 0; half < 2; ++half) {
            const __m128i lo01 = _mm_unpacklo_epi32(b[half], b[2 + half]);
            const __m128i lo23 = _mm_unpacklo_epi32(b[4 + half], b[6 + half]);
            const __m128i hi01 = _mm_unpackhi_epi32(b[half], b[2 + half]);
            const __m128i hi23 = _mm_unpackhi_epi32(b[4 + half], b[6 + half]);
            const std::size_t byte = 4 * static_cast<std::size_t>(half);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (byte + 0) * elements + e), _mm_unpacklo_epi64(lo01, lo23));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (byte + 1) * elements + e), _mm_unpackhi_epi64(lo01, lo23));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (byte + 2) * elements + e), _mm_unpacklo_epi64(hi01, hi23));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (byte + 3) * elements + e), _mm_unpackhi_epi64(hi01, hi23));
        }
    }
    // The count returned is a multiple of 16. The caller hands it to shuffle_fixed, which finishes
    // from there.
    return e;
}

std::size_t shuffle4_sse2(const std::uint8_t* in, std::size_t elements, std::uint8_t* out) noexcept {
    std::size_t e = 0;
    for (; e + 16 <= elements; e += 16) {
        __m128i c[4];
        for (std::size_t m = 0; m < 2; ++m) {
            // Three byte interleaves turn elements 8m to 8m+7 into c[2m]
            // (bytes 0 and 1) and c[2m+1] (bytes 2 and 3), eight of each.
            const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + (e + 8 * m) * 4));
            // x0 and x1 together hold the 32 bytes of elements 8m to 8m+7.
            const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + (e + 8 * m) * 4 + 16));
            const __m128i a0 = _mm_unpacklo_epi8(x0, x1);
            const __m128i a1 = _mm_unpackhi_epi8(x0, x1);
            const __m128i b0 = _mm_unpacklo_epi8(a0, a1);
            const __m128i b1 = _mm_unpackhi_epi8(a0, a1);
            c[2 * m] = _mm_unpacklo_epi8(b0, b1);
            c[2 * m + 1] = _mm_unpackhi_epi8(b0, b1);
        }
        // The low halves of c[0] and c[2] hold byte 0 of elements 0-7 and 8-15. Joined, they make
        // sixteen consecutive bytes of stream 0.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 0 * elements + e), _mm_unpacklo_epi64(c[0], c[2]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 1 * elements + e), _mm_unpackhi_epi64(c[0], c[2]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * elements + e), _mm_unpacklo_epi64(c[1], c[3]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * elements + e), _mm_unpackhi_epi64(c[1], c[3]));
    }
    return e;
}
#endif

}  // namespace

// Byte b of element e is written to out[b * elements + e]. Sizes other than 2, 4 and 8 use the
// plain loop, where a size of 1 is just a copy.
void shuffle(const std::uint8_t* in, std::size_t elements, std::size_t size, std::uint8_t* out) noexcept {
    switch (size) {
#if defined(__SSE2__)
        // For example, with 37 elements the SSE2 routine covers 32, and shuffle_fixed finishes
        // elements 32 to 36 one by one.
        case 8: shuffle_fixed<8>(in, shuffle8_sse2(in, elements, out), elements, out); return;
        case 4: shuffle_fixed<4>(in, shuffle4_sse2(in, elements, out), elements, out); return;
#else
        case 8: shuffle_fixed<8>(in, 0, elements, out); return;
        case 4: shuffle_fixed<4>(in, 0, elements, out); return;
#endif
        case 2: shuffle_fixed<2>(in, 0, elements, out); return;
        default:
            for (std::size_t e = 0; e < elements; ++e) {
                for (std::size_t b = 0; b < size; ++b) out[b * elements + e] = in[e * size + b];
            }
    }
}

namespace {

// Reverses shuffle from element `first` up to `count`. Byte b of element e is read from in[b *
// stride + e].
void unshuffle_scalar(const std::uint8_t* in, std::size_t stride, std::size_t first, std::size_t count,
                      std::size_t size, std::uint8_t* out) noexcept {
    for (std::size_t e = first; e < count; ++e)
        for (std::size_t b = 0; b < size; ++b) out[e * size + b] = in[b * stride + e];
}

#if defined(__SSE2__)
// Sixteen elements of 8 bytes at a time: byte, word and doubleword
// interleaves of the eight streams.
std::size_t unshuffle8_sse2(const std::uint8_t* in, std::size_t stride, std::size_t count, std::uint8_t* out) noexcept {
    std::size_t e = 0;
    for (; e + 16 <= count; e += 16) {
        __m128i x[8];
        // Each load takes sixteen consecutive bytes of one stream, which is byte b of elements e
        // to e+15.
        for (std::size_t b = 0; b < 8; ++b) x[b] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + b * stride + e));
        // Bytes b and b+1 side by side: a[2m] for elements 0-7, a[2m+1] for 8-15.
        __m128i a[8];
        for (int m = 0; m < 4; ++m) {
            a[2 * m] = _mm_unpacklo_epi8(x[2 * m], x[2 * m + 1]);
            a[2 * m + 1] = _mm_unpackhi_epi8(x[2 * m], x[2 * m + 1]);
        }
        // Bytes 0-3 (lo[q]) and 4-7 (hi[q]) of elements 4q to 4q+3.
        __m128i lo[4], hi[4];
        lo[0] = _mm_unpacklo_epi16(a[0], a[2]);
        lo[1] = _mm_unpackhi_epi16(a[0], a[2]);
        lo[2] = _mm_unpacklo_epi16(a[1], a[3]);
        lo[3] = _mm_unpackhi_epi16(a[1], a[3]);
        hi[0] = _mm_unpacklo_epi16(a[4], a[6]);
        hi[1] = _mm_unpackhi_epi16(a[4], a[6]);
        hi[2] = _mm_unpacklo_epi16(a[5], a[7]);
        hi[3] = _mm_unpackhi_epi16(a[5], a[7]);
        // Sixteen 8-byte elements fill 128 bytes: four pairs of 16-byte stores.
        std::uint8_t* dst = out + e * 8;
        for (int q = 0; q < 4; ++q) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32 * q), _mm_unpacklo_epi32(lo[q], hi[q]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32 * q + 16), _mm_unpackhi_epi32(lo[q], hi[q]));
        }
    }
    return e;
}

std::size_t unshuffle4_sse2(const std::uint8_t* in, std::size_t stride, std::size_t count, std::uint8_t* out) noexcept {
    std::size_t e = 0;
    for (; e + 16 <= count; e += 16) {
        const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + e));
        const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + stride + e));
        const __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * stride + e));
        const __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * stride + e));
        const __m128i a0 = _mm_unpacklo_epi8(x0, x1);
        const __m128i a1 = _mm_unpackhi_epi8(x0, x1);
        const __m128i b0 = _mm_unpacklo_epi8(x2, x3);
        const __m128i b1 = _mm_unpackhi_epi8(x2, x3);
        std::uint8_t* dst = out + e * 4;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi16(a0, b0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), _mm_unpackhi_epi16(a0, b0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32), _mm_unpacklo_epi16(a1, b1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 48), _mm_unpackhi_epi16(a1, b1));
    }
    return e;
}
#endif

}  // namespace

void unshuffle(const std::uint8_t* in, std::size_t stride, std::size_t count, std::size_t size,
               std::uint8_t* out) noexcept {
    std::size_t done = 0;
#if defined(__SSE2__)
    // Only sizes 8 and 4 have vector routines. For any other size, done stays 0 and the scalar
    // loop does every element.
    if (size == 8) done = unshuffle8_sse2(in, stride, count, out);
    if (size == 4) done = unshuffle4_sse2(in, stride, count, out);
#endif
    unshuffle_scalar(in, stride, done, count, size, out);
}

void shuffle_chunk(const std::uint8_t* in, std::size_t bytes, std::size_t unit, std::uint8_t* out) noexcept {
    // A unit of 0 gives zero elements, so the chunk is only copied.
    const std::size_t count = unit == 0 ? 0 : bytes / unit;
    // A single element or byte-sized elements shuffle to the same bytes, so a copy gives the same
    // result.
    if (unit <= 1 || count <= 1) {
        // An empty chunk may come with null pointers, which memcpy must not see.
        if (bytes != 0) std::memcpy(out, in, bytes);
        return;
    }
    shuffle(in, count, unit, out);
    // For example, 10 bytes with a unit of 4 give two elements. Their 8 bytes are shuffled into
    // streams of 2 bytes, and the last 2 bytes are copied unchanged.
    std::memcpy(out + count * unit, in + count * unit, bytes - count * unit);
}

void unshuffle_chunk(const std::uint8_t* in, std::size_t bytes, std::size_t unit, std::uint8_t* out) noexcept {
    const std::size_t count = unit == 0 ? 0 : bytes / unit;
    if (unit <= 1 || count <= 1) {
        // An empty chunk may come with null pointers, which memcpy must not see.
        if (bytes != 0) std::memcpy(out, in, bytes);
        return;
    }
    // The stride equals count because shuffle_chunk wrote its streams back to back, each one
    // element count long.
    unshuffle(in, count, count, unit, out);
    std::memcpy(out + count * unit, in + count * unit, bytes - count * unit);
}

// --- Fletcher32 ------------------------------------------------------------------

std::uint32_t fletcher32(const std::uint8_t* data, std::size_t len) noexcept {
    std::uint32_t sum1 = 0;
    std::uint32_t sum2 = 0;
    // The sum runs over 16-bit words read high byte first, so a buffer of 0x01 0x02 adds 0x0102.
    std::size_t words = len / 2;
    while (words > 0) {
        // Folding the carries every 360 words keeps sum2 from overflowing 32 bits in between.
        std::size_t block = words > 360 ? 360 : words;
        words -= block;
        // A do-while is fine here because block is at least 1 whenever words is positive.
        do {
            sum1 += static_cast<std::uint32_t>((data[0] << 8) | data[1]);
            data += 2;
            sum2 += sum1;
        } while (--block > 0);
        sum1 = (sum1 & 0xffff) + (sum1 >> 16);
        sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    }
    // An odd last byte counts as the high byte of a word whose low byte is zero.
    if (len % 2 != 0) {
        sum1 += static_cast<std::uint32_t>(data[0] << 8);
        sum2 += sum1;
        sum1 = (sum1 & 0xffff) + (sum1 >> 16);
        sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    }
    // After one fold a sum can still be a little above 0xffff. The second fold brings it into 16
    // bits.
    sum1 = (sum1 & 0xffff) + (sum1 >> 16);
    sum2 = (sum2 & 0xffff) + (sum2 >> 16);
    // sum2 goes in the high half and sum1 in the low half.
    return (sum2 << 16) | sum1;
}

void append_fletcher32(std::uint8_t* data, std::size_t len) noexcept {
    const std::uint32_t sum = fletcher32(data, len);
    // The sum is written low byte first into the four bytes after `len`, so `data` must have room
    // for len + 4 bytes.
    for (std::size_t i = 0; i < 4; ++i) data[len + i] = static_cast<std::uint8_t>(sum >> (8 * i));
}

bool fletcher32_matches(const std::uint8_t* data, std::size_t len) noexcept {
    // `len` counts the four checksum bytes at the end, so the checksum covers everything before
    // them.
    const std::size_t body = len - 4;
    const std::uint32_t stored = static_cast<std::uint32_t>(data[body]) |
                                 (static_cast<std::uint32_t>(data[body + 1]) << 8) |
                                 (static_cast<std::uint32_t>(data[body + 2]) << 16) |
                                 (static_cast<std::uint32_t>(data[body + 3]) << 24);
    const std::uint32_t sum = fletcher32(data, body);
    // Swaps the two bytes within each 16-bit half, so 0x12345678 becomes 0x34127856. A stored sum
    // matches in either byte order.
    const std::uint32_t swapped = ((sum & 0x00ff00ffu) << 8) | ((sum >> 8) & 0x00ff00ffu);
    return stored == sum || stored == swapped;
}

}  // namespace korvalin::h5
