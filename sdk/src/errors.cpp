// Display texts of the error family. These are the messages a Python user
// reads, so every template here is part of the public surface.
#include "korvalin/errors.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "korvalin/text.hpp"

namespace korvalin {
namespace {

// Merges the lambdas into one visitor, so std::visit picks the lambda whose parameter matches the
// active alternative. A variant alternative with no lambda fails to compile.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
// Lets Overloaded{...} deduce its bases from the lambdas written in braces.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Concatenates the pieces of a message in one allocation.
std::string cat(std::initializer_list<std::string_view> pieces) {
    // Sums the sizes first so that one reserve covers the whole message, and the appends below
    // never reallocate.
    std::size_t total = 0;
    for (auto p : pieces) total += p.size();
    std::string out;
    out.reserve(total);
    for (auto p : pieces) out.append(p);
    return out;
}

// There are separate signed and unsigned overloads; narrower fields are wrapped in std::uint64_t{}
// at the call sites so that the unsigned one is chosen without ambiguity.
std::string num(std::uint64_t v) { return std::to_string(v); }
std::string num(std::int64_t v) { return std::to_string(v); }

// A variant can only be valueless after a throwing assignment, which the
// core never lets escape; stay total anyway instead of letting visit throw.
template <class V, class F>
std::string visit_message(const V& v, F&& f) {
    // A valueless variant gives an empty message.
    if (v.valueless_by_exception()) return {};
    return std::visit(std::forward<F>(f), v);
}

}  // namespace

// Writes digits from the end of the buffer backwards. For example, 305 fills buf[39]='5',
// buf[38]='0', buf[37]='3', leaves pos at 37 and returns 3 characters.
std::string u128_to_string(u128 value) {
    // 2^128 - 1 has 39 decimal digits.
    char buf[40];
    std::size_t pos = sizeof buf;
    // A do-while rather than a while, so that zero still produces one digit, "0".
    do {
        // The remainder is below 10, so narrowing it to unsigned keeps it exactly.
        buf[--pos] = static_cast<char>('0' + static_cast<unsigned>(value % 10));
        value /= 10;
    } while (value != 0);
    return std::string(buf + pos, sizeof buf - pos);
}

std::string FieldError::message() const {
    return visit_message(
        value, Overloaded{
                   [](const HasNul& e) { return cat({quoted(e.text), " has a nul byte at offset ", num(std::uint64_t{e.offset})}); },
                   [](const MissingTerminator& e) {
                       return cat({"the field row has no nul terminator in its ", num(std::uint64_t{e.width}), " bytes"});
                   },
                   [](const NotUtf8& e) { return cat({"the field row is not UTF-8: ", e.error.message()}); },
                   [](const PaddingNotNul& e) {
                       return cat({"the field row has a non-nul byte at offset ", num(std::uint64_t{e.offset}),
                                   ", past its nul terminator"});
                   },
                   [](const RowSizeMismatch& e) {
                       return cat({"a field row of ", num(std::uint64_t{e.row_len}), " bytes, where the field is ",
                                   num(std::uint64_t{e.width}), " bytes wide"});
                   },
                   [](const TooLong& e) {
                       return cat({quoted(e.text), " is ", num(std::uint64_t{e.len}), " bytes, past the ",
                                   num(std::uint64_t{e.limit}), " bytes the field holds"});
                   },
               });
}

std::string SdkError::message() const {
    using namespace sdk_error;
    return visit_message(
        value,
        Overloaded{
            [](const DatasetTooLarge& e) {
                // declared is a u128, and num has no 128-bit overload, so it goes through
                // u128_to_string.
                return cat({"dataset ", quoted(e.dataset), " declares ", u128_to_string(e.declared),
                            " bytes of data, past what a ", num(e.file_len), "-byte file can hold"});
            },
            [](const EmptyRecord& e) { return cat({e.group, "/", e.dataset, ": record ", num(e.row), " is empty"}); },
            [](const EventMarkerWithoutTimestamp& e) {
                return cat({"event marker ", num(e.row), " has no timestamp"});
            },
            [](const FixWithoutTimestamp& e) {
                return cat({"nav point ", num(e.row), " has neither a receiver nor a host timestamp"});
            },
            [](const Hdf5& e) { return cat({"HDF5 error: ", e.text}); },
            [](const IndexOutOfRange& e) {
                // For example, row 3 of "events" holding index 12 against a 10-row target reads
                // "events/idx: record 3 holds index 12, past the row count of fixes (10)".
                return cat({e.group, "/", e.column, ": record ", num(e.row), " holds index ", num(e.index),
                            ", past the row count of ", e.target_group, " (", num(e.target_rows), ")"});
            },
            [](const Io& e) { return cat({"I/O error: ", e.description}); },
            [](const ReportWithoutTimestamp& e) {
                return cat({"satellite report ", num(e.row), " has neither a receiver nor a host timestamp"});
            },
            [](const RowCountMismatch& e) {
                // Both names are quoted but the counts are not, so the message reads as: dataset
                // "x" in group "y": expected 5 rows but found 4.
                return cat({"dataset ", quoted(e.dataset), " in group ", quoted(e.group), ": expected ",
                            num(e.expected), " rows but found ", num(e.found)});
            },
            [](const TimestampReserved& e) {
                return cat({e.group, "/", e.dataset, ": record ", num(e.row),
                            " has the microsecond count reserved for an absent timestamp"});
            },
            [](const TimestampUsOutOfRange& e) {
                return cat({e.group, "/", e.dataset, ": record ", num(e.row), " holds ", num(e.value),
                            " microseconds, past the range a UTC timestamp covers"});
            },
            [](const UnknownConstellationCode& e) {
                return cat({"unknown constellation code ", num(std::uint64_t{e.code}), " in dataset ",
                            quoted(e.dataset)});
            },
            [](const UnknownConstellationName& e) { return cat({"unknown constellation name ", quoted(e.name)}); },
            [](const UnknownMarkerIconName& e) { return cat({"unknown marker icon name ", quoted(e.name)}); },
            [](const UnreadableField& e) { return cat({e.group, "/", e.dataset, ": ", e.error.message()}); },
            [](const UnsupportedVersion& e) {
                return cat({"unsupported Korvalin file version: ", quoted(e.version)});
            },
            [](const UnwritableField& e) { return cat({e.group, "/", e.dataset, ": ", e.error.message()}); },
        });
}

// Builds an English list of the non-zero counts only. For example, (2, 0, 3) gives "2 satellite
// report(s) and 3 event marker(s)", and (1, 1, 1) gives "1 satellite report(s), 1 annotation(s)
// and 1 event marker(s)". When all three are zero, the result is empty.
std::string join_unplaced_counts(std::uint64_t satellite_reports, std::uint64_t annotations,
                                 std::uint64_t event_markers) {
    std::string pieces[3];
    std::size_t n = 0;
    if (satellite_reports != 0) pieces[n++] = num(satellite_reports) + " satellite report(s)";
    if (annotations != 0) pieces[n++] = num(annotations) + " annotation(s)";
    if (event_markers != 0) pieces[n++] = num(event_markers) + " event marker(s)";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        // The last piece is joined with " and " and the earlier ones with ", ", so there is no
        // comma before the "and".
        if (i > 0) out += (i + 1 == n) ? " and " : ", ";
        out += pieces[i];
    }
    return out;
}

