// The records a recording is made of, with the variant path rule, the
// fixed-width text field rule and the validating constructors.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvalin/enums.hpp"
#include "korvalin/errors.hpp"
#include "korvalin/time.hpp"
#include "korvalin/units.hpp"

namespace korvalin {

// Field widths of the fixed-width text columns (a field of width w holds at
// most w - 1 bytes).
inline constexpr std::size_t kLabelWidth = 256;
inline constexpr std::size_t kVariantPathWidth = 256;
inline constexpr std::size_t kAnnotationWidth = 512;
inline constexpr std::size_t kIconNameWidth = 32;
inline constexpr std::size_t kColorWidth = 8;

// The optional members of NavFix and Satellite are kept bare, with one byte
// of presence bits, rather than as std::optional (which pads a double to 16
// bytes and a float to 8): a decoded file holds one fix per nav point and a
// dozen satellites per report, millions of them in a long recording. They
// are read and written as optionals through the accessors. An absent
// value's stored bits are always zero, so that no copy or comparison can
// see what was there before; a present NaN stays present.
namespace detail {

template <class T>
constexpr std::optional<T> slot(std::uint8_t present, std::uint8_t bit, T value) noexcept {
    return (present & bit) != 0 ? std::optional<T>(value) : std::nullopt;
}

template <class T>
constexpr void set_slot(std::uint8_t& present, std::uint8_t bit, T& slot, std::optional<T> value) noexcept {
    slot = value.value_or(T{});
    present = static_cast<std::uint8_t>(value ? present | bit : present & ~bit);
}

}  // namespace detail

// One position fix. No range checks: NaN and infinities are kept.
struct NavFix {
    double lat = 0.0;
    double lon = 0.0;
    Timestamps timestamps = Timestamps::gps_only({});

    NavFix() noexcept = default;
    NavFix(double latitude, double longitude, Timestamps times, std::optional<double> heading_deg = {},
           std::optional<double> speed = {}, std::optional<double> eph = {}) noexcept
        : lat(latitude), lon(longitude), timestamps(times) {
        set_heading(heading_deg);
        set_speed_mps(speed);
        set_eph_m(eph);
    }

    std::optional<double> heading() const noexcept { return detail::slot(present_, kHeading, heading_); }
    std::optional<double> speed_mps() const noexcept { return detail::slot(present_, kSpeed, speed_mps_); }
    std::optional<double> eph_m() const noexcept { return detail::slot(present_, kEph, eph_m_); }
    void set_heading(std::optional<double> value) noexcept { detail::set_slot(present_, kHeading, heading_, value); }
    void set_speed_mps(std::optional<double> value) noexcept { detail::set_slot(present_, kSpeed, speed_mps_, value); }
    void set_eph_m(std::optional<double> value) noexcept { detail::set_slot(present_, kEph, eph_m_, value); }

    // Field by field, each optional as std::optional compares: absent equals
    // absent, present values compare as doubles (NaN equals nothing, -0.0
    // equals 0.0). Absent values are stored as zero, so the bare slots
    // compare the same way.
    friend bool operator==(const NavFix& a, const NavFix& b) noexcept {
        return a.lat == b.lat && a.lon == b.lon && a.timestamps == b.timestamps && a.present_ == b.present_ &&
               a.heading_ == b.heading_ && a.speed_mps_ == b.speed_mps_ && a.eph_m_ == b.eph_m_;
    }

private:
    static constexpr std::uint8_t kHeading = 1;
    static constexpr std::uint8_t kSpeed = 2;
    static constexpr std::uint8_t kEph = 4;
    // In the padding after the timestamps.
    std::uint8_t present_ = 0;
    double heading_ = 0.0;
    double speed_mps_ = 0.0;
    double eph_m_ = 0.0;
};

struct Satellite {
    std::uint32_t prn = 0;
    Constellation constellation = Constellation::Gps;
    bool in_fix = false;

    Satellite() noexcept = default;
    Satellite(Constellation system, std::uint32_t number, bool used_in_fix = false,
              std::optional<float> elevation_deg = {}, std::optional<float> azimuth_deg = {},
              std::optional<float> snr_dbhz = {}) noexcept
        : prn(number), constellation(system), in_fix(used_in_fix) {
        set_elevation(elevation_deg);
        set_azimuth(azimuth_deg);
        set_snr(snr_dbhz);
    }

