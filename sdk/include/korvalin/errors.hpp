// The error family. Each error is a closed set of variants with a payload;
// `message()` is the text a Python user reads. Variants are declared in
// alphabetical order of their names, which gives their index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <string_view>
#include <type_traits>
#include <variant>

#include "korvalin/text.hpp"

namespace korvalin {

// Used by `DatasetTooLarge::declared`, so a size wider than 64 bits is held without wrapping.
// `__extension__` keeps pedantic builds from warning about the non-standard `__int128` type.
__extension__ typedef unsigned __int128 u128;

// Decimal text of an unsigned 128-bit number.
std::string u128_to_string(u128 value);

// Shared plumbing of the error types: a variant with typed access.
template <class... Ts>
struct ErrorVariant {
    using Variant = std::variant<Ts...>;
    // Public, so a caller can `std::visit` the payload directly instead of testing each
    // alternative with `is`.
    Variant value;

    // Accepts any payload the variant can hold. This lets a function returning a derived error
    // (through `using ErrorVariant::ErrorVariant`) return, say, `sdk_error::Io{...}` directly.
    // Excluding `ErrorVariant` itself leaves copying and moving to the implicit constructors,
    // which this template would otherwise outbid for a non-const lvalue.
    template <class T>
        requires(std::is_constructible_v<Variant, T &&> && !std::is_same_v<std::remove_cvref_t<T>, ErrorVariant>)
    ErrorVariant(T&& v) : value(std::forward<T>(v)) {}

