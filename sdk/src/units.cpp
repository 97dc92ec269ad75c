// The unit catalog and the tolerant label parser.
//
// The parser is deliberately small and literal: it trims, looks the whole
// label up in an alias table, normalises the ways people write "squared",
// and then reads at most three "/"-separated parts. Everything it returns
// is a row of UNIT_CATALOG, so a unit's label is always the canonical one
// and never what the user typed.
#include "korvalin/units.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "korvalin/text.hpp"
#include "units_internal.hpp"

namespace korvalin {

namespace {

using P = SiPrefix;
using K = UnitKind;
constexpr std::optional<SiPrefix> kNone = std::nullopt;

}  // namespace

const std::array<Unit, kUnitCatalogSize> UNIT_CATALOG = {{
    {"deg", K::Deg, kNone, "DEG", "Deg"},
    {"m", K::M, kNone, "M", "M"},
    {"nm", K::M, P::Nano, "NM", "Nm"},
    {"um", K::M, P::Micro, "UM", "Um"},
    {"mm", K::M, P::Milli, "MM", "Mm"},
    {"cm", K::M, P::Centi, "CM", "Cm"},
    {"km", K::M, P::Kilo, "KM", "Km"},
    {"km/h", K::KmPerH, kNone, "KM_PER_H", "KmPerH"},
    {"m/s", K::MPerS, kNone, "M_PER_S", "MPerS"},
    {"mm/s", K::MPerS, P::Milli, "MM_PER_S", "MmPerS"},
    {"cm/s", K::MPerS, P::Centi, "CM_PER_S", "CmPerS"},
    {"kn", K::Kn, kNone, "KN", "Kn"},
    {"m/s2", K::MPerS2, kNone, "M_PER_S2", "MPerS2"},
    {"mm/s2", K::MPerS2, P::Milli, "MM_PER_S2", "MmPerS2"},
    {"cm/s2", K::MPerS2, P::Centi, "CM_PER_S2", "CmPerS2"},
    {"g", K::G, kNone, "G", "G"},
    {"ug", K::G, P::Micro, "UG", "Ug"},
    {"mg", K::G, P::Milli, "MG", "Mg"},
    {"km/h/s", K::KmPerHPerS, kNone, "KM_PER_H_PER_S", "KmPerHPerS"},
    {"ns", K::S, P::Nano, "NS", "Ns"},
    {"us", K::S, P::Micro, "US", "Us"},
    {"ms", K::S, P::Milli, "MS", "Ms"},
    {"s", K::S, kNone, "S", "S"},
    {"min", K::Min, kNone, "MIN", "Min"},
    {"h", K::H, kNone, "H", "H"},
    {"%", K::Percent, kNone, "PERCENT", "Percent"},
    {"per s", K::PerS, kNone, "PER_S", "PerS"},
    {"per min", K::PerMin, kNone, "PER_MIN", "PerMin"},
    {"per h", K::PerH, kNone, "PER_H", "PerH"},
}};

std::string_view unit_kind_label(UnitKind kind) noexcept {
    switch (kind) {
        case K::Deg: return "deg";
        case K::G: return "g";
        case K::H: return "h";
        case K::KmPerH: return "km/h";
        case K::KmPerHPerS: return "km/h/s";
        case K::Kn: return "kn";
        case K::M: return "m";
        case K::MPerS: return "m/s";
        case K::MPerS2: return "m/s2";
        case K::Min: return "min";
        case K::PerH: return "per h";
        case K::PerMin: return "per min";
        case K::PerS: return "per s";
        case K::Percent: return "%";
        case K::S: return "s";
    }
    return "";
}

std::string_view si_prefix_symbol(SiPrefix prefix) noexcept {
    switch (prefix) {
        case P::Centi: return "c";
        case P::Kilo: return "k";
        case P::Micro: return "u";
        case P::Milli: return "m";
        case P::Nano: return "n";
    }
    return "";
}

std::optional<Unit> unit_by_constant(std::string_view constant_name) noexcept {
    for (const Unit& u : UNIT_CATALOG) {
        if (u.constant_name == constant_name) return u;
    }
    return std::nullopt;
}

namespace {

std::optional<Unit> catalog_unit(std::string_view constant_name) noexcept {
    return unit_by_constant(constant_name);
}

// Whole-label spellings that are not built from the parts the rest of the
// parser understands. Matched exactly, case included, after trimming.
struct Alias {
    std::string_view alias;
    std::string_view target;
};
constexpr Alias kAliases[] = {
    {"G", "g"},
    {"mG", "mg"},
    {"\xC2\xB0", "deg"},  // the degree sign
    {"degree", "deg"},
    {"degrees", "deg"},
    {"hr", "h"},
    {"hour", "h"},
    {"hours", "h"},
    {"sec", "s"},
    {"second", "s"},
    {"seconds", "s"},
    {"meter", "m"},
    {"metre", "m"},
    {"meters", "m"},
    {"metres", "m"},
    {"kph", "km/h"},
    {"kmph", "km/h"},
    {"mps", "m/s"},
    {"mps2", "m/s2"},
    {"m/s/s", "m/s2"},
};

// Replaces every occurrence of `from` by `to`, scanning left to right once.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    if (pos < text.size()) out.append(text.substr(pos));
    return out;
}

bool prefix_allowed(SiPrefix prefix, UnitKind kind) noexcept {
    switch (kind) {
        case K::G: return prefix == P::Micro || prefix == P::Milli;
        case K::M: return true;
        case K::S: return prefix == P::Micro || prefix == P::Milli || prefix == P::Nano;
        default: return false;
    }
}

// The split of a label at every "/" into at most three parts; absent when
// there are more.
struct Parts {
    std::string_view part[3];
    std::size_t count = 0;
};
std::optional<Parts> split_slashes(std::string_view text) noexcept {
    Parts parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = text.find('/', start);
        if (parts.count == 3) return std::nullopt;
        if (slash == std::string_view::npos) {
            parts.part[parts.count++] = text.substr(start);
            return parts;
        }
        parts.part[parts.count++] = text.substr(start, slash - start);
        start = slash + 1;
    }
}

}  // namespace

