// UTC instants: calendar arithmetic, microsecond counts and RFC 3339 text.
//
// The calendar is the proleptic Gregorian one, computed with floor division in
// 64-bit arithmetic so that dates before year 1 (and before year 0) come out
// right. Every intermediate value stays far inside 64 bits for the supported
// years, so no computation here can overflow.
#include "korvalin/time.hpp"

#include <cstdio>

namespace korvalin {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = kSecondsPerDay * kMicrosPerSecond;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;
// Nanoseconds at or above one second mark a leap second; two seconds is the
// first value that no instant can hold.

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    // b > 0 at every call site.
    std::int64_t q = a / b;
    if (a % b < 0) --q;
    return q;
}

constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) noexcept { return a - floor_div(a, b) * b; }

constexpr bool is_leap_year(std::int64_t y) noexcept {
    return floor_mod(y, 4) == 0 && (floor_mod(y, 100) != 0 || floor_mod(y, 400) == 0);
}

constexpr std::uint32_t days_in_month(std::int64_t year, std::uint32_t month) noexcept {
    constexpr std::uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    if (month == 2 && is_leap_year(year)) return 29;
    return kDays[month - 1];
}

// Days from 1970-01-01 to the given date (month 1-12, day 1-31), negative
// before it. The year is shifted to start in March so that the leap day is the
// last day of the shifted year; eras of 400 years repeat exactly.
constexpr std::int64_t days_from_civil(std::int64_t y, std::uint32_t m, std::uint32_t d) noexcept {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;                                       // 0..399
    const std::int64_t mp = m > 2 ? static_cast<std::int64_t>(m) - 3 : m + 9;     // 0..11, March first
    const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(d) - 1;  // 0..365
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;               // 0..146096
    return era * 146'097 + doe - 719'468;
}

struct Civil {
    std::int64_t year;
    std::uint32_t month;
    std::uint32_t day;
};

