// Files that made the decoder crash, hang or hold far more memory than the
// file is long, and the decoder's own footprint: each such file is refused
// with an error that names what was refused (or read exactly, where it is
// valid), the decoder touches no file, and what it changes in the
// process's library state it restores.
#include <gtest/gtest.h>
#include <H5PLpublic.h>
#include <dirent.h>
#include <hdf5.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "h5_craft.hpp"
#include "hdf5/read.hpp"
#include "korvalin/codec.hpp"
#include "korvalin/time.hpp"
#include "policy.hpp"

namespace korvalin {
namespace {

using testing::AttrSpec;
using testing::FileSpec;
using testing::H5Craft;
using testing::craft_check;
using testing::error_of;
using testing::zlib;

std::vector<std::uint8_t> doubles(std::size_t count, double first) {
    std::vector<std::uint8_t> out(count * 8);
    for (std::size_t i = 0; i < count; ++i) {
        const double v = first + static_cast<double>(i);
        std::memcpy(out.data() + i * 8, &v, 8);
    }
    return out;
}

// The image with the one occurrence of `from` replaced by `to` (same size).
std::vector<std::uint8_t> patched(std::vector<std::uint8_t> bytes, const std::string& from, const std::string& to) {
    craft_check(from.size() == to.size(), "patch of another size");
    // Bytes from 0x80 up are negative as char: compare them as bytes.
    const auto same = [](std::uint8_t byte, char c) { return byte == static_cast<std::uint8_t>(c); };
    const auto it = std::search(bytes.begin(), bytes.end(), from.begin(), from.end(), same);
    craft_check(it != bytes.end(), "pattern " + from);
    craft_check(std::search(it + 1, bytes.end(), from.begin(), from.end(), same) == bytes.end(),
                "pattern twice " + from);
    std::copy(to.begin(), to.end(), it);
    return bytes;
}

// `g/d` of the image as the decoder's dataset reader gives it as doubles.
std::expected<std::vector<double>, SdkError> read_gd(const std::vector<std::uint8_t>& image) {
    auto file = h5::ImageFile::open(image);
    if (!file) return std::unexpected(file.error());
    auto root = file->root();
    if (!root) return std::unexpected(root.error());
    auto group = root->open_group("g");
    if (!group) return std::unexpected(group.error());
    auto dataset = group->open_dataset("d", "g/d");
    if (!dataset) return std::unexpected(dataset.error());
    return dataset->read_f64_vector();
}

struct RawChunk {
    std::vector<hsize_t> offset;
    std::vector<std::uint8_t> bytes;
    std::uint32_t mask = 0;
};

// A dataset `g/d` of little-endian doubles whose chunks are stored exactly
// as given, with the pipeline `pipeline` sets up.
std::vector<std::uint8_t> raw_chunks(std::vector<hsize_t> dims, std::vector<hsize_t> chunk,
                                     const std::function<void(hid_t)>& pipeline, const std::vector<RawChunk>& chunks) {
    H5Craft craft;
    const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    craft_check(H5Pset_chunk(dcpl, static_cast<int>(chunk.size()), chunk.data()) >= 0, "chunk");
    pipeline(dcpl);
    const hid_t id = H5Dcreate2(craft.group("g"), "d", H5T_IEEE_F64LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    craft_check(id >= 0, "create g/d");
    for (const RawChunk& c : chunks)
        craft_check(H5Dwrite_chunk(id, H5P_DEFAULT, c.mask, c.offset.data(), c.bytes.size(), c.bytes.data()) >= 0,
                    "write a chunk");
    H5Dclose(id);
    H5Pclose(dcpl);
    H5Sclose(space);
    return craft.image();
}

void deflate(hid_t dcpl) { craft_check(H5Pset_deflate(dcpl, 6) >= 0, "deflate"); }
void fletcher(hid_t dcpl) { craft_check(H5Pset_fletcher32(dcpl) >= 0, "fletcher32"); }
void shuffle(hid_t dcpl) { craft_check(H5Pset_shuffle(dcpl) >= 0, "shuffle"); }
void deflate_twice(hid_t dcpl) {
    deflate(dcpl);
    deflate(dcpl);
}

// --- Every chunk is checked before anything reads its bytes -----------------

struct ChunkCase {
    const char* what;
    std::function<void(hid_t)> pipeline;
    std::vector<std::uint8_t> stored;
    std::uint32_t mask;
    const char* error;
};

// Chunks the library would have copied a whole chunk out of, read past or
// handed back as uninitialised memory: each is refused by name, with the
// chunk, before the library touches its bytes. The dataset is [8] doubles
// in one chunk of 64 bytes.
TEST(DecodeHostileChunks, EveryDamagedChunkIsRefusedNamingItsDataset) {
    auto with_checksum = doubles(8, 1.0);
    with_checksum.insert(with_checksum.end(), {0, 0, 0, 0});
    auto short_with_checksum = doubles(7, 1.0);
    {
        // The checksum of the 56 bytes, as the library writes it.
        std::uint32_t sum1 = 0, sum2 = 0;
        for (std::size_t i = 0; i < short_with_checksum.size(); i += 2) {
            sum1 = (sum1 + static_cast<std::uint32_t>((short_with_checksum[i] << 8) | short_with_checksum[i + 1])) % 65535;
            sum2 = (sum2 + sum1) % 65535;
        }
        const std::uint32_t sum = (sum2 << 16) | sum1;
        for (int b = 0; b < 4; ++b) short_with_checksum.push_back(static_cast<std::uint8_t>(sum >> (8 * b)));
    }
    const std::vector<ChunkCase> cases = {
        {"a two-byte fletcher32 chunk", fletcher, {0x01, 0x02}, 0,
         "dataset \"g/d\": the chunk at row 0 does not match its fletcher32 checksum"},
        {"a fletcher32 chunk whose checksum is wrong", fletcher, with_checksum, 0,
         "dataset \"g/d\": the chunk at row 0 does not match its fletcher32 checksum"},
        {"a fletcher32 chunk of the right checksum but short", fletcher, short_with_checksum, 0,
         "dataset \"g/d\": the chunk at row 0 holds 56 bytes, not its 64"},
        {"a shuffled chunk that is long", shuffle, doubles(9, 1.0), 0,
         "dataset \"g/d\": the chunk at row 0 holds 72 bytes, not its 64"},
        {"a chunk whose mask skips deflate, short", deflate, doubles(3, 1.0), 1,
         "dataset \"g/d\": the chunk at row 0 holds 24 bytes, not its 64"},
        {"a chunk deflated twice", deflate_twice, zlib(zlib(doubles(8, 1.0))), 0,
         "dataset \"g/d\": the chunk at row 0 is compressed twice, which this reader does not undo"},
        {"a zlib stream too short to inflate to the chunk", deflate, {0x78, 0x9c}, 0,
         "dataset \"g/d\": the chunk at row 0 is not a zlib stream of its 64 bytes"},
    };
    for (const ChunkCase& c : cases) {
        const auto image = raw_chunks({8}, {8}, c.pipeline, {{{0}, c.stored, c.mask}});
        auto got = read_gd(image);
        ASSERT_FALSE(got) << c.what;
        EXPECT_TRUE(got.error().is<sdk_error::Hdf5>()) << c.what;
        EXPECT_EQ(got.error().message(), std::string("HDF5 error: ") + c.error) << c.what;
    }
}

// What those checks let through reads exactly: every filter the mask
// skips is left out, a checksum that matches is taken off, and datasets of
// more than two dimensions are cut to their extent like any other.
TEST(DecodeHostileChunks, ChunksThatPassTheChecksReadExactly) {
    {
        // fletcher32 over deflate, deflate skipped by the mask.
        auto plain = doubles(8, 10.0);
        const std::uint32_t sum = [&] {
            std::uint32_t sum1 = 0, sum2 = 0;
            for (std::size_t i = 0; i < plain.size(); i += 2) {
                sum1 = (sum1 + static_cast<std::uint32_t>((plain[i] << 8) | plain[i + 1])) % 65535;
                sum2 = (sum2 + sum1) % 65535;
            }
            return (sum2 << 16) | sum1;
        }();
        auto stored = plain;
        for (int b = 0; b < 4; ++b) stored.push_back(static_cast<std::uint8_t>(sum >> (8 * b)));
        const auto image = raw_chunks({8}, {8}, [](hid_t dcpl) { deflate(dcpl); fletcher(dcpl); }, {{{0}, stored, 1}});
        auto got = read_gd(image);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, (std::vector<double>{10, 11, 12, 13, 14, 15, 16, 17}));
    }
    {
        // [3, 2, 3] in chunks of [2, 2, 2]: edge chunks in every dimension.
        std::vector<double> values(18);
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i) * 1.5;
        H5Craft craft;
        testing::DatasetOptions options;
        options.dims = {3, 2, 3};
        options.chunk = {2, 2, 2};
        options.shuffle = true;
        options.deflate = 6;
        craft.dataset("g/d", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, values.data(), values.size(), options);
        auto got = read_gd(craft.image());
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, values);
    }
}

