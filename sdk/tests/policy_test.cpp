// The reader's bounds and refusals on their own: the saturating arithmetic,
// the texts of every refusal, the chunk shape rules and the memory budget.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "h5_craft.hpp"
#include "hdf5/read.hpp"
#include "korvalin/codec.hpp"
#include "policy.hpp"

namespace korvalin {
namespace {

// The largest 128-bit value, which the saturating operations return in place of a wrapped result.
constexpr u128 kMax = ~static_cast<u128>(0);
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Turns success into "ok" so passing and refused checks can share one table of expected texts.
std::string message_of(const std::expected<void, SdkError>& result) {
    return result ? std::string("ok") : result.error().message();
}

TEST(PolicyArithmetic, MultiplyAndAddSaturateInsteadOfWrapping) {
    struct Case {
        const char* name;
        u128 a;
        u128 b;
        u128 product;
        u128 sum;
    };
    // half is 2^64. half times (half - 1) is 2^128 - 2^64 and still fits; half times half is 2^128
    // and saturates to kMax, while their sum, 2^65, fits.
    const u128 half = static_cast<u128>(1) << 64;
    // Zero times anything stays 0, even kMax; each case is checked in both argument orders.
    const std::vector<Case> cases = {
        {"zeros", 0, 0, 0, 0},
        {"zero_times_the_largest", 0, kMax, 0, kMax},
        {"largest_times_zero", kMax, 0, 0, kMax},
        {"small", 6, 7, 42, 13},
        {"just_fits", half, half - 1, half * (half - 1), 2 * half - 1},
        {"one_past", half, half, kMax, 2 * half},
        {"largest_twice", kMax, kMax, kMax, kMax},
        {"largest_and_one", kMax, 1, kMax, kMax},
        {"sum_just_fits", kMax - 5, 5, kMax, kMax},
        {"sum_one_past", kMax - 5, 6, kMax, kMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(policy::saturating_mul(c.a, c.b) == c.product);
        EXPECT_TRUE(policy::saturating_mul(c.b, c.a) == c.product);
        EXPECT_TRUE(policy::saturating_add(c.a, c.b) == c.sum);
        EXPECT_TRUE(policy::saturating_add(c.b, c.a) == c.sum);
    }
    // The static_asserts show both functions can run at compile time.
    static_assert(policy::saturating_mul(kMax, 2) == kMax);
    static_assert(policy::saturating_add(kMax, 1) == kMax);
}

TEST(PolicyArithmetic, DeclaredSizeOfThreeDimensionsPast128BitsSaturates) {
    // 2^63 cubed is 2^189: a product taken modulo 2^128 would be 0.
    const std::vector<std::uint64_t> dims = {1ull << 63, 1ull << 63, 1ull << 63};
    EXPECT_TRUE(policy::declared_size(1, dims) == kMax);
    // 8 × 2^62 × 2^62 is exactly 2^127. An element size of 16 makes it 2^128, which saturates.
    EXPECT_TRUE(policy::declared_size(8, std::vector<std::uint64_t>{1ull << 62, 1ull << 62}) ==
                static_cast<u128>(1) << 127);
    EXPECT_TRUE(policy::declared_size(16, std::vector<std::uint64_t>{1ull << 62, 1ull << 62}) == kMax);
}

TEST(PolicyBounds, TheBudgetHoldsWhatTheSizeGuardLetsThrough) {
    // The budget test below shows a 10-byte file gets 40960 bytes, that is file length ×
    // kMemoryPerFileByte.
    EXPECT_EQ(policy::kInflateRatio, 1032u);
    EXPECT_EQ(policy::kMemoryPerFileByte, 4096u);
    EXPECT_EQ(policy::kLargestChunkBytes, 0xFFFFFFFFu);
    // At the guard's limit a column passes, and the budget still has room.
    const std::uint64_t len = 1000;
    // The guard allows up to kInflateRatio bytes per file byte, inclusive: for 1000 bytes that is
    // 1,032,000, against a budget limit of 4,096,000.
    EXPECT_TRUE(policy::check_declared_size("d", static_cast<u128>(len) * policy::kInflateRatio, len));
    policy::Budget budget(len);
    EXPECT_TRUE(budget.charge(static_cast<u128>(len) * policy::kInflateRatio, "a column"));
    EXPECT_TRUE(budget.used() < budget.limit());
}

TEST(PolicyRefusals, EachRuleHasItsText) {
    // A virtual dataset is refused whatever its external count, and any nonzero count of external
    // files, -1 included, is refused. Of the filters shown, only deflate, shuffle and fletcher32
    // pass, and a compact dataset storing fewer bytes than it declares is refused. Names are
    // quoted with backslash escapes (a"b becomes a\"b), and numbers print in full decimal up to
    // the 128-bit maximum. check_declared_size is the one check here whose refusal has no HDF5
    // error prefix.
    const std::vector<std::pair<std::expected<void, SdkError>, std::string>> cases = {
        {policy::check_link("channels/wind", h5::LinkKind::External),
         "HDF5 error: link \"channels/wind\" is an external link, which this reader does not follow"},
        {policy::check_link("markers", h5::LinkKind::UserDefined),
         "HDF5 error: link \"markers\" is a user-defined link, which this reader does not follow"},
        {policy::check_link("markers", h5::LinkKind::Hard), "ok"},
        {policy::check_link("markers", h5::LinkKind::Soft), "ok"},
        {policy::check_data_place("nav_points/lat", true, 0),
         "HDF5 error: dataset \"nav_points/lat\" is a virtual dataset, which this reader does not read"},
        {policy::check_data_place("nav_points/lat", true, 2),
         "HDF5 error: dataset \"nav_points/lat\" is a virtual dataset, which this reader does not read"},
        {policy::check_data_place("nav_points/lat", false, 1),
         "HDF5 error: dataset \"nav_points/lat\" keeps its data in external files, which this reader does not read"},
        // The library's failure to count them refuses too.
        {policy::check_data_place("nav_points/lat", false, -1),
         "HDF5 error: dataset \"nav_points/lat\" keeps its data in external files, which this reader does not read"},
        {policy::check_data_place("nav_points/lat", false, 0), "ok"},
        {policy::check_filter("a\"b", policy::kFilterDeflate), "ok"},
        {policy::check_filter("a\"b", policy::kFilterShuffle), "ok"},
        {policy::check_filter("a\"b", policy::kFilterFletcher32), "ok"},
        {policy::check_filter("a\"b", 0), "HDF5 error: dataset \"a\\\"b\" uses filter 0, which this reader does not load"},
        {policy::check_filter("a\"b", 4), "HDF5 error: dataset \"a\\\"b\" uses filter 4, which this reader does not load"},
        {policy::check_filter("t", 32001), "HDF5 error: dataset \"t\" uses filter 32001, which this reader does not load"},
        {policy::check_compact("c", 16, 16), "ok"},
        {policy::check_compact("c", 16, 15), "HDF5 error: dataset \"c\" declares 16 bytes of data but stores 15"},
        {policy::check_compact("c", kMax, kU64Max),
         "HDF5 error: dataset \"c\" declares 340282366920938463463374607431768211455 bytes of data but stores "
         "18446744073709551615"},
        {policy::check_declared_size("nav_points/time", 1032, 1), "ok"},
        {policy::check_declared_size("nav_points/time", 1033, 1),
         "dataset \"nav_points/time\" declares 1033 bytes of data, past what a 1-byte file can hold"},
        {policy::check_declared_size("x", 1, 0), "dataset \"x\" declares 1 bytes of data, past what a 0-byte file can hold"},
    };
    // The index in the trace names the failing row.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(message_of(cases[i].first), cases[i].second);
    }
}

TEST(PolicyChunks, ShapesAreHeldToTheFile) {
    using Dims = std::vector<std::uint64_t>;
    struct Case {
        const char* name;
        std::size_t element_size;
        Dims dims;
        Dims chunk;
        std::uint64_t file_len;
        u128 largest;
        std::optional<u128> bytes;  // the chunk's bytes when it passes
        std::string message;        // the refusal otherwise
    };
    // check_chunks returns the byte size of one chunk: 8192 × 8 = 65536 for format_chunk, even
    // over an empty extent. Chunk bytes may reach file length × 1032, and the chunk count may
    // reach the file length; both limits are inclusive. A smaller largest argument also refuses,
    // but the message still names the file length. A zero chunk dimension is reported even beside
    // kU64Max, and the byte and count products saturate at kMax.
    const std::vector<Case> cases = {
        {"format_chunk", 8, {20000}, {8192}, 1000, kMax, 65536, ""},
        {"two_dimensions", 4, {10, 3}, {4, 3}, 100, kMax, 48, ""},
        {"empty_extent", 8, {0}, {8192}, 64, kMax, 65536, ""},
        {"chunk_at_the_limit", 1, {1032}, {1032}, 1, kMax, 1032, ""},
        {"chunks_as_many_as_bytes", 1, {100}, {1}, 100, kMax, 1, ""},
        {"other_rank", 8, {10, 2}, {10}, 1000, kMax, std::nullopt,
         "HDF5 error: dataset \"g/d\" has chunks of another rank than its data"},
        {"chunk_of_size_zero", 8, {10, 2}, {5, 0}, 1000, kMax, std::nullopt,
         "HDF5 error: dataset \"g/d\" has chunks of size 0"},
        // A zero dimension is named even where the other chunk dimensions
        // alone would be too large.
        {"zero_beside_a_huge_one", 8, {10, 2}, {kU64Max, 0}, 1000, kMax, std::nullopt,
         "HDF5 error: dataset \"g/d\" has chunks of size 0"},
        {"chunk_one_past_the_limit", 1, {1033}, {1033}, 1, kMax, std::nullopt,
         "HDF5 error: dataset \"g/d\" declares chunks of 1033 bytes, past what a 1-byte file can hold"},
        {"chunk_past_the_callers_largest", 8, {4}, {4}, 1000, 31, std::nullopt,
         "HDF5 error: dataset \"g/d\" declares chunks of 32 bytes, past what a 1000-byte file can hold"},
        {"chunk_past_128_bits", 8, {1, 1, 1}, {1ull << 63, 1ull << 63, 1ull << 63}, 1000, kMax, std::nullopt,
         "HDF5 error: dataset \"g/d\" declares chunks of 340282366920938463463374607431768211455 bytes, past what a "
         "1000-byte file can hold"},
        {"one_chunk_more_than_bytes", 1, {101}, {1}, 100, kMax, std::nullopt,
         "HDF5 error: dataset \"g/d\" is split into 101 chunks, more than a 100-byte file can hold"},
        {"chunk_count_past_128_bits", 1, {kU64Max, kU64Max, kU64Max}, {1, 1, 1}, 100, kMax, std::nullopt,
         "HDF5 error: dataset \"g/d\" is split into 340282366920938463463374607431768211455 chunks, more than a "
         "100-byte file can hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = policy::check_chunks("g/d", c.element_size, c.dims, c.chunk, c.file_len, c.largest);
        if (c.bytes) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_TRUE(*got == *c.bytes);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.message);
        }
    }
}

TEST(PolicyBudget, ChargesUpToTheLimitAndGivesBack) {
    // The limit is 10 × 4096 = 40960.
    policy::Budget budget(10);
    EXPECT_TRUE(budget.limit() == 40960);
    EXPECT_TRUE(budget.charge(40000, "the columns"));
    // 40000 + 961 is one byte past the limit, so the charge is refused and nothing is added.
    auto over = budget.charge(961, "group \"markers\"");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(),
              "HDF5 error: group \"markers\" needs 961 bytes of memory, past what is left of the 40960 bytes a "
              "10-byte file may take");
    EXPECT_TRUE(budget.used() == 40000) << "a refused charge counts nothing";
    // 40000 + 960 reaches the limit exactly, which is allowed.
    EXPECT_TRUE(budget.charge(960, "the rest"));
    EXPECT_TRUE(budget.used() == 40960);
    budget.release(1000);
    EXPECT_TRUE(budget.used() == 39960);
    // Releasing more than is in use leaves 0 rather than wrapping.
    budget.release(kMax);
    EXPECT_TRUE(budget.used() == 0);
    // A charge that would wrap the count saturates and is refused.
    EXPECT_TRUE(budget.charge(1, "one"));
    // 1 + kMax saturates at kMax, which is past the limit.
    EXPECT_FALSE(budget.charge(kMax, "everything"));
    EXPECT_TRUE(budget.used() == 1);
}