    // `T` must appear exactly once among the alternatives. `std::holds_alternative` fails to
    // compile otherwise, so asking for a type of another error family is caught at build time.
    template <class T>
    bool is() const noexcept { return std::holds_alternative<T>(value); }
    // Null when a different alternative is held. The pointer refers into `value`, so it stays
    // valid only while this error lives unchanged.
    template <class T>
    const T* get_if() const noexcept { return std::get_if<T>(&value); }
    // The position in the declaration list. Since variants are kept in alphabetical order, adding
    // one shifts the index of every variant after it.
    std::size_t index() const noexcept { return value.index(); }
    // Equal only when both hold the same alternative with equal payloads. This needs every payload
    // to define `==`, which each struct below defaults.
    bool operator==(const ErrorVariant&) const = default;
};

// The fixed-width text field rule, for writing and for reading.
namespace field_error {
// `offset` is the byte position of the NUL inside `text`.
struct HasNul { std::string text; std::size_t offset; bool operator==(const HasNul&) const = default; };
struct MissingTerminator { std::size_t width; bool operator==(const MissingTerminator&) const = default; };
struct NotUtf8 { Utf8Error error; bool operator==(const NotUtf8&) const = default; };
struct PaddingNotNul { std::size_t offset; bool operator==(const PaddingNotNul&) const = default; };
// A row whose byte length differs from the field's fixed `width`.
struct RowSizeMismatch { std::size_t row_len; std::size_t width; bool operator==(const RowSizeMismatch&) const = default; };
// `len` is the text's length and `limit` the most the field allows.
struct TooLong { std::string text; std::size_t len; std::size_t limit; bool operator==(const TooLong&) const = default; };
}  // namespace field_error

// The nested aliases let code name a variant as `FieldError::TooLong`. The variant order in the
// base list is the index order.
struct FieldError : ErrorVariant<field_error::HasNul, field_error::MissingTerminator, field_error::NotUtf8,
                                 field_error::PaddingNotNul, field_error::RowSizeMismatch, field_error::TooLong> {
    using ErrorVariant::ErrorVariant;
    using HasNul = field_error::HasNul;
    using MissingTerminator = field_error::MissingTerminator;
    using NotUtf8 = field_error::NotUtf8;
    using PaddingNotNul = field_error::PaddingNotNul;
    using RowSizeMismatch = field_error::RowSizeMismatch;
    using TooLong = field_error::TooLong;
    // Builds the user-facing text from whichever variant is held and its payload.
    std::string message() const;
};

namespace sdk_error {
// `declared` is 128 bits while `file_len` is 64.
struct DatasetTooLarge { std::string dataset; u128 declared; std::uint64_t file_len; bool operator==(const DatasetTooLarge&) const = default; };
struct EmptyRecord { std::string group; std::string dataset; std::uint64_t row; bool operator==(const EmptyRecord&) const = default; };
struct EventMarkerWithoutTimestamp { std::uint64_t row; bool operator==(const EventMarkerWithoutTimestamp&) const = default; };
struct FixWithoutTimestamp { std::uint64_t row; bool operator==(const FixWithoutTimestamp&) const = default; };
struct Hdf5 { std::string text; bool operator==(const Hdf5&) const = default; };
// Names both sides of a bad reference: the `row` and `index` found in `group`/`column`, and the
// row count of `target_group` the index had to stay below.
struct IndexOutOfRange {
    std::string group; std::string column; std::uint64_t row; std::uint64_t index;
    std::string target_group; std::uint64_t target_rows;
    bool operator==(const IndexOutOfRange&) const = default;
};
// An input/output error: `os_error` is the operating system's error number
// (0 when there is none), `out_of_memory` the kind "out of memory";
// `description` is the text shown.
struct Io {
    // Defaults describe an error with no operating-system number and not out of memory.
    int os_error = 0; bool out_of_memory = false; std::string description;
    bool operator==(const Io&) const = default;
};
struct ReportWithoutTimestamp { std::uint64_t row; bool operator==(const ReportWithoutTimestamp&) const = default; };
struct RowCountMismatch {
    // `expected` and `found` are row counts for `dataset` within `group`.
    std::string dataset; std::string group; std::uint64_t expected; std::uint64_t found;
    bool operator==(const RowCountMismatch&) const = default;
};
struct TimestampReserved { std::string group; std::string dataset; std::uint64_t row; bool operator==(const TimestampReserved&) const = default; };
struct TimestampUsOutOfRange {
    // `value` is the raw signed timestamp read at `row`.
    std::string group; std::string dataset; std::uint64_t row; std::int64_t value;
    bool operator==(const TimestampUsOutOfRange&) const = default;
};
// `code` is the raw byte that `constellation_from_code` could not map.
struct UnknownConstellationCode { std::uint8_t code; std::string dataset; bool operator==(const UnknownConstellationCode&) const = default; };
struct UnknownConstellationName { std::string name; bool operator==(const UnknownConstellationName&) const = default; };
struct UnknownMarkerIconName { std::string name; bool operator==(const UnknownMarkerIconName&) const = default; };
// Wraps a `FieldError` with the group and dataset it was read from; `UnwritableField` does the
// same on the writing side.
struct UnreadableField { std::string group; std::string dataset; FieldError error; bool operator==(const UnreadableField&) const = default; };
// `version` is the text found, or "<missing>".
struct UnsupportedVersion { std::string version; bool operator==(const UnsupportedVersion&) const = default; };
struct UnwritableField { std::string group; std::string dataset; FieldError error; bool operator==(const UnwritableField&) const = default; };
}  // namespace sdk_error

// The error type of `read_nav_file` and `write_nav_file`. Its alternatives follow the alphabetical
// rule, so `index()` is stable only while no variant is inserted before another.
struct SdkError
    : ErrorVariant<sdk_error::DatasetTooLarge, sdk_error::EmptyRecord, sdk_error::EventMarkerWithoutTimestamp,
                   sdk_error::FixWithoutTimestamp, sdk_error::Hdf5, sdk_error::IndexOutOfRange, sdk_error::Io,
                   sdk_error::ReportWithoutTimestamp, sdk_error::RowCountMismatch, sdk_error::TimestampReserved,
                   sdk_error::TimestampUsOutOfRange, sdk_error::UnknownConstellationCode,
                   sdk_error::UnknownConstellationName, sdk_error::UnknownMarkerIconName, sdk_error::UnreadableField,
                   sdk_error::UnsupportedVersion, sdk_error::UnwritableField> {
    using ErrorVariant::ErrorVariant;
    // Dispatches on the held variant; nested errors such as `UnreadableField` include their
    // `FieldError` text.
    std::string message() const;
};

namespace build_error {
struct AnnotationsOutOfRange { std::uint64_t count; bool operator==(const AnnotationsOutOfRange&) const = default; };
struct DuplicateChannel { std::string name; bool operator==(const DuplicateChannel&) const = default; };
struct EventMarkersOutOfRange { std::uint64_t count; bool operator==(const EventMarkersOutOfRange&) const = default; };
// `time_us` is a signed microsecond time.
struct GhostTimeOutOfRange { std::int64_t time_us; bool operator==(const GhostTimeOutOfRange&) const = default; };
// Its three counts are the arguments of `join_unplaced_counts` when building the message.
struct NoNavFix {
    std::uint64_t satellite_reports; std::uint64_t annotations; std::uint64_t event_markers;
    bool operator==(const NoNavFix&) const = default;
};
}  // namespace build_error

// Returned by `NavFileBuilder::finish`.
struct BuildError : ErrorVariant<build_error::AnnotationsOutOfRange, build_error::DuplicateChannel,
                                 build_error::EventMarkersOutOfRange, build_error::GhostTimeOutOfRange,
                                 build_error::NoNavFix> {
    using ErrorVariant::ErrorVariant;
    std::string message() const;
};

// The argument of the NoNavFix message: "2 satellite report(s), 1
// annotation(s) and 3 event marker(s)"; empty when all counts are 0.
std::string join_unplaced_counts(std::uint64_t satellite_reports, std::uint64_t annotations,
                                 std::uint64_t event_markers);

// The variant path rule. Every variant holds the path.
struct EventMarkerPathError {
    // One kind per path rule broken; `path` always holds the offending text.
    enum class Kind : std::uint8_t { Empty, EmptySegment, InvalidCharacters, LeadingSlash, TooLong, TrailingSlash };
    Kind kind;
    std::string path;
    // Left at 0 for every other kind, so equality on two non-`TooLong` errors ignores it.
    std::size_t length = 0;  // TooLong only: the path's length in bytes
    // Uses `kind` to choose the text and `path` (and `length` for `TooLong`) as its arguments.
    std::string message() const;
    bool operator==(const EventMarkerPathError&) const = default;
};

namespace channel_error {
// `offset` is the byte position of the NUL in the channel's description.
struct DescriptionNul { std::string name; std::size_t offset; bool operator==(const DescriptionNul&) const = default; };
struct DuplicateComponent { std::string name; std::string label; bool operator==(const DuplicateComponent&) const = default; };
struct EmptyComponents { std::string name; bool operator==(const EmptyComponents&) const = default; };
struct InvalidComponentLabel { std::string name; std::string label; bool operator==(const InvalidComponentLabel&) const = default; };
struct InvalidName { std::string name; bool operator==(const InvalidName&) const = default; };
struct InvalidPeriod { std::string name; bool operator==(const InvalidPeriod&) const = default; };
// `expected` and `given` are value counts for the channel `name`.
struct MismatchedValueCount { std::string name; std::uint64_t expected; std::uint64_t given; bool operator==(const MismatchedValueCount&) const = default; };
struct PeriodWithoutAngularUnit { std::string name; bool operator==(const PeriodWithoutAngularUnit&) const = default; };
struct UnwritableLegacyUnit { std::string name; std::string label; bool operator==(const UnwritableLegacyUnit&) const = default; };
}  // namespace channel_error

// Each variant carries the channel `name`, so the message can say which channel failed.
struct ChannelError
    : ErrorVariant<channel_error::DescriptionNul, channel_error::DuplicateComponent, channel_error::EmptyComponents,
                   channel_error::InvalidComponentLabel, channel_error::InvalidName, channel_error::InvalidPeriod,
                   channel_error::MismatchedValueCount, channel_error::PeriodWithoutAngularUnit,
                   channel_error::UnwritableLegacyUnit> {
    using ErrorVariant::ErrorVariant;
    std::string message() const;
};

// Declared alphabetically; `meta_field_label` gives the text, where `TravelMode` reads "travel
// mode".
enum class MetaField : std::uint8_t { Device, Identity, Notes, Title, TravelMode };
// "device", "identity", "notes", "title", "travel mode".
std::string_view meta_field_label(MetaField field) noexcept;

struct MetaError {
    MetaField field;
    // A byte position within the text of `field`.
    std::size_t offset;
    std::string message() const;
    bool operator==(const MetaError&) const = default;
};

namespace event_marker_error {
// Reuses the fixed-width field rule for the marker's annotation text.
struct Annotation { FieldError error; bool operator==(const Annotation&) const = default; };
struct Path { EventMarkerPathError error; bool operator==(const Path&) const = default; };
}  // namespace event_marker_error

// Either the annotation text or the variant path failed, each keeping its own nested error.
struct EventMarkerError : ErrorVariant<event_marker_error::Annotation, event_marker_error::Path> {
    using ErrorVariant::ErrorVariant;
    std::string message() const;
};

namespace event_marker_style_error {
// `color` is the text that was rejected.
struct Color { std::string color; bool operator==(const Color&) const = default; };
struct IconName { FieldError error; bool operator==(const IconName&) const = default; };
struct Path { EventMarkerPathError error; bool operator==(const Path&) const = default; };
}  // namespace event_marker_style_error

// Each of its three variants names the part of the style that failed: colour, icon name or path.
struct EventMarkerStyleError
    : ErrorVariant<event_marker_style_error::Color, event_marker_style_error::IconName, event_marker_style_error::Path> {
    using ErrorVariant::ErrorVariant;
    std::string message() const;
};

}  // namespace korvalin
