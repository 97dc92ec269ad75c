// Decoding the sensor channels of crafted files: names and order, the
// attribute kinds accepted for components, unit, period and description,
// and every failure with its exact message.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <functional>
#include <string>
#include <vector>

#include "h5_craft.hpp"
#include "korvalin/codec.hpp"
#include "korvalin/time.hpp"
#include "log_capture.hpp"
#include "support.hpp"
#include "units_internal.hpp"

namespace korvalin {
namespace {

using testing::AttrSpec;
using testing::f64s;
using testing::FileSpec;
using testing::i64s;
using testing::kT0;
using testing::LogCapture;
using testing::valid_spec;

using testing::decode;
using testing::error_of;

// Builds the valid file plus one channel "speed"; as the test at 540 expects, it holds two records
// at kT0 and kT0 plus one second with values 1.5 and 2.5, so a count of two rows is what the
// failure cases below are measured against.
FileSpec channel_spec() {
    FileSpec s = valid_spec();
    testing::add_scalar_channel(s, "speed");
    return s;
}

// A copy: the decoded file is usually a temporary.
Channel only_channel(const std::expected<NavFile, SdkError>& result) {
    // gtest streams the message only when the expectation fails, so error() is read only on a
    // failed result; the early return then gives an empty Channel instead of dereferencing a
    // missing value.
    EXPECT_TRUE(result) << result.error().message();
    if (!result) return Channel{};
    EXPECT_EQ(result->channels.size(), 1u);
    // With more than one channel, the size expectation fails but the first channel is still
    // returned, so the caller's checks run on it.
    return result->channels.empty() ? Channel{} : result->channels.front();
}

// Both a file with no "channels" group and one whose group has no members decode to an empty
// channel list, and neither is an error.
TEST(DecodeChannels, NoChannelsGroupAndAnEmptyOneGiveNoChannels) {
    auto plain = decode(valid_spec());
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->channels.empty());
    FileSpec s = valid_spec();
    // Inserting the name alone creates the group with nothing under it.
    s.groups.insert("channels");
    auto empty = decode(s);
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_TRUE(empty->channels.empty());
}

TEST(DecodeChannels, ScalarChannelWithoutAttributes) {
    LogCapture capture;
    auto result = decode(channel_spec());
    const Channel c = only_channel(result);
    EXPECT_EQ(c.name, "speed");
    ASSERT_EQ(c.times.size(), 2u);
    EXPECT_EQ(to_unix_us(c.times[0]), kT0);
    EXPECT_EQ(to_unix_us(c.times[1]), kT0 + 1'000'000);
    EXPECT_EQ(c.values, (std::vector<double>{1.5, 2.5}));
    EXPECT_TRUE(c.components.empty());
    EXPECT_FALSE(c.unit);
    EXPECT_FALSE(c.period_deg);
    EXPECT_FALSE(c.description);
    // A channel with none of the optional attributes decodes without logging anything.
    EXPECT_TRUE(capture.records().empty());
}

// The file is written member by member through H5Craft so that the channels go in out of order;
// besides the version attribute and the valid columns, each channel gets one time and one value.
TEST(DecodeChannels, ChannelsAreSortedByTheBytesOfTheirNames) {
    testing::H5Craft craft;
    craft.attribute("", "korvalin_version", AttrSpec::text("2"));
    for (const auto& [path, column] : valid_spec().columns) testing::write_column(craft, path, column);
    // Names compare as unsigned bytes: 'U' (0x55) sorts before every lowercase letter, "al" sorts
    // before "alpha" as its prefix, and the name whose first byte is 0xC3 sorts after every ASCII
    // name.
    for (const char* name : {"zeta", "alpha", "mid", "Upper", "al", "\xc3\xa9t\xc3\xa9"}) {
        testing::write_column(craft, std::string("channels/") + name + "/time", i64s({kT0}));
        testing::write_column(craft, std::string("channels/") + name + "/value", f64s({1}));
    }
    auto result = read_nav_file(craft.image());
    ASSERT_TRUE(result) << result.error().message();
    std::vector<std::string> names;
    for (const auto& c : result->channels) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Upper", "al", "alpha", "mid", "zeta", "\xc3\xa9t\xc3\xa9"}));
}

// Three components and two times need 2 × 3 = 6 values; the stored shape {3, 2} differs from {2,
// 3}, yet the six values come back flat in file order, 0 through 5.
TEST(DecodeChannels, VectorChannelValuesAreRowMajorWhateverTheirShape) {
    FileSpec s = channel_spec();
    s.group_attrs["channels/speed"]["components"] = AttrSpec::list({"x", "yy", "z"});
    std::vector<double> values(6);
    for (int i = 0; i < 6; ++i) values[static_cast<std::size_t>(i)] = i;
    s.columns["channels/speed/value"] = f64s(values);
    s.columns["channels/speed/value"].options.dims = {3, 2};  // not [n, k]: only the count matters
    const Channel c = only_channel(decode(s));
    EXPECT_EQ(c.components, (std::vector<std::string>{"x", "yy", "z"}));
    EXPECT_EQ(c.values, values);
}

// The required count is times × components: ten times and three labels need 30 values, so 30
// passes and 29 is refused with a message that names the group and the dataset.
TEST(DecodeChannels, ThreeComponentsAndTenTimesNeedThirtyValues) {
    FileSpec s = channel_spec();
    std::vector<std::int64_t> times;
    for (int i = 0; i < 10; ++i) times.push_back(kT0 + i);
    s.columns["channels/speed/time"] = i64s(times);
    s.group_attrs["channels/speed"]["components"] = AttrSpec::list({"a", "b", "c"});
    s.columns["channels/speed/value"] = f64s(std::vector<double>(30, 1.0));
    EXPECT_EQ(only_channel(decode(s)).values.size(), 30u);
    s.columns["channels/speed/value"] = f64s(std::vector<double>(29, 1.0));
    EXPECT_EQ(error_of(decode(s)), "dataset \"value\" in group \"channels\": expected 30 rows but found 29");
}

struct ComponentsCase {
    const char* name;
    std::optional<AttrSpec> attr;
    std::vector<std::string> components;
};

class DecodeChannelComponents : public ::testing::TestWithParam<ComponentsCase> {};

TEST_P(DecodeChannelComponents, ComponentsAttributeKinds) {
    FileSpec s = channel_spec();
    // The attribute is written only when the case has one, so the "absent" case leaves the group
    // without it.
    if (GetParam().attr) s.group_attrs["channels/speed"]["components"] = *GetParam().attr;
    // A width of at least 1 keeps one value per time when there are no labels; three labels make 6
    // values.
    const std::size_t width = std::max<std::size_t>(1, GetParam().components.size());
    s.columns["channels/speed/value"] = f64s(std::vector<double>(2 * width, 0.5));
    const Channel c = only_channel(decode(s));
    EXPECT_EQ(c.components, GetParam().components);
    EXPECT_EQ(c.values.size(), 2 * width);
}

// Any string attribute, fixed or variable length, scalar or one-dimensional, gives its elements as
// labels, with duplicates kept. Numbers, number lists and a two-dimensional string give no
// components and still decode.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeChannelComponents,
    ::testing::Values(ComponentsCase{"absent", std::nullopt, {}},
                      ComponentsCase{"fixed_list", AttrSpec::list({"east", "n"}), {"east", "n"}},
                      ComponentsCase{"variable_list", AttrSpec::vlen_list({"east", "n", "up"}), {"east", "n", "up"}},
                      ComponentsCase{"scalar_string_is_one_component", AttrSpec::text("only"), {"only"}},
                      ComponentsCase{"scalar_variable_string", AttrSpec::vlen("only"), {"only"}},
                      ComponentsCase{"empty_list_is_scalar", AttrSpec::list({}), {}},
                      ComponentsCase{"duplicates_and_invalid_labels_kept", AttrSpec::list({"A", "A"}), {"A", "A"}},
                      ComponentsCase{"number_is_none", AttrSpec::f64(3), {}},
                      ComponentsCase{"number_list_is_none", AttrSpec::f64_list({1, 2}), {}},
                      ComponentsCase{"two_dimensional_is_none",
                                     AttrSpec{AttrSpec::Kind::FixedText2D, {"x"}, {}, H5T_STR_NULLPAD,
                                              H5T_CSET_UTF8, 0},
                                     {}}),
    testing::CaseName{});

