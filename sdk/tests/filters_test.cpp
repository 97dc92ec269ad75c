// Each filter of a chunk beside its inverse: deflate and inflate, shuffle
// and unshuffle, the fletcher32 checksum and its check. Each pair is run
// both ways over random and edge sizes, and the shuffle and fletcher32
// bytes are held to those of the library's own filters.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "hdf5/filters.hpp"
#include "hdf5/handle.hpp"

namespace korvalin::h5 {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Bytes that compress: runs and a slow ramp, as columns of the format look.
Bytes column_bytes(std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i / 64) % 7 == 0 ? 0 : i / 512);
    return out;
}

// The shuffle filter written out plainly: byte b of element e to
// out[b * count + e], a tail shorter than one unit in place.
Bytes plain_shuffle(const Bytes& in, std::size_t unit) {
    const std::size_t count = in.size() / unit;
    Bytes out = in;
    if (unit <= 1 || count <= 1) return out;
    for (std::size_t e = 0; e < count; ++e)
        for (std::size_t b = 0; b < unit; ++b) out[b * count + e] = in[e * unit + b];
    return out;
}

// The stored bytes of the one chunk of a dataset of `data.size() / unit`
// elements of `unit` bytes (an opaque type), written by the library through
// the pipeline `set` puts on it.
template <class Set>
Bytes library_chunk(const Bytes& data, std::size_t unit, Set set) {
    ensure_library();
    const hsize_t count = data.size() / unit;
    const std::string name = in_memory_file_name("filters-test");
    Handle fapl = plist_handle(H5Pcreate(H5P_FILE_ACCESS));
    EXPECT_GE(H5Pset_fapl_core(fapl.get(), 1 << 20, 0), 0);
    Handle file = file_handle(H5Fcreate(name.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl.get()));
    Handle type = datatype_handle(H5Tcreate(H5T_OPAQUE, unit));
    EXPECT_GE(H5Tset_tag(type.get(), "bytes"), 0);
    Handle space = dataspace_handle(H5Screate_simple(1, &count, nullptr));
    Handle dcpl = plist_handle(H5Pcreate(H5P_DATASET_CREATE));
    EXPECT_GE(H5Pset_chunk(dcpl.get(), 1, &count), 0);
    set(dcpl.get());
    Handle dataset = dataset_handle(
        H5Dcreate2(file.get(), "d", type.get(), space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT));
    EXPECT_TRUE(dataset);
    EXPECT_GE(H5Dwrite(dataset.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, data.data()), 0);
    const hsize_t offset = 0;
    hsize_t stored = 0;
    EXPECT_GE(H5Dget_chunk_storage_size(dataset.get(), &offset, &stored), 0);
    Bytes out(static_cast<std::size_t>(stored));
    std::uint32_t mask = 0;
    EXPECT_GE(H5Dread_chunk(dataset.get(), H5P_DEFAULT, &offset, &mask, out.data()), 0);
    EXPECT_EQ(mask, 0u);
    return out;
}

// --- Shuffle and unshuffle -----------------------------------------------------

// Element sizes 1 to 8 (the SSE2 paths take 4 and 8) and odd ones past
// them; counts around the 16 elements the SSE2 paths take at a time.
const std::vector<std::size_t> kUnits = {1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 16};
const std::vector<std::size_t> kCounts = {0, 1, 2, 3, 7, 8, 15, 16, 17, 31, 32, 33, 47, 100, 1000, 8192};

TEST(FiltersShuffle, UnshuffleUndoesShuffleForEveryElementSize) {
    std::uint32_t seed = 1;
    for (const std::size_t unit : kUnits) {
        for (const std::size_t count : kCounts) {
            SCOPED_TRACE("unit " + std::to_string(unit) + ", count " + std::to_string(count));
            const Bytes in = random_bytes(count * unit, seed++);
            Bytes shuffled(in.size());
            shuffle(in.data(), count, unit, shuffled.data());
            // Byte b of element e goes to b * count + e.
            Bytes expected(in.size());
            for (std::size_t e = 0; e < count; ++e)
                for (std::size_t b = 0; b < unit; ++b) expected[b * count + e] = in[e * unit + b];
            ASSERT_EQ(shuffled, expected);
            Bytes back(in.size());
            unshuffle(shuffled.data(), count, count, unit, back.data());
            ASSERT_EQ(back, in);
        }
    }
}