    std::optional<float> elevation() const noexcept { return detail::slot(present_, kElevation, elevation_); }
    std::optional<float> azimuth() const noexcept { return detail::slot(present_, kAzimuth, azimuth_); }
    std::optional<float> snr() const noexcept { return detail::slot(present_, kSnr, snr_); }
    void set_elevation(std::optional<float> value) noexcept {
        detail::set_slot(present_, kElevation, elevation_, value);
    }
    void set_azimuth(std::optional<float> value) noexcept { detail::set_slot(present_, kAzimuth, azimuth_, value); }
    void set_snr(std::optional<float> value) noexcept { detail::set_slot(present_, kSnr, snr_, value); }

    // Field by field, the optionals as std::optional compares them (see
    // NavFix).
    friend bool operator==(const Satellite& a, const Satellite& b) noexcept {
        return a.constellation == b.constellation && a.prn == b.prn && a.in_fix == b.in_fix &&
               a.present_ == b.present_ && a.elevation_ == b.elevation_ && a.azimuth_ == b.azimuth_ &&
               a.snr_ == b.snr_;
    }

private:
    static constexpr std::uint8_t kElevation = 1;
    static constexpr std::uint8_t kAzimuth = 2;
    static constexpr std::uint8_t kSnr = 4;
    std::uint8_t present_ = 0;
    float elevation_ = 0.0f;
    float azimuth_ = 0.0f;
    float snr_ = 0.0f;
};

// The sizes the layouts above are for: a decoded file's rows are mostly
// fixes and satellites, so a byte more in either is megabytes more per
// recording. (A double is 4-byte aligned on some 32-bit targets, where
// the fix is smaller still.)
static_assert(sizeof(Satellite) == 20, "prn, three floats and four bytes of constellation, in_fix and presence");
static_assert(alignof(double) != 8 || sizeof(NavFix) == 72,
              "five doubles, the 28-byte timestamps and the presence byte in the padding after them");

struct SatelliteReport {
    std::vector<Satellite> tracked;
    Timestamps timestamps = Timestamps::gps_only({});
};

struct Annotation {
    UtcDateTime time;
    std::optional<std::string> label;  // never empty when present
    AnnotationIcon icon = MarkerIcon::Pin;
};

struct EventMarker {
    std::string variant_path;
    UtcDateTime sys_time;
    std::optional<std::string> annotation;  // never empty when present

    static std::expected<EventMarker, EventMarkerError> create(std::string variant_path, UtcDateTime sys_time,
                                                               std::optional<std::string> annotation);
};

struct EventMarkerStyle {
    std::string variant_path;
    StyleIcon icon;
    StyleColor color;

    static std::expected<EventMarkerStyle, EventMarkerStyleError> create(std::string variant_path, StyleIcon icon,
                                                                         std::optional<std::string> color);
};

struct Channel {
    std::string name;
    std::optional<ChannelUnit> unit;
    std::vector<UtcDateTime> times;
    std::vector<double> values;            // row-major, rows x max(1, components)
    std::vector<std::string> components;   // empty for a scalar channel
    std::optional<double> period_deg;
    std::optional<std::string> description;

    // `components` absent means a scalar channel.
    static std::expected<Channel, ChannelError> create(std::string name, std::optional<ChannelUnit> unit,
                                                       std::optional<double> period_deg,
                                                       std::optional<std::string> description,
                                                       std::optional<std::vector<std::string>> components,
                                                       std::vector<UtcDateTime> times, std::vector<double> values);
};

struct Meta {
    std::optional<std::string> title;
    std::optional<std::string> device;
    std::optional<std::string> notes;
    std::optional<std::string> identity;
    std::optional<TravelMode> travel_mode;
    std::optional<std::string> sdk_version;
    std::optional<std::string> sdk_git_commit;
    std::optional<UtcDateTime> sdk_commit_time;

    // Checks the texts for NUL bytes; the provenance fields stay absent.
    static std::expected<Meta, MetaError> create(std::optional<std::string> title, std::optional<std::string> device,
                                                 std::optional<std::string> notes,
                                                 std::optional<std::string> identity,
                                                 std::optional<TravelMode> travel_mode);
};

// Lower-case identifier: [a-z_][a-z0-9_]* (ASCII).
bool is_lowercase_identifier(std::string_view text) noexcept;

std::expected<void, EventMarkerPathError> validate_variant_path(std::string_view path);

// The text field rule for a field of `width` bytes: absent for an absent or
// empty text, else the text, or HasNul / TooLong.
std::expected<std::optional<std::string>, FieldError> check_field_text(std::optional<std::string> text,
                                                                       std::size_t width);

}  // namespace korvalin