struct UnitCase {
    const char* name;
    std::optional<AttrSpec> attr;
    std::optional<ChannelUnit> unit;
};

class DecodeChannelUnit : public ::testing::TestWithParam<UnitCase> {};

// Labels are compared as well as units, so a custom and a legacy unit with the same text are told
// apart by both checks.
TEST_P(DecodeChannelUnit, StoredUnitLabelsAreRecognizedCustomOrLegacy) {
    FileSpec s = channel_spec();
    if (GetParam().attr) s.group_attrs["channels/speed"]["unit"] = *GetParam().attr;
    LogCapture capture;
    const Channel c = only_channel(decode(s));
    EXPECT_EQ(c.unit, GetParam().unit);
    if (c.unit && GetParam().unit) {
        EXPECT_EQ(c.unit->label(), GetParam().unit->label());
    }
    // No case logs anything, not even those whose label is unrecognized or kept as legacy.
    EXPECT_TRUE(capture.records().empty());
}

// Blanks around a recognized alias are trimmed (" kph " becomes KM_PER_H). An unrecognized label
// becomes custom only without a trailing blank; one with a trailing blank, empty text, or a tab
// inside is kept verbatim as legacy. A one-element list counts as its element, and a two-element
// list gives no unit.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeChannelUnit,
    ::testing::Values(
        UnitCase{"absent", std::nullopt, std::nullopt},
        UnitCase{"recognized", AttrSpec::text("km/h"), ChannelUnit::from_unit(*unit_by_constant("KM_PER_H"))},
        UnitCase{"recognized_alias_with_blanks", AttrSpec::text(" kph "),
                 ChannelUnit::from_unit(*unit_by_constant("KM_PER_H"))},
        UnitCase{"recognized_variable_length", AttrSpec::vlen("m/s"),
                 ChannelUnit::from_unit(*unit_by_constant("M_PER_S"))},
        UnitCase{"custom", AttrSpec::text("furlongs"), ChannelUnitAccess::custom_unchecked("furlongs")},
        UnitCase{"trailing_blank_is_legacy", AttrSpec::text("furlongs "), ChannelUnit::legacy("furlongs ")},
        UnitCase{"empty_is_legacy", AttrSpec::text(""), ChannelUnit::legacy("")},
        UnitCase{"tab_inside_is_legacy", AttrSpec::text("a\tb"), ChannelUnit::legacy("a\tb")},
        UnitCase{"one_element_list", AttrSpec::list({"km/h"}), ChannelUnit::from_unit(*unit_by_constant("KM_PER_H"))},
        UnitCase{"number_is_none", AttrSpec::f64(1), std::nullopt},
        UnitCase{"two_element_list_is_none", AttrSpec::list({"m", "s"}), std::nullopt}),
    testing::CaseName{});

