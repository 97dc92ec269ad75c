// Time values: a UTC instant, the two clocks of a fix, and the conversions
// to and from microsecond counts and RFC 3339 text.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korvalin {

inline constexpr std::int32_t kMinYear = -262143;
inline constexpr std::int32_t kMaxYear = 262142;
// Days from 1970-01-01 to the first and the last date of that range.
inline constexpr std::int64_t kMinDaysSinceEpoch = -96'465'292;  // -262143-01-01
inline constexpr std::int64_t kMaxDaysSinceEpoch = 95'026'236;   // 262142-12-31

struct CivilDate {
    std::int32_t year = 1970;
    std::uint8_t month = 1;  // 1 to 12
    std::uint8_t day = 1;    // 1 to 31
    bool operator==(const CivilDate&) const = default;
};

// A UTC instant without a time zone: a proleptic Gregorian date in the years
// kMinYear to kMaxYear, the seconds of the day and the nanoseconds (1e9 and
// above mark a leap second, which only RFC 3339 text can produce).
class UtcDateTime {
public:
    // 1970-01-01T00:00:00Z.
    constexpr UtcDateTime() = default;

    // Absent when a field is outside its range or the date outside the years.
    // Inline: the decoder calls this once per stored time.
    static constexpr std::optional<UtcDateTime> from_days(std::int64_t days_since_epoch,
                                                          std::uint32_t seconds_of_day,
                                                          std::uint32_t nanoseconds) noexcept {
        if (days_since_epoch < kMinDaysSinceEpoch || days_since_epoch > kMaxDaysSinceEpoch) return std::nullopt;
        if (seconds_of_day >= 86'400) return std::nullopt;
        // A leap second can only be the 60th second of a minute, which this
        // type stores as second 59 with nanoseconds of one second or more.
        if (nanoseconds >= 1'000'000'000 && (nanoseconds >= 2'000'000'000 || seconds_of_day % 60 != 59))
            return std::nullopt;
        UtcDateTime t;
        t.days_ = static_cast<std::int32_t>(days_since_epoch);
        t.seconds_ = seconds_of_day;
        t.nanos_ = nanoseconds;
        return t;
    }
    static std::optional<UtcDateTime> from_civil(CivilDate date, std::uint32_t hour, std::uint32_t minute,
                                                 std::uint32_t second, std::uint32_t nanoseconds) noexcept;

    constexpr std::int32_t days_since_epoch() const noexcept { return days_; }
    constexpr std::uint32_t seconds_of_day() const noexcept { return seconds_; }
    constexpr std::uint32_t nanoseconds() const noexcept { return nanos_; }
    CivilDate date() const noexcept;

    constexpr auto operator<=>(const UtcDateTime&) const = default;
    constexpr bool operator==(const UtcDateTime&) const = default;

private:
    std::int32_t days_ = 0;  // days since 1970-01-01; the date range fits easily
    std::uint32_t seconds_ = 0;
    std::uint32_t nanos_ = 0;
};

// The outcome "out of range" of a conversion into a UtcDateTime.
struct TimeOutOfRange {
    bool operator==(const TimeOutOfRange&) const = default;
};
// The outcome "reserved": a present time whose count is -1 cannot be stored
// in an unsigned time column.
struct TimeReserved {
    bool operator==(const TimeReserved&) const = default;
};

inline constexpr std::uint64_t kAbsentTimeUs = 0xFFFF'FFFF'FFFF'FFFFull;

// Floor of the exact microsecond count since 1970-01-01T00:00:00Z. Total.
std::int64_t to_unix_us(UtcDateTime t) noexcept;
// The conversion itself, absent when out of range. Inline, and returning an
// optional, because the decoder converts every stored time through it.
inline std::optional<UtcDateTime> try_from_unix_us(std::int64_t us) noexcept {
    // One floor division into days keeps counts near INT64_MIN from
    // overflowing.
    constexpr std::int64_t kMicrosPerDay = 86'400'000'000;
    std::int64_t days = us / kMicrosPerDay;
    std::int64_t rest = us % kMicrosPerDay;
    if (rest < 0) {
        rest += kMicrosPerDay;
        --days;
    }
    return UtcDateTime::from_days(days, static_cast<std::uint32_t>(rest / 1'000'000),
                                  static_cast<std::uint32_t>(rest % 1'000'000) * 1000u);
}
inline std::expected<UtcDateTime, TimeOutOfRange> from_unix_us(std::int64_t us) noexcept {
    if (const auto t = try_from_unix_us(us)) return *t;
    return std::unexpected(TimeOutOfRange{});
}
// Encoding of the unsigned time columns: absent is all bits set.
std::expected<std::uint64_t, TimeReserved> optional_time_to_us(std::optional<UtcDateTime> t) noexcept;
std::expected<std::optional<UtcDateTime>, TimeOutOfRange> optional_time_from_us(std::uint64_t bits) noexcept;

// "YYYY-MM-DDTHH:MM:SSZ": whole seconds, second 60 for a leap second, a
// signed year of at least four digits outside 0 to 9999.
std::string format_rfc3339(UtcDateTime t);
// The same with the fraction of the second when it is not zero, in 3, 6 or
// 9 digits, whichever holds it whole: "2024-05-01T12:30:00.250Z".
std::string format_rfc3339_fraction(UtcDateTime t);
// An RFC 3339 date-time ("T", "t" or a space between date and time, an
// optional fraction of up to nine digits, "Z", "z" or a numeric offset),
// converted to UTC; on failure a description of what is wrong.
std::expected<UtcDateTime, std::string> parse_rfc3339(std::string_view text);

// The display form used in log messages: "2024-05-01 10:15:00.250 UTC"
// (fraction only when non-zero: 3, 6 or 9 digits).
std::string format_display(UtcDateTime t);

// A non-negative duration.
struct Duration {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;  // 0 to 999,999,999
    bool operator==(const Duration&) const = default;
};

// The time of a fix or satellite report: receiver (GPS) time, host (system)
// time, or both.
class Timestamps {
public:
    enum class Kind : std::uint8_t { Both, SysOnly, GpsOnly };

    static Timestamps both(UtcDateTime gps, UtcDateTime sys) noexcept { return {Kind::Both, gps, sys}; }
    static Timestamps sys_only(UtcDateTime sys) noexcept { return {Kind::SysOnly, {}, sys}; }
    static Timestamps gps_only(UtcDateTime gps) noexcept { return {Kind::GpsOnly, gps, {}}; }
    // Absent when neither time is given.
    static std::optional<Timestamps> from_options(std::optional<UtcDateTime> gps,
                                                  std::optional<UtcDateTime> sys) noexcept;

    Kind kind() const noexcept { return kind_; }
    std::optional<UtcDateTime> gps_time() const noexcept {
        return kind_ == Kind::SysOnly ? std::nullopt : std::optional(gps_);
    }
    std::optional<UtcDateTime> sys_time() const noexcept {
        return kind_ == Kind::GpsOnly ? std::nullopt : std::optional(sys_);
    }
    // The receiver time when present, else the host time.
    UtcDateTime primary_time() const noexcept { return kind_ == Kind::SysOnly ? sys_ : gps_; }

    bool operator==(const Timestamps& other) const noexcept {
        return kind_ == other.kind_ && gps_time() == other.gps_time() && sys_time() == other.sys_time();
    }

private:
    Timestamps(Kind kind, UtcDateTime gps, UtcDateTime sys) noexcept : kind_(kind), gps_(gps), sys_(sys) {}
    Kind kind_;
    UtcDateTime gps_;
    UtcDateTime sys_;
};

}  // namespace korvalin
