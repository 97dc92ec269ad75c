#include "korvalin/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <system_error>

namespace korvalin {
namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

// The character classes are compiled in rather than asked of the C library,
// whose answers depend on the process locale and its Unicode version.
#include "unicode_tables.inc"

template <std::size_t N>
bool in_table(const CodePointRange (&table)[N], char32_t c) noexcept {
    // The first range that starts after `c`; the one before it is the only
    // one that can hold `c`.
    const auto* it = std::upper_bound(std::begin(table), std::end(table), c,
                                      [](char32_t v, const CodePointRange& r) { return v < r.first; });
    if (it == std::begin(table)) {
        return false;
    }
    --it;
    return c <= it->last;
}

enum class DecodeStatus { Ok, Invalid, Incomplete };

struct Decoded {
    DecodeStatus status;
    char32_t code_point;
    // Ok: bytes of the character. Invalid: bytes of the maximal prefix of a
    // valid sequence (at least 1). Incomplete: the bytes left in the input.
    std::size_t length;
};

// Decodes the character starting at `bytes[at]` (`at` < size). Strict:
// overlong forms, surrogates and values above U+10FFFF are invalid, and the
// invalid length is how far a valid sequence could have been followed.
Decoded decode_at(std::string_view bytes, std::size_t at) noexcept {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80) {
        return {DecodeStatus::Ok, lead, 1};
    }
    std::size_t width = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    char32_t code_point = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        width = 2;
        code_point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        width = 3;
        code_point = lead & 0x0Fu;
        if (lead == 0xE0) {
            second_low = 0xA0;  // below: overlong
        } else if (lead == 0xED) {
            second_high = 0x9F;  // above: surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        width = 4;
        code_point = lead & 0x07u;
        if (lead == 0xF0) {
            second_low = 0x90;  // below: overlong
        } else if (lead == 0xF4) {
            second_high = 0x8F;  // above: past U+10FFFF
        }
    } else {
        return {DecodeStatus::Invalid, 0, 1};
    }
    for (std::size_t k = 1; k < width; ++k) {
        if (at + k >= bytes.size()) {
            return {DecodeStatus::Incomplete, 0, bytes.size() - at};
        }
        const auto b = static_cast<unsigned char>(bytes[at + k]);
        const unsigned char low = k == 1 ? second_low : 0x80;
        const unsigned char high = k == 1 ? second_high : 0xBF;
        if (b < low || b > high) {
            return {DecodeStatus::Invalid, 0, k};
        }
        code_point = (code_point << 6) | (b & 0x3Fu);
    }
    return {DecodeStatus::Ok, code_point, width};
}

constexpr char kHexDigits[] = "0123456789abcdef";

void append_byte_escape(std::string& out, unsigned char b) {
    out += "\\x";
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0F];
}

void append_code_point_escape(std::string& out, char32_t c) {
    char digits[8];
    std::size_t n = 0;
    do {
        digits[n++] = kHexDigits[c & 0x0F];
        c >>= 4;
    } while (c != 0);
    out += "\\u{";
    while (n > 0) {
        out += digits[--n];
    }
    out += '}';
}

bool needs_code_point_escape(char32_t c) noexcept {
    return in_table(kNotPrintable, c) || in_table(kGraphemeExtend, c);
}

}  // namespace

std::string Utf8Error::message() const {
    if (error_len) {
        return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
               std::to_string(valid_up_to);
    }
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> validate_utf8(std::string_view bytes) noexcept {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const Decoded d = decode_at(bytes, at);
        switch (d.status) {
            case DecodeStatus::Ok:
                at += d.length;
                break;
            case DecodeStatus::Invalid:
                return Utf8Error{at, static_cast<std::uint8_t>(d.length)};
            case DecodeStatus::Incomplete:
                return Utf8Error{at, std::nullopt};
        }
    }
    return std::nullopt;
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t at = 0;
    while (at < text.size()) {
        const Decoded d = decode_at(text, at);
        if (d.status != DecodeStatus::Ok) {
            // Each byte of the broken sequence on its own; decoding resumes
            // right after it.
            for (std::size_t k = 0; k < d.length; ++k) {
                append_byte_escape(out, static_cast<unsigned char>(text[at + k]));
            }
            at += d.length;
            continue;
        }
        switch (d.code_point) {
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            case U'\0': out += "\\0"; break;
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            default:
                if (needs_code_point_escape(d.code_point)) {
                    append_code_point_escape(out, d.code_point);
                } else {
                    out.append(text.substr(at, d.length));
                }
                break;
        }
        at += d.length;
    }
    out += '"';
    return out;
}

std::string six_decimal(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    const bool negative = std::signbit(value);
    if (std::isinf(value)) {
        return negative ? "-inf" : "inf";
    }
    // The largest finite double has 309 integer digits; with the point and
    // six decimals that is 316 characters. std::to_chars rounds the exact
    // binary value (ties to even) and, unlike printf, ignores the locale and
    // the floating-point rounding mode.
    char buffer[1 + 309 + 1 + 6 + 16];
    char* first = buffer;
    if (negative) {
        *first++ = '-';
    }
    const auto result =
        std::to_chars(first, std::end(buffer), std::fabs(value), std::chars_format::fixed, 6);
    if (result.ec != std::errc{}) {
        return "NaN";  // unreachable: the buffer holds every finite double
    }
    return std::string(buffer, result.ptr);
}

bool is_white_space(char32_t c) noexcept {
    return in_table(kWhiteSpace, c);
}

std::string_view trim_white_space(std::string_view text) noexcept {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Decoded d = decode_at(text, begin);
        if (d.status != DecodeStatus::Ok || !is_white_space(d.code_point)) {
            break;
        }
        begin += d.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back over at most three continuation bytes to the start of
        // the last character; it counts only when it decodes cleanly and
        // ends exactly at `end`.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0u) == 0x80u) {
            --start;
        }
        const Decoded d = decode_at(text, start);
        if (d.status != DecodeStatus::Ok || start + d.length != end || !is_white_space(d.code_point)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace korvalin