// One changed byte of a valid file's chunk index puts two entries at the
// same coordinates, one of them for the larger chunk. A chunk's address
// and size come from one entry of the index (the last it lists for the
// chunk, the one the library's own lookup finds), so the reader never
// reads past the chunk: the file reads as that entry has it.
TEST(DecodeHostileChunks, ChunkIndexThatDisagreesWithItselfNeverOverrunsTheBuffer) {
    const auto small = zlib(doubles(8, 0.0));
    std::vector<std::uint8_t> large = doubles(8, 100.0);  // stored unfiltered, mask set
    const auto image = raw_chunks({16}, {8}, deflate, {{{0}, small, 0}, {{8}, large, 1}});
    // The index's second key holds the chunk offset 8 as eight little-endian
    // bytes after the chunk's size (64) and mask (1).
    std::string from(4 + 4 + 8, '\0');
    from[0] = 64;
    from[4] = 1;
    from[8] = 8;
    std::string to = from;
    to[8] = 0;
    std::vector<std::uint8_t> damaged = patched(image, from, to);
    auto got = read_gd(damaged);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<double> want(16, 0.0);
    for (std::size_t i = 0; i < 8; ++i) want[i] = 100.0 + static_cast<double>(i);
    EXPECT_EQ(*got, want);
}