struct PeriodCase {
    const char* name;
    std::optional<AttrSpec> attr;
    std::optional<double> period;
};

class DecodeChannelPeriod : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(DecodeChannelPeriod, PeriodAttributeKinds) {
    FileSpec s = channel_spec();
    if (GetParam().attr) s.group_attrs["channels/speed"]["period_deg"] = *GetParam().attr;
    EXPECT_EQ(only_channel(decode(s)).period_deg, GetParam().period);
}

// The float32 case expects static_cast<double>(0.1f), the float widened exactly, which is not
// equal to the double 0.1. Only float types count: a one-element list is taken as its value, while
// integers, text, and empty or longer lists give none. A negative period is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeChannelPeriod,
    ::testing::Values(PeriodCase{"absent", std::nullopt, std::nullopt},
                      PeriodCase{"float64", AttrSpec::f64(360), 360.0},
                      PeriodCase{"float32_widened", AttrSpec::f32(0.1), static_cast<double>(0.1f)},
                      PeriodCase{"one_element_float64_list", AttrSpec::f64_list({180}), 180.0},
                      PeriodCase{"one_element_float32_list", AttrSpec::f32_list({90}), 90.0},
                      PeriodCase{"two_element_list", AttrSpec::f64_list({360, 360}), std::nullopt},
                      PeriodCase{"empty_list", AttrSpec::f64_list({}), std::nullopt},
                      PeriodCase{"integer", AttrSpec::i64(360), std::nullopt},
                      PeriodCase{"text", AttrSpec::text("360"), std::nullopt},
                      PeriodCase{"negative_kept", AttrSpec::f64(-5), -5.0}),
    testing::CaseName{});