// --- The order of the checks ------------------------------------------------

// A dataset is opened, then held to the size guard before anything else of
// its storage is looked at: one that is too large for the file and also
// stored in a way the reader refuses reports that it is too large.
class PolicyOrder : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's with a unique suffix and creates the directory, so each test
        // gets its own files.
        char pattern[] = "/tmp/korvalin-policy-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // Removes the directory and everything the test wrote into it.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // A file on disk holding dataset "d" of three doubles, extensible.
    std::string write_source() {
        const std::string path = dir_ + "/source.h5";
        // The dataset is chunked with an unlimited maximum, so it is extensible; the virtual cases
        // below map onto it.
        const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        const hsize_t n = 3;
        const hsize_t max = H5S_UNLIMITED;
        const hsize_t chunk = 3;
        const hid_t space = H5Screate_simple(1, &n, &max);
        const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(dcpl, 1, &chunk);
        const hid_t d = H5Dcreate2(file, "d", H5T_IEEE_F64LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
        const double values[3] = {1.0, 2.0, 3.0};
        EXPECT_GE(H5Dwrite(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values), 0);
        H5Dclose(d);
        H5Pclose(dcpl);
        H5Sclose(space);
        H5Fclose(file);
        return path;
    }

    // Set in SetUp; holds the source file and the external data file.
    std::string dir_;
};