// A chunk is taken from the file's bytes where the chunk index says it
// lies: an index entry whose chunk would run past the end of the file, by
// one byte or by its address alone, or whose address and size overflow
// when added, is refused by name before a byte is read.
TEST(DecodeHostileChunks, ChunkStoredPastTheEndOfTheFileIsRefused) {
    const auto stored = zlib(doubles(8, 1.0));
    const auto image = raw_chunks({8}, {8}, deflate, {{{0}, stored, 0}});
    haddr_t address = 0;
    {
        const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
        craft_check(H5Pset_fapl_core(fapl, 1 << 16, 0) >= 0, "core");
        craft_check(H5Pset_file_image(fapl, const_cast<std::uint8_t*>(image.data()), image.size()) >= 0, "image");
        const hid_t file = H5Fopen("hostile-chunk-address", H5F_ACC_RDONLY, fapl);
        const hid_t dataset = H5Dopen2(file, "g/d", H5P_DEFAULT);
        const hsize_t at[1] = {0};
        unsigned mask = 0;
        hsize_t size = 0;
        craft_check(H5Dget_chunk_info_by_coord(dataset, at, &mask, &address, &size) >= 0, "chunk info");
        craft_check(size == stored.size(), "chunk size");
        H5Dclose(dataset);
        H5Fclose(file);
        H5Pclose(fapl);
    }
    ASSERT_TRUE(read_gd(image));
    // The index's key of the chunk (its size, mask and two offsets of 0),
    // then the chunk's address.
    const auto le = [](std::uint64_t value, std::size_t n) {
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        return out;
    };
    std::vector<std::uint8_t> entry = le(stored.size(), 4);
    for (const auto& part : {le(0, 4), le(0, 8), le(0, 8), le(address, 8)}) entry.insert(entry.end(), part.begin(), part.end());
    const auto found = std::search(image.begin(), image.end(), entry.begin(), entry.end());
    ASSERT_NE(found, image.end());
    ASSERT_EQ(std::search(found + 1, image.end(), entry.begin(), entry.end()), image.end());
    const auto at = static_cast<std::size_t>(found - image.begin()) + 24;
    const auto moved = [&](std::uint64_t to) {
        std::vector<std::uint8_t> bytes = image;
        const auto value = le(to, 8);
        std::copy(value.begin(), value.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        return bytes;
    };
    const std::uint64_t n = image.size();
    // The chunk is the file's last bytes, so that one byte further is past
    // its end.
    ASSERT_EQ(address + stored.size(), n);
    const std::string size_text = std::to_string(stored.size());
    const struct {
        std::uint64_t address;
        std::string error;
    } cases[] = {
        {n - stored.size() + 1, "is stored at byte " + std::to_string(n - stored.size() + 1) + " with " + size_text +
                                    " bytes, past the end of the " + std::to_string(n) + "-byte file"},
        {n, "is stored at byte " + std::to_string(n) + " with " + size_text + " bytes, past the end of the " +
                std::to_string(n) + "-byte file"},
        {0xFFFFFFFFFFFFFF00ull, "is stored at byte 18446744073709551360 with " + size_text +
                                    " bytes, past the end of the " + std::to_string(n) + "-byte file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto got = read_gd(moved(c.address));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "HDF5 error: dataset \"g/d\": the chunk at row 0 " + c.error);
    }
}

// An extensible array indexing a column's chunks records the highest slot it
// has set; the library walks every slot up to it before a chunk is read.
// Damaged to hundreds of billions, that walk would take hours: refused by
// name, at once.
TEST(DecodeHostileChunks, ExtensibleArrayRecordingSlotsFarPastTheExtentIsRefused) {
    testing::CraftLayout layout;
    layout.latest = true;
    FileSpec spec = testing::valid_spec();
    spec.layout = layout;
    spec.columns["nav_points/lat"].options.chunk = {1};
    spec.columns["nav_points/lat"].options.extensible = true;
    std::vector<std::uint8_t> bytes = spec.build();
    ASSERT_TRUE(read_nav_file(bytes));
    const std::uint8_t signature[] = {'E', 'A', 'H', 'D'};
    const auto found = std::search(bytes.begin(), bytes.end(), std::begin(signature), std::end(signature));
    ASSERT_NE(found, bytes.end());
    ASSERT_EQ(std::search(found + 1, bytes.end(), std::begin(signature), std::end(signature)), bytes.end());
    // Twelve bytes of signature, version and parameters, four counts, then
    // the highest slot set (plus one), the elements, the index block's
    // address and the checksum.
    const auto at = static_cast<std::size_t>(found - bytes.begin());
    constexpr std::uint64_t kSet = 738734374913;
    for (std::size_t i = 0; i < 8; ++i) bytes[at + 44 + i] = static_cast<std::uint8_t>(kSet >> (8 * i));
    testing::put_checksum(bytes, at, at + 68);
    EXPECT_EQ(error_of(read_nav_file(bytes)),
              "HDF5 error: dataset \"nav_points/lat\" has a layout message that indexes its chunks with an extensible "
              "array that has set 738734374913 chunk slots, where its dataspace holds 2");
}

// The chunk index of a dataset without filters records each chunk's size
// too, and a raw read of a chunk copies that size, but the library reports
// the size of a chunk for it: a damaged size made the reader's buffer
// overflow (and the library's own read takes the recorded size for the
// chunk's). A chunk recorded with another size is refused by name; one of
// its own size reads as it is.
TEST(DecodeHostileChunks, UnfilteredChunkRecordedWithAnotherSizeIsRefused) {
    // Two chunks, the second stored right after the first.
    const auto image =
        raw_chunks({16}, {8}, [](hid_t) {}, {{{0}, doubles(8, 1.0), 0}, {{8}, doubles(8, 9.0), 0}});
    // The index's first key: the chunk's size (64), its mask and offset 0.
    std::string from(4 + 4 + 8, '\0');
    from[0] = 64;
    auto plain = read_gd(image);
    ASSERT_TRUE(plain) << plain.error().message();
    std::vector<double> want(16);
    for (std::size_t i = 0; i < 16; ++i) want[i] = 1.0 + static_cast<double>(i);
    EXPECT_EQ(*plain, want);
    for (const std::uint32_t recorded : {8u, 63u, 65u, 72u, 128u}) {
        SCOPED_TRACE(recorded);
        std::string to = from;
        for (int i = 0; i < 4; ++i) to[static_cast<std::size_t>(i)] = static_cast<char>(recorded >> (8 * i));
        auto got = read_gd(patched(image, from, to));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(),
                  "HDF5 error: dataset \"g/d\": the chunk at row 0 is stored with another size than its 64 bytes");
    }
}