constexpr Civil civil_from_days(std::int64_t z) noexcept {
    z += 719'468;
    const std::int64_t era = floor_div(z, 146'097);
    const std::int64_t doe = z - era * 146'097;                                   // 0..146096
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;  // 0..399
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);             // 0..365
    const std::int64_t mp = (5 * doy + 2) / 153;                                  // 0..11
    const auto d = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
    return Civil{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

constexpr std::int64_t kMinDays = days_from_civil(kMinYear, 1, 1);
constexpr std::int64_t kMaxDays = days_from_civil(kMaxYear, 12, 31);

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11'017);
static_assert(civil_from_days(-1).year == 1969 && civil_from_days(-1).month == 12 && civil_from_days(-1).day == 31);
static_assert(kMinDays == kMinDaysSinceEpoch && kMaxDays == kMaxDaysSinceEpoch);
static_assert(kMinDays * kMicrosPerDay == -8'334'601'228'800'000'000);
static_assert((kMaxDays + 1) * kMicrosPerDay - 1 == 8'210'266'876'799'999'999);

// Offsets from UTC are whole minutes, so a leap second (second 59 with
// extra nanoseconds) stays one when an offset is applied.

// "YYYY" for the years 0 to 9999, else a sign and at least four digits.
std::string format_year(std::int32_t year) {
    char buf[16];
    if (year >= 0 && year <= 9999) {
        std::snprintf(buf, sizeof buf, "%04d", static_cast<int>(year));
    } else {
        std::snprintf(buf, sizeof buf, "%+05d", static_cast<int>(year));
    }
    return buf;
}

// "YYYY-MM-DD<sep>HH:MM:SS", a leap second printed as second 60.
std::string format_date_and_time(UtcDateTime t, char separator) {
    const CivilDate date = t.date();
    const std::uint32_t sod = t.seconds_of_day();
    const std::uint32_t second = sod % 60 + (t.nanoseconds() >= kNanosPerSecond ? 1 : 0);
    char buf[32];
    std::snprintf(buf, sizeof buf, "-%02u-%02u%c%02u:%02u:%02u", static_cast<unsigned>(date.month),
                  static_cast<unsigned>(date.day), separator, sod / 3600, sod / 60 % 60, second);
    return format_year(date.year) + buf;
}

}  // namespace

std::optional<UtcDateTime> UtcDateTime::from_civil(CivilDate date, std::uint32_t hour, std::uint32_t minute,
                                                   std::uint32_t second, std::uint32_t nanoseconds) noexcept {
    if (date.year < kMinYear || date.year > kMaxYear) return std::nullopt;
    if (date.month < 1 || date.month > 12) return std::nullopt;
    if (date.day < 1 || date.day > days_in_month(date.year, date.month)) return std::nullopt;
    // A leap second is second 59 with extra nanoseconds, never second 60.
    if (hour >= 24 || minute >= 60 || second >= 60) return std::nullopt;
    return from_days(days_from_civil(date.year, date.month, date.day), hour * 3600 + minute * 60 + second,
                     nanoseconds);
}

CivilDate UtcDateTime::date() const noexcept {
    const Civil c = civil_from_days(days_);
    return CivilDate{static_cast<std::int32_t>(c.year), static_cast<std::uint8_t>(c.month),
                     static_cast<std::uint8_t>(c.day)};
}

std::int64_t to_unix_us(UtcDateTime t) noexcept {
    // At most about 8.2e18 plus a leap second's extra 1e6: inside 64 bits.
    return static_cast<std::int64_t>(t.days_since_epoch()) * kMicrosPerDay +
           static_cast<std::int64_t>(t.seconds_of_day()) * kMicrosPerSecond +
           static_cast<std::int64_t>(t.nanoseconds() / 1000);
}

std::expected<std::uint64_t, TimeReserved> optional_time_to_us(std::optional<UtcDateTime> t) noexcept {
    if (!t) return kAbsentTimeUs;
    const std::int64_t count = to_unix_us(*t);
    // -1 has the bits of the absent value.
    if (count == -1) return std::unexpected(TimeReserved{});
    return static_cast<std::uint64_t>(count);
}

std::expected<std::optional<UtcDateTime>, TimeOutOfRange> optional_time_from_us(std::uint64_t bits) noexcept {
    if (bits == kAbsentTimeUs) return std::optional<UtcDateTime>{};
    auto t = from_unix_us(static_cast<std::int64_t>(bits));
    if (!t) return std::unexpected(t.error());
    return std::optional<UtcDateTime>(*t);
}

std::string format_rfc3339(UtcDateTime t) { return format_date_and_time(t, 'T') + "Z"; }

namespace {

// "", or "." and 3, 6 or 9 digits, whichever holds the fraction whole (a
// leap second's extra second is not part of it).
void append_fraction(std::string& out, std::uint32_t nanos) {
    if (nanos >= kNanosPerSecond) nanos -= kNanosPerSecond;
    if (nanos == 0) return;
    char buf[16];
    if (nanos % 1'000'000 == 0) {
        std::snprintf(buf, sizeof buf, ".%03u", nanos / 1'000'000);
    } else if (nanos % 1000 == 0) {
        std::snprintf(buf, sizeof buf, ".%06u", nanos / 1000);
    } else {
        std::snprintf(buf, sizeof buf, ".%09u", nanos);
    }
    out += buf;
}

}  // namespace

std::string format_rfc3339_fraction(UtcDateTime t) {
    std::string out = format_date_and_time(t, 'T');
    append_fraction(out, t.nanoseconds());
    out += 'Z';
    return out;
}

std::string format_display(UtcDateTime t) {
    std::string out = format_date_and_time(t, ' ');
    append_fraction(out, t.nanoseconds());
    out += " UTC";
    return out;
}

namespace {

// A cursor over the text that never reads past its end. The first problem
// found is the one reported: a text cut short reports that, a character that
// cannot stand where it is reports that, and only a text of the right shape is
// checked for values out of range.
class Rfc3339Reader {
public:
    explicit Rfc3339Reader(std::string_view text) noexcept : text_(text) {}

    bool at_end() const noexcept { return pos_ >= text_.size(); }
    char peek() const noexcept { return text_[pos_]; }  // only when !at_end()
    void advance() noexcept { ++pos_; }

    // Exactly `count` ASCII digits.
    std::expected<std::uint32_t, std::string> digits(std::size_t count) noexcept {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (at_end()) return std::unexpected(std::string(kPrematureEnd));
            const char c = peek();
            if (c < '0' || c > '9') return std::unexpected(std::string(kInvalid));
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            advance();
        }
        return value;
    }

    std::expected<void, std::string> literal(char expected) noexcept {
        if (at_end()) return std::unexpected(std::string(kPrematureEnd));
        if (peek() != expected) return std::unexpected(std::string(kInvalid));
        advance();
        return {};
    }

    static constexpr std::string_view kPrematureEnd = "premature end of input";
    static constexpr std::string_view kInvalid = "input contains invalid characters";

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kTrailing = "trailing input";

}  // namespace

// Fraction digits beyond the ninth are accepted, as RFC 3339 sets no limit,
// and dropped: the instant is truncated to whole nanoseconds. Second 60 is
// taken as a leap second at the end of whichever minute it closes; no table of
// announced leap seconds is consulted.
std::expected<UtcDateTime, std::string> parse_rfc3339(std::string_view text) {
    Rfc3339Reader r(text);
    auto fail = [](std::string_view what) { return std::unexpected(std::string(what)); };

    const auto year = r.digits(4);
    if (!year) return std::unexpected(year.error());
    if (auto ok = r.literal('-'); !ok) return std::unexpected(ok.error());
    const auto month = r.digits(2);
    if (!month) return std::unexpected(month.error());
    if (auto ok = r.literal('-'); !ok) return std::unexpected(ok.error());
    const auto day = r.digits(2);
    if (!day) return std::unexpected(day.error());

    if (r.at_end()) return fail(Rfc3339Reader::kPrematureEnd);
    if (const char sep = r.peek(); sep != 'T' && sep != 't' && sep != ' ') return fail(Rfc3339Reader::kInvalid);
    r.advance();

    const auto hour = r.digits(2);
    if (!hour) return std::unexpected(hour.error());
    if (auto ok = r.literal(':'); !ok) return std::unexpected(ok.error());
    const auto minute = r.digits(2);
    if (!minute) return std::unexpected(minute.error());
    if (auto ok = r.literal(':'); !ok) return std::unexpected(ok.error());
    const auto second = r.digits(2);
    if (!second) return std::unexpected(second.error());

    std::uint32_t nanos = 0;
    if (!r.at_end() && r.peek() == '.') {
        r.advance();
        std::size_t count = 0;
        while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
            if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(r.peek() - '0');
            ++count;
            r.advance();
        }
        if (count == 0) return fail(r.at_end() ? Rfc3339Reader::kPrematureEnd : Rfc3339Reader::kInvalid);
        for (; count < 9; ++count) nanos *= 10;
    }

    std::int64_t offset_seconds = 0;
    std::uint32_t offset_hour = 0;
    std::uint32_t offset_minute = 0;
    if (r.at_end()) return fail(Rfc3339Reader::kPrematureEnd);
    const char zone = r.peek();
    if (zone == 'Z' || zone == 'z') {
        r.advance();
    } else if (zone == '+' || zone == '-') {
        r.advance();
        const auto oh = r.digits(2);
        if (!oh) return std::unexpected(oh.error());
        if (auto ok = r.literal(':'); !ok) return std::unexpected(ok.error());
        const auto om = r.digits(2);
        if (!om) return std::unexpected(om.error());
        offset_hour = *oh;
        offset_minute = *om;
        offset_seconds = static_cast<std::int64_t>(*oh) * 3600 + static_cast<std::int64_t>(*om) * 60;
        if (zone == '-') offset_seconds = -offset_seconds;
    } else {
        return fail(Rfc3339Reader::kInvalid);
    }
    if (!r.at_end()) return fail(kTrailing);

    // The shape is right; now the values.
    if (*month < 1 || *month > 12) return fail(kOutOfRange);
    if (*day < 1 || *day > days_in_month(*year, *month)) return fail(kOutOfRange);
    if (*hour > 23 || *minute > 59 || *second > 60) return fail(kOutOfRange);
    if (offset_hour > 23 || offset_minute > 59) return fail(kOutOfRange);

    // Second 60 is a leap second: kept as second 59 with a second's worth of
    // extra nanoseconds.
    std::uint32_t sec = *second;
    if (sec == 60) {
        sec = 59;
        nanos += kNanosPerSecond;
    }

    const std::int64_t local = days_from_civil(*year, *month, *day) * kSecondsPerDay +
                               static_cast<std::int64_t>(*hour) * 3600 + static_cast<std::int64_t>(*minute) * 60 +
                               sec;
    const std::int64_t utc = local - offset_seconds;
    const std::int64_t days = floor_div(utc, kSecondsPerDay);
    const auto sod = static_cast<std::uint32_t>(utc - days * kSecondsPerDay);
    auto t = UtcDateTime::from_days(days, sod, nanos);
    if (!t) return fail(kOutOfRange);
    return *t;
}

std::optional<Timestamps> Timestamps::from_options(std::optional<UtcDateTime> gps,
                                                   std::optional<UtcDateTime> sys) noexcept {
    if (gps && sys) return both(*gps, *sys);
    if (gps) return gps_only(*gps);
    if (sys) return sys_only(*sys);
    return std::nullopt;
}

}  // namespace korvalin