std::optional<UnitKind> base_unit_kind(std::string_view text) noexcept {
    if (text == "g") return K::G;
    if (text == "h") return K::H;
    if (text == "m") return K::M;
    if (text == "s") return K::S;
    if (text == "kn") return K::Kn;
    if (text == "deg") return K::Deg;
    if (text == "kmh") return K::KmPerH;
    if (text == "min") return K::Min;
    return std::nullopt;
}

std::optional<Unit> prefixed_unit(std::optional<SiPrefix> prefix, UnitKind kind) noexcept {
    for (const Unit& u : UNIT_CATALOG) {
        if (u.kind == kind && u.prefix == prefix) return u;
    }
    return std::nullopt;
}

std::optional<Unit> parse_single_unit(std::string_view text) noexcept {
    if (const auto kind = base_unit_kind(text)) return prefixed_unit(std::nullopt, *kind);

    SiPrefix prefix;
    std::string_view rest;
    if (text.starts_with("u")) {
        prefix = P::Micro;
        rest = text.substr(1);
    } else if (text.starts_with("\xC2\xB5") || text.starts_with("\xCE\xBC")) {
        // The micro sign and the Greek small letter mu, both two bytes long.
        prefix = P::Micro;
        rest = text.substr(2);
    } else if (text.starts_with("c")) {
        prefix = P::Centi;
        rest = text.substr(1);
    } else if (text.starts_with("k")) {
        prefix = P::Kilo;
        rest = text.substr(1);
    } else if (text.starts_with("m")) {
        prefix = P::Milli;
        rest = text.substr(1);
    } else if (text.starts_with("n")) {
        prefix = P::Nano;
        rest = text.substr(1);
    } else {
        return std::nullopt;
    }

    const auto kind = base_unit_kind(rest);
    if (!kind || !prefix_allowed(prefix, *kind)) return std::nullopt;
    return prefixed_unit(prefix, *kind);
}

std::optional<Unit> parse_compound_unit(std::string_view numerator, std::string_view denominator) noexcept {
    if (denominator == "s") {
        if (numerator == "m") return catalog_unit("M_PER_S");
        if (numerator == "cm") return catalog_unit("CM_PER_S");
        if (numerator == "mm") return catalog_unit("MM_PER_S");
    } else if (denominator == "s2") {
        if (numerator == "m") return catalog_unit("M_PER_S2");
        if (numerator == "cm") return catalog_unit("CM_PER_S2");
        if (numerator == "mm") return catalog_unit("MM_PER_S2");
    } else if (denominator == "h") {
        if (numerator == "km") return catalog_unit("KM_PER_H");
    }
    return std::nullopt;
}

