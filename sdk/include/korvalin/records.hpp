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

// One position fix. No range checks: NaN and infinities are kept.
struct NavFix {
    double lat = 0.0;
    double lon = 0.0;
    Timestamps timestamps = Timestamps::gps_only({});
    std::optional<double> heading;
    std::optional<double> speed_mps;
    std::optional<double> eph_m;
};

struct Satellite {
    Constellation constellation = Constellation::Gps;
    std::uint32_t prn = 0;
    bool in_fix = false;
    std::optional<float> elevation;
    std::optional<float> azimuth;
    std::optional<float> snr;
};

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
