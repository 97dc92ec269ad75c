// The reader's bounds and refusals on their own: the saturating arithmetic,
// the texts of every refusal, the chunk shape rules and the memory budget.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "hdf5/read.hpp"
#include "policy.hpp"

namespace korvalin {
namespace {

constexpr u128 kMax = ~static_cast<u128>(0);
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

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
    const u128 half = static_cast<u128>(1) << 64;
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
    static_assert(policy::saturating_mul(kMax, 2) == kMax);
    static_assert(policy::saturating_add(kMax, 1) == kMax);
}

TEST(PolicyArithmetic, DeclaredSizeOfThreeDimensionsPast128BitsSaturates) {
    // 2^63 cubed is 2^189: a product taken modulo 2^128 would be 0.
    const std::vector<std::uint64_t> dims = {1ull << 63, 1ull << 63, 1ull << 63};
    EXPECT_TRUE(policy::declared_size(1, dims) == kMax);
    EXPECT_TRUE(policy::declared_size(8, std::vector<std::uint64_t>{1ull << 62, 1ull << 62}) ==
                static_cast<u128>(1) << 127);
    EXPECT_TRUE(policy::declared_size(16, std::vector<std::uint64_t>{1ull << 62, 1ull << 62}) == kMax);
}

TEST(PolicyBounds, TheBudgetHoldsWhatTheSizeGuardLetsThrough) {
    EXPECT_EQ(policy::kInflateRatio, 1032u);
    EXPECT_EQ(policy::kMemoryPerFileByte, 4096u);
    EXPECT_EQ(policy::kLargestChunkBytes, 0xFFFFFFFFu);
    // At the guard's limit a column passes, and the budget still has room.
    const std::uint64_t len = 1000;
    EXPECT_TRUE(policy::check_declared_size("d", static_cast<u128>(len) * policy::kInflateRatio, len));
    policy::Budget budget(len);
    EXPECT_TRUE(budget.charge(static_cast<u128>(len) * policy::kInflateRatio, "a column"));
    EXPECT_TRUE(budget.used() < budget.limit());
}

TEST(PolicyRefusals, EachRuleHasItsText) {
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
    policy::Budget budget(10);
    EXPECT_TRUE(budget.limit() == 40960);
    EXPECT_TRUE(budget.charge(40000, "the columns"));
    auto over = budget.charge(961, "group \"markers\"");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(),
              "HDF5 error: group \"markers\" needs 961 bytes of memory, past what is left of the 40960 bytes a "
              "10-byte file may take");
    EXPECT_TRUE(budget.used() == 40000) << "a refused charge counts nothing";
    EXPECT_TRUE(budget.charge(960, "the rest"));
    EXPECT_TRUE(budget.used() == 40960);
    budget.release(1000);
    EXPECT_TRUE(budget.used() == 39960);
    budget.release(kMax);
    EXPECT_TRUE(budget.used() == 0);
    // A charge that would wrap the count saturates and is refused.
    EXPECT_TRUE(budget.charge(1, "one"));
    EXPECT_FALSE(budget.charge(kMax, "everything"));
    EXPECT_TRUE(budget.used() == 1);
}

}  // namespace
}  // namespace korvalin
