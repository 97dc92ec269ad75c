/*
 * Saturating conversions into signed 64-bit microsecond counts: doubles, 128-bit values, sums and
 * durations that fall outside the int64 range are clamped to its limits instead of overflowing, so
 * the time arithmetic built on them stays total.
 */
#include <cmath>
#include <cstdint>
#include <limits>

#include "builder/pipeline.hpp"

namespace korvalin::builder {

namespace {
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
}  // namespace

std::int64_t round_toward_zero(double x) noexcept {
    // NaN has no integer value and becomes 0.
    if (std::isnan(x)) return 0;
    // 2^63 is exact as a double; every double below it and at or above -2^63
    // converts without leaving the range.
    if (x >= 9223372036854775808.0) return kMax;
    if (x < -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(x);
}

std::int64_t clamp_to_i64(i128 v) noexcept {
    if (v > static_cast<i128>(kMax)) return kMax;
    if (v < static_cast<i128>(kMin)) return kMin;
    return static_cast<std::int64_t>(v);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
    return clamp_to_i64(static_cast<i128>(a) + static_cast<i128>(b));
}

// Nanoseconds below a whole microsecond are dropped: 1 s and 1,500 ns give 1,000,001; more than
// about 9.2e12 seconds clamps to kMax.
std::int64_t window_us(Duration window) noexcept {
    const u128 us = static_cast<u128>(window.seconds) * 1'000'000u + window.nanoseconds / 1000u;
    return us > static_cast<u128>(kMax) ? kMax : static_cast<std::int64_t>(us);
}

}  // namespace korvalin::builder