// --- Memory: one budget for the whole file -----------------------------------

// A channel whose `value` declares one-byte elements that were never
// written: the per-dataset guard counts them at one byte each, but they are
// read as doubles, so the budget counts eight.
TEST(DecodeHostileMemory, UnwrittenNarrowColumnIsCountedInTheWidthItIsReadInto) {
    H5Craft craft;
    FileSpec base = testing::valid_spec();
    for (const auto& [name, attr] : base.root_attrs) craft.attribute("", name, attr);
    for (const auto& [path, column] : base.columns) testing::write_column(craft, path, column);
    const std::vector<std::int64_t> one = {testing::kT0};
    craft.dataset("channels/c/time", H5T_STD_I64LE, H5T_NATIVE_INT64, one.data(), one.size());
    const hsize_t rows = 9'000'000;
    craft.unwritten("channels/c/value", H5T_STD_U8LE, {rows}, {1 << 20});
    const auto image = craft.image();
    const std::uint64_t len = image.size();
    ASSERT_LE(rows, len * 1032) << "the per-dataset guard lets it through";
    ASSERT_GT(rows * 8, len * policy::kMemoryPerFileByte) << "the budget does not";
    auto result = read_nav_file(image);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<sdk_error::Hdf5>());
    const std::string message = result.error().message();
    EXPECT_EQ(message.substr(0, message.find(" past")),
              "HDF5 error: dataset \"channels/c/value\" needs 72000000 bytes of memory,")
        << message;
    EXPECT_NE(message.find("bytes a " + std::to_string(len) + "-byte file may take"), std::string::npos) << message;
}