// The text is built with an explicit length of 11 so that it holds a NUL byte; the decoded
// description keeps the NUL and the bytes after it. An empty variable-length string gives ""
// rather than none, and a number gives none.
TEST(DecodeChannels, DescriptionByTheTextRule) {
    FileSpec s = channel_spec();
    s.group_attrs["channels/speed"]["description"] = AttrSpec::text(std::string("wheel\0speed", 11));
    EXPECT_EQ(only_channel(decode(s)).description, std::string("wheel\0speed", 11));
    s.group_attrs["channels/speed"]["description"] = AttrSpec::vlen("");
    EXPECT_EQ(only_channel(decode(s)).description, "");
    s.group_attrs["channels/speed"]["description"] = AttrSpec::f64(1);
    EXPECT_FALSE(only_channel(decode(s)).description);
}

// A name with a capital and a space, a unit of "deg" and a negative period together still decode,
// and the name is returned unchanged.
TEST(DecodeChannels, NameThatIsNotALowercaseIdentifierIsKept) {
    FileSpec s = valid_spec();
    testing::add_scalar_channel(s, "Wheel Speed");
    s.group_attrs["channels/Wheel Speed"]["unit"] = AttrSpec::text("deg");
    s.group_attrs["channels/Wheel Speed"]["period_deg"] = AttrSpec::f64(-1);
    EXPECT_EQ(only_channel(decode(s)).name, "Wheel Speed");
}

// -86'400'000'001 is one microsecond more than a day before the epoch, and both negative times are
// accepted. Empty time and value datasets give a channel with no records rather than an error.
TEST(DecodeChannels, TimesBefore1970AndEmptyChannel) {
    FileSpec s = channel_spec();
    s.columns["channels/speed/time"] = i64s({-1, -86'400'000'001});
    EXPECT_EQ(to_unix_us(only_channel(decode(s)).times[0]), -1);
    s.columns["channels/speed/time"] = i64s({});
    s.columns["channels/speed/value"] = f64s({});
    const Channel c = only_channel(decode(s));
    EXPECT_TRUE(c.times.empty());
    EXPECT_TRUE(c.values.empty());
}

struct FailureCase {
    const char* name;
    std::function<void(FileSpec&)> change;
    std::string error;
};

class DecodeChannelFailures : public ::testing::TestWithParam<FailureCase> {};

// The whole error text is compared, so both the check that fails first and its wording are fixed
// by each case.
TEST_P(DecodeChannelFailures, ReportsTheFirstFailure) {
    FileSpec spec = channel_spec();
    GetParam().change(spec);
    EXPECT_EQ(error_of(decode(spec)), GetParam().error);
}

// The value count is checked before the times (value_count_before_times holds a bad time but fails
// on 2 versus 3 rows). Among bad times, the lowest record index is reported. Time errors name
// "channels/time", while count errors name the "channels" group, not the channel.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeChannelFailures,
    ::testing::Values(
        FailureCase{"value_count", [](FileSpec& s) { s.columns["channels/speed/value"] = f64s({1}); },
                    "dataset \"value\" in group \"channels\": expected 2 rows but found 1"},
        FailureCase{"first_time_most_negative",
                    [](FileSpec& s) { s.columns["channels/speed/time"] = i64s({std::numeric_limits<std::int64_t>::min(), 0}); },
                    "channels/time: record 0 holds -9223372036854775808 microseconds, past the range a UTC timestamp "
                    "covers"},
        FailureCase{"later_time_out_of_range",
                    [](FileSpec& s) { s.columns["channels/speed/time"] = i64s({0, std::numeric_limits<std::int64_t>::max()}); },
                    "channels/time: record 1 holds 9223372036854775807 microseconds, past the range a UTC timestamp "
                    "covers"},
        FailureCase{"first_of_two_bad_times",
                    [](FileSpec& s) {
                        // Three times and three values make the count pass, so the time check is
                        // reached: record 1 is reported, although record 2 is also out of range.
                        s.columns["channels/speed/time"] =
                            i64s({0, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()});
                        s.columns["channels/speed/value"] = f64s({1, 2, 3});
                    },
                    "channels/time: record 1 holds 9223372036854775807 microseconds, past the range a UTC timestamp "
                    "covers"},
        FailureCase{"value_count_before_times",
                    [](FileSpec& s) {
                        s.columns["channels/speed/time"] = i64s({std::numeric_limits<std::int64_t>::min(), 0});
                        s.columns["channels/speed/value"] = f64s({1, 2, 3});
                    },
                    "dataset \"value\" in group \"channels\": expected 2 rows but found 3"},
        FailureCase{"stray_dataset", [](FileSpec& s) { s.columns["channels/stray"] = f64s({1}); },
                    "HDF5 error: object \"channels/stray\" is not a group"},
        FailureCase{"one_bad_channel_among_good",
                    [](FileSpec& s) {
                        // "zz" sorts after "speed", which is valid, so the empty values of "zz"
                        // fail as 2 expected rows against 0 found.
                        testing::add_scalar_channel(s, "zz");
                        s.columns["channels/zz/value"] = f64s({});
                    },
                    "dataset \"value\" in group \"channels\": expected 2 rows but found 0"}),
    testing::CaseName{});

// A missing time or value dataset is reported as an HDF5-kind error, not as a count or range
// failure.
TEST(DecodeChannels, MissingTimeOrValueIsAnHdf5Error) {
    for (const char* dataset : {"time", "value"}) {
        FileSpec s = channel_spec();
        s.columns.erase(std::string("channels/speed/") + dataset);
        auto result = decode(s);
        ASSERT_FALSE(result) << dataset;
        EXPECT_TRUE(result.error().is<sdk_error::Hdf5>()) << result.error().message();
    }
    // The values are read before any time is checked.
    FileSpec s = channel_spec();
    s.columns["channels/speed/time"] = i64s({std::numeric_limits<std::int64_t>::min(), 0});
    s.columns.erase("channels/speed/value");
    auto result = decode(s);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is<sdk_error::Hdf5>()) << result.error().message();
}