// The chunk reader unshuffles the leading elements of a chunk straight into
// the result: the streams lie a whole chunk's count apart.
TEST(FiltersShuffle, LeadingElementsOfAShuffledChunkComeBackAlone) {
    for (const std::size_t unit : kUnits) {
        const std::size_t count = 100;
        const Bytes in = random_bytes(count * unit, static_cast<std::uint32_t>(unit));
        Bytes shuffled(in.size());
        shuffle(in.data(), count, unit, shuffled.data());
        for (const std::size_t first : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16},
                                        std::size_t{17}, std::size_t{64}, std::size_t{99}}) {
            SCOPED_TRACE("unit " + std::to_string(unit) + ", first " + std::to_string(first));
            Bytes back(first * unit + 1, 0xEE);
            unshuffle(shuffled.data(), count, first, unit, back.data());
            EXPECT_EQ(Bytes(back.begin(), back.end() - 1), Bytes(in.begin(), in.begin() + static_cast<long>(first * unit)));
            EXPECT_EQ(back.back(), 0xEE) << "written past the elements asked for";
        }
    }
}

// A whole chunk: a tail shorter than one unit stays where it is, and a
// chunk of fewer than two units or of one-byte units is left as it is.
TEST(FiltersShuffle, WholeChunksWithTailsRoundTrip) {
    std::uint32_t seed = 100;
    for (const std::size_t unit : kUnits) {
        for (const std::size_t bytes : {std::size_t{0}, std::size_t{1}, unit - 1, unit, unit + 1, 2 * unit - 1,
                                        2 * unit, 2 * unit + 1, 17 * unit + unit / 2, 1000 * unit + unit - 1}) {
            SCOPED_TRACE("unit " + std::to_string(unit) + ", bytes " + std::to_string(bytes));
            const Bytes in = random_bytes(bytes, seed++);
            Bytes shuffled(bytes);
            shuffle_chunk(in.data(), bytes, unit, shuffled.data());
            ASSERT_EQ(shuffled, plain_shuffle(in, unit));
            Bytes back(bytes);
            unshuffle_chunk(shuffled.data(), bytes, unit, back.data());
            ASSERT_EQ(back, in);
        }
    }
}

TEST(FiltersShuffle, BytesAreThoseOfTheLibrarysFilter) {
    for (const std::size_t unit : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}, std::size_t{5},
                                   std::size_t{7}, std::size_t{8}, std::size_t{13}}) {
        for (const std::size_t count : {std::size_t{1}, std::size_t{2}, std::size_t{17}, std::size_t{1000}}) {
            SCOPED_TRACE("unit " + std::to_string(unit) + ", count " + std::to_string(count));
            const Bytes in = random_bytes(count * unit, static_cast<std::uint32_t>(unit * 1000 + count));
            const Bytes stored = library_chunk(in, unit, [](hid_t dcpl) { ASSERT_GE(H5Pset_shuffle(dcpl), 0); });
            Bytes ours(in.size());
            shuffle_chunk(in.data(), in.size(), unit, ours.data());
            EXPECT_EQ(ours, stored);
        }
    }
}

// --- Deflate and inflate -------------------------------------------------------