// One channel subgroup reached through many hard links is decoded once per
// link, and counted once per link: the file is refused once the links
// together need more than the budget, however small the channel.
TEST(DecodeHostileMemory, ChannelLinkedManyTimesIsCountedForEveryLink) {
    H5Craft craft;
    FileSpec base = testing::valid_spec();
    for (const auto& [name, attr] : base.root_attrs) craft.attribute("", name, attr);
    for (const auto& [path, column] : base.columns) testing::write_column(craft, path, column);
    // 32768 samples of one constant value, a few hundred bytes stored.
    const std::size_t n = 32'768;
    std::vector<std::int64_t> time(n, testing::kT0);
    std::vector<double> value(n, 0.5);
    testing::DatasetOptions options;
    options.chunk = {8192};
    options.shuffle = true;
    options.deflate = 9;
    craft.dataset("channels/c/time", H5T_STD_I64LE, H5T_NATIVE_INT64, time.data(), n, options);
    craft.dataset("channels/c/value", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, value.data(), n, options);
    const hid_t channels = craft.group("channels");
    {
        // A few links decode: each is a channel of its own.
        for (int i = 0; i < 2; ++i) {
            const std::string name = "link" + std::to_string(i);
            craft_check(H5Lcreate_hard(channels, "c", channels, name.c_str(), H5P_DEFAULT, H5P_DEFAULT) >= 0, name);
        }
        auto few = read_nav_file(craft.image());
        ASSERT_TRUE(few) << few.error().message();
        ASSERT_EQ(few->channels.size(), 3u);
        EXPECT_EQ(few->channels[1].name, "link0");
        EXPECT_EQ(few->channels[1].values.size(), n);
    }
    for (int i = 2; i < 2000; ++i) {
        const std::string name = "link" + std::to_string(i);
        craft_check(H5Lcreate_hard(channels, "c", channels, name.c_str(), H5P_DEFAULT, H5P_DEFAULT) >= 0, name);
    }
    const auto image = craft.image();
    auto many = read_nav_file(image);
    ASSERT_FALSE(many);
    EXPECT_TRUE(many.error().is<sdk_error::Hdf5>());
    const std::string message = many.error().message();
    EXPECT_NE(message.find("\"channels/link"), std::string::npos) << message;
    EXPECT_NE(message.find(" bytes of memory, past what is left of the " +
                           std::to_string(image.size() * policy::kMemoryPerFileByte) + " bytes a " +
                           std::to_string(image.size()) + "-byte file may take"),
              std::string::npos)
        << message;
}