std::optional<Unit> parse_unit_label(std::string_view text) {
    const std::string_view trimmed = trim_white_space(text);

    // An alias replaces the whole label and skips the square normalisation
    // and the "per"/"%" shortcuts: "mps2" is an alias, "mps" with a
    // superscript two is not.
    std::string normalised;
    bool aliased = false;
    if (trimmed == "percent") return catalog_unit("PERCENT");
    for (const Alias& a : kAliases) {
        if (trimmed == a.alias) {
            normalised = std::string(a.target);
            aliased = true;
            break;
        }
    }

    if (!aliased) {
        normalised = replace_all(trimmed, "\xC2\xB2", "2");  // superscript two
        normalised = replace_all(normalised, "^2", "2");
        if (normalised == "per min") return catalog_unit("PER_MIN");
        if (normalised == "per s") return catalog_unit("PER_S");
        if (normalised == "per h") return catalog_unit("PER_H");
        if (normalised == "%") return catalog_unit("PERCENT");
    }

    const auto parts = split_slashes(normalised);
    if (!parts) return std::nullopt;
    switch (parts->count) {
        case 1: return parse_single_unit(parts->part[0]);
        case 2: return parse_compound_unit(parts->part[0], parts->part[1]);
        case 3:
            if (parts->part[0] == "km" && parts->part[1] == "h" && parts->part[2] == "s") {
                return catalog_unit("KM_PER_H_PER_S");
            }
            return std::nullopt;
        default: return std::nullopt;
    }
}

namespace {

// True when the text holds a character a display label may not: the C0
// controls, DEL and the C1 controls. A byte that is not part of well-formed
// UTF-8 counts as well: such a label cannot be shown, so a stored one stays
// a legacy unit (carried verbatim) instead of passing for a custom one.
bool has_control_or_invalid(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x20 || b == 0x7F) return true;
        if (b < 0x80) {
            ++i;
            continue;
        }
        // Length and lower bound of the second byte for a well-formed
        // sequence (no overlong forms, no surrogates, nothing past U+10FFFF).
        std::size_t len = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b == 0xE0) {
            len = 3;
            lo = 0xA0;
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            len = 3;
        } else if (b == 0xED) {
            len = 3;
            hi = 0x9F;
        } else if (b == 0xF0) {
            len = 4;
            lo = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            len = 4;
        } else if (b == 0xF4) {
            len = 4;
            hi = 0x8F;
        } else {
            return true;
        }
        if (n - i < len) return true;
        if (p[i + 1] < lo || p[i + 1] > hi) return true;
        for (std::size_t k = 2; k < len; ++k) {
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return true;
        }
        // U+0080 to U+009F: C2 80 to C2 9F.
        if (b == 0xC2 && p[i + 1] <= 0x9F) return true;
        i += len;
    }
    return false;
}

}  // namespace

std::expected<ChannelUnit, ChannelUnitError> ChannelUnit::recognized(std::string_view label) {
    if (const auto unit = parse_unit_label(label)) return ChannelUnit::from_unit(*unit);
    return std::unexpected(ChannelUnitError{"unrecognized channel unit " + quoted(label) +
                                            "; use ChannelUnit::custom for a display-only unit"});
}

std::expected<ChannelUnit, ChannelUnitError> ChannelUnit::custom(std::string_view label) {
    const std::string_view trimmed = trim_white_space(label);
    if (trimmed.empty()) return std::unexpected(ChannelUnitError{"a custom channel unit cannot be empty"});
    if (has_control_or_invalid(trimmed)) {
        return std::unexpected(ChannelUnitError{"a custom channel unit cannot contain control characters"});
    }
    if (parse_unit_label(trimmed)) {
        return std::unexpected(
            ChannelUnitError{"channel unit " + quoted(trimmed) + " is recognized; use ChannelUnit::recognized instead"});
    }
    return ChannelUnit(Kind::Custom, {}, std::string(trimmed));
}

ChannelUnit ChannelUnit::from_stored(std::string_view text) {
    if (const auto unit = parse_unit_label(text)) return ChannelUnit::from_unit(*unit);
    if (auto custom_unit = ChannelUnit::custom(text); custom_unit && custom_unit->label() == text) {
        return std::move(*custom_unit);
    }
    return ChannelUnit::legacy(std::string(text));
}

}  // namespace korvalin