std::string BuildError::message() const {
    using namespace build_error;
    return visit_message(
        value, Overloaded{
                   [](const AnnotationsOutOfRange& e) {
                       return cat({num(e.count), " annotation(s) fall outside the nav fix time range"});
                   },
                   [](const DuplicateChannel& e) {
                       return cat({"two channels share the name ", quoted(e.name), "; channel names must be unique"});
                   },
                   [](const EventMarkersOutOfRange& e) {
                       return cat({num(e.count), " event marker(s) fall outside the nav fix time range"});
                   },
                   [](const GhostTimeOutOfRange& e) {
                       return cat({"a ghost nav fix at ", num(e.time_us),
                                   " microseconds is past the range a UTC timestamp covers"});
                   },
                   [](const NoNavFix& e) {
                       // The joined counts open the sentence, so the NoNavFix wording depends on
                       // join_unplaced_counts.
                       return cat({join_unplaced_counts(e.satellite_reports, e.annotations, e.event_markers),
                                   " have no nav fix to take a position from: at least one nav fix is required"});
                   },
               });
}

std::string EventMarkerPathError::message() const {
    std::string out = cat({"invalid event marker variant path ", quoted(path), ": "});
    // There is no default branch. A kind outside the listed cases appends nothing and leaves the
    // message ending in ": ".
    switch (kind) {
        case Kind::Empty: out += "path is empty"; break;
        case Kind::EmptySegment: out += "contains '//'"; break;
        case Kind::InvalidCharacters:
            out += "contains characters outside ASCII alphanumeric, hyphen, underscore, and slash";
            break;
        case Kind::LeadingSlash: out += "starts with '/'"; break;
        case Kind::TooLong:
            // The 255-byte limit is fixed text here; it is not read from a constant, so it has to
            // change together with the path field's size.
            out += cat({num(std::uint64_t{length}), " bytes, past the 255 bytes the field holds"});
            break;
        case Kind::TrailingSlash: out += "ends with '/'"; break;
    }
    return out;
}