// The best-compressed file the encoder writes: nav points whose every
// column is constant. Its columns and points take some 1300 bytes per byte
// of file at this size (about 1700 for the largest files), under the
// budget's multiple.
TEST(DecodeHostileMemory, BestCompressedFileTheEncoderWritesDecodes) {
    NavFile original;
    original.points.resize(1'000'000);
    const UtcDateTime t0 = from_unix_us(testing::kT0).value();
    for (NavPoint& p : original.points) p.fix.timestamps = Timestamps::gps_only(t0);
    auto bytes = write_nav_file(original);
    ASSERT_TRUE(bytes) << bytes.error().message();
    const std::size_t len = bytes->size();
    auto decoded = read_nav_file(std::move(*bytes));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->points.size(), original.points.size());
    // Eight columns of eight bytes and the points made from them.
    EXPECT_GT(original.points.size() * (64 + sizeof(NavPoint)), len * 1000) << "no longer an extreme";
}

// --- The file system and the process's library state -------------------------

std::size_t open_descriptors() {
    std::size_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count;
}

// Files in the working directory under the names in-memory files once
// had: the decoder and the encoder neither open them nor fail because of
// them, and no descriptor is left open.
TEST(DecodeHostileFiles, FilesOfTheOldImageNamesInTheWorkingDirectoryAreNotTouched) {
    const testing::TempDirectory dir("kvd-names");
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    for (int i = 0; i < 64; ++i) {
        std::ofstream("korvalin-image-" + std::to_string(i)) << "not an HDF5 file";
        std::ofstream("korvalin-encode-" + std::to_string(i) + ".kvd") << "not an HDF5 file";
    }
    const std::size_t descriptors = open_descriptors();
    std::vector<std::string> outcomes;
    for (int i = 0; i < 4; ++i) {
        auto bytes = write_nav_file(NavFile{});
        outcomes.push_back(bytes ? "encoded" : bytes.error().message());
        if (!bytes) continue;
        auto decoded = read_nav_file(std::move(*bytes));
        outcomes.push_back(decoded ? "decoded" : decoded.error().message());
    }
    const std::size_t after = open_descriptors();
    std::filesystem::current_path(before);
    EXPECT_EQ(outcomes, (std::vector<std::string>{"encoded", "decoded", "encoded", "decoded", "encoded", "decoded",
                                                  "encoded", "decoded"}));
    EXPECT_EQ(after, descriptors);
}

// Plugin loading is off while any image is open: closing the first of two
// overlapping images leaves it off, closing the last restores it.
TEST(DecodeHostileFiles, PluginLoadingStaysOffUntilTheLastOverlappingImageCloses) {
    unsigned before = 0;
    ASSERT_GE(H5PLget_loading_state(&before), 0);
    ASSERT_NE(before, 0u) << "plugin loading is on outside the decoder";
    const auto state = [] {
        unsigned now = 0;
        H5PLget_loading_state(&now);
        return now;
    };
    auto first = std::make_optional(h5::ImageFile::open(testing::valid_spec().build()));
    ASSERT_TRUE(*first);
    EXPECT_EQ(state(), 0u);
    auto second = std::make_optional(h5::ImageFile::open(testing::valid_spec().build()));
    ASSERT_TRUE(*second);
    first.reset();
    EXPECT_EQ(state(), 0u) << "the second image is still open";
    auto third = std::make_optional(h5::ImageFile::open(testing::valid_spec().build()));
    ASSERT_TRUE(*third);
    second.reset();
    EXPECT_EQ(state(), 0u) << "the third image is still open";
    third.reset();
    EXPECT_EQ(state(), before);
}

