// Reading chunked columns past the library's chunk cache: every column the
// reader inflates itself must come out exactly as the library's own read
// gives it, whatever the chunk grid, element size or edge chunks; anything
// the reader does not inflate itself must still read; and a damaged chunk
// must be an error, never a crash.
#include <gtest/gtest.h>
#include <hdf5.h>


#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "h5_craft.hpp"
#include "hdf5/read.hpp"
#include "korvalin/codec.hpp"
#include "korvalin/time.hpp"

namespace korvalin {
namespace {

using testing::FileSpec;
using testing::H5Craft;
using testing::craft_check;
using testing::zlib;

// --- Test data and the library's own read -----------------------------------

template <class T>
std::vector<T> sample_values(std::size_t count, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<T> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        if constexpr (std::is_floating_point_v<T>) {
            out[i] = static_cast<T>(std::sin(static_cast<double>(i) * 0.01) * 1000.0 +
                                    static_cast<double>(rng() % 1000) / 7.0);
        } else {
            out[i] = static_cast<T>(rng());
        }
    }
    return out;
}

template <class T>
hid_t mem_type_of() {
    if constexpr (std::is_same_v<T, std::int64_t>) return H5T_NATIVE_INT64;
    if constexpr (std::is_same_v<T, std::uint64_t>) return H5T_NATIVE_UINT64;
    if constexpr (std::is_same_v<T, std::uint32_t>) return H5T_NATIVE_UINT32;
    if constexpr (std::is_same_v<T, std::uint8_t>) return H5T_NATIVE_UINT8;
    if constexpr (std::is_same_v<T, float>) return H5T_NATIVE_FLOAT;
    if constexpr (std::is_same_v<T, double>) return H5T_NATIVE_DOUBLE;
}

template <class T>
hid_t file_type_of() {
    if constexpr (std::is_same_v<T, std::int64_t>) return H5T_STD_I64LE;
    if constexpr (std::is_same_v<T, std::uint64_t>) return H5T_STD_U64LE;
    if constexpr (std::is_same_v<T, std::uint32_t>) return H5T_STD_U32LE;
    if constexpr (std::is_same_v<T, std::uint8_t>) return H5T_STD_U8LE;
    if constexpr (std::is_same_v<T, float>) return H5T_IEEE_F32LE;
    if constexpr (std::is_same_v<T, double>) return H5T_IEEE_F64LE;
}

// The dataset `path` of the image as the library's own H5Dread gives it.
template <class T>
std::vector<T> library_read(const std::vector<std::uint8_t>& image, const std::string& path) {
    const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    craft_check(H5Pset_fapl_core(fapl, 64 * 1024, false) >= 0, "core driver");
    craft_check(H5Pset_file_image(fapl, const_cast<std::uint8_t*>(image.data()), image.size()) >= 0, "image");
    static int counter = 0;
    const std::string name = "fastpath-reference-" + std::to_string(counter++);
    const hid_t file = H5Fopen(name.c_str(), H5F_ACC_RDONLY, fapl);
    craft_check(file >= 0, "open the image");
    const hid_t dataset = H5Dopen2(file, path.c_str(), H5P_DEFAULT);
    craft_check(dataset >= 0, "open " + path);
    const hid_t space = H5Dget_space(dataset);
    std::vector<T> out(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)));
    if (!out.empty())
        craft_check(H5Dread(dataset, mem_type_of<T>(), H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) >= 0, "read " + path);
    H5Sclose(space);
    H5Dclose(dataset);
    H5Fclose(file);
    H5Pclose(fapl);
    return out;
}

// The dataset `group/name` of the image as the SDK's reader gives it.
template <class T>
std::expected<Column<T>, SdkError> sdk_read(const std::vector<std::uint8_t>& image, const std::string& group,
                                                const std::string& name) {
    auto file = h5::ImageFile::open(image);
    if (!file) return std::unexpected(file.error());
    auto root = file->root();
    if (!root) return std::unexpected(root.error());
    auto g = root->open_group(group);
    if (!g) return std::unexpected(g.error());
    auto dataset = g->open_dataset(name, group + "/" + name);
    if (!dataset) return std::unexpected(dataset.error());
    if constexpr (std::is_same_v<T, std::int64_t>) return dataset->read_i64();
    if constexpr (std::is_same_v<T, std::uint64_t>) return dataset->read_u64();
    if constexpr (std::is_same_v<T, std::uint32_t>) return dataset->read_u32();
    if constexpr (std::is_same_v<T, std::uint8_t>) return dataset->read_u8();
    if constexpr (std::is_same_v<T, float>) return dataset->read_f32();
    if constexpr (std::is_same_v<T, double>) return dataset->read_f64();
}