// The value dataset is declared with 2^36 float64 elements but never written. 2^36 × 8 =
// 549755813888 bytes exceeds what the file's size can hold, and the message uses the full path
// "channels/speed/value".
TEST(DecodeChannels, SizeGuardNamesTheChannelPath) {
    testing::H5Craft craft;
    craft.attribute("", "korvalin_version", AttrSpec::text("2"));
    for (const auto& [path, column] : valid_spec().columns) testing::write_column(craft, path, column);
    testing::write_column(craft, "channels/speed/time", i64s({kT0}));
    craft.unwritten("channels/speed/value", H5T_IEEE_F64LE, {std::uint64_t(1) << 36});
    const auto bytes = craft.image();
    EXPECT_EQ(error_of(read_nav_file(bytes)), "dataset \"channels/speed/value\" declares 549755813888 bytes of data, "
                                              "past what a " + std::to_string(bytes.size()) + "-byte file can hold");
}

// The link target is in a file that does not exist, and the message shows the link is refused by
// its kind before any target is opened.
TEST(DecodeChannels, ExternalLinkMemberIsNotFollowed) {
    testing::H5Craft craft;
    craft.attribute("", "korvalin_version", AttrSpec::text("2"));
    for (const auto& [path, column] : valid_spec().columns) testing::write_column(craft, path, column);
    ASSERT_GE(H5Lcreate_external("/nonexistent/other.h5", "/x", craft.group("channels"), "wind", H5P_DEFAULT,
                                 H5P_DEFAULT),
              0);
    EXPECT_EQ(error_of(read_nav_file(craft.image())),
              "HDF5 error: link \"channels/wind\" is an external link, which this reader does not follow");
}

// The channel takes the name of the link, "wind", not that of its target under "stash", and the
// extra top-level group "stash" does not make the decode fail.
TEST(DecodeChannels, SoftLinkMemberInsideTheFileIsFollowed) {
    testing::H5Craft craft;
    craft.attribute("", "korvalin_version", AttrSpec::text("2"));
    for (const auto& [path, column] : valid_spec().columns) testing::write_column(craft, path, column);
    testing::write_column(craft, "stash/wind/time", i64s({kT0}));
    testing::write_column(craft, "stash/wind/value", f64s({4}));
    ASSERT_GE(H5Lcreate_soft("/stash/wind", craft.group("channels"), "wind", H5P_DEFAULT, H5P_DEFAULT), 0);
    auto result = read_nav_file(craft.image());
    const Channel c = only_channel(result);
    EXPECT_EQ(c.name, "wind");
    EXPECT_EQ(c.values, std::vector<double>{4});
}

}  // namespace
}  // namespace korvalin