std::string ChannelError::message() const {
    using namespace channel_error;
    return visit_message(
        value,
        Overloaded{
            [](const DescriptionNul& e) {
                return cat({"channel ", quoted(e.name), ": the description has a nul byte at offset ",
                            num(std::uint64_t{e.offset})});
            },
            [](const DuplicateComponent& e) {
                return cat({"channel ", quoted(e.name), ": duplicate component label ", quoted(e.label)});
            },
            [](const EmptyComponents& e) {
                return cat({"channel ", quoted(e.name), ": a vector channel needs at least one component"});
            },
            [](const InvalidComponentLabel& e) {
                return cat({"channel ", quoted(e.name), ": invalid component label ", quoted(e.label),
                            ": must be a lowercase identifier"});
            },
            [](const InvalidName& e) {
                return cat({"invalid channel name ", quoted(e.name),
                            ": must be a lowercase identifier (a lowercase letter or underscore, then lowercase "
                            "letters, digits, or underscores)"});
            },
            [](const InvalidPeriod& e) {
                return cat({"channel ", quoted(e.name), ": wrap period must be finite and positive"});
            },
            [](const MismatchedValueCount& e) {
                return cat({"channel ", quoted(e.name), ": expected ", num(e.expected), " values but got ",
                            num(e.given)});
            },
            [](const PeriodWithoutAngularUnit& e) {
                return cat({"channel ", quoted(e.name), ": wrap period requires a recognized angular unit"});
            },
            [](const UnwritableLegacyUnit& e) {
                return cat({"channel ", quoted(e.name), ": legacy unit metadata ", quoted(e.label),
                            " is not valid writer input"});
            },
        });
}

// The labels are lowercase because MetaError::message places them mid-sentence. A value outside
// the enumerators returns empty text.
std::string_view meta_field_label(MetaField field) noexcept {
    switch (field) {
        case MetaField::Device: return "device";
        case MetaField::Identity: return "identity";
        case MetaField::Notes: return "notes";
        case MetaField::Title: return "title";
        case MetaField::TravelMode: return "travel mode";
    }
    return {};
}

std::string MetaError::message() const {
    // For example, Notes at offset 4 gives "the notes value has a nul byte at offset 4".
    return cat({"the ", meta_field_label(field), " value has a nul byte at offset ", num(std::uint64_t{offset})});
}

std::string EventMarkerError::message() const {
    using namespace event_marker_error;
    return visit_message(
        value, Overloaded{
                   [](const Annotation& e) { return cat({"invalid event marker annotation: ", e.error.message()}); },
                   [](const Path& e) { return e.error.message(); },
               });
}

std::string EventMarkerStyleError::message() const {
    using namespace event_marker_style_error;
    return visit_message(
        value, Overloaded{
                   [](const Color& e) {
                       // The rejected text is quoted, so leading or trailing spaces stay visible
                       // to the reader.
                       return cat({"invalid event marker color ", quoted(e.color), ": expected the #RRGGBB form"});
                   },
                   [](const IconName& e) { return cat({"invalid event marker icon name: ", e.error.message()}); },
                   [](const Path& e) { return e.error.message(); },
               });
}

}  // namespace korvalin
