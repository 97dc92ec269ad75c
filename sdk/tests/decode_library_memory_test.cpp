// What the HDF5 library allocates for the decoder is held to the decode's
// memory budget like the decoder's own memory, and counted before the
// library is asked. A variable-length string list costs what the strings its
// elements name add up to, not what the file stores of it: many elements
// may name one large heap object. Where one text or number is wanted, a
// list of any other length is never converted at all; where every element
// is wanted (a channel's `components`), the strings are added up from their
// heap objects and charged before the library converts them.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "h5_craft.hpp"
#include "korvalin/codec.hpp"
#include "policy.hpp"
#include "support.hpp"

namespace korvalin {
namespace {

using testing::AttrSpec;
using testing::FileSpec;
using testing::H5Craft;
using testing::craft_check;
using testing::error_of;

using testing::kSanitized;
using testing::peak_rise;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Decodes `bytes` and, outside the sanitizers (whose shadow memory and
// quarantine are no measure of the decoder's), checks that the peak rose
// by less than 64 MiB.
std::expected<NavFile, SdkError> decode_at_small_peak(const std::vector<std::uint8_t>& bytes) {
    std::optional<std::expected<NavFile, SdkError>> result;
    const auto rise = peak_rise([&] { result = read_nav_file(bytes); });
    if (!kSanitized && rise) {
        EXPECT_LT(*rise, 64 * kMiB) << "the peak rose by " << *rise << " bytes";
    }
    return std::move(*result);
}

std::vector<std::uint8_t> data_file(const std::string& name) {
    std::ifstream in(std::string(KORVALIN_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// --- Stored elements in the file's bytes ---------------------------------------------

std::string le(std::uint64_t value, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
    return out;
}

std::uint64_t read_le(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t n) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) value |= std::uint64_t{bytes[at + i]} << (8 * i);
    return value;
}

// Where `pattern` begins, the one time it occurs (its characters compared
// as bytes, 0x80 and above included).
std::size_t find_once(const std::vector<std::uint8_t>& bytes, const std::string& pattern) {
    const auto same = [](std::uint8_t b, char c) { return b == static_cast<std::uint8_t>(c); };
    const auto first = std::search(bytes.begin(), bytes.end(), pattern.begin(), pattern.end(), same);
    craft_check(first != bytes.end(), "pattern not found");
    craft_check(std::search(first + 1, bytes.end(), pattern.begin(), pattern.end(), same) == bytes.end(),
                "pattern found twice");
    return static_cast<std::size_t>(first - bytes.begin());
}

// The address of the first global heap collection of at least `size`
// bytes (a file without a user block: addresses are offsets).
std::uint64_t collection_of(const std::vector<std::uint8_t>& bytes, std::uint64_t size) {
    const std::string signature = "GCOL";
    for (auto it = bytes.begin();
         (it = std::search(it, bytes.end(), signature.begin(), signature.end())) != bytes.end(); ++it) {
        const auto at = static_cast<std::size_t>(it - bytes.begin());
        if (read_le(bytes, at + 8, 8) >= size) return at;
    }
    craft_check(false, "no collection large enough");
    return 0;
}

// Where the stored element of the one string of `length` bytes in the
// collection at `address` lies (the library numbers the objects of a list
// from its last element on).
std::size_t element_of(const std::vector<std::uint8_t>& bytes, std::uint64_t length, std::uint64_t address) {
    return find_once(bytes, le(length, 4) + le(address, 8));
}

// --- Text rule: one value, or a list never read ----------------------------------------

// The texts written in these tests have lengths of their own, so that each
// stored element is found by its length and its collection.
const std::string kFirst = "first note";      // 10 bytes
const std::string kSecond = "second note!";   // 12 bytes
const std::string kThird = "the third note";  // 14 bytes

// Makes every stored element of the texts given name object 99 of their
// collection, which holds none: a read of any of them is refused.
void misname(std::vector<std::uint8_t>& image, const std::vector<std::string>& texts) {
    const std::uint64_t collection = collection_of(image, 0);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::size_t at = element_of(image, texts[i].size(), collection);
        for (std::size_t b = 0; b < 4; ++b) image[at + 12 + b] = b == 0 ? 99 : 0;
    }
}

std::string misnamed_message(const std::string& attribute, const std::string& owner, std::uint64_t collection) {
    return "HDF5 error: attribute \"" + attribute + "\" of " + owner +
           ": element 0 names object 99 of the global heap collection at address " + std::to_string(collection) +
           ", which holds no such object";
}

struct TextRuleCase {
    const char* name;
    AttrSpec attribute;
    bool damaged;                        // every stored element names nothing
    std::optional<std::string> text;     // what the attribute reads as
    bool refused = false;                // the damage is found: the element was read
};

std::vector<TextRuleCase> text_rule_cases() {
    return {
        {"empty_variable_list", AttrSpec::vlen_list({}), false, std::nullopt},
        {"two_element_variable_list", AttrSpec::vlen_list({kFirst, kSecond}), false, std::nullopt},
        {"two_elements_naming_nothing", AttrSpec::vlen_list({kFirst, kSecond}), true, std::nullopt},
        {"three_elements_naming_nothing", AttrSpec::vlen_list({kFirst, kSecond, kThird}), true, std::nullopt},
        {"one_element_variable_list", AttrSpec::vlen_list({kFirst}), false, kFirst},
        {"one_element_naming_nothing", AttrSpec::vlen_list({kFirst}), true, std::nullopt, true},
        {"variable_scalar", AttrSpec::vlen(kFirst), false, kFirst},
        {"variable_scalar_naming_nothing", AttrSpec::vlen(kFirst), true, std::nullopt, true},
        {"empty_fixed_list", AttrSpec::list({}), false, std::nullopt},
        {"two_element_fixed_list", AttrSpec::list({"ab", "cd"}), false, std::nullopt},
        {"one_element_fixed_list", AttrSpec::list({"ab"}), false, "ab"},
        {"fixed_scalar", AttrSpec::text("ab"), false, "ab"},
    };
}

std::vector<std::string> texts_of(const AttrSpec& a) { return a.texts; }

class RootTextRule : public ::testing::TestWithParam<TextRuleCase> {};

// Every root attribute is read by the text rule: `meta_notes` stands for
// them all (`korvalin_version` is read the same way).
TEST_P(RootTextRule, AListOfOtherThanOneIsAbsentUnread) {
    const TextRuleCase& c = GetParam();
    FileSpec spec = testing::valid_spec();
    spec.root_attrs["meta_notes"] = c.attribute;
    auto image = spec.build();
    if (c.damaged) misname(image, texts_of(c.attribute));
    auto result = read_nav_file(image);
    if (c.refused) {
        EXPECT_EQ(error_of(result), misnamed_message("meta_notes", "the root group", collection_of(image, 0)));
        return;
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->meta.notes, c.text);
    EXPECT_EQ(result->points.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RootTextRule, ::testing::ValuesIn(text_rule_cases()), testing::CaseName{});

// A channel's `unit` and `description` are read by the text rule too, and
// `period_deg` is one number: lists of other lengths are never read.
// `components` is read whole, so its damaged elements are found.
TEST(ChannelTextRule, TextAndNumberAttributesIgnoreListsUnreadComponentsReadThemAll) {
    struct Case {
        const char* attribute;
        AttrSpec value;
        bool damaged;
        const char* outcome;  // "absent", a text, or "refused"
    };
    const std::vector<Case> cases = {
        {"unit", AttrSpec::vlen_list({kFirst, kSecond}), true, "absent"},
        {"unit", AttrSpec::vlen_list({kFirst}), false, kFirst.c_str()},
        {"unit", AttrSpec::vlen_list({kFirst}), true, "refused"},
        {"description", AttrSpec::vlen_list({kFirst, kSecond, kThird}), true, "absent"},
        {"description", AttrSpec::vlen_list({kFirst}), false, kFirst.c_str()},
        {"description", AttrSpec::vlen(kFirst), true, "refused"},
        {"period_deg", AttrSpec::f64_list({90.0, 180.0}), false, "absent"},
        {"period_deg", AttrSpec::f32_list({360.0}), false, "360"},
        {"components", AttrSpec::vlen_list({kFirst, kSecond}), true, "refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.attribute) + " " + c.outcome);
        FileSpec spec = testing::valid_spec();
        testing::add_scalar_channel(spec, "speed");
        if (std::string(c.attribute) == "components")
            spec.columns["channels/speed/value"] = testing::f64s({1.0, 2.0, 3.0, 4.0});
        spec.group_attrs["channels/speed"][c.attribute] = c.value;
        auto image = spec.build();
        if (c.damaged) misname(image, c.value.texts);
        auto result = read_nav_file(image);
        if (std::string(c.outcome) == "refused") {
            EXPECT_EQ(error_of(result), misnamed_message(c.attribute, "group \"channels/speed\"",
                                                         collection_of(image, 0)));
            continue;
        }
        ASSERT_TRUE(result) << result.error().message();
        ASSERT_EQ(result->channels.size(), 1u);
        const Channel& channel = result->channels[0];
        const std::string attribute = c.attribute;
        std::optional<std::string> got;
        if (attribute == "unit" && channel.unit) got = channel.unit->label();
        if (attribute == "description") got = channel.description;
        if (attribute == "period_deg" && channel.period_deg)
            got = std::to_string(static_cast<int>(*channel.period_deg));
        if (std::string(c.outcome) == "absent") EXPECT_EQ(got, std::nullopt);
        else EXPECT_EQ(got, c.outcome);
    }
}

// --- The string-list bomb ----------------------------------------------------------------

// A valid file whose root attribute `meta_notes` is a list of 14,000
// variable-length strings that all name one heap object of 220,000 bytes:
// 2.9 GiB once converted. It is not a text, so it is not read.
TEST(StringListBomb, RootListOfManyIsAbsentAtASmallPeak) {
    const auto bytes = data_file("string-list-bomb.kvd");
    ASSERT_EQ(bytes.size(), 492431u);
    auto result = decode_at_small_peak(bytes);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->meta.notes, std::nullopt);
    // The rest of the file is read as it stands.
    EXPECT_EQ(result->meta.identity, "rider-42 \u200f\u05d0");
    EXPECT_EQ(result->points.size(), 21u);
    EXPECT_EQ(result->markers.size(), 14u);
    EXPECT_EQ(result->event_markers.size(), 6u);
    EXPECT_EQ(result->event_marker_styles.size(), 4u);
    ASSERT_EQ(result->channels.size(), 5u);
    EXPECT_EQ(result->channels[0].name, "accel");
    EXPECT_EQ(result->channels[0].components.size(), 3u);
}

// A channel whose `components` is a list of `count` variable-length strings
// that all name one heap object of `length` bytes: written as one label of
// that length and `count - 1` empty ones, whose stored elements are then
// made copies of the first one's. A list of more than 4,000 elements is
// larger than an object header message, which only the newer headers keep
// (in dense storage, as a heap object of its own outside any checksum).
// `values` is the length of the channel's value column (one time).
std::vector<std::uint8_t> shared_object_components(std::size_t count, std::size_t length, std::size_t values) {
    FileSpec spec = testing::valid_spec();
    spec.layout.latest = count * 16 > 60000;
    spec.columns["channels/accel/time"] = testing::i64s({testing::kT0});
    spec.columns["channels/accel/value"] = testing::f64s(std::vector<double>(values, 0.5));
    std::vector<std::string> labels(count);
    labels[0] = std::string(length, 'x');
    spec.group_attrs["channels/accel"]["components"] = AttrSpec::vlen_list(labels);
    auto image = spec.build();
    const std::uint64_t collection = collection_of(image, length);
    const std::size_t first = element_of(image, length, collection);
    for (std::size_t i = 1; i < count; ++i) {
        const std::size_t at = first + 16 * i;
        craft_check(read_le(image, at, 4) == 0, "an empty label's element");
        std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(first), 16,
                    image.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return image;
}

// What reading a list of `count` strings of `length` bytes each is charged
// before the library converts it. While the library reads: its conversion
// buffer of the 16-byte stored elements and a background buffer as large,
// the one buffer it reads each string through (grown in steps of 4096
// bytes), a block per string (its bytes, a NUL, the allocator's overhead)
// and the pointers it fills in; kept: a copy of each text.
u128 list_charge(std::uint64_t count, std::uint64_t length) {
    const u128 n = count;
    const u128 bytes = n * length;
    const u128 overhead = policy::kAllocationOverhead;
    return n * 2 * 16 + (length + 4096 + overhead) + (bytes + n * (1 + overhead)) + n * sizeof(char*) +
           (n * (sizeof(std::string) + 1 + overhead) + bytes);
}

std::string budget_message(std::uint64_t count, std::uint64_t length, std::size_t file_len) {
    return "HDF5 error: attribute \"components\" of group \"channels/accel\" needs " +
           u128_to_string(list_charge(count, length)) + " bytes of memory, past what is left of the " +
           std::to_string(file_len * policy::kMemoryPerFileByte) + " bytes a " + std::to_string(file_len) +
           "-byte file may take";
}

TEST(StringListBomb, ComponentsNamingOneLargeObjectAreRefusedBeforeTheConversion) {
    const auto image = shared_object_components(14000, 220000, 1);
    auto result = decode_at_small_peak(image);
    EXPECT_EQ(error_of(result), budget_message(14000, 220000, image.size()));
}

struct ComponentsCase {
    const char* name;
    std::size_t count;
    std::size_t length;
    bool refused;
};

class SharedObjectComponents : public ::testing::TestWithParam<ComponentsCase> {};

// Sharing one heap object is no fault in itself: a list decodes whenever
// its strings fit the budget, and is refused by the budget otherwise.
TEST_P(SharedObjectComponents, DecodeWithinTheBudgetAndAreRefusedPastIt) {
    const ComponentsCase& c = GetParam();
    const auto image = shared_object_components(c.count, c.length, c.refused ? 1 : c.count);
    auto result = decode_at_small_peak(image);
    if (c.refused) {
        EXPECT_EQ(error_of(result), budget_message(c.count, c.length, image.size()));
        return;
    }
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->channels.size(), 1u);
    const auto& components = result->channels[0].components;
    ASSERT_EQ(components.size(), c.count);
    for (const std::string& label : components) EXPECT_EQ(label, std::string(c.length, 'x'));
    EXPECT_EQ(result->channels[0].values.size(), c.count);
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedObjectComponents,
                         ::testing::Values(ComponentsCase{"one_label", 1, 220000, false},
                                           ComponentsCase{"two_labels_of_one_byte", 2, 1, false},
                                           ComponentsCase{"twenty_labels_of_220000_bytes", 20, 220000, false},
                                           ComponentsCase{"three_thousand_labels_of_1000_bytes", 3000, 1000, false},
                                           ComponentsCase{"eight_thousand_labels_of_220000_bytes", 8000, 220000,
                                                          true},
                                           ComponentsCase{"fifty_thousand_labels_of_100000_bytes", 50000, 100000,
                                                          true}),
                         testing::CaseName{});

// Labels that do not share an object decode as they stand, whatever their
// number and length, the empty list included.
TEST(ComponentsLists, ListsOfEveryLengthDecode) {
    for (const std::size_t count : {0u, 1u, 3u, 257u, 5000u}) {
        SCOPED_TRACE(count);
        FileSpec spec = testing::valid_spec();
        spec.layout.latest = count * 16 > 60000;
        std::vector<std::string> labels;
        for (std::size_t i = 0; i < count; ++i) labels.push_back("c" + std::to_string(i) + std::string(i % 70, 'x'));
        spec.columns["channels/accel/time"] = testing::i64s({testing::kT0, testing::kT0 + 1});
        const std::size_t width = std::max<std::size_t>(1, count);
        spec.columns["channels/accel/value"] = testing::f64s(std::vector<double>(2 * width, 1.5));
        spec.group_attrs["channels/accel"]["components"] = AttrSpec::vlen_list(labels);
        auto result = read_nav_file(spec.build());
        ASSERT_TRUE(result) << result.error().message();
        ASSERT_EQ(result->channels.size(), 1u);
        EXPECT_EQ(result->channels[0].components, labels);
    }
}

// --- Numbers the library converts --------------------------------------------------------

// HDF5 1.10 converts a float into an integer through a buffer of 2^e / 8
// bytes for an exponent of e bits, cleared for every element: a `time`
// column of floats with a 31-bit exponent would take half a gigabyte per
// element. Floats are never read as integers, in whatever layout.
TEST(LibraryConversions, FloatsAreNotReadAsIntegers) {
    const hid_t wide = H5Tcopy(H5T_IEEE_F64LE);
    ASSERT_GE(H5Tset_fields(wide, 63, 32, 31, 0, 32), 0);
    ASSERT_GE(H5Tset_ebias(wide, (1u << 30) - 1), 0);
    struct Case {
        const char* name;
        const char* column;
        hid_t type;
        bool chunked;
    };
    const std::vector<Case> cases = {
        {"wide_exponent_contiguous", "nav_points/time", wide, false},
        {"wide_exponent_chunked", "nav_points/time", wide, true},
        {"double_contiguous", "nav_points/gps_time_us", H5T_IEEE_F64LE, false},
        {"single_chunked", "nav_points/sys_time_us", H5T_IEEE_F32LE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileSpec spec = testing::valid_spec();
        spec.columns.erase(c.column);
        H5Craft craft;
        for (const auto& [name, attr] : spec.root_attrs) craft.attribute("", name, attr);
        for (const auto& [path, column] : spec.columns) testing::write_column(craft, path, column);
        const double values[2] = {1.0, 2.0};
        testing::DatasetOptions options;
        if (c.chunked) options.chunk = {2};
        craft.dataset(c.column, c.type, H5T_NATIVE_DOUBLE, values, 2, options);
        const auto peak = peak_rise([&] {
            EXPECT_EQ(error_of(read_nav_file(craft.image())),
                      "HDF5 error: dataset \"" + std::string(c.column) +
                          "\" holds floating-point numbers, which are not read as integers");
        });
        if (!kSanitized && peak) {
            EXPECT_LT(*peak, 64 * kMiB);
        }
    }
    H5Tclose(wide);
}

// Other stored types are read as they are stored and converted in a buffer
// of the decoder's, contiguous and compact data as well as chunked data.
TEST(LibraryConversions, OtherStoredTypesConvertInEveryLayout) {
    const std::int32_t times[2] = {-7, 1 << 30};
    const std::int16_t prns[2] = {7, 300};
    const std::vector<double> lats = {48.25, -0.5};
    for (const char* layout : {"contiguous", "compact", "chunked"}) {
        SCOPED_TRACE(layout);
        FileSpec spec = testing::valid_spec();
        testing::add_sat_reports(spec);
        // Without receiver times of their own, the points take them from
        // the `time` column.
        for (const char* path : {"nav_points/time", "nav_points/gps_time_us", "nav_points/lat", "tracked_sats/prn"})
            spec.columns.erase(path);
        H5Craft craft;
        for (const auto& [name, attr] : spec.root_attrs) craft.attribute("", name, attr);
        for (const auto& [path, column] : spec.columns) testing::write_column(craft, path, column);
        const auto write = [&](const char* path, hid_t type, hid_t memtype, const void* data) {
            const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
            if (std::string(layout) == "compact") H5Pset_layout(dcpl, H5D_COMPACT);
            const hsize_t chunk = 2;
            if (std::string(layout) == "chunked") H5Pset_chunk(dcpl, 1, &chunk);
            craft.dataset_with(path, type, {2}, dcpl);
            H5Pclose(dcpl);
            auto [parent, leaf] = H5Craft::split(path);
            const hid_t d = H5Dopen2(craft.group(parent), leaf.c_str(), H5P_DEFAULT);
            craft_check(d >= 0 && H5Dwrite(d, memtype, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) >= 0, path);
            H5Dclose(d);
        };
        write("nav_points/time", H5T_STD_I32BE, H5T_NATIVE_INT32, times);
        write("nav_points/lat", H5T_IEEE_F32BE, H5T_NATIVE_DOUBLE, lats.data());
        write("tracked_sats/prn", H5T_STD_I16BE, H5T_NATIVE_INT16, prns);
        auto result = read_nav_file(craft.image());
        ASSERT_TRUE(result) << result.error().message();
        ASSERT_EQ(result->points.size(), 2u);
        EXPECT_EQ(result->points[0].fix.timestamps.gps_time(), testing::at_us(-7));
        EXPECT_EQ(result->points[1].fix.timestamps.gps_time(), testing::at_us(1 << 30));
        EXPECT_EQ(result->points[0].fix.lat, 48.25);
        EXPECT_EQ(result->points[1].fix.lat, -0.5);
        ASSERT_TRUE(result->points[1].satellites.has_value());
        ASSERT_EQ(result->points[1].satellites->tracked.size(), 2u);
        EXPECT_EQ(result->points[1].satellites->tracked[0].prn, 7u);
        EXPECT_EQ(result->points[1].satellites->tracked[1].prn, 300u);
    }
}

}  // namespace
}  // namespace korvalin