TEST_F(PolicyOrder, SizeGuardComesBeforeEveryStorageCheck) {
    const std::string source = write_source();
    using Make = std::function<void(hid_t dcpl, hsize_t rows)>;
    struct Case {
        const char* name;
        Make set;              // sets the creation properties of "nav_points/lat"
        bool grows = false;    // its dataspace is extensible
        const char* refusal;   // what it reports with few enough rows to pass the guard; null: nothing
    };
    // The filter cases make the column extensible, so a chunk of 8192 rows is allowed over an
    // extent of 2 rows.
    const hsize_t chunk = 8192;
    const std::vector<Case> cases = {
        {"filter_the_library_would_load",
         [&](hid_t dcpl, hsize_t) {
             testing::craft_check(H5Pset_chunk(dcpl, 1, &chunk) >= 0, "chunk");
             // Filter 32001 is not one the reader accepts.
             testing::craft_check(H5Pset_filter(dcpl, 32001, H5Z_FLAG_OPTIONAL, 0, nullptr) >= 0, "filter");
         },
         true, "uses filter 32001, which this reader does not load"},
        {"built_in_filter_outside_the_format",
         [&](hid_t dcpl, hsize_t) {
             testing::craft_check(H5Pset_chunk(dcpl, 1, &chunk) >= 0, "chunk");
             // The library numbers its built-in scale-offset filter 6; it is not among the filters
             // accepted above.
             testing::craft_check(H5Pset_scaleoffset(dcpl, H5Z_SO_FLOAT_DSCALE, 2) >= 0, "scaleoffset");
         },
         true, "uses filter 6, which this reader does not load"},
        {"external_storage",
         [&](hid_t dcpl, hsize_t) {
             const std::string data = dir_ + "/lat.bin";
             // The data is kept in lat.bin under dir_, with no size limit; nothing is written
             // there.
             testing::craft_check(H5Pset_external(dcpl, data.c_str(), 0, H5F_UNLIMITED) >= 0, "external");
         },
         false, "keeps its data in external files, which this reader does not read"},
        {"virtual_dataset",
         [&](hid_t dcpl, hsize_t rows) {
             // Maps every row of the column onto the same rows of source d, although d holds only
             // three.
             const hid_t space = H5Screate_simple(1, &rows, nullptr);
             testing::craft_check(H5Pset_virtual(dcpl, space, source.c_str(), "d", space) >= 0, "virtual");
             H5Sclose(space);
         },
         false, "is a virtual dataset, which this reader does not read"},
        // Resolved from its source, its extent would be 3 rows: the guard
        // takes the one the file declares, without opening the source.
        {"virtual_dataset_growing_with_its_source",
         [&](hid_t dcpl, hsize_t rows) {
             const hsize_t unlimited = H5S_UNLIMITED;
             // A count of H5S_UNLIMITED makes the selection grow with the dataspace.
             const hsize_t start = 0, stride = 1, count = H5S_UNLIMITED, block = 1;
             const hid_t selection = H5Screate_simple(1, &rows, &unlimited);
             testing::craft_check(
                 H5Sselect_hyperslab(selection, H5S_SELECT_SET, &start, &stride, &count, &block) >= 0, "selection");
             testing::craft_check(H5Pset_virtual(dcpl, selection, source.c_str(), "d", selection) >= 0, "virtual");
             H5Sclose(selection);
         },
         true, "is a virtual dataset, which this reader does not read"},
        {"more_chunks_than_the_file_has_bytes",
         [&](hid_t dcpl, hsize_t) {
             // One-row chunks: 2^40 rows would make 2^40 chunks. This case has no 2-row refusal to
             // check.
             const hsize_t one = 1;
             testing::craft_check(H5Pset_chunk(dcpl, 1, &one) >= 0, "chunk");
         },
         false, nullptr},
        {"chunks_larger_than_the_file_can_hold",
         [&](hid_t dcpl, hsize_t) {
             // 2^28 rows of 8 bytes make 2 GiB per chunk.
             const hsize_t large = hsize_t{1} << 28;
             testing::craft_check(H5Pset_chunk(dcpl, 1, &large) >= 0, "chunk");
         },
         true, nullptr},
    };
    // Builds an in-memory file with every column of a valid file except nav_points/lat, then adds
    // that column with the case's properties and rows. Returns the read result with the image
    // length, which the expected texts name.
    const auto decode = [](const Case& c, hsize_t rows) {
        testing::H5Craft craft;
        craft.attribute("", "korvalin_version", testing::AttrSpec::text("2"));
        for (const auto& [path, column] : testing::valid_spec().columns)
            if (path != "nav_points/lat") testing::write_column(craft, path, column);
        const hsize_t unlimited = H5S_UNLIMITED;
        const hid_t space = H5Screate_simple(1, &rows, c.grows ? &unlimited : nullptr);
        const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        c.set(dcpl, rows);
        // Nothing is written to the column; only its extent is declared.
        const hid_t d =
            H5Dcreate2(craft.group("nav_points"), "lat", H5T_IEEE_F64LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
        testing::craft_check(d >= 0, "nav_points/lat");
        H5Dclose(d);
        H5Pclose(dcpl);
        H5Sclose(space);
        auto image = craft.image();
        // The length is taken before the image is moved into read_nav_file.
        const std::uint64_t length = image.size();
        return std::make_pair(read_nav_file(std::move(image)), length);
    };
    // 2^40 rows × 8 bytes = 2^43 = 8796093022208 bytes, the u128{8} << 40 expected below, far past
    // file length × 1032.
    const hsize_t rows = hsize_t{1} << 40;  // 8 TiB of doubles
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [result, length] = decode(c, rows);
        ASSERT_FALSE(result);
        // Every case, whatever its storage, fails with DatasetTooLarge, so the guard runs before
        // any storage check and, for virtual cases, without resolving the source.
        EXPECT_EQ(result.error(), SdkError(sdk_error::DatasetTooLarge{"nav_points/lat", u128{8} << 40, length}));
        EXPECT_EQ(result.error().message(), "dataset \"nav_points/lat\" declares 8796093022208 bytes of data, past "
                                            "what a " + std::to_string(length) + "-byte file can hold");
        // With two rows the guard lets it through, and its storage is refused.
        if (c.refusal == nullptr) continue;
        // With 2 rows (16 bytes) the guard lets the column pass and the storage refusal shows;
        // cases with a null refusal were skipped above.
        const auto [small, small_length] = decode(c, 2);
        ASSERT_FALSE(small);
        EXPECT_EQ(small.error().message(), std::string("HDF5 error: dataset \"nav_points/lat\" ") + c.refusal);
    }
}

}  // namespace
}  // namespace korvalin
