/*
 * Tests for the calendar-time library: UTC instants built from civil fields or day counts, signed
 * Unix microsecond counts, the unsigned column encoding of optional times, RFC 3339 and display
 * text, and GPS/system timestamp pairs. Helpers `at` and `from_count` build instants while
 * recording a failure instead of aborting, so table-driven cases can be written inline. Most tests
 * pair a conversion with its inverse and check both directions, and several sweep large or
 * pseudo-random input sets so that boundaries at year 0, 1970 and the representable extremes are
 * all crossed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvalin/time.hpp"

namespace korvalin {
namespace {

// -262143-01-01T00:00:00Z and 262142-12-31T23:59:59.999999Z.
constexpr std::int64_t kMinCount = -8'334'601'228'800'000'000;
// Counts outside [kMinCount, kMaxCount] are expected to be refused by from_unix_us; the
// pseudo-random sweep below also uses these bounds to size its range.
constexpr std::int64_t kMaxCount = 8'210'266'876'799'999'999;

UtcDateTime at(std::int32_t year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0,
               unsigned second = 0, unsigned nanos = 0) {
    // Narrows month and day to uint8_t for CivilDate, so callers here must pass values that fit.
    auto t = UtcDateTime::from_civil(
        CivilDate{year, static_cast<std::uint8_t>(month), static_cast<std::uint8_t>(day)}, hour, minute, second,
        nanos);
    EXPECT_TRUE(t.has_value()) << year << "-" << month << "-" << day;
    // Falls back to the epoch after recording the failure, so a bad case in a table does not stop
    // the remaining cases from running.
    return t.value_or(UtcDateTime{});
}

// Same pattern as `at`, but from a microsecond count; used where a test needs many instants
// without spelling out civil fields.
UtcDateTime from_count(std::int64_t us) {
    auto t = from_unix_us(us);
    EXPECT_TRUE(t.has_value()) << us;
    return t.value_or(UtcDateTime{});
}

// ---------------------------------------------------------------------------
// Calendar

TEST(UtcDateTimeCalendar, DefaultIsTheEpoch) {
    // A default-constructed value is expected to be day 0, second 0 and nanosecond 0, which is
    // 1970-01-01.
    const UtcDateTime t;
    EXPECT_EQ(t.days_since_epoch(), 0);
    EXPECT_EQ(t.seconds_of_day(), 0u);
    EXPECT_EQ(t.nanoseconds(), 0u);
    EXPECT_EQ(t.date(), (CivilDate{1970, 1, 1}));
}

// One row of the known-dates table: a civil date and the signed day number it must map to, with
// 1970-01-01 as day 0.
struct KnownDay {
    CivilDate date;
    std::int64_t days;
};

TEST(UtcDateTimeCalendar, KnownDatesHaveTheirDayNumbers) {
    // The rows cross the leap day of 2000, year 0 (a leap year in the proleptic calendar), and
    // negative years. The -400 row is exactly one 400-year cycle of 146'097 days before
    // 0000-01-01. The last two rows are the first and last representable days.
    const KnownDay cases[] = {
        {{1970, 1, 1}, 0},
        {{1969, 12, 31}, -1},
        {{2000, 2, 29}, 11'016},
        {{2000, 3, 1}, 11'017},
        {{2016, 12, 31}, 17'166},
        {{1, 1, 1}, -719'162},
        {{0, 3, 1}, -719'468},
        {{0, 2, 29}, -719'469},  // year 0 is a leap year
        {{0, 1, 1}, -719'528},
        {{-1, 12, 31}, -719'529},
        {{-400, 1, 1}, -719'528 - 146'097},
        {{kMinYear, 1, 1}, -96'465'292},
        {{kMaxYear, 12, 31}, 95'026'236},
    };
    for (const auto& c : cases) {
        auto t = UtcDateTime::from_civil(c.date, 0, 0, 0, 0);
        ASSERT_TRUE(t.has_value()) << c.date.year << "-" << int(c.date.month) << "-" << int(c.date.day);
        EXPECT_EQ(t->days_since_epoch(), c.days) << c.date.year;
        // Converts back from the day number as well, so each row checks from_civil and from_days
        // against each other.
        auto back = UtcDateTime::from_days(c.days, 0, 0);
        ASSERT_TRUE(back.has_value()) << c.days;
        EXPECT_EQ(back->date(), c.date) << c.days;
    }
}

TEST(UtcDateTimeCalendar, ConsecutiveDaysWalkTheCalendar) {
    // Every day of several 400-year cycles, across year 0 and 1970, must
    // follow its predecessor by exactly one calendar day.
    auto prev = UtcDateTime::from_days(-900'000, 0, 0);
    ASSERT_TRUE(prev.has_value());
    CivilDate p = prev->date();
    // About 1.8 million consecutive days, from roughly year -494 to roughly year 4434, so both
    // year 0 and 1970 are crossed many cycles away from either end.
    for (std::int64_t d = -899'999; d <= 900'000; ++d) {
        auto t = UtcDateTime::from_days(d, 0, 0);
        ASSERT_TRUE(t.has_value()) << d;
        const CivilDate c = t->date();
        // The Gregorian leap rule is computed here independently of the library, so the expected
        // successor date does not rely on the code under test.
        const bool leap = (p.year % 4 == 0 && p.year % 100 != 0) || p.year % 400 == 0;
        const unsigned month_len[] = {31, leap ? 29u : 28u, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        CivilDate expected = p;
        // The month index is month - 1 because month_len is zero-based. Example: from 2024-02-28
        // the day becomes 29 because February has 29 days in 2024, and from 2024-02-29 the month
        // rolls over to March 1.
        if (p.day < month_len[p.month - 1]) {
            expected.day = static_cast<std::uint8_t>(p.day + 1);
        } else if (p.month < 12) {
            expected.month = static_cast<std::uint8_t>(p.month + 1);
            expected.day = 1;
        } else {
            // Only December 31 reaches this branch, and it rolls over to January 1 of the next
            // year.
            expected = CivilDate{p.year + 1, 1, 1};
        }
        ASSERT_EQ(c, expected) << "day " << d;
        // Each date produced by from_days must also map back to the same day number through
        // from_civil.
        auto again = UtcDateTime::from_civil(c, 0, 0, 0, 0);
        ASSERT_TRUE(again.has_value()) << d;
        ASSERT_EQ(again->days_since_epoch(), d);
        p = c;
    }
}

// One row of civil input. Hour, minute, second and nanos are 32-bit unsigned values so that
// out-of-range and overflowing values can be passed unchanged.
struct CivilCase {
    const char* name;
    CivilDate date;
    std::uint32_t hour, minute, second, nanos;
};

TEST(UtcDateTimeCalendar, FromCivilRefusesFieldsOutOfRange) {
    // Leap seconds are written as second 59 with nanos from 1'000'000'000 up to 1'999'999'999, so
    // second 60 itself is refused. Nanos of 1e9 or more are also refused when the second is not
    // 59. The int32 extremes and an hour near the top of uint32 must be refused rather than land
    // on some valid day.
    const CivilCase cases[] = {
        {"month 0", {2024, 0, 1}, 0, 0, 0, 0},
        {"month 13", {2024, 13, 1}, 0, 0, 0, 0},
        {"day 0", {2024, 1, 0}, 0, 0, 0, 0},
        {"day 32", {2024, 1, 32}, 0, 0, 0, 0},
        {"April 31", {2024, 4, 31}, 0, 0, 0, 0},
        {"Feb 29 of 2023", {2023, 2, 29}, 0, 0, 0, 0},
        {"Feb 29 of 1900", {1900, 2, 29}, 0, 0, 0, 0},
        {"Feb 30 of 2000", {2000, 2, 30}, 0, 0, 0, 0},
        {"Feb 29 of -1", {-1, 2, 29}, 0, 0, 0, 0},
        {"hour 24", {2024, 1, 1}, 24, 0, 0, 0},
        {"minute 60", {2024, 1, 1}, 0, 60, 0, 0},
        {"second 60", {2024, 1, 1}, 23, 59, 60, 0},
        {"year below range", {kMinYear - 1, 12, 31}, 23, 59, 59, 0},
        {"year above range", {kMaxYear + 1, 1, 1}, 0, 0, 0, 0},
        {"lowest year", {std::numeric_limits<std::int32_t>::min(), 1, 1}, 0, 0, 0, 0},
        {"highest year", {std::numeric_limits<std::int32_t>::max(), 12, 31}, 0, 0, 0, 0},
        {"nanoseconds of two seconds", {2024, 1, 1}, 23, 59, 59, 2'000'000'000},
        {"leap nanoseconds on second 58", {2024, 1, 1}, 23, 59, 58, 1'000'000'000},
        {"leap nanoseconds on second 0", {2024, 1, 1}, 0, 0, 0, 1'500'000'000},
        {"huge hour", {2024, 1, 1}, 0xFFFF'FFFFu, 0, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(UtcDateTime::from_civil(c.date, c.hour, c.minute, c.second, c.nanos).has_value()) << c.name;
    }
}

TEST(UtcDateTimeCalendar, FromCivilAcceptsTheEdgesOfEveryField) {
    // Accepted edges include Feb 29 in years divisible by 4, 400 and 0 (including -4), the last
    // nanosecond of an ordinary day, both ends of a leap second, and the first and last
    // representable instants.
    const CivilCase cases[] = {
        {"Feb 29 of 2024", {2024, 2, 29}, 0, 0, 0, 0},
        {"Feb 29 of 2000", {2000, 2, 29}, 0, 0, 0, 0},
        {"Feb 29 of year 0", {0, 2, 29}, 0, 0, 0, 0},
        {"Feb 29 of -4", {-4, 2, 29}, 0, 0, 0, 0},
        {"last instant of a day", {2024, 12, 31}, 23, 59, 59, 999'999'999},
        {"leap second", {2016, 12, 31}, 23, 59, 59, 1'000'000'000},
        {"end of a leap second", {2016, 12, 31}, 23, 59, 59, 1'999'999'999},
        {"first day", {kMinYear, 1, 1}, 0, 0, 0, 0},
        {"last day", {kMaxYear, 12, 31}, 23, 59, 59, 999'999'999},
    };
    for (const auto& c : cases) {
        auto t = UtcDateTime::from_civil(c.date, c.hour, c.minute, c.second, c.nanos);
        ASSERT_TRUE(t.has_value()) << c.name;
        EXPECT_EQ(t->date(), c.date) << c.name;
        // seconds_of_day does not include the leap. For 23:59:59 plus 1'000'000'000 ns it is still
        // 86'399, and the extra second stays in nanoseconds().
        EXPECT_EQ(t->seconds_of_day(), c.hour * 3600 + c.minute * 60 + c.second) << c.name;
        EXPECT_EQ(t->nanoseconds(), c.nanos) << c.name;
    }
}

TEST(UtcDateTimeCalendar, FromDaysChecksEveryField) {
    // Seconds of day range over 0 to 86'399. Nanos reach 1e9 or more only when the second is the
    // last of a minute: 59 and 86'399 qualify, but 60 and 86'398 do not.
    EXPECT_TRUE(UtcDateTime::from_days(0, 86'399, 999'999'999).has_value());
    EXPECT_FALSE(UtcDateTime::from_days(0, 86'400, 0).has_value());
    EXPECT_FALSE(UtcDateTime::from_days(0, 0, 2'000'000'000).has_value());
    EXPECT_FALSE(UtcDateTime::from_days(0, 0, 0xFFFF'FFFFu).has_value());
    // A leap second only at the end of a minute.
    EXPECT_TRUE(UtcDateTime::from_days(0, 59, 1'000'000'000).has_value());
    EXPECT_TRUE(UtcDateTime::from_days(0, 86'399, 1'999'999'999).has_value());
    EXPECT_FALSE(UtcDateTime::from_days(0, 60, 1'000'000'000).has_value());
    EXPECT_FALSE(UtcDateTime::from_days(0, 86'398, 1'000'000'000).has_value());
    // Day numbers -96'465'292 and 95'026'236 are the first and last days in the known-dates table.
    // One day beyond either end is refused, as are both int64 extremes.
    EXPECT_TRUE(UtcDateTime::from_days(-96'465'292, 0, 0).has_value());
    EXPECT_FALSE(UtcDateTime::from_days(-96'465'293, 86'399, 0).has_value());
    EXPECT_TRUE(UtcDateTime::from_days(95'026'236, 0, 0).has_value());
    EXPECT_FALSE(UtcDateTime::from_days(95'026'237, 0, 0).has_value());
    EXPECT_FALSE(UtcDateTime::from_days(std::numeric_limits<std::int64_t>::min(), 0, 0).has_value());
    EXPECT_FALSE(UtcDateTime::from_days(std::numeric_limits<std::int64_t>::max(), 0, 0).has_value());
}

TEST(UtcDateTimeCalendar, OrderIsDateThenSecondsThenNanoseconds) {
    // Ordering compares the day first, then seconds of day, then nanoseconds. A leap second
    // therefore sorts after 23:59:59.999999999 and before midnight of the next day.
    EXPECT_LT(at(1969, 12, 31, 23, 59, 59, 999'999'999), at(1970, 1, 1));
    EXPECT_LT(at(2024, 5, 1, 10, 0, 0), at(2024, 5, 1, 10, 0, 1));
    EXPECT_LT(at(2024, 5, 1, 10, 0, 0, 1), at(2024, 5, 1, 10, 0, 0, 2));
    // A leap second lies after second 59 and before the next day.
    EXPECT_LT(at(2016, 12, 31, 23, 59, 59, 999'999'999), at(2016, 12, 31, 23, 59, 59, 1'000'000'000));
    EXPECT_LT(at(2016, 12, 31, 23, 59, 59, 1'999'999'999), at(2017, 1, 1));
    EXPECT_LT(at(-5, 1, 1), at(-4, 1, 1));
    EXPECT_EQ(at(2024, 5, 1, 10, 15), at(2024, 5, 1, 10, 15));
}

// ---------------------------------------------------------------------------
// Microsecond counts

struct CountCase {
    // One row pairs a signed microsecond count since the epoch, the instant it denotes, and that
    // instant's RFC 3339 text.
    std::int64_t count;
    UtcDateTime time;
    const char* rfc3339;
};

TEST(UnixMicroseconds, CountsAndInstantsCorrespond) {
    // Negative counts floor into the previous second. Example: -1'000'001 µs is one microsecond
    // before 23:59:59, so the instant is 23:59:58.999999. The RFC 3339 text drops every fractional
    // digit, so count 1 still formats as 00:00:00Z.
    const CountCase cases[] = {
        {0, at(1970, 1, 1), "1970-01-01T00:00:00Z"},
        {1'000'000, at(1970, 1, 1, 0, 0, 1), "1970-01-01T00:00:01Z"},
        {1, at(1970, 1, 1, 0, 0, 0, 1000), "1970-01-01T00:00:00Z"},
        {-1, at(1969, 12, 31, 23, 59, 59, 999'999'000), "1969-12-31T23:59:59Z"},
        {-1'000'000, at(1969, 12, 31, 23, 59, 59), "1969-12-31T23:59:59Z"},
        {-1'000'001, at(1969, 12, 31, 23, 59, 58, 999'999'000), "1969-12-31T23:59:58Z"},
        {-86'400'000'000, at(1969, 12, 31), "1969-12-31T00:00:00Z"},
        {-86'400'000'001, at(1969, 12, 30, 23, 59, 59, 999'999'000), "1969-12-30T23:59:59Z"},
        {1'714'558'500'250'000, at(2024, 5, 1, 10, 15, 0, 250'000'000), "2024-05-01T10:15:00Z"},
        {-62'135'596'800'000'000, at(1, 1, 1), "0001-01-01T00:00:00Z"},
        {-62'167'219'200'000'001, at(-1, 12, 31, 23, 59, 59, 999'999'000), "-0001-12-31T23:59:59Z"},
        {kMinCount, at(kMinYear, 1, 1), "-262143-01-01T00:00:00Z"},
        {kMaxCount, at(kMaxYear, 12, 31, 23, 59, 59, 999'999'000), "+262142-12-31T23:59:59Z"},
    };
    // Each row is checked in three ways: count to instant, instant to count, and instant to text.
    for (const auto& c : cases) {
        auto t = from_unix_us(c.count);
        ASSERT_TRUE(t.has_value()) << c.count;
        EXPECT_EQ(*t, c.time) << c.count;
        EXPECT_EQ(to_unix_us(c.time), c.count) << c.rfc3339;
        EXPECT_EQ(format_rfc3339(*t), c.rfc3339) << c.count;
    }
}

// to_unix_us floors rather than truncating toward zero. Example: 23:59:59.9999995 on 1969-12-31 is
// -500 ns, which floors to -1 µs, while +500 ns floors to 0.
TEST(UnixMicroseconds, SubMicrosecondDigitsRoundTowardMinusInfinity) {
    // 500 ns before 1970 lies inside the microsecond whose count is -1.
    EXPECT_EQ(to_unix_us(at(1969, 12, 31, 23, 59, 59, 999'999'500)), -1);
    EXPECT_EQ(to_unix_us(at(1970, 1, 1, 0, 0, 0, 500)), 0);
    EXPECT_EQ(to_unix_us(at(1970, 1, 1, 0, 0, 0, 1999)), 1);
    // One nanosecond after 23:59:59 is -999'999'999 ns, which floors to -1'000'000 µs, not
    // -999'999.
    EXPECT_EQ(to_unix_us(at(1969, 12, 31, 23, 59, 59, 1)), -1'000'000);
    EXPECT_EQ(to_unix_us(at(1969, 12, 31, 23, 59, 59, 999)), -1'000'000);
}

TEST(UnixMicroseconds, LeapSecondCountsAsTheFollowingSecond) {
    // A leap second counts as the first second of the next day. Example: 2016-12-31 23:59:59 plus
    // 1.5e9 ns gives 1'483'228'800 s plus 0.5 s, which is 1'483'228'800'500'000 µs.
    EXPECT_EQ(to_unix_us(at(2016, 12, 31, 23, 59, 59, 1'000'000'000)), 1'483'228'800'000'000);
    EXPECT_EQ(to_unix_us(at(2016, 12, 31, 23, 59, 59, 1'500'000'000)), 1'483'228'800'500'000);
    EXPECT_EQ(to_unix_us(at(1969, 12, 31, 23, 59, 59, 1'000'000'000)), 0);
    // The very last representable instant still has a count.
    EXPECT_EQ(to_unix_us(at(kMaxYear, 12, 31, 23, 59, 59, 1'999'999'999)), kMaxCount + 1'000'000);
}

TEST(UnixMicroseconds, CountsOutsideTheYearsAreOutOfRange) {
    // Every row lies below kMinCount or above kMaxCount. The int64 extremes and their neighbours
    // must be refused as out of range as well.
    const std::int64_t cases[] = {
        kMinCount - 1,
        kMaxCount + 1,
        // -262144-12-31T00:00:00Z, the whole day before the first.
        -8'334'601'315'200'000'000,
        kMinCount - 86'400'000'000 - 1,
        kMaxCount + 86'400'000'000,
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max(),
        std::numeric_limits<std::int64_t>::min() + 1,
        std::numeric_limits<std::int64_t>::max() - 1,
    };
    for (const auto count : cases) {
        auto t = from_unix_us(count);
        ASSERT_FALSE(t.has_value()) << count;
        // Failure is expected to carry a TimeOutOfRange error, compared by value.
        EXPECT_EQ(t.error(), TimeOutOfRange{});
    }
}

TEST(UnixMicroseconds, FromThenToIsIdentityOverManyCounts) {
    std::vector<std::int64_t> counts;
    // A stride of 997 µs over ±3 seconds around the epoch, giving about six thousand counts that
    // fall on varied microsecond positions.
    for (std::int64_t c = -3'000'000; c <= 3'000'000; c += 997) counts.push_back(c);
    for (std::int64_t d = -2; d <= 2; ++d) {
        // For days -2 through 2, this adds the counts within two microseconds of each midnight,
        // since 86'400'000'000 µs make one day.
        for (std::int64_t u = -2; u <= 2; ++u) counts.push_back(d * 86'400'000'000 + u);
    }
    for (std::int64_t k = 0; k < 5; ++k) {
        // The five lowest and five highest valid counts.
        counts.push_back(kMinCount + k);
        counts.push_back(kMaxCount - k);
    }
    // A fixed pseudo-random spread over the whole range.
    std::uint64_t state = 0x9E37'79B9'7F4A'7C15ull;
    // The number of valid counts. -kMinCount fits in int64 because kMinCount is far above the
    // int64 minimum, and the sum is done in uint64.
    const auto span = static_cast<std::uint64_t>(kMaxCount) + static_cast<std::uint64_t>(-kMinCount) + 1;
    for (int i = 0; i < 200'000; ++i) {
        // Advances the state by a fixed increment, then scrambles it with xor-shifts and
        // multiplies, so the sequence is the same on every run.
        state += 0x9E37'79B9'7F4A'7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBull;
        z ^= z >> 31;
        // z % span lies in [0, span). Adding kMinCount as uint64 wraps, and converting back to
        // int64 yields a count in [kMinCount, kMaxCount].
        counts.push_back(static_cast<std::int64_t>(z % span + static_cast<std::uint64_t>(kMinCount)));
    }
    for (const auto c : counts) {
        auto t = from_unix_us(c);
        ASSERT_TRUE(t.has_value()) << c;
        ASSERT_EQ(to_unix_us(*t), c);
        // Instants built from counts carry whole microseconds and never a leap second, so
        // nanoseconds stay below 1e9 and are multiples of 1000.
        ASSERT_LT(t->nanoseconds(), 1'000'000'000u) << c;
        ASSERT_EQ(t->nanoseconds() % 1000, 0u) << c;
        // The civil form names the same instant.
        const CivilDate d = t->date();
        const std::uint32_t s = t->seconds_of_day();
        // Splits seconds of day back into fields. Example: s = 36'900 gives hour 10, minute 15,
        // second 0.
        auto again = UtcDateTime::from_civil(d, s / 3600, s / 60 % 60, s % 60, t->nanoseconds());
        ASSERT_TRUE(again.has_value()) << c;
        ASSERT_EQ(*again, *t) << c;
    }
}

// ---------------------------------------------------------------------------
// Unsigned time columns

TEST(OptionalTimeColumns, AbsentIsAllBitsSet) {
    // The absent value encodes as all 64 bits set.
    auto bits = optional_time_to_us(std::nullopt);
    ASSERT_TRUE(bits.has_value());
    EXPECT_EQ(*bits, 0xFFFF'FFFF'FFFF'FFFFull);
    // Decoding succeeds (outer has_value) but yields an empty optional time (inner has_value
    // false).
    auto t = optional_time_from_us(0xFFFF'FFFF'FFFF'FFFFull);
    ASSERT_TRUE(t.has_value());
    EXPECT_FALSE(t->has_value());
}

TEST(OptionalTimeColumns, TheInstantsOfCountMinusOneAreReserved) {
    // All bits set would also be the two's-complement form of count -1, so any instant that floors
    // to -1 µs is refused with TimeReserved. Each of these three instants floors to -1.
    const UtcDateTime cases[] = {
        at(1969, 12, 31, 23, 59, 59, 999'999'000),
        at(1969, 12, 31, 23, 59, 59, 999'999'500),
        at(1969, 12, 31, 23, 59, 59, 999'999'999),
    };
    for (const auto& t : cases) {
        auto bits = optional_time_to_us(t);
        ASSERT_FALSE(bits.has_value()) << format_display(t);
        EXPECT_EQ(bits.error(), TimeReserved{});
    }
}

struct BitsCase {
    UtcDateTime time;
    std::uint64_t bits;
};

TEST(OptionalTimeColumns, PresentTimesStoreTheTwosComplementOfTheirCount) {
    // Present values store their signed count reinterpreted as uint64. Example: 999'998'000 ns
    // into 1969-12-31 23:59:59 is count -2, stored as 0xFF…FE. The 500 ns row floors to 0.
    const BitsCase cases[] = {
        {at(1970, 1, 1), 0},
        {at(1970, 1, 1, 0, 0, 0, 500), 0},
        {at(1970, 1, 1, 0, 0, 1), 1'000'000},
        {at(1969, 12, 31, 23, 59, 59, 999'998'000), 0xFFFF'FFFF'FFFF'FFFEull},
        {at(1969, 12, 31, 23, 59, 59), 0xFFFF'FFFF'FFF0'BDC0ull},  // -1,000,000
        {at(2024, 5, 1, 10, 15, 0, 250'000'000), 1'714'558'500'250'000ull},
        {at(kMinYear, 1, 1), static_cast<std::uint64_t>(kMinCount)},
        {at(kMaxYear, 12, 31, 23, 59, 59, 999'999'999), static_cast<std::uint64_t>(kMaxCount)},
    };
    for (const auto& c : cases) {
        auto bits = optional_time_to_us(c.time);
        ASSERT_TRUE(bits.has_value()) << format_display(c.time);
        EXPECT_EQ(*bits, c.bits) << format_display(c.time);
        auto back = optional_time_from_us(c.bits);
        ASSERT_TRUE(back.has_value()) << c.bits;
        ASSERT_TRUE(back->has_value()) << c.bits;
        // Compared through counts, because decoding keeps only whole microseconds. The 500 ns row
        // decodes back to the epoch itself.
        EXPECT_EQ(to_unix_us(**back), to_unix_us(c.time)) << c.bits;
    }
}

TEST(OptionalTimeColumns, ValuesOutsideTheYearsAreOutOfRange) {
    // Bits are read as a two's-complement count. 0x8000… and 0x7FFF… are the int64 extremes, and
    // the other two rows lie just outside [kMinCount, kMaxCount].
    const std::uint64_t cases[] = {
        0x8000'0000'0000'0000ull,
        0x7FFF'FFFF'FFFF'FFFFull,
        static_cast<std::uint64_t>(kMaxCount) + 1,
        static_cast<std::uint64_t>(kMinCount) - 1,
    };
    for (const auto bits : cases) {
        auto t = optional_time_from_us(bits);
        ASSERT_FALSE(t.has_value()) << bits;
        EXPECT_EQ(t.error(), TimeOutOfRange{});
    }
}

// ---------------------------------------------------------------------------
// Text forms

struct FormatCase {
    UtcDateTime time;
    const char* rfc3339;
    const char* display;
};

TEST(TimeText, Rfc3339AndDisplayForms) {
    // RFC 3339 text never shows a fraction. Display text trims the fraction to groups of three
    // digits: 3, 6 or 9 of them. Years 0 to 9999 use four digits with no sign, larger years take a
    // leading plus, and negative years a minus with at least four digits. A leap second shows as
    // :60.
    const FormatCase cases[] = {
        {at(2024, 5, 1, 10, 15, 0, 250'000'000), "2024-05-01T10:15:00Z", "2024-05-01 10:15:00.250 UTC"},
        {at(2024, 5, 1, 10, 15), "2024-05-01T10:15:00Z", "2024-05-01 10:15:00 UTC"},
        {at(2024, 5, 1, 10, 15, 0, 1'000'000), "2024-05-01T10:15:00Z", "2024-05-01 10:15:00.001 UTC"},
        {at(2024, 5, 1, 10, 15, 0, 1000), "2024-05-01T10:15:00Z", "2024-05-01 10:15:00.000001 UTC"},
        {at(2024, 5, 1, 10, 15, 0, 250'500'000), "2024-05-01T10:15:00Z", "2024-05-01 10:15:00.250500 UTC"},
        {at(2024, 5, 1, 10, 15, 0, 1), "2024-05-01T10:15:00Z", "2024-05-01 10:15:00.000000001 UTC"},
        {at(2024, 5, 1, 10, 15, 59, 999'999'999), "2024-05-01T10:15:59Z", "2024-05-01 10:15:59.999999999 UTC"},
        {at(1969, 12, 31, 23, 59, 59, 999'999'000), "1969-12-31T23:59:59Z", "1969-12-31 23:59:59.999999 UTC"},
        {at(2016, 12, 31, 23, 59, 59, 1'000'000'000), "2016-12-31T23:59:60Z", "2016-12-31 23:59:60 UTC"},
        {at(2016, 12, 31, 23, 59, 59, 1'250'000'000), "2016-12-31T23:59:60Z", "2016-12-31 23:59:60.250 UTC"},
        {at(2016, 12, 31, 23, 59, 59, 1'000'000'007), "2016-12-31T23:59:60Z", "2016-12-31 23:59:60.000000007 UTC"},
        {at(0, 1, 1), "0000-01-01T00:00:00Z", "0000-01-01 00:00:00 UTC"},
        {at(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59Z", "9999-12-31 23:59:59 UTC"},
        {at(10000, 1, 1), "+10000-01-01T00:00:00Z", "+10000-01-01 00:00:00 UTC"},
        {at(-1, 12, 31, 23, 59, 59), "-0001-12-31T23:59:59Z", "-0001-12-31 23:59:59 UTC"},
        {at(-44, 3, 15, 12), "-0044-03-15T12:00:00Z", "-0044-03-15 12:00:00 UTC"},
        {at(-12345, 6, 7, 8, 9, 10), "-12345-06-07T08:09:10Z", "-12345-06-07 08:09:10 UTC"},
        {at(kMinYear, 1, 1), "-262143-01-01T00:00:00Z", "-262143-01-01 00:00:00 UTC"},
        {at(kMaxYear, 12, 31, 23, 59, 59, 999'999'999), "+262142-12-31T23:59:59Z",
         "+262142-12-31 23:59:59.999999999 UTC"},
        {at(kMaxYear, 12, 31, 23, 59, 59, 1'999'999'999), "+262142-12-31T23:59:60Z",
         "+262142-12-31 23:59:60.999999999 UTC"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rfc3339(c.time), c.rfc3339);
        EXPECT_EQ(format_display(c.time), c.display);
    }
}

struct ParseCase {
    const char* text;
    UtcDateTime expected;
    const char* formatted;
};

TEST(ParseRfc3339, AcceptsEveryFormOfTheGrammar) {
    // Lowercase t and z, and a space in place of T, are accepted. An offset is subtracted to reach
    // UTC, and it may move the date, including across year 0 and into year 10000. A fraction of
    // any length is accepted, with digits beyond nine cut off.
    const ParseCase cases[] = {
        {"2024-05-01T10:15:00Z", at(2024, 5, 1, 10, 15), "2024-05-01T10:15:00Z"},
        {"2024-05-01t10:15:00z", at(2024, 5, 1, 10, 15), "2024-05-01T10:15:00Z"},
        {"2024-05-01 10:15:00Z", at(2024, 5, 1, 10, 15), "2024-05-01T10:15:00Z"},
        {"2024-05-01T10:15:00+00:00", at(2024, 5, 1, 10, 15), "2024-05-01T10:15:00Z"},
        {"2024-05-01T10:15:00-00:00", at(2024, 5, 1, 10, 15), "2024-05-01T10:15:00Z"},
        // Half a second at plus two hours: two hours earlier in UTC.
        {"2024-05-01T12:15:00.5+02:00", at(2024, 5, 1, 10, 15, 0, 500'000'000), "2024-05-01T10:15:00Z"},
        {"2024-05-01T08:45:00-01:30", at(2024, 5, 1, 10, 15), "2024-05-01T10:15:00Z"},
        {"2024-05-01T10:15:00.123456789Z", at(2024, 5, 1, 10, 15, 0, 123'456'789), "2024-05-01T10:15:00Z"},
        {"2024-05-01T10:15:00.000001Z", at(2024, 5, 1, 10, 15, 0, 1000), "2024-05-01T10:15:00Z"},
        {"2024-05-01T10:15:00.0Z", at(2024, 5, 1, 10, 15), "2024-05-01T10:15:00Z"},
        // Digits past nanoseconds are accepted and truncated.
        {"2024-05-01T10:15:00.1234567899999Z", at(2024, 5, 1, 10, 15, 0, 123'456'789), "2024-05-01T10:15:00Z"},
        // Offsets that move the date.
        {"2024-01-01T00:30:00+01:00", at(2023, 12, 31, 23, 30), "2023-12-31T23:30:00Z"},
        {"2023-12-31T23:30:00-01:00", at(2024, 1, 1, 0, 30), "2024-01-01T00:30:00Z"},
        {"2024-03-01T00:00:00+00:01", at(2024, 2, 29, 23, 59), "2024-02-29T23:59:00Z"},
        {"0000-01-01T00:00:00+23:59", at(-1, 12, 31, 0, 1), "-0001-12-31T00:01:00Z"},
        {"9999-12-31T23:59:59-23:59", at(10000, 1, 1, 23, 58, 59), "+10000-01-01T23:58:59Z"},
        // Leap days.
        {"2024-02-29T00:00:00Z", at(2024, 2, 29), "2024-02-29T00:00:00Z"},
        {"2000-02-29T00:00:00Z", at(2000, 2, 29), "2000-02-29T00:00:00Z"},
        {"0000-02-29T00:00:00Z", at(0, 2, 29), "0000-02-29T00:00:00Z"},
        // Leap seconds, also through an offset.
        {"2016-12-31T23:59:60Z", at(2016, 12, 31, 23, 59, 59, 1'000'000'000), "2016-12-31T23:59:60Z"},
        {"2016-12-31T23:59:60.25Z", at(2016, 12, 31, 23, 59, 59, 1'250'000'000), "2016-12-31T23:59:60Z"},
        {"2017-01-01T00:59:60+01:00", at(2016, 12, 31, 23, 59, 59, 1'000'000'000), "2016-12-31T23:59:60Z"},
        {"2016-12-31T18:29:60.5-05:30", at(2016, 12, 31, 23, 59, 59, 1'500'000'000), "2016-12-31T23:59:60Z"},
        // No table of leap seconds is consulted: any minute may end in one.
        {"2024-05-01T10:15:60Z", at(2024, 5, 1, 10, 15, 59, 1'000'000'000), "2024-05-01T10:15:60Z"},
    };
    for (const auto& c : cases) {
        auto t = parse_rfc3339(c.text);
        // The error text is streamed only when the assertion fails, which is exactly when t holds
        // an error.
        ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error();
        EXPECT_EQ(*t, c.expected) << c.text;
        EXPECT_EQ(format_rfc3339(*t), c.formatted) << c.text;
    }
}

TEST(ParseRfc3339, HalfSecondAtPlusTwoHoursGivesItsCount) {
    auto t = parse_rfc3339("2024-05-01T12:15:00.5+02:00");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->nanoseconds(), 500'000'000u);
    // 12:15:00.5 at +02:00 is 10:15:00.5 UTC. The test expects 1'714'558'500'500'000 µs, which is
    // 500'000 µs past the count for 10:15:00.250 in the microsecond table.
    EXPECT_EQ(to_unix_us(*t), 1'714'558'500'500'000);
    EXPECT_EQ(format_display(*t), "2024-05-01 10:15:00.500 UTC");
}

struct BadCase {
    // Held as std::string rather than a C string, so that rows containing NUL bytes keep their
    // full length.
    std::string text;
    const char* error;
};

// The parser's error descriptions. The tests compare the exact text, so changing a message breaks
// them.
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kShort = "premature end of input";
constexpr const char* kRange = "input is out of range";
constexpr const char* kTrailing = "trailing input";

TEST(ParseRfc3339, RefusesMalformedText) {
    using namespace std::string_literals;
    // Text that ends early gives kShort. A wrong byte where a digit or separator is due gives
    // kInvalid, so a signed or five-digit year, a comma fraction, or a colonless offset is
    // invalid. Extra bytes after a complete offset give kTrailing. Fields that are well formed but
    // impossible give kRange. Seconds of 60 are allowed here, but 61 and above are not.
    const BadCase cases[] = {
        {"", kShort},
        {"2024-05-01", kShort},
        {"2024-05-01T10:15", kShort},
        {"2024-05-01T10:15:00", kShort},
        {"2024-05-01T10:15:00.", kShort},
        {"2024-05-01T10:15:00+02", kShort},
        {"2024-05-01T10:15:00+02:0", kShort},
        {" 2024-05-01T10:15:00Z", kInvalid},
        {"x", kInvalid},
        {"24-05-01T10:15:00Z", kInvalid},
        {"+2024-05-01T10:15:00Z", kInvalid},
        {"-0044-05-01T10:15:00Z", kInvalid},
        {"12024-05-01T10:15:00Z", kInvalid},
        {"2024/05/01T10:15:00Z", kInvalid},
        {"2024-5-01T10:15:00Z", kInvalid},
        {"2024-05-1T10:15:00Z", kInvalid},
        {"2024-05-01_10:15:00Z", kInvalid},
        {"2024-05-01TT10:15:00Z", kInvalid},
        {"2024-05-01T10:15Z", kInvalid},
        {"2024-05-01T1:15:00Z", kInvalid},
        {"2024-05-01T10.15.00Z", kInvalid},
        {"2024-05-01T10:15:00.Z", kInvalid},
        {"2024-05-01T10:15:00,5Z", kInvalid},
        {"2024-05-01T10:15:00 Z", kInvalid},
        {"2024-05-01T10:15:00UTC", kInvalid},
        {"2024-05-01T10:15:00+0200", kInvalid},
        {"2024-05-01T10:15:00+2:00", kInvalid},
        {"2024-05-01T10:15:00+02:00:00", kTrailing},
        {"2024-05-01T10:15:00ZZ", kTrailing},
        {"2024-05-01T10:15:00Z ", kTrailing},
        {"2024-05-01T10:15:00Z\n", kTrailing},
        {"2024-05-01T10:15:00z+01:00", kTrailing},
        {"2024-05-01T10:15:00-05:00Z", kTrailing},
        // Bytes outside ASCII, including look-alike digits and letters.
        {"\xEF\xBC\x92" "024-05-01T10:15:00Z", kInvalid},   // full-width 2
        {"2024-05-01T10:15:00\xEF\xBC\xBA", kInvalid},      // full-width Z
        {"2024-05-01\xC2\xA0" "10:15:00Z", kInvalid},       // no-break space
        {"2024-05-01T10:15:00Z\xC3\xA9", kTrailing},
        {"2024-05-01T10:15:0\xD9\xA3Z", kInvalid},          // Arabic-Indic 3
        {"\xFF\xFF\xFF\xFF", kInvalid},
        {"2024-05-01T10:15:00\0Z"s, kInvalid},
        {"2024\0-05-01T10:15:00Z"s, kInvalid},
        // Well formed but impossible.
        {"2024-00-01T10:15:00Z", kRange},
        {"2024-13-01T10:15:00Z", kRange},
        {"2024-05-00T10:15:00Z", kRange},
        {"2024-05-32T10:15:00Z", kRange},
        {"2024-04-31T10:15:00Z", kRange},
        {"2023-02-29T00:00:00Z", kRange},
        {"1900-02-29T00:00:00Z", kRange},
        {"2024-02-30T00:00:00Z", kRange},
        {"2024-05-01T24:00:00Z", kRange},
        {"2024-05-01T10:60:00Z", kRange},
        {"2024-05-01T10:15:61Z", kRange},
        {"2024-05-01T10:15:99Z", kRange},
        {"2024-05-01T10:15:00+24:00", kRange},
        {"2024-05-01T10:15:00-01:60", kRange},
        {"2024-05-01T10:15:00+99:99", kRange},
    };
    for (const auto& c : cases) {
        auto t = parse_rfc3339(c.text);
        // The streamed message is evaluated only on failure, so *t is read only when parsing
        // unexpectedly succeeded.
        ASSERT_FALSE(t.has_value()) << c.text << " parsed as " << format_rfc3339(*t);
        EXPECT_EQ(t.error(), c.error) << c.text;
    }
}

TEST(ParseRfc3339, EveryTruncationIsPrematureEnd) {
    const char* valid[] = {
        "2024-05-01T12:15:00.5+02:00",
        "2016-12-31T23:59:60Z",
        "2024-05-01 10:15:00.123456789-01:30",
    };
    for (const std::string_view text : valid) {
        ASSERT_TRUE(parse_rfc3339(text).has_value()) << text;
        // Every proper prefix of each valid string, including the empty one, must report kShort,
        // never kInvalid or kRange.
        for (std::size_t n = 0; n < text.size(); ++n) {
            // A buffer of exactly the prefix, so that reading past its end
            // would show up under a memory checker.
            const std::vector<char> buf(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
            auto t = parse_rfc3339(std::string_view(buf.data(), buf.size()));
            ASSERT_FALSE(t.has_value()) << text.substr(0, n);
            EXPECT_EQ(t.error(), kShort) << text.substr(0, n);
        }
    }
}

TEST(ParseRfc3339, AnyByteAnywhereGivesAValueOrOneOfTheKnownDescriptions) {
    const std::string valid = "2016-12-31T18:29:60.123456789-05:30";
    // The replacement bytes cover digits, separators, letters, NUL, DEL and bytes with the high
    // bit set.
    const char bytes[] = {'0', '5', '9', '-', '+', ':', '.', 'T', 't', ' ', 'Z', 'z', 'a', '\0', '\x7F', '\x80', '\xFF'};
    for (std::size_t i = 0; i < valid.size(); ++i) {
        for (const char b : bytes) {
            std::string text = valid;
            text[i] = b;
            // Three candidates per substitution: the mutated text, the text cut right after the
            // changed byte, and the mutated text with the byte appended again.
            for (const std::string& candidate : {text, text.substr(0, i + 1), text + b}) {
                auto t = parse_rfc3339(candidate);
                if (t) {
                    // Whatever parses is a valid instant that formats and counts.
                    EXPECT_FALSE(format_rfc3339(*t).empty());
                    (void)to_unix_us(*t);
                    continue;
                }
                const std::string& e = t.error();
                // Any refusal must use one of the four known descriptions.
                EXPECT_TRUE(e == kInvalid || e == kShort || e == kRange || e == kTrailing) << candidate << ": " << e;
            }
        }
    }
}

TEST(ParseRfc3339, FormattedTextParsesBack) {
    // Whole seconds in the years RFC 3339 can write.
    for (std::int64_t s = -62'167'219'200; s <= 253'402'300'799; s += 987'654'321) {
        const UtcDateTime t = from_count(s * 1'000'000);
        const std::string text = format_rfc3339(t);
        auto back = parse_rfc3339(text);
        ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
        EXPECT_EQ(*back, t) << text;
    }
}

// ---------------------------------------------------------------------------
// Timestamps

TEST(TimestampsTest, FromOptionsPicksTheVariant) {
    const UtcDateTime gps = at(2024, 5, 1, 10, 15);
    const UtcDateTime sys = at(2024, 5, 1, 10, 15, 1);

    // With both times present, the kind is Both and primary_time is the GPS time.
    auto both = Timestamps::from_options(gps, sys);
    ASSERT_TRUE(both.has_value());
    EXPECT_EQ(both->kind(), Timestamps::Kind::Both);
    EXPECT_EQ(both->gps_time(), gps);
    EXPECT_EQ(both->sys_time(), sys);
    EXPECT_EQ(both->primary_time(), gps);
    EXPECT_EQ(*both, Timestamps::both(gps, sys));

    // With GPS absent, the system time becomes primary.
    auto sys_only = Timestamps::from_options(std::nullopt, sys);
    ASSERT_TRUE(sys_only.has_value());
    EXPECT_EQ(sys_only->kind(), Timestamps::Kind::SysOnly);
    EXPECT_EQ(sys_only->gps_time(), std::nullopt);
    EXPECT_EQ(sys_only->sys_time(), sys);
    EXPECT_EQ(sys_only->primary_time(), sys);
    EXPECT_EQ(*sys_only, Timestamps::sys_only(sys));

    auto gps_only = Timestamps::from_options(gps, std::nullopt);
    ASSERT_TRUE(gps_only.has_value());
    EXPECT_EQ(gps_only->kind(), Timestamps::Kind::GpsOnly);
    EXPECT_EQ(gps_only->gps_time(), gps);
    EXPECT_EQ(gps_only->sys_time(), std::nullopt);
    EXPECT_EQ(gps_only->primary_time(), gps);
    EXPECT_EQ(*gps_only, Timestamps::gps_only(gps));

    // With both absent there is no Timestamps value at all.
    EXPECT_FALSE(Timestamps::from_options(std::nullopt, std::nullopt).has_value());

    // Variants with the same time differ.
    EXPECT_NE(Timestamps::gps_only(gps), Timestamps::sys_only(gps));
    EXPECT_NE(Timestamps::both(gps, gps), Timestamps::gps_only(gps));
}

}  // namespace
}  // namespace korvalin