// Bit-for-bit equality (NaN payloads included).
template <class T, class A, class B>
void expect_same_bits(const A& got, const B& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(T)), 0) << what;
}

// --- Datasets written through the library's own filter pipeline -------------

struct Shape {
    std::vector<hsize_t> dims;
    std::vector<hsize_t> chunk;
    bool shuffle;
};

std::string describe(const Shape& s) {
    std::string text = "dims";
    for (hsize_t d : s.dims) text += " " + std::to_string(d);
    text += ", chunk";
    for (hsize_t c : s.chunk) text += " " + std::to_string(c);
    return text + (s.shuffle ? ", shuffle+deflate" : ", deflate");
}

std::size_t elements_of(const Shape& s) {
    std::size_t n = 1;
    for (hsize_t d : s.dims) n *= static_cast<std::size_t>(d);
    return n;
}

// Rank-1 columns of many chunks with and without a partial last chunk,
// columns shorter than one chunk, sizes that are no multiple of the
// sixteen-element unshuffle blocks, and rank-2 grids whose chunks span
// whole rows (vector channels, text fields) or only part of them.
const std::vector<Shape> kShapes = {
    {{3 * 8192}, {8192}, true},
    {{3 * 8192 + 101}, {8192}, true},
    {{5}, {8192}, true},
    {{17}, {16}, true},
    {{8192 + 15}, {8192}, false},
    {{1000, 3}, {2730, 3}, true},
    {{2730 * 2 + 7, 3}, {2730, 3}, true},
    {{10, 5}, {4, 2}, true},
    {{9, 7}, {3, 7}, false},
    {{7, 5}, {8, 4}, true},
};

template <class T>
void check_every_shape(std::uint64_t seed) {
    for (const Shape& shape : kShapes) {
        const auto values = sample_values<T>(elements_of(shape), seed++);
        H5Craft craft;
        testing::DatasetOptions options;
        options.dims = shape.dims;
        options.chunk = shape.chunk;
        options.shuffle = shape.shuffle;
        options.deflate = 6;
        options.extensible = true;
        craft.dataset("g/d", file_type_of<T>(), mem_type_of<T>(), values.data(), values.size(), options);
        const auto image = craft.image();
        auto got = sdk_read<T>(image, "g", "d");
        ASSERT_TRUE(got) << describe(shape) << ": " << got.error().message();
        expect_same_bits<T>(*got, values, describe(shape));
        expect_same_bits<T>(*got, library_read<T>(image, "g/d"), describe(shape) + " against the library");
    }
}

TEST(FastPathColumns, EveryElementTypeAndShapeReadsAsWritten) {
    check_every_shape<double>(1);
    check_every_shape<float>(100);
    check_every_shape<std::int64_t>(200);
    check_every_shape<std::uint64_t>(300);
    check_every_shape<std::uint32_t>(400);
    check_every_shape<std::uint8_t>(500);
}

TEST(FastPathColumns, EmptyColumnReadsAsNoElements) {
    H5Craft craft;
    testing::DatasetOptions options;
    options.dims = {0};
    options.chunk = {8192};
    options.shuffle = true;
    options.deflate = 6;
    options.extensible = true;
    craft.dataset("g/d", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, nullptr, 0, options);
    auto got = sdk_read<double>(craft.image(), "g", "d");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->empty());
}

// A stored type the caller asks for in another type is converted by the
// library, as before.
TEST(FastPathColumns, ColumnStoredInAnotherTypeIsConvertedByTheLibrary) {
    const std::vector<std::int32_t> values = {-3, 0, 7, 1 << 30, -(1 << 30)};
    H5Craft craft;
    testing::DatasetOptions options;
    options.chunk = {2};
    options.shuffle = true;
    options.deflate = 6;
    craft.dataset("g/d", H5T_STD_I32BE, H5T_NATIVE_INT32, values.data(), values.size(), options);
    auto got = sdk_read<std::int64_t>(craft.image(), "g", "d");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(std::vector<std::int64_t>(got->begin(), got->end()), (std::vector<std::int64_t>{-3, 0, 7, 1 << 30, -(1 << 30)}));
}

// --- Datasets the reader leaves to the library -------------------------------

