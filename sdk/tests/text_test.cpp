/*
 * Tests the text helpers: quoting a string with escapes, writing a double with six decimals,
 * validating UTF-8, and recognising and trimming white space. Each group is a table of cases, each
 * case carrying a description shown through SCOPED_TRACE and checked by one EXPECT, so every case
 * runs even after one fails. The rounding-mode test changes the floating-point environment and
 * restores it before its checks.
 */
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvalin/text.hpp"

namespace korvalin {
namespace {

using namespace std::string_view_literals;

// ---------------------------------------------------------------------------
// Quoted form

struct QuotedCase {
    const char* what;
    std::string_view input;
    std::string_view expected;
};

// EXPECT rather than ASSERT, so all the cases are reported in one run.
void expect_quoted(const std::vector<QuotedCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(quoted(c.input), c.expected);
    }
}

// The output is wrapped in double quotes, with backslash escapes for quote, backslash, tab,
// carriage return, line feed and nul. The nul-before-digit case pins that nul stays \0 even when a
// digit follows.
TEST(Quoted, BackslashEscapes) {
    expect_quoted({
        {"empty", ""sv, R"("")"sv},
        {"double quote", R"(say "hi")"sv, R"("say \"hi\"")"sv},
        {"backslash", R"(a\b)"sv, R"("a\\b")"sv},
        {"tab", "a\tb"sv, R"("a\tb")"sv},
        {"carriage return", "a\rb"sv, R"("a\rb")"sv},
        {"line feed", "a\nb"sv, R"("a\nb")"sv},
        {"nul", "a\0b"sv, R"("a\0b")"sv},
        {"nul before a digit", "\0" "1"sv, R"("\01")"sv},
        {"all together", "\"\\\t\r\n\0"sv, R"("\"\\\t\r\n\0")"sv},
    });
}

TEST(Quoted, ControlAndNonPrintableCharactersAsCodePoints) {
    expect_quoted({
        {"U+0001", "\x01"sv, R"("\u{1}")"sv},
        {"U+001B escape", "\x1b"sv, R"("\u{1b}")"sv},
        {"U+007F delete", "\x7f"sv, R"("\u{7f}")"sv},
        {"U+0085 next line", "\xc2\x85"sv, R"("\u{85}")"sv},
        {"U+00A0 no-break space (Zs)", "\xc2\xa0"sv, R"("\u{a0}")"sv},
        {"U+00AD soft hyphen (Cf)", "\xc2\xad"sv, R"("\u{ad}")"sv},
        {"U+200B zero width space (Cf)", "\xe2\x80\x8b"sv, R"("\u{200b}")"sv},
        {"U+2028 line separator (Zl)", "\xe2\x80\xa8"sv, R"("\u{2028}")"sv},
        {"U+2029 paragraph separator (Zp)", "\xe2\x80\xa9"sv, R"("\u{2029}")"sv},
        {"U+3000 ideographic space (Zs)", "\xe3\x80\x80"sv, R"("\u{3000}")"sv},
        {"U+0378 unassigned", "\xcd\xb8"sv, R"("\u{378}")"sv},
        {"U+FFFF noncharacter", "\xef\xbf\xbf"sv, R"("\u{ffff}")"sv},
        {"U+E000 private use", "\xee\x80\x80"sv, R"("\u{e000}")"sv},
        {"U+F0000 supplementary private use", "\xf3\xb0\x80\x80"sv, R"("\u{f0000}")"sv},
        {"U+10FFFF last code point", "\xf4\x8f\xbf\xbf"sv, R"("\u{10ffff}")"sv},
        {"U+E0001 language tag (Cf)", "\xf3\xa0\x80\x81"sv, R"("\u{e0001}")"sv},
        {"U+D7A4 just past the Hangul syllables", "\xed\x9e\xa4"sv, R"("\u{d7a4}")"sv},
        {"U+2A6E0 just past CJK extension B", "\xf0\xaa\x9b\xa0"sv, R"("\u{2a6e0}")"sv},
        {"amid text", "a\x01" "b"sv, R"("a\u{1}b")"sv},
    });
}

TEST(Quoted, GraphemeExtendingCharactersAsCodePoints) {
    expect_quoted({
        {"combining acute after e", "e\xcc\x81"sv, R"("e\u{301}")"sv},
        {"lone combining acute", "\xcc\x81"sv, R"("\u{301}")"sv},
        {"variation selector 16 after a heart", "\xe2\x9d\xa4\xef\xb8\x8f"sv, "\"\xe2\x9d\xa4\\u{fe0f}\""sv},
        {"U+09BE, a spacing mark that extends graphemes", "\xe0\xa6\xbe"sv, R"("\u{9be}")"sv},
        {"U+200C zero width non-joiner", "\xe2\x80\x8c"sv, R"("\u{200c}")"sv},
    });
}

// Unlike variation selector 16 above, the emoji skin-tone modifier passes through unchanged.
TEST(Quoted, PrintableCharactersUnchanged) {
    expect_quoted({
        {"ascii", "Track 7: A-B (north)"sv, R"x("Track 7: A-B (north)")x"sv},
        {"space", " "sv, R"(" ")"sv},
        {"apostrophe", "it's"sv, R"("it's")"sv},
        {"latin letters", "Gr\xc3\xbc\xc3\x9f" "e"sv, "\"Gr\xc3\xbc\xc3\x9f" "e\""sv},
        {"precomposed e acute", "\xc3\xa9"sv, "\"\xc3\xa9\""sv},
        {"greek", "\xce\xa9\xce\xbc"sv, "\"\xce\xa9\xce\xbc\""sv},
        {"cjk", "\xe6\x97\xa5\xe6\x9c\xac"sv, "\"\xe6\x97\xa5\xe6\x9c\xac\""sv},
        {"U+037A ypogegrammeni", "\xcd\xba"sv, "\"\xcd\xba\""sv},
        {"U+D7A3 last Hangul syllable", "\xed\x9e\xa3"sv, "\"\xed\x9e\xa3\""sv},
        {"U+2A6DF last of CJK extension B", "\xf0\xaa\x9b\x9f"sv, "\"\xf0\xaa\x9b\x9f\""sv},
        {"emoji", "\xf0\x9f\x98\x80"sv, "\"\xf0\x9f\x98\x80\""sv},
        {"emoji with skin tone modifier", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbb"sv,
         "\"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbb\""sv},
        {"replacement character", "\xef\xbf\xbd"sv, "\"\xef\xbf\xbd\""sv},
        {"punctuation", "#/%{}[]<>'`~"sv, R"("#/%{}[]<>'`~")"sv},
    });
}

// Each byte outside a valid sequence becomes \xNN in lowercase. Decoding resumes at the very next
// byte, so a valid character right after a bad lead byte stays as it is.
TEST(Quoted, BytesOutsideValidUtf8AsHexBytes) {
    expect_quoted({
        {"0xff", "\xff"sv, R"("\xff")"sv},
        {"stray continuation byte", "a\x80" "b"sv, R"("a\x80b")"sv},
        {"truncated two-byte sequence at the end", "x\xc3"sv, R"("x\xc3")"sv},
        {"truncated three-byte sequence at the end", "\xe2\x82"sv, R"("\xe2\x82")"sv},
        {"three-byte sequence broken by ascii", "\xe2\x82" "A"sv, R"("\xe2\x82A")"sv},
        {"overlong slash", "\xc0\xaf"sv, R"("\xc0\xaf")"sv},
        {"encoded surrogate", "\xed\xa0\x80"sv, R"("\xed\xa0\x80")"sv},
        {"past U+10FFFF", "\xf4\x90\x80\x80"sv, R"("\xf4\x90\x80\x80")"sv},
        {"valid text resumes after the bad byte", "ok\xfe" "end\xc3\xa9"sv, "\"ok\\xfeend\xc3\xa9\""sv},
        {"bad byte then a character to escape", "\xff\n"sv, R"("\xff\n")"sv},
        {"lead byte followed by a valid character", "\xe2\xc3\xa9"sv, "\"\\xe2\xc3\xa9\""sv},
    });
}

// ---------------------------------------------------------------------------
// Six-decimal form

struct SixDecimalCase {
    const char* what;
    double value;
    std::string_view expected;
};

// The exact decimal value of the double nearest 1e300, not the digits of ten to the 300th,
// followed by six zero decimals.
constexpr std::string_view kTenToThe300 =
    "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864"
    "0437044438328838781769425232353604305756447921847867069828483872009265758037378302337947880900593689"
    "532349707999450811190389676408800746527427801424945792587888200568428381156694721963868654594005401"
    "60.000000";
// The largest double is an integer, so it is written in full with zero decimals.
constexpr std::string_view kLargestDouble =
    "1797693134862315708145274237317043567980705675258449965989174768031572607800285387605895586327668781"
    "7154045895351438246423432132688946418276846754670353751698604991057655128207624549009038932894407586"
    "8508455133942304583236903222948165808559332123348274797826204144723168738177180919299881250404026184"
    "124858368.000000";

TEST(SixDecimal, Values) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<SixDecimalCase> cases = {
        {"zero", 0.0, "0.000000"},
        {"negative zero", -0.0, "-0.000000"},
        {"one and a half", 1.5, "1.500000"},
        {"negative", -12.25, "-12.250000"},
        {"typical latitude", 48.858844, "48.858844"},
        {"typical longitude", -122.4194155, "-122.419415"},  // stored as ...4154999...
        {"0.1 is a little above a tenth", 0.1, "0.100000"},
        // 2.0000005 is stored as 2.00000050000000006988...: above the tie.
        {"2.0000005 rounds up", 2.0000005, "2.000001"},
        // 0.0000005 is stored as 4.99999999999999977e-7: below the tie.
        {"0.0000005 rounds down", 0.0000005, "0.000000"},
        // 123.4567895 is stored as 123.45678949999999929...
        {"123.4567895 rounds down", 123.4567895, "123.456789"},
        // 1.0000015 is stored as 1.00000149999999998762...
        {"1.0000015 rounds down", 1.0000015, "1.000001"},
        // Exact ties in binary: k/128 for odd k has seven decimals ending in 5.
        {"exact tie 1/128 to even (down)", 0.0078125, "0.007812"},
        {"exact tie 3/128 to even (up)", 0.0234375, "0.023438"},
        {"exact tie 129/128 to even (down)", 1.0078125, "1.007812"},
        {"exact tie negative", -0.0234375, "-0.023438"},
        {"carry into the integer part", 0.9999996, "1.000000"},
        {"carry adds a digit", 9.9999999, "10.000000"},
        {"negative carry adds a digit", -999999.9999999, "-1000000.000000"},
        {"1e20 without exponent", 1e20, "100000000000000000000.000000"},
        {"1e300 written out", 1e300, kTenToThe300},
        {"largest double written out", std::numeric_limits<double>::max(), kLargestDouble},
        {"smallest subnormal", std::numeric_limits<double>::denorm_min(), "0.000000"},
        {"negative subnormal", -std::numeric_limits<double>::denorm_min(), "-0.000000"},
        {"smallest normal", std::numeric_limits<double>::min(), "0.000000"},
        {"negative value that rounds to zero", -1e-9, "-0.000000"},
        {"negative value just below the tie", -0.0000005, "-0.000000"},
        {"NaN", nan, "NaN"},
        {"negative NaN", -nan, "NaN"},
        {"infinity", inf, "inf"},
        {"negative infinity", -inf, "-inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(six_decimal(c.value), c.expected);
    }
}

TEST(SixDecimal, NegativeNaNReallyHasItsSignBitSet) {
    const double negative_nan = -std::numeric_limits<double>::quiet_NaN();
    // Confirms the negation really set the sign bit here, so the "NaN" result shows the sign is
    // dropped rather than never set.
    ASSERT_TRUE(std::signbit(negative_nan));
    EXPECT_EQ(six_decimal(negative_nan), "NaN");
}

TEST(SixDecimal, IgnoresTheFloatingPointRoundingMode) {
    // Formatting must not follow the caller's rounding mode: an exact tie
    // still goes to even and a value below the tie still goes down.
    volatile double tie = 0.0078125;
    // volatile forces both values to be read at run time, after the rounding mode changes, so
    // nothing is computed ahead under the default mode.
    volatile double below = 0.0000005;
    const int saved = std::fegetround();
    ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
    const std::string up_tie = six_decimal(tie);
    const std::string up_below = six_decimal(below);
    ASSERT_EQ(std::fesetround(FE_DOWNWARD), 0);
    // -0.0078125 is an exact tie too, so downward rounding must not pull it to -0.007813.
    const std::string down_tie = six_decimal(-tie);
    // The saved mode is restored before the checks, so a failing EXPECT leaves later tests under
    // the original mode.
    std::fesetround(saved);
    EXPECT_EQ(up_tie, "0.007812");
    EXPECT_EQ(up_below, "0.000000");
    EXPECT_EQ(down_tie, "-0.007812");
}

// ---------------------------------------------------------------------------
// UTF-8 validation

struct Utf8Case {
    const char* what;
    std::string_view input;
    std::optional<Utf8Error> expected;
};

// A missing length marks input that ends inside a sequence, as against a counted invalid sequence.
constexpr std::optional<std::uint8_t> kIncomplete = std::nullopt;

// nullopt means valid input; otherwise the result describes the first error: the index where its
// sequence starts and how many bytes belong to it. The count is 1 when the lead or second byte
// already rules the sequence out (overlong, surrogate, past U+10FFFF), and 2 or 3 when a later
// continuation is missing. A bad second byte counts as invalid even when the input ends right
// after it.
TEST(ValidateUtf8, Cases) {
    const std::vector<Utf8Case> cases = {
        {"empty", ""sv, std::nullopt},
        {"ascii", "abc"sv, std::nullopt},
        {"nul is valid", "\0"sv, std::nullopt},
        {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"sv, std::nullopt},
        {"U+D7FF before the surrogates", "\xed\x9f\xbf"sv, std::nullopt},
        {"U+E000 after the surrogates", "\xee\x80\x80"sv, std::nullopt},
        {"U+FFFF", "\xef\xbf\xbf"sv, std::nullopt},
        {"U+10000", "\xf0\x90\x80\x80"sv, std::nullopt},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf"sv, std::nullopt},
        {"lone continuation", "\x80"sv, Utf8Error{0, 1}},
        {"0xff after ascii", "ab\xff"sv, Utf8Error{2, 1}},
        {"0xfe", "\xfe"sv, Utf8Error{0, 1}},
        {"overlong nul", "\xc0\x80"sv, Utf8Error{0, 1}},
        {"overlong with 0xc1", "\xc1\xbf"sv, Utf8Error{0, 1}},
        {"two-byte lead then ascii", "\xc3(" ""sv, Utf8Error{0, 1}},
        {"overlong three-byte", "\xe0\x80\x80"sv, Utf8Error{0, 1}},
        {"overlong three-byte just below U+0800", "\xe0\x9f\xbf"sv, Utf8Error{0, 1}},
        {"surrogate U+D800", "\xed\xa0\x80"sv, Utf8Error{0, 1}},
        {"surrogate U+DFFF", "\xed\xbf\xbf"sv, Utf8Error{0, 1}},
        {"three-byte broken at the third byte", "\xe0\xa0" "A"sv, Utf8Error{0, 2}},
        {"three-byte with a lead byte as third", "\xe2\x82\xe2\x82\xac"sv, Utf8Error{0, 2}},
        {"overlong four-byte", "\xf0\x80\x80\x80"sv, Utf8Error{0, 1}},
        {"overlong four-byte just below U+10000", "\xf0\x8f\xbf\xbf"sv, Utf8Error{0, 1}},
        {"four-byte broken at the third byte", "\xf0\x90" "A"sv, Utf8Error{0, 2}},
        {"four-byte broken at the fourth byte", "\xf0\x90\x80" "A"sv, Utf8Error{0, 3}},
        {"past U+10FFFF", "\xf4\x90\x80\x80"sv, Utf8Error{0, 1}},
        {"lead 0xf5", "\xf5\x80\x80\x80"sv, Utf8Error{0, 1}},
        {"lead 0xf8", "\xf8\x88\x80\x80\x80"sv, Utf8Error{0, 1}},
        {"ends after a two-byte lead", "x\xc3"sv, Utf8Error{1, kIncomplete}},
        {"ends inside a three-byte sequence", "\xe0\xa0"sv, Utf8Error{0, kIncomplete}},
        {"ends after a three-byte lead", "\xe2\x82\xac\xe2"sv, Utf8Error{3, kIncomplete}},
        {"ends inside a four-byte sequence", "\xc3\xa9\xc3\xa9\xf0\x9f\x98"sv, Utf8Error{4, kIncomplete}},
        {"bad second byte wins over the end", "\xe0\x80"sv, Utf8Error{0, 1}},
        {"first error only", "a\x80\xff"sv, Utf8Error{1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(validate_utf8(c.input), c.expected);
    }
}

TEST(ValidateUtf8, MessageForms) {
    EXPECT_EQ((Utf8Error{7, 2}).message(), "invalid utf-8 sequence of 2 bytes from index 7");
    EXPECT_EQ((Utf8Error{0, 1}).message(), "invalid utf-8 sequence of 1 bytes from index 0");
    EXPECT_EQ((Utf8Error{3, std::nullopt}).message(), "incomplete utf-8 byte sequence from index 3");

    // "label " is six bytes, so the broken four-byte sequence starts at index 6, with three of its
    // bytes present before "A".
    const auto invalid = validate_utf8("label \xf0\x90\x80" "A"sv);
    ASSERT_TRUE(invalid.has_value());
    EXPECT_EQ(invalid->message(), "invalid utf-8 sequence of 3 bytes from index 6");
    // "caf" is three bytes, so the cut-off sequence starts at index 3.
    const auto incomplete = validate_utf8("caf\xc3"sv);
    ASSERT_TRUE(incomplete.has_value());
    EXPECT_EQ(incomplete->message(), "incomplete utf-8 byte sequence from index 3");
}

// ---------------------------------------------------------------------------
// White space

TEST(WhiteSpace, Membership) {
    // U+180E, U+200B, U+2060 and U+FEFF lie outside the set, and so do values past U+10FFFF.
    const struct {
        char32_t c;
        bool white;
    } cases[] = {
        {U'\t', true},     {U'\n', true},     {0x0B, true},      {0x0C, true},      {U'\r', true},
        {U' ', true},      {0x0085, true},    {0x00A0, true},    {0x1680, true},    {0x2000, true},
        {0x200A, true},    {0x2028, true},    {0x2029, true},    {0x202F, true},    {0x205F, true},
        {0x3000, true},    {0x0000, false},   {0x0008, false},   {0x000E, false},   {0x001C, false},
        {0x001F, false},   {U'a', false},     {0x0084, false},   {0x00A1, false},   {0x180E, false},
        {0x200B, false},   {0x2060, false},   {0xFEFF, false},   {0x3001, false},   {0x10FFFF, false},
        {0x110000, false}, {0xFFFFFFFF, false},
    };
    for (const auto& c : cases) {
        // char32_t cannot be streamed as a number, so the trace shows the cast value.
        SCOPED_TRACE(static_cast<unsigned long>(c.c));
        EXPECT_EQ(is_white_space(c.c), c.white);
    }
}

struct TrimCase {
    const char* what;
    std::string_view input;
    std::string_view expected;
};

// Trimming removes whole white-space characters decoded from UTF-8 at both ends. Any byte that
// does not begin a valid white-space character stops trimming at that end, so invalid, incomplete
// or overlong sequences are kept. In the stray-continuation case, the leading ideographic space
// goes, the \x80 stays, and the trailing space goes.
TEST(WhiteSpace, Trim) {
    const std::vector<TrimCase> cases = {
        {"empty", ""sv, ""sv},
        {"only spaces", "   "sv, ""sv},
        {"only mixed white space", "\t\n\xc2\x85\xe3\x80\x80\xc2\xa0"sv, ""sv},
        {"inner white space kept", " a b "sv, "a b"sv},
        {"tab and line feed", "\t\nkm/h\r\n"sv, "km/h"sv},
        {"U+0085", "\xc2\x85" "x\xc2\x85"sv, "x"sv},
        {"U+00A0", "\xc2\xa0" "x\xc2\xa0"sv, "x"sv},
        {"U+3000", "\xe3\x80\x80" "x\xe3\x80\x80"sv, "x"sv},
        {"U+2028 and U+2029", "\xe2\x80\xa8" "x\xe2\x80\xa9"sv, "x"sv},
        {"U+200B is not white space", "\xe2\x80\x8b" "x\xe2\x80\x8b"sv, "\xe2\x80\x8b" "x\xe2\x80\x8b"sv},
        {"U+FEFF is not white space", "\xef\xbb\xbf" "x"sv, "\xef\xbb\xbf" "x"sv},
        {"non-white multibyte ends kept", " \xc3\xa9t\xc3\xa9 "sv, "\xc3\xa9t\xc3\xa9"sv},
        {"emoji at the end kept", "a\xf0\x9f\x98\x80 "sv, "a\xf0\x9f\x98\x80"sv},
        {"invalid byte stops both ends", " \xff "sv, "\xff"sv},
        {"incomplete sequence at the end", " x\xe3\x80"sv, "x\xe3\x80"sv},
        {"ideographic space missing its last byte", "\xe3\x80" " "sv, "\xe3\x80"sv},
        {"continuation bytes at the end", " a\x80\x80\x80\x80 "sv, "a\x80\x80\x80\x80"sv},
        {"white space followed by a stray continuation byte", "x\xc2\xa0\x80"sv, "x\xc2\xa0\x80"sv},
        {"stray continuation after trimmed white space", "\xe3\x80\x80\x80 "sv, "\x80"sv},
        {"overlong space is not white space", "\xc0\xa0" "x\xc0\xa0"sv, "\xc0\xa0" "x\xc0\xa0"sv},
        {"encoded surrogate kept", "\xed\xa0\x80 "sv, "\xed\xa0\x80"sv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(trim_white_space(c.input), c.expected);
    }
}

TEST(WhiteSpace, TrimReturnsAViewIntoTheInput) {
    const std::string text = "\xe3\x80\x80 deg \t";
    const std::string_view trimmed = trim_white_space(text);
    EXPECT_EQ(trimmed, "deg");
    // U+3000 takes three bytes and the space one, so "deg" starts at offset 4 of the original
    // string, with no copy made.
    EXPECT_EQ(trimmed.data(), text.data() + 4);
}

}  // namespace
}  // namespace korvalin