// The headers of the fractal heaps of a file in the newest format with
// every link and attribute in dense storage, each damaged by `damage` (at
// the header's offset) and given its checksum again.
std::vector<std::uint8_t> dense_file_with_heaps(const std::function<void(std::uint8_t*)>& damage) {
    testing::CraftLayout layout;
    layout.latest = true;
    layout.max_compact_links = 0;
    layout.max_compact_attributes = 0;
    testing::FileSpec spec = testing::valid_spec();
    spec.layout = layout;
    std::vector<std::uint8_t> bytes = spec.build();
    // Signature, version, sizes and flags (14 bytes), twelve fields of 8
    // bytes and two more, the doubling table, then the checksum.
    constexpr std::size_t kChecksumAt = 142;
    const std::uint8_t signature[] = {'F', 'R', 'H', 'P'};
    int heaps = 0;
    for (auto it = bytes.begin(); (it = std::search(it, bytes.end(), std::begin(signature), std::end(signature))) != bytes.end();
         ++it) {
        const auto at = static_cast<std::size_t>(it - bytes.begin());
        EXPECT_LE(at + kChecksumAt + 4, bytes.size());
        damage(bytes.data() + at);
        testing::put_checksum(bytes, at, at + kChecksumAt);
        ++heaps;
    }
    EXPECT_GT(heaps, 0);
    return bytes;
}

// A fractal heap that names a B-tree of huge objects while it counts none:
// closing the heap, the library deletes that B-tree, which a file open only
// for reading cannot do; the file's close then fails too, and leaves its
// id behind (over freed memory, in HDF5 1.10). A heap whose size in bits is
// smaller than its doubling table's first row: opening it, the library sets
// up four billion rows (four arrays of 32 GB, which it then fills). Each is
// refused before the library opens the heap, with no file left open.
TEST(DecodeHostileFiles, HeapsTheLibraryMishandlesAreRefused) {
    const struct {
        const char* name;
        std::function<void(std::uint8_t*)> damage;
        const char* message;
    } cases[] = {
        {"huge_object_tree_without_huge_objects",
         [](std::uint8_t* heap) {
             // The huge objects' B-tree, after the next huge object's id: an
             // address inside the file.
             ASSERT_TRUE(std::all_of(heap + 22, heap + 30, [](std::uint8_t b) { return b == 0xFF; }));
             std::fill_n(heap + 22, 8, 0);
             heap[23] = 0x10;
         },
         "HDF5 error: the root group has a link info message that names a fractal heap with a B-tree of huge objects "
         "at address 4096 but no such object, which the library cannot close in a file open for reading"},
        {"heap_smaller_than_its_first_row",
         [](std::uint8_t* heap) {
             // The heap's size in bits, after the table's width and its
             // first and largest direct block sizes.
             heap[128] = 10;
             heap[129] = 0;
         },
         "HDF5 error: the root group has a link info message that names a fractal heap whose doubling table spans 10 "
         "bits of heap, where its first row takes 11 and lengths hold 64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> bytes = dense_file_with_heaps(c.damage);
        const ssize_t files_before = H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_FILE);
        EXPECT_EQ(error_of(read_nav_file(bytes)), c.message);
        EXPECT_EQ(H5Fget_obj_count(H5F_OBJ_ALL, H5F_OBJ_FILE), files_before);
    }
}

// --- Error texts ----------------------------------------------------------------

