// Text helpers shared by messages and representations: the quoted form, the
// six-decimal form, UTF-8 validation and the Unicode White_Space property.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvalin {

// Where a byte string stops being valid UTF-8: the bytes before
// `valid_up_to` are valid; `error_len` is the length (1 to 3) of the invalid
// sequence starting there, or absent when the input ends inside a sequence.
struct Utf8Error {
    std::size_t valid_up_to = 0;
    std::optional<std::uint8_t> error_len;

    // "invalid utf-8 sequence of {} bytes from index {}" or
    // "incomplete utf-8 byte sequence from index {}".
    std::string message() const;
    bool operator==(const Utf8Error&) const = default;
};

// Absent when `bytes` is valid UTF-8 (no surrogates, no overlong forms,
// nothing above U+10FFFF).
std::optional<Utf8Error> validate_utf8(std::string_view bytes) noexcept;

// The quoted form of a text: double quotes around it, `"` and `\` escaped
// with a backslash, tab, CR, LF and NUL as \t \r \n \0, every other control,
// non-printable or grapheme-extending character as \u{hex}. A byte that is
// not part of valid UTF-8 (only possible for text read verbatim from a file)
// is written as \x followed by two lower-case hexadecimal digits.
std::string quoted(std::string_view text);

// The six-decimal form: exactly six digits after the point, correctly
// rounded (ties to even), "-" whenever the sign bit is set, "NaN", "inf",
// "-inf", never an exponent.
std::string six_decimal(double value);

// The Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// `text` without leading and trailing White_Space characters. Invalid UTF-8
// is never white space and stops the trimming at that byte.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace korvalin