TEST(FastPathFallback, Fletcher32ContiguousAndUnfilteredColumnsStillRead) {
    const auto values = sample_values<double>(8192 + 33, 7);
    struct Case {
        const char* what;
        testing::DatasetOptions options;
    };
    std::vector<Case> cases;
    {
        testing::DatasetOptions o;
        o.chunk = {8192};
        o.shuffle = true;
        o.deflate = 6;
        o.fletcher32 = true;
        cases.push_back({"fletcher32", o});
    }
    {
        testing::DatasetOptions o;
        cases.push_back({"contiguous", o});
    }
    {
        testing::DatasetOptions o;
        o.chunk = {1000};
        cases.push_back({"chunked without filters", o});
    }
    {
        testing::DatasetOptions o;
        o.chunk = {1000};
        o.shuffle = true;
        cases.push_back({"shuffle alone", o});
    }
    for (const Case& c : cases) {
        H5Craft craft;
        craft.dataset("g/d", H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, values.data(), values.size(), c.options);
        auto got = sdk_read<double>(craft.image(), "g", "d");
        ASSERT_TRUE(got) << c.what << ": " << got.error().message();
        expect_same_bits<double>(*got, values, c.what);
    }
}

// Deflate before shuffle is another pipeline than the format's: the reader
// must not undo it in the format's order.
TEST(FastPathFallback, FiltersInTheOtherOrderStillRead) {
    const auto values = sample_values<double>(300, 8);
    H5Craft craft;
    const hsize_t dims[1] = {values.size()};
    const hsize_t chunk[1] = {128};
    const hid_t space = H5Screate_simple(1, dims, nullptr);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    craft_check(H5Pset_chunk(dcpl, 1, chunk) >= 0 && H5Pset_deflate(dcpl, 6) >= 0 && H5Pset_shuffle(dcpl) >= 0,
                "pipeline");
    const hid_t id = H5Dcreate2(craft.group("g"), "d", H5T_IEEE_F64LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    craft_check(id >= 0 && H5Dwrite(id, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) >= 0, "write");
    H5Dclose(id);
    H5Pclose(dcpl);
    H5Sclose(space);
    auto got = sdk_read<double>(craft.image(), "g", "d");
    ASSERT_TRUE(got) << got.error().message();
    expect_same_bits<double>(*got, values, "deflate then shuffle");
}

// Chunks never written read as the fill value, as the library gives them.
TEST(FastPathFallback, MissingChunksReadAsTheFillValue) {
    H5Craft craft;
    const hsize_t dims[1] = {3 * 64};
    const hsize_t chunk[1] = {64};
    const hid_t space = H5Screate_simple(1, dims, nullptr);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    const double fill = -1.5;
    craft_check(H5Pset_chunk(dcpl, 1, chunk) >= 0 && H5Pset_shuffle(dcpl) >= 0 && H5Pset_deflate(dcpl, 6) >= 0 &&
                    H5Pset_fill_value(dcpl, H5T_NATIVE_DOUBLE, &fill) >= 0,
                "pipeline");
    const hid_t id = H5Dcreate2(craft.group("g"), "d", H5T_IEEE_F64LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    craft_check(id >= 0, "create");
    // Only the middle chunk is written.
    std::vector<double> middle(64);
    for (std::size_t i = 0; i < middle.size(); ++i) middle[i] = static_cast<double>(i) * 0.25;
    const hsize_t start[1] = {64};
    const hsize_t count[1] = {64};
    const hid_t file_space = H5Dget_space(id);
    craft_check(H5Sselect_hyperslab(file_space, H5S_SELECT_SET, start, nullptr, count, nullptr) >= 0, "select");
    const hid_t mem_space = H5Screate_simple(1, count, nullptr);
    craft_check(H5Dwrite(id, H5T_NATIVE_DOUBLE, mem_space, file_space, H5P_DEFAULT, middle.data()) >= 0, "write");
    H5Sclose(mem_space);
    H5Sclose(file_space);
    H5Dclose(id);
    H5Pclose(dcpl);
    H5Sclose(space);

    std::vector<double> want(3 * 64, fill);
    std::copy(middle.begin(), middle.end(), want.begin() + 64);
    auto got = sdk_read<double>(craft.image(), "g", "d");
    ASSERT_TRUE(got) << got.error().message();
    expect_same_bits<double>(*got, want, "one chunk of three written");
}

// Writes `bytes` as the stored chunk at `offset` of the dataset `g/d`
// (deflate alone, or shuffle then deflate), with the given filter mask.
void write_raw_chunk(H5Craft& craft, hsize_t offset, const std::vector<std::uint8_t>& bytes, std::uint32_t mask) {
    const hid_t id = H5Dopen2(craft.file(), "g/d", H5P_DEFAULT);
    craft_check(id >= 0, "open g/d");
    const hsize_t at[1] = {offset};
    craft_check(H5Dwrite_chunk(id, H5P_DEFAULT, mask, at, bytes.size(), bytes.data()) >= 0, "write a chunk");
    H5Dclose(id);
}

void create_chunked(H5Craft& craft, hsize_t rows, hsize_t chunk_rows, bool shuffle) {
    const hsize_t dims[1] = {rows};
    const hsize_t chunk[1] = {chunk_rows};
    const hid_t space = H5Screate_simple(1, dims, nullptr);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    craft_check(H5Pset_chunk(dcpl, 1, chunk) >= 0 && (!shuffle || H5Pset_shuffle(dcpl) >= 0) &&
                    H5Pset_deflate(dcpl, 6) >= 0,
                "pipeline");
    const hid_t id = H5Dcreate2(craft.group("g"), "d", H5T_IEEE_F64LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    craft_check(id >= 0, "create g/d");
    H5Dclose(id);
    H5Pclose(dcpl);
    H5Sclose(space);
}

std::vector<std::uint8_t> bytes_of(const std::vector<double>& values) {
    std::vector<std::uint8_t> out(values.size() * sizeof(double));
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// A chunk whose deflate step was skipped when it was written (filter mask
// bit set) holds its bytes as they are; the library reads it, and so must
// the reader.
TEST(FastPathFallback, ChunkWithADeflateSkippedByItsFilterMaskReads) {
    H5Craft craft;
    create_chunked(craft, 16, 8, false);
    std::vector<double> first(8), second(8);
    for (int i = 0; i < 8; ++i) {
        first[static_cast<std::size_t>(i)] = i + 0.5;
        second[static_cast<std::size_t>(i)] = -i - 0.25;
    }
    write_raw_chunk(craft, 0, zlib(bytes_of(first)), 0);
    write_raw_chunk(craft, 8, bytes_of(second), 1);  // deflate skipped
    auto got = sdk_read<double>(craft.image(), "g", "d");
    ASSERT_TRUE(got) << got.error().message();
    std::vector<double> want = first;
    want.insert(want.end(), second.begin(), second.end());
    expect_same_bits<double>(*got, want, "second chunk stored unfiltered");
}

// Edge chunks stored unfiltered by the dataset's own option are not zlib
// streams: they are left to the library.
TEST(FastPathFallback, UnfilteredPartialEdgeChunksRead) {
    // The newest file format, written to disk: the format that has this
    // option keeps checksums an image of an open file would not match.
    const testing::TempDirectory dir("korvalin-fastpath");
    const std::string name = dir.file("edge-chunks.h5");
    const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    craft_check(H5Pset_libver_bounds(fapl, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST) >= 0, "latest format");
    const hid_t file = H5Fcreate(name.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
    craft_check(file >= 0, "create");
    const hid_t group = H5Gcreate2(file, "g", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    const auto values = sample_values<double>(100 + 9, 11);
    const hsize_t dims[1] = {values.size()};
    const hsize_t chunk[1] = {100};
    const hid_t space = H5Screate_simple(1, dims, nullptr);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    craft_check(H5Pset_chunk(dcpl, 1, chunk) >= 0 && H5Pset_shuffle(dcpl) >= 0 && H5Pset_deflate(dcpl, 6) >= 0 &&
                    H5Pset_chunk_opts(dcpl, H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS) >= 0,
                "pipeline");
    const hid_t id = H5Dcreate2(group, "d", H5T_IEEE_F64LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    craft_check(id >= 0 && H5Dwrite(id, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) >= 0, "write");
    H5Dclose(id);
    H5Pclose(dcpl);
    H5Sclose(space);
    H5Gclose(group);
    H5Fclose(file);
    H5Pclose(fapl);
    std::ifstream in(name, std::ios::binary);
    const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    auto got = sdk_read<double>(image, "g", "d");
    ASSERT_TRUE(got) << got.error().message();
    expect_same_bits<double>(*got, values, "unfiltered edge chunk");
}

// Filter parameters the library's own deflate refuses (a level above 9)
// leave the column to the library, which reports them as it always did.
TEST(FastPathFallback, DeflateParametersTheLibraryRefusesAreReportedByIt) {
    H5Craft craft;
    const hsize_t dims[1] = {8};
    const hsize_t chunk[1] = {8};
    const hid_t space = H5Screate_simple(1, dims, nullptr);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    const unsigned level[1] = {12};
    craft_check(H5Pset_chunk(dcpl, 1, chunk) >= 0 && H5Pset_filter(dcpl, H5Z_FILTER_DEFLATE, 0, 1, level) >= 0,
                "pipeline");
    const hid_t id = H5Dcreate2(craft.group("g"), "d", H5T_IEEE_F64LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    craft_check(id >= 0, "create g/d");
    const std::vector<double> values = {1, 2, 3, 4, 5, 6, 7, 8};
    const auto stream = zlib(bytes_of(values));
    const hsize_t at[1] = {0};
    craft_check(H5Dwrite_chunk(id, H5P_DEFAULT, 0, at, stream.size(), stream.data()) >= 0, "chunk");
    H5Dclose(id);
    H5Pclose(dcpl);
    H5Sclose(space);
    auto got = sdk_read<double>(craft.image(), "g", "d");
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("invalid deflate aggression level"), std::string::npos)
        << got.error().message();
}

// --- Damaged chunks ------------------------------------------------------------

struct DamagedChunk {
    const char* what;
    std::vector<std::uint8_t> stored;
};

TEST(FastPathDamage, ChunkThatIsNotExactlyItsSizeIsAnHdf5Error) {
    const std::vector<double> eight = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<double> nine = eight;
    nine.push_back(9);
    const std::vector<double> seven(eight.begin(), eight.end() - 1);
    auto cut = zlib(bytes_of(eight));
    cut.resize(cut.size() / 2);
    auto flipped = zlib(bytes_of(eight));
    flipped[flipped.size() / 2] ^= 0x5A;
    flipped[flipped.size() - 1] ^= 0xFF;  // the checksum
    auto checksum = zlib(bytes_of(eight));
    checksum[checksum.size() - 2] ^= 0x01;  // the stream itself intact
    auto longer = zlib(bytes_of(eight));
    longer.push_back(0);  // the stored size is one byte more than the stream's
    const std::vector<DamagedChunk> cases = {
        {"inflates to fewer bytes", zlib(bytes_of(seven))},
        {"inflates to more bytes", zlib(bytes_of(nine))},
        {"cut short", cut},
        {"damaged stream", flipped},
        {"no zlib stream at all", std::vector<std::uint8_t>(40, 0xAB)},
        {"one byte", {0x78}},
        {"adler32 checksum off by one bit", checksum},
        {"followed by a byte of something else", longer},
    };
    for (const DamagedChunk& c : cases) {
        H5Craft craft;
        create_chunked(craft, 8, 8, false);
        write_raw_chunk(craft, 0, c.stored, 0);
        auto got = sdk_read<double>(craft.image(), "g", "d");
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error().message(),
                  "HDF5 error: dataset \"g/d\": the chunk at row 0 is not a zlib stream of its 64 bytes")
            << c.what;
    }
}

// A column stored in another type than the one asked for is converted by
// the library, which copies a whole chunk's size out of whatever the chunk
// inflated to; a chunk that inflates short must be refused before that.
TEST(FastPathDamage, ShortChunkOfAConvertedColumnIsAnHdf5Error) {
    H5Craft craft;
    const hsize_t dims[1] = {8};
    const hsize_t chunk[1] = {8};
    const hid_t space = H5Screate_simple(1, dims, nullptr);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    craft_check(H5Pset_chunk(dcpl, 1, chunk) >= 0 && H5Pset_shuffle(dcpl) >= 0 && H5Pset_deflate(dcpl, 6) >= 0,
                "pipeline");
    const hid_t id = H5Dcreate2(craft.group("g"), "d", H5T_STD_I32BE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    craft_check(id >= 0, "create g/d");
    const auto short_stream = zlib(std::vector<std::uint8_t>(4, 0x11));
    const hsize_t at[1] = {0};
    craft_check(H5Dwrite_chunk(id, H5P_DEFAULT, 0, at, short_stream.size(), short_stream.data()) >= 0, "chunk");
    H5Dclose(id);
    H5Pclose(dcpl);
    H5Sclose(space);
    auto got = sdk_read<std::int64_t>(craft.image(), "g", "d");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "HDF5 error: dataset \"g/d\": the chunk at row 0 is not a zlib stream of its 32 bytes");
}

// A damaged file kept because one of its chunks made HDF5 1.10 copy a
// whole chunk's size out of a much smaller buffer: the chunk is checked
// before the library reads it, and decoding fails cleanly. The damage is
// one bit of the element size (524296 bytes for a 64-bit number), which
// HDF5 1.14 refuses itself when the dataset is opened, before any chunk is
// read.
TEST(FastPathDamage, ChunkThatOverranTheLibraryIsRefusedFirst) {
    const std::string path = std::string(KORVALIN_TEST_DATA_DIR) + "/hdf5-library-crashes/chunk-read-overflow.kvd";
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto result = read_nav_file(std::move(bytes));
    ASSERT_FALSE(result);
#if H5_VERSION_GE(1, 14, 0)
    EXPECT_EQ(result.error().message(),
              "HDF5 error: H5Dopen2(): unable to synchronously open dataset; H5D__open_api_common(): unable to open "
              "dataset; H5VL_dataset_open(): dataset open failed; H5VL__dataset_open(): dataset open failed; "
              "H5VL__native_dataset_open(): unable to open dataset; H5D__open_name(): can't open dataset; "
              "H5D_open(): not found; H5D__open_oid(): unable to load type info from dataset header; "
              "H5O_msg_read(): unable to read object header message; H5O_msg_read_oh(): unable to decode message; "
              "H5O__dtype_shared_decode(): unable to decode native message; H5O__dtype_decode(): can't decode "
              "type; H5O__dtype_decode_helper(): datatype has unusually large # of unused bits (prec = 64 bits, "
              "size = 524296 bytes), possibly corrupted file. See documentation for "
              "H5Pset_relax_file_integrity_checks for details.");
#else
    EXPECT_EQ(result.error().message(),
              "HDF5 error: dataset \"sat_reports/nav_point_idx\": the chunk at row 0 is not a zlib stream of its 524296 "
              "bytes");
#endif
}

// The same through the whole decoder, in a shuffled column of a file that
// is valid in every other respect, on a later chunk.
TEST(FastPathDamage, DamagedChunkInAFileFailsDecodingWithAnHdf5Error) {
    FileSpec spec = testing::valid_spec();
    H5Craft craft;
    for (const auto& [name, attr] : spec.root_attrs) craft.attribute("", name, attr);
    for (const auto& [path, column] : spec.columns) {
        if (path == "nav_points/lat") continue;
        write_column(craft, path, column);
    }
    {
        const hsize_t dims[1] = {2};
        const hsize_t chunk[1] = {1};
        const hid_t space = H5Screate_simple(1, dims, nullptr);
        const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        craft_check(H5Pset_chunk(dcpl, 1, chunk) >= 0 && H5Pset_shuffle(dcpl) >= 0 && H5Pset_deflate(dcpl, 6) >= 0,
                    "pipeline");
        const hid_t id =
            H5Dcreate2(craft.group("nav_points"), "lat", H5T_IEEE_F64LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
        craft_check(id >= 0, "create lat");
        const double first = 48.1;
        std::vector<std::uint8_t> plain(8);
        std::memcpy(plain.data(), &first, 8);
        const hsize_t at0[1] = {0};
        const hsize_t at1[1] = {1};
        const auto good = zlib(plain);  // shuffle of one element is the identity
        craft_check(H5Dwrite_chunk(id, H5P_DEFAULT, 0, at0, good.size(), good.data()) >= 0, "chunk 0");
        const std::vector<std::uint8_t> bad = {0x78, 0x9C, 0xFF, 0xFF, 0xFF};
        craft_check(H5Dwrite_chunk(id, H5P_DEFAULT, 0, at1, bad.size(), bad.data()) >= 0, "chunk 1");
        H5Dclose(id);
        H5Pclose(dcpl);
        H5Sclose(space);
    }
    auto result = read_nav_file(craft.image());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<sdk_error::Hdf5>());
    EXPECT_EQ(result.error().message(), "HDF5 error: dataset \"nav_points/lat\": the chunk at row 1 is not a zlib stream of its 8 bytes");
}

// --- Whole files ----------------------------------------------------------------

// A file whose every column went through the library's own shuffle and
// deflate pipeline, with several chunks and a partial last one, decodes to
// the values it was written with; `user_block` bytes come before its
// superblock.
void expect_library_pipeline_file_decodes_exactly(hsize_t user_block) {
    constexpr std::size_t n = 2 * 8192 + 77;
    FileSpec spec;
    spec.layout.user_block = user_block;
    spec.root_attrs["korvalin_version"] = testing::AttrSpec::text("2");
    std::vector<std::int64_t> time(n);
    std::vector<std::uint64_t> gps(n), sys(n);
    for (std::size_t i = 0; i < n; ++i) {
        time[i] = testing::kT0 + static_cast<std::int64_t>(i) * 100'000;
        gps[i] = static_cast<std::uint64_t>(time[i]);
        sys[i] = i % 3 == 0 ? testing::kAbsent : static_cast<std::uint64_t>(time[i] + 250);
    }
    auto lat = sample_values<double>(n, 21);
    auto lon = sample_values<double>(n, 22);
    auto heading = sample_values<double>(n, 23);
    heading[5] = std::numeric_limits<double>::quiet_NaN();
    auto speed = sample_values<double>(n, 24);
    auto eph = sample_values<double>(n, 25);
    const auto pipeline = [](testing::ColumnSpec c) {
        c.options.chunk = {8192};
        c.options.shuffle = true;
        c.options.deflate = 6;
        c.options.extensible = true;
        return c;
    };
    spec.columns["nav_points/time"] = pipeline(testing::i64s(time));
    spec.columns["nav_points/gps_time_us"] = pipeline(testing::u64s(gps));
    spec.columns["nav_points/sys_time_us"] = pipeline(testing::u64s(sys));
    spec.columns["nav_points/lat"] = pipeline(testing::f64s(lat));
    spec.columns["nav_points/lon"] = pipeline(testing::f64s(lon));
    spec.columns["nav_points/heading"] = pipeline(testing::f64s(heading));
    spec.columns["nav_points/speed_mps"] = pipeline(testing::f64s(speed));
    spec.columns["nav_points/eph_m"] = pipeline(testing::f64s(eph));
    // A vector channel of three components over two chunks of rows.
    constexpr std::size_t samples = 2730 + 10;
    std::vector<std::int64_t> channel_time(samples);
    for (std::size_t i = 0; i < samples; ++i) channel_time[i] = testing::kT0 + static_cast<std::int64_t>(i);
    const auto channel_values = sample_values<double>(samples * 3, 26);
    spec.columns["channels/accel/time"] = pipeline(testing::i64s(channel_time));
    testing::ColumnSpec value = testing::f64s(channel_values);
    value.options.dims = {samples, 3};
    value.options.chunk = {2730, 3};
    value.options.shuffle = true;
    value.options.deflate = 6;
    value.options.extensible = true;
    spec.columns["channels/accel/value"] = value;
    spec.group_attrs["channels/accel"]["components"] = testing::AttrSpec::list({"x", "y", "z"});
    // Text fields over several chunks, deflate alone.
    std::vector<std::string> paths;
    for (int i = 0; i < 70; ++i) paths.push_back("lap/" + std::to_string(i));
    testing::ColumnSpec path_column = testing::text_column(paths, 256);
    path_column.options.chunk = {32, 256};
    path_column.options.deflate = 6;
    path_column.options.extensible = true;
    spec.columns["event_marker_styles/variant_path"] = path_column;
    testing::ColumnSpec icon_column = testing::text_column(std::vector<std::string>(70, "pin"), 32);
    icon_column.options.chunk = {256, 32};
    icon_column.options.deflate = 6;
    icon_column.options.extensible = true;
    spec.columns["event_marker_styles/icon_name"] = icon_column;
    testing::ColumnSpec color_column = testing::text_column(std::vector<std::string>(70, "#00FF00"), 8);
    color_column.options.chunk = {1024, 8};
    color_column.options.deflate = 6;
    color_column.options.extensible = true;
    spec.columns["event_marker_styles/color_hex"] = color_column;

    auto file = read_nav_file(spec.build());
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_EQ(file->points.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        const NavPoint& p = file->points[i];
        ASSERT_EQ(p.fix.timestamps.gps_time(), from_unix_us(time[i]).value()) << i;
        if (i % 3 == 0) {
            ASSERT_EQ(p.fix.timestamps.kind(), Timestamps::Kind::GpsOnly) << i;
        } else {
            ASSERT_EQ(p.fix.timestamps.sys_time(), from_unix_us(time[i] + 250).value()) << i;
        }
        ASSERT_EQ(p.fix.lat, lat[i]) << i;
        ASSERT_EQ(p.fix.lon, lon[i]) << i;
        if (i == 5) {
            ASSERT_FALSE(p.fix.heading()) << i;
        } else {
            ASSERT_EQ(p.fix.heading(), heading[i]) << i;
        }
        ASSERT_EQ(p.fix.speed_mps(), speed[i]) << i;
        ASSERT_EQ(p.fix.eph_m(), eph[i]) << i;
    }
    ASSERT_EQ(file->channels.size(), 1u);
    EXPECT_EQ(file->channels[0].values, channel_values);
    ASSERT_EQ(file->channels[0].times.size(), samples);
    EXPECT_EQ(file->channels[0].times.back(), from_unix_us(channel_time.back()).value());
    ASSERT_EQ(file->event_marker_styles.size(), 70u);
    EXPECT_EQ(file->event_marker_styles[69].variant_path, "lap/69");
    EXPECT_EQ(file->event_marker_styles[69].color.text, "#00FF00");
}

TEST(FastPathFiles, FileWrittenByTheLibraryPipelineDecodesExactly) { expect_library_pipeline_file_decodes_exactly(0); }

// After a user block the chunks are read by the library (the addresses it
// gives count from the block's end in some releases, from the file's start
// in others), to the same values.
TEST(FastPathFiles, FileWrittenByTheLibraryPipelineAfterAUserBlockDecodesExactly) {
    for (const hsize_t user_block : {hsize_t{512}, hsize_t{4096}}) {
        SCOPED_TRACE(user_block);
        expect_library_pipeline_file_decodes_exactly(user_block);
    }
}

// The encoder's own chunks (filtered by the writer itself) and the
// library's pipeline give the same decoded file.
TEST(FastPathFiles, EncoderFileAndLibraryFileOfOneTableDecodeAlike) {
    constexpr std::size_t s = 8192 + 500;
    NavFile original;
    NavPoint point;
    point.fix.timestamps = Timestamps::gps_only(from_unix_us(testing::kT0).value());
    SatelliteReport report;
    report.timestamps = point.fix.timestamps;
    for (std::size_t i = 0; i < s; ++i) {
        Satellite sat;
        sat.constellation = static_cast<Constellation>(i % 6);
        sat.prn = static_cast<std::uint32_t>(i * 7);
        sat.in_fix = i % 2 == 0;
        sat.set_elevation(static_cast<float>(i % 90));
        if (i % 5 != 0) sat.set_azimuth(static_cast<float>(i % 360) + 0.5f);
        sat.set_snr(static_cast<float>(i % 50));
        report.tracked.push_back(sat);
    }
    point.satellites = report;
    original.points.push_back(point);
    auto encoded = write_nav_file(original);
    ASSERT_TRUE(encoded) << encoded.error().message();
    auto decoded = read_nav_file(*encoded);
    ASSERT_TRUE(decoded) << decoded.error().message();
    ASSERT_EQ(decoded->points.size(), 1u);
    ASSERT_TRUE(decoded->points[0].satellites);
    const auto& tracked = decoded->points[0].satellites->tracked;
    ASSERT_EQ(tracked.size(), s);
    for (std::size_t i = 0; i < s; ++i) {
        ASSERT_EQ(tracked[i].constellation, report.tracked[i].constellation) << i;
        ASSERT_EQ(tracked[i].prn, report.tracked[i].prn) << i;
        ASSERT_EQ(tracked[i].in_fix, report.tracked[i].in_fix) << i;
        ASSERT_EQ(tracked[i].elevation(), report.tracked[i].elevation()) << i;
        ASSERT_EQ(tracked[i].azimuth(), report.tracked[i].azimuth()) << i;
        ASSERT_EQ(tracked[i].snr(), report.tracked[i].snr()) << i;
    }
    // Every column of the encoder's file reads as the library reads it.
    expect_same_bits<float>(*sdk_read<float>(*encoded, "tracked_sats", "azimuth"),
                            library_read<float>(*encoded, "tracked_sats/azimuth"), "azimuth");
    expect_same_bits<std::uint32_t>(*sdk_read<std::uint32_t>(*encoded, "tracked_sats", "prn"),
                                    library_read<std::uint32_t>(*encoded, "tracked_sats/prn"), "prn");
    expect_same_bits<std::uint8_t>(*sdk_read<std::uint8_t>(*encoded, "tracked_sats", "constellation"),
                                   library_read<std::uint8_t>(*encoded, "tracked_sats/constellation"), "constellation");
    expect_same_bits<std::uint64_t>(*sdk_read<std::uint64_t>(*encoded, "tracked_sats", "sat_report_idx"),
                                    library_read<std::uint64_t>(*encoded, "tracked_sats/sat_report_idx"),
                                    "sat_report_idx");
}

}  // namespace
}  // namespace korvalin
