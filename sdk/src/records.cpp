// The validating constructors of the recording's records and the two text
// rules they share. Each check runs in a fixed order and the first failure
// is the one reported, so a malformed input always names the same fault.
#include "korvalin/records.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace korvalin {

namespace {

// The position of the first NUL byte in the text, or absent when there is none; the callers report
// this position in their errors.
std::optional<std::size_t> first_nul(std::string_view text) noexcept {
    const std::size_t pos = text.find('\0');
    if (pos == std::string_view::npos) return std::nullopt;
    return pos;
}

// ASCII letters, digits, '-', '_' and '/' only, so every byte of a multibyte UTF-8 character (0x80
// and above) is refused.
bool is_path_byte(unsigned char b) noexcept {
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '_' ||
           b == '/';
}

}  // namespace

// A lowercase ASCII letter or '_' first, then lowercase letters, digits or '_'; empty text fails.
// For example, "speed_2" and "_x" pass, while "2speed", "Speed" and "a-b" fail.
bool is_lowercase_identifier(std::string_view text) noexcept {
    if (text.empty()) return false;
    const char first = text.front();
    if (!((first >= 'a' && first <= 'z') || first == '_')) return false;
    for (const char c : text.substr(1)) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

// The checks run as empty, leading slash, trailing slash, empty segment, length, characters, so
// "/a//" reports LeadingSlash and a long path with a bad byte reports TooLong. A path must be
// shorter than kVariantPathWidth bytes.
std::expected<void, EventMarkerPathError> validate_variant_path(std::string_view path) {
    using Kind = EventMarkerPathError::Kind;
    // Each error carries a copy of the whole path; the length is filled in only for TooLong and is
    // zero for every other kind.
    const auto fail = [&](Kind kind) {
        return std::unexpected(EventMarkerPathError{kind, std::string(path), kind == Kind::TooLong ? path.size() : 0});
    };
    if (path.empty()) return fail(Kind::Empty);
    if (path.front() == '/') return fail(Kind::LeadingSlash);
    if (path.back() == '/') return fail(Kind::TrailingSlash);
    // Only interior empty segments remain to be found here, since an empty segment at either end
    // was already reported as a leading or trailing slash.
    if (path.find("//") != std::string_view::npos) return fail(Kind::EmptySegment);
    if (path.size() >= kVariantPathWidth) return fail(Kind::TooLong);
    for (const char c : path) {
        if (!is_path_byte(static_cast<unsigned char>(c))) return fail(Kind::InvalidCharacters);
    }
    return {};
}

// Absent text and empty text both come back as absent, so a stored field never holds "". Text is
// taken by value and moved into whichever error it produces.
std::expected<std::optional<std::string>, FieldError> check_field_text(std::optional<std::string> text,
                                                                       std::size_t width) {
    if (!text || text->empty()) return std::optional<std::string>{};
    // A NUL is looked for before the length, so a text that is both too long
    // and holds a NUL reports the NUL.
    if (const auto nul = first_nul(*text)) {
        return std::unexpected(FieldError(FieldError::HasNul{std::move(*text), *nul}));
    }
    // A field of width w keeps one byte for its terminator.
    const std::size_t limit = width == 0 ? 0 : width - 1;
    // With width 4 the limit is 3, so "abc" passes and "abcd" fails with length 4 and limit 3;
    // width 0 rejects any non-empty text.
    if (text->size() > limit) {
        const std::size_t len = text->size();
        return std::unexpected(FieldError(FieldError::TooLong{std::move(*text), len, limit}));
    }
    return text;
}

// Only NUL bytes are checked: the texts in the order title, device, notes, identity, then the
// travel mode's name. The first NUL found is reported with its field and position, and the fields
// are moved in only after every check passes.
std::expected<Meta, MetaError> Meta::create(std::optional<std::string> title, std::optional<std::string> device,
                                            std::optional<std::string> notes, std::optional<std::string> identity,
                                            std::optional<TravelMode> travel_mode) {
    // Pointers to the parameters let one loop check each text, with its field, without copying it.
    const std::pair<const std::optional<std::string>*, MetaField> texts[] = {
        {&title, MetaField::Title},
        {&device, MetaField::Device},
        {&notes, MetaField::Notes},
        {&identity, MetaField::Identity},
    };
    for (const auto& [text, field] : texts) {
        if (*text) {
            if (const auto nul = first_nul(**text)) return std::unexpected(MetaError{field, *nul});
        }
    }
    if (travel_mode) {
        if (const auto nul = first_nul(travel_mode->name())) {
            return std::unexpected(MetaError{MetaField::TravelMode, *nul});
        }
    }
    Meta meta;
    meta.title = std::move(title);
    meta.device = std::move(device);
    meta.notes = std::move(notes);
    meta.identity = std::move(identity);
    meta.travel_mode = std::move(travel_mode);
    return meta;
}

// The path is checked before the annotation, so an input bad in both reports the path. An empty
// annotation is stored as absent.
std::expected<EventMarker, EventMarkerError> EventMarker::create(std::string variant_path, UtcDateTime sys_time,
                                                                 std::optional<std::string> annotation) {
    if (auto valid = validate_variant_path(variant_path); !valid) {
        return std::unexpected(EventMarkerError(event_marker_error::Path{std::move(valid.error())}));
    }
    auto checked = check_field_text(std::move(annotation), kAnnotationWidth);
    if (!checked) return std::unexpected(EventMarkerError(event_marker_error::Annotation{std::move(checked.error())}));
    return EventMarker{std::move(variant_path), sys_time, std::move(*checked)};
}

std::expected<EventMarkerStyle, EventMarkerStyleError> EventMarkerStyle::create(std::string variant_path,
                                                                                StyleIcon icon,
                                                                                std::optional<std::string> color) {
    if (auto valid = validate_variant_path(variant_path); !valid) {
        return std::unexpected(EventMarkerStyleError(event_marker_style_error::Path{std::move(valid.error())}));
    }
    // The name is copied into a string because the check below takes a copy, and icon_name is
    // still needed intact for the icon lookup at the end.
    std::string icon_name(icon.name());
    if (auto checked = check_field_text(icon_name, kIconNameWidth); !checked) {
        return std::unexpected(EventMarkerStyleError(event_marker_style_error::IconName{std::move(checked.error())}));
    }
    // An absent or empty colour leaves style_color default-constructed; a given colour must parse
    // as the Hex kind.
    StyleColor style_color;
    if (color && !color->empty()) {
        style_color = style_color_from_text(*color);
        // Only a file may carry a colour outside the "#RRGGBB" form.
        if (style_color.kind != StyleColor::Kind::Hex) {
            return std::unexpected(EventMarkerStyleError(event_marker_style_error::Color{std::move(*color)}));
        }
    }
    // Through the name, so that an unrecognized name that is in fact one of
    // the known icons becomes that icon.
    return EventMarkerStyle{std::move(variant_path), style_icon_from_name(std::move(icon_name)),
                            std::move(style_color)};
}

// The checks run in a fixed order: name, description NUL, legacy unit, component labels, value
// count, then period. Each error names the channel.
std::expected<Channel, ChannelError> Channel::create(std::string name, std::optional<ChannelUnit> unit,
                                                     std::optional<double> period_deg,
                                                     std::optional<std::string> description,
                                                     std::optional<std::vector<std::string>> components,
                                                     std::vector<UtcDateTime> times, std::vector<double> values) {
    namespace ce = channel_error;
    if (!is_lowercase_identifier(name)) return std::unexpected(ChannelError(ce::InvalidName{std::move(name)}));

    if (description && !description->empty()) {
        if (const auto nul = first_nul(*description)) {
            return std::unexpected(ChannelError(ce::DescriptionNul{std::move(name), *nul}));
        }
    }

    // A legacy unit is refused here, with its label in the error.
    if (unit && unit->kind() == ChannelUnit::Kind::Legacy) {
        return std::unexpected(ChannelError(ce::UnwritableLegacyUnit{std::move(name), std::string(unit->label())}));
    }

    std::vector<std::string> labels;
    if (components) {
        // A list given but empty is an error; no list at all makes a scalar channel with one value
        // per time.
        if (components->empty()) return std::unexpected(ChannelError(ce::EmptyComponents{std::move(name)}));
        // A set of the labels seen so far keeps wide vector channels cheap.
        std::unordered_set<std::string_view> seen;
        seen.reserve(components->size());
        for (const std::string& label : *components) {
            if (!is_lowercase_identifier(label)) {
                return std::unexpected(ChannelError(ce::InvalidComponentLabel{std::move(name), label}));
            }
            // The insert fails for a label already seen, so the first repeated label is reported,
            // after that label has passed the identifier check.
            if (!seen.insert(label).second) {
                return std::unexpected(ChannelError(ce::DuplicateComponent{std::move(name), label}));
            }
        }
        labels = std::move(*components);
    }

    // times x max(1, k) can exceed 64 bits; an overflowing product can never
    // match the given count, and is reported as the largest 64-bit value.
    const std::uint64_t per_row = labels.empty() ? 1 : static_cast<std::uint64_t>(labels.size());
    std::uint64_t expected = 0;
    // For example, 3 times with components {"x","y"} gives 6, so exactly 6 values are required;
    // with no components, 3 values are required.
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(times.size()), per_row, &expected)) {
        expected = std::numeric_limits<std::uint64_t>::max();
    }
    const auto given = static_cast<std::uint64_t>(values.size());
    if (expected != given) {
        return std::unexpected(ChannelError(ce::MismatchedValueCount{std::move(name), expected, given}));
    }

    // Zero, negative, infinite and NaN periods fail. A period then needs a unit that is recognized
    // and of kind Deg; no unit or an unrecognized unit fails.
    if (period_deg) {
        if (!std::isfinite(*period_deg) || !(*period_deg > 0.0)) {
            return std::unexpected(ChannelError(ce::InvalidPeriod{std::move(name)}));
        }
        const auto recognized = unit ? unit->unit() : std::nullopt;
        if (!recognized || recognized->kind != UnitKind::Deg) {
            return std::unexpected(ChannelError(ce::PeriodWithoutAngularUnit{std::move(name)}));
        }
    }

    // The fields are filled only after all checks pass; a scalar channel stores an empty
    // components vector.
    Channel channel;
    channel.name = std::move(name);
    channel.unit = std::move(unit);
    channel.times = std::move(times);
    channel.values = std::move(values);
    channel.components = std::move(labels);
    channel.period_deg = period_deg;
    channel.description = std::move(description);
    return channel;
}

}  // namespace korvalin