const std::vector<std::size_t> kSizes = {0, 1, 2, 3, 255, 256, 257, 4095, 4096, 65535, 65536, 65537, 100'003};

TEST(FiltersDeflate, InflateUndoesDeflateAtExactlyItsSize) {
    Deflater deflater;
    Inflater inflater;
    std::uint32_t seed = 7;
    for (const unsigned level : {1u, 6u, 9u, 12u}) {
        for (const std::size_t size : kSizes) {
            for (const bool compressible : {false, true}) {
                SCOPED_TRACE("level " + std::to_string(level) + ", " + std::to_string(size) + " bytes" +
                             (compressible ? ", compressible" : ", random"));
                const Bytes in = compressible ? column_bytes(size) : random_bytes(size, seed++);
                Bytes stream;
                const auto length = deflater.compress(level, in.data(), in.size(), stream);
                ASSERT_TRUE(length);
                stream.resize(*length);
                Bytes out(size + 1, 0xEE);
                ASSERT_TRUE(inflater.inflate_exact(stream.data(), stream.size(), out.data(), size));
                EXPECT_EQ(Bytes(out.begin(), out.end() - 1), in);
                EXPECT_EQ(out.back(), 0xEE) << "written past the size asked for";
                // Any other size, a byte after the stream, a stream cut
                // short or a damaged checksum fails.
                if (size > 0) {
                    EXPECT_FALSE(inflater.inflate_exact(stream.data(), stream.size(), out.data(), size - 1));
                }
                EXPECT_FALSE(inflater.inflate_exact(stream.data(), stream.size(), out.data(), size + 1));
                Bytes longer = stream;
                longer.push_back(0);
                EXPECT_FALSE(inflater.inflate_exact(longer.data(), longer.size(), out.data(), size));
                EXPECT_FALSE(inflater.inflate_exact(stream.data(), stream.size() - 1, out.data(), size));
                Bytes damaged = stream;
                damaged.back() ^= 0x01;
                EXPECT_FALSE(inflater.inflate_exact(damaged.data(), damaged.size(), out.data(), size));
            }
        }
    }
}

TEST(FiltersDeflate, StreamsOfTheLibrarysFilterInflate) {
    Inflater inflater;
    for (const std::size_t size : {std::size_t{1}, std::size_t{100}, std::size_t{65536}, std::size_t{100'003}}) {
        for (const bool compressible : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (compressible ? " compressible bytes" : " random bytes"));
            const Bytes in = compressible ? column_bytes(size) : random_bytes(size, static_cast<std::uint32_t>(size));
            const Bytes stored = library_chunk(in, 1, [](hid_t dcpl) { ASSERT_GE(H5Pset_deflate(dcpl, 6), 0); });
            Bytes out(size);
            ASSERT_TRUE(inflater.inflate_exact(stored.data(), stored.size(), out.data(), size));
            EXPECT_EQ(out, in);
        }
    }
}

TEST(FiltersDeflate, LargestDeflatableInputHasABoundOfFourBytes) {
    for (const unsigned level : {0u, 6u, 12u}) {
        SCOPED_TRACE(level);
        const std::uint64_t largest = largest_deflatable(level);
        EXPECT_GT(largest, 0xFF000000u);
        EXPECT_LT(largest, 0xFFFFFFFFu);
    }
}

// --- Fletcher32 ------------------------------------------------------------------

// Lengths around the 360 words the checksum folds its sums after, odd and
// even.
const std::vector<std::size_t> kLengths = {0, 1, 2, 3, 4, 5, 719, 720, 721, 722, 1440, 1441, 65536, 100'001};

TEST(FiltersFletcher32, ChecksumAppendedIsFoundAgain) {
    std::uint32_t seed = 3;
    for (const std::size_t len : kLengths) {
        SCOPED_TRACE(len);
        Bytes data = random_bytes(len, seed++);
        data.resize(len + 4);
        append_fletcher32(data.data(), len);
        const std::uint32_t sum = fletcher32(data.data(), len);
        EXPECT_EQ(Bytes(data.end() - 4, data.end()),
                  (Bytes{static_cast<std::uint8_t>(sum), static_cast<std::uint8_t>(sum >> 8),
                         static_cast<std::uint8_t>(sum >> 16), static_cast<std::uint8_t>(sum >> 24)}));
        EXPECT_TRUE(fletcher32_matches(data.data(), data.size()));
        // The halves with their bytes swapped, as older libraries wrote it.
        Bytes swapped = data;
        std::swap(swapped[len], swapped[len + 1]);
        std::swap(swapped[len + 2], swapped[len + 3]);
        EXPECT_TRUE(fletcher32_matches(swapped.data(), swapped.size()));
        // A bit changed anywhere, data or checksum, is found.
        for (const std::size_t at : {std::size_t{0}, len / 2, len + 3}) {
            if (at >= data.size()) continue;
            Bytes damaged = data;
            damaged[at] ^= 0x10;
            EXPECT_FALSE(fletcher32_matches(damaged.data(), damaged.size())) << "byte " << at;
        }
    }
}

TEST(FiltersFletcher32, KnownChecksums) {
    // Big-endian words 0x6162 and 0x6364, then the odd last byte as the
    // high byte of 0x6500: sums 0x29C7 and 0x4FF0 once folded.
    const Bytes abcde = {'a', 'b', 'c', 'd', 'e'};
    EXPECT_EQ(fletcher32(abcde.data(), abcde.size()), 0x4FF029C7u);
    EXPECT_EQ(fletcher32(nullptr, 0), 0u);
    const Bytes ones(4, 0xFF);
    EXPECT_EQ(fletcher32(ones.data(), ones.size()), 0xFFFFFFFFu);
}

TEST(FiltersFletcher32, BytesAreThoseOfTheLibrarysFilter) {
    for (const std::size_t len : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{721},
                                  std::size_t{1441}, std::size_t{65536}, std::size_t{100'001}}) {
        SCOPED_TRACE(len);
        const Bytes in = random_bytes(len, static_cast<std::uint32_t>(len));
        const Bytes stored = library_chunk(in, 1, [](hid_t dcpl) { ASSERT_GE(H5Pset_fletcher32(dcpl), 0); });
        Bytes ours = in;
        ours.resize(len + 4);
        append_fletcher32(ours.data(), len);
        EXPECT_EQ(ours, stored);
        EXPECT_TRUE(fletcher32_matches(stored.data(), stored.size()));
    }
}

}  // namespace
}  // namespace korvalin::h5