// The library's message for a file it cannot open carries the clock, a line
// break and the file's name: an error text has none of them.
TEST(DecodeHostileErrors, LibraryMessagesLoseTheirClockNamesAndLineBreaks) {
    EXPECT_EQ(h5::clean_message("unable to open file: time = Thu Dec 12 19:01:00 2024\n, name = "
                                "'korvalin-image-0', tent_flags = 0"),
              "unable to open file: tent_flags = 0");
    EXPECT_EQ(h5::clean_message("unable to open file: name = 'korvalin-image-7', tent_flags = 0"),
              "unable to open file: tent_flags = 0");
    EXPECT_EQ(h5::clean_message("can't open 'x'\r\n\tagain\n"), "can't open 'x'   again");
    EXPECT_EQ(h5::clean_message("file signature not found"), "file signature not found");
}

// The same file gives the same one-line text every time. HDF5 1.14 reports
// the layers of its own that the call passes through as well.
TEST(DecodeHostileErrors, ErrorTextsAreOneLineAndTheSameEveryTime) {
    const std::vector<std::uint8_t> garbage(4096, 0x5A);
    const std::string first = error_of(read_nav_file(garbage));
    EXPECT_EQ(error_of(read_nav_file(garbage)), first);
#if H5_VERSION_GE(1, 14, 0)
    EXPECT_EQ(first,
              "HDF5 error: H5Fopen(): unable to synchronously open file; H5F__open_api_common(): unable to open "
              "file; H5VL_file_open(): open failed; H5VL__file_open(): open failed; H5VL__native_file_open(): "
              "unable to open file; H5F_open(): unable to read superblock; H5F__super_read(): file signature not "
              "found");
#else
    EXPECT_EQ(first,
              "HDF5 error: H5Fopen(): unable to open file; H5F_open(): unable to read superblock; "
              "H5F__super_read(): file signature not found");
#endif
}

// --- Channel names the encoder could not write back ---------------------------

// A damaged group can list a name twice, or names no link can have; each is
// refused before any channel is read, so every file that decodes encodes.
TEST(DecodeHostileNames, ChannelNamesThatCannotBeWrittenBackAreRefused) {
    FileSpec spec = testing::valid_spec();
    testing::add_scalar_channel(spec, "speed");
    testing::add_scalar_channel(spec, "spexd");
    testing::add_scalar_channel(spec, "zz");
    const auto image = spec.build();
    {
        auto ok = read_nav_file(image);
        ASSERT_TRUE(ok) << ok.error().message();
        auto again = write_nav_file(*ok);
        ASSERT_TRUE(again) << again.error().message();
    }
    struct Case {
        std::string from;
        std::string to;
        const char* error;
    };
    const std::vector<Case> cases = {
        {std::string("spexd\0", 6), std::string("speed\0", 6),
         "HDF5 error: group \"channels\" has two members named \"speed\""},
        {std::string("spexd\0", 6), std::string("sp/xd\0", 6),
         "HDF5 error: group \"channels\" has a member named \"sp/xd\", which no channel can be named"},
        {std::string("\0zz\0", 4), std::string("\0.\0\0", 4),
         "HDF5 error: group \"channels\" has a member named \".\", which no channel can be named"},
        {std::string("\0zz\0", 4), std::string("\0\0\0\0", 4),
#if H5_VERSION_GE(1, 14, 0)
         // HDF5 1.14 refuses an empty link name itself, while listing the group.
         "HDF5 error: H5Literate2(): synchronous link iteration failed; H5L__iterate_api_common(): link iteration "
         "failed; H5VL_link_specific(): unable to execute link specific callback; H5VL__link_specific(): unable "
         "to execute link specific callback; H5VL__native_link_specific(): error iterating over links; "
         "H5L_iterate(): link iteration failed; H5G_iterate(): error iterating over links; H5G__obj_iterate(): "
         "can't iterate over symbol table; H5G__stab_iterate(): iteration operator failed; H5B_iterate(): B-tree "
         "iteration failed; H5B__iterate_helper(): B-tree iteration failed; H5G__node_iterate(): unable to "
         "convert symbol table entry to link; H5G__ent_to_link(): invalid link name"},
#else
         "HDF5 error: group \"channels\" has a member named \"\", which no channel can be named"},
#endif
    };
    for (const Case& c : cases) {
        auto result = read_nav_file(patched(image, c.from, c.to));
        EXPECT_EQ(error_of(result), c.error) << c.to;
    }
}

}  // namespace
}  // namespace korvalin
