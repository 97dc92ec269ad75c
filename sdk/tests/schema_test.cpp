// The encoder's output holds exactly what the format's schema lists: its
// groups, datasets and attributes and nothing else, each dataset with the
// schema's element type, shape, chunk shape, filters and attribute texts,
// each group attribute of the schema's kind. Read back with the HDF5 C API,
// walking the schema's tables.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "h5_inspect.hpp"
#include "support.hpp"
#include "codec/schema.hpp"
#include "korvalin/codec.hpp"
#include "korvalin/units.hpp"

namespace korvalin {
namespace {

namespace sc = codec::schema;
using namespace korvalin::testing;

// Opens whatever object lies at `path` and reports its identifier type, or H5I_BADID when the path
// does not open, so a missing group fails the H5I_GROUP comparison and does not stop the test.
H5I_type_t kind_of(hid_t file, const std::string& path) {
    Id object(H5Oopen(file, path.c_str(), H5P_DEFAULT));
    return object.ok() ? H5Iget_type(object.get()) : H5I_BADID;
}

// Keeps the order in which attributes() returned them, so comparing against the schema's list
// checks order as well as membership.
std::vector<std::string> names_of(const std::vector<Attr>& attrs) {
    std::vector<std::string> names;
    for (const Attr& a : attrs) names.push_back(a.name);
    return names;
}

// An attribute of the given kind: a scalar null-padded UTF-8 string, a
// scalar float64, or a list of null-padded UTF-8 strings.
void expect_kind(const Attr& a, sc::AttributeKind kind) {
    // Every check below then names the attribute it failed on.
    SCOPED_TRACE(a.name);
    switch (kind) {
        // Text and TextList share every string check and differ only in rank: 0 for a scalar text,
        // 1 for a list.
        case sc::AttributeKind::Text:
        case sc::AttributeKind::TextList:
            EXPECT_EQ(a.cls, H5T_STRING);
            // A fixed-length string; a variable-length one fails here.
            EXPECT_FALSE(a.variable);
            EXPECT_EQ(a.pad, H5T_STR_NULLPAD);
            EXPECT_EQ(a.cset, H5T_CSET_UTF8);
            EXPECT_EQ(a.rank, kind == sc::AttributeKind::Text ? 0 : 1);
            break;
        // A scalar of 8 bytes; a float32 attribute fails the size check.
        case sc::AttributeKind::Float:
            EXPECT_EQ(a.cls, H5T_FLOAT);
            EXPECT_EQ(a.size, 8u);
            EXPECT_EQ(a.rank, 0);
            break;
    }
}

// The on-disk type each schema element must have, always little-endian, so a native or big-endian
// type written by the encoder fails the H5Tequal check.
hid_t file_type_of(sc::Element element) {
    switch (element) {
        case sc::Element::I64: return H5T_STD_I64LE;
        case sc::Element::U64: return H5T_STD_U64LE;
        case sc::Element::U32: return H5T_STD_U32LE;
        case sc::Element::U8: return H5T_STD_U8LE;
        case sc::Element::F64: return H5T_IEEE_F64LE;
        case sc::Element::F32: return H5T_IEEE_F32LE;
    }
    // Reached only for an element value outside the listed enumerators; -1 is no valid type
    // identifier, so the caller's EXPECT_GT cannot pass.
    return -1;
}

// Entries marked Legacy are not expected in the file and are left out. The list is sorted to match
// the name order in which members() is compared here.
std::vector<std::string> dataset_names(std::span<const sc::Dataset> datasets) {
    std::vector<std::string> names;
    for (const sc::Dataset& d : datasets)
        if (d.presence != sc::Presence::Legacy) names.emplace_back(d.name);
    std::sort(names.begin(), names.end());
    return names;
}

// `path` is the dataset `d` of `rows` rows, each `width` elements wide (0:
// one element per row), as the schema lays it out.
void expect_dataset(hid_t file, const std::string& path, const sc::Dataset& d, std::uint64_t rows,
                    std::uint64_t width) {
    SCOPED_TRACE(path);
    // The ASSERT returns from this helper only, so the caller goes on to check the next dataset.
    Id dataset(H5Dopen2(file, path.c_str(), H5P_DEFAULT));
    ASSERT_TRUE(dataset.ok());
    Id type(H5Dget_type(dataset.get()));
    // H5Tequal gives a positive value for equal types, zero for different ones and a negative one
    // on error, hence greater than zero.
    EXPECT_GT(H5Tequal(type.get(), file_type_of(d.element)), 0);

    Id space(H5Dget_space(dataset.get()));
    // The extent follows from rows and width alone: 40 labels of width 256 give rank 2 {40, 256};
    // width 0 gives rank 1 {rows}.
    const sc::Shape shape = sc::data_shape(rows, width);
    ASSERT_EQ(H5Sget_simple_extent_ndims(space.get()), shape.rank);
    std::vector<hsize_t> dims(static_cast<std::size_t>(shape.rank));
    std::vector<hsize_t> maxdims(static_cast<std::size_t>(shape.rank));
    H5Sget_simple_extent_dims(space.get(), dims.data(), maxdims.data());
    // Only the first `rank` entries of the schema's dims are meaningful; the rest are dropped
    // before comparing.
    const std::vector<hsize_t> expected_dims(shape.dims.begin(), shape.dims.begin() + shape.rank);
    EXPECT_EQ(dims, expected_dims);

    Id dcpl(H5Dget_create_plist(dataset.get()));
    // Chunk dimensions and unlimited extents only exist for a chunked layout, so the rest of the
    // checks are skipped without it.
    ASSERT_EQ(H5Pget_layout(dcpl.get()), H5D_CHUNKED);
    // Depends on storage kind and width, not on the row count: Text of width 256 gives {32, 256}.
    const sc::Shape chunk_shape = sc::chunk_shape(d.storage, width);
    ASSERT_EQ(chunk_shape.rank, shape.rank);
    // The maximum dimensions are the dimensions, but for a first one
    // shorter than a chunk.
    std::vector<hsize_t> expected_max = expected_dims;
    // Following the max-dims cases below, this holds when the rows fall short of one chunk's rows,
    // zero included: 31 labels under a 32-row chunk are unlimited, 32 are fixed.
    if (sc::extensible(rows, chunk_shape.dims[0])) expected_max[0] = H5S_UNLIMITED;
    EXPECT_EQ(maxdims, expected_max);
    std::vector<hsize_t> chunk(static_cast<std::size_t>(shape.rank));
    // Fills exactly `rank` entries, the size the vector was given.
    H5Pget_chunk(dcpl.get(), shape.rank, chunk.data());
    EXPECT_EQ(chunk, std::vector<hsize_t>(chunk_shape.dims.begin(), chunk_shape.dims.begin() + shape.rank));

    std::vector<H5Z_filter_t> filters;
    std::vector<unsigned> deflate_values;
    const int nfilters = H5Pget_nfilters(dcpl.get());
    for (int i = 0; i < nfilters; ++i) {
        unsigned flags = 0;
        // Room for eight client values; `nvalues` is reset to that capacity on every pass because
        // the call overwrites it with the filter's real count.
        unsigned values[8] = {};
        std::size_t nvalues = 8;
        unsigned config = 0;
        const H5Z_filter_t id =
            H5Pget_filter2(dcpl.get(), static_cast<unsigned>(i), &flags, &nvalues, values, 0, nullptr, &config);
        filters.push_back(id);
        // The min keeps the copy inside the buffer if the filter reports more values than fit. If
        // no deflate filter is found, the vector stays empty and the level check below fails.
        if (id == H5Z_FILTER_DEFLATE) deflate_values.assign(values, values + std::min<std::size_t>(nvalues, 8));
    }
    // The pipeline order matters: shuffle must precede deflate when the storage kind is shuffled.
    const std::vector<H5Z_filter_t> expected_filters =
        sc::shuffled(d.storage) ? std::vector<H5Z_filter_t>{H5Z_FILTER_SHUFFLE, H5Z_FILTER_DEFLATE}
                                : std::vector<H5Z_filter_t>{H5Z_FILTER_DEFLATE};
    EXPECT_EQ(filters, expected_filters);
    // Deflate must carry exactly one client value, the schema's compression level.
    EXPECT_EQ(deflate_values, std::vector<unsigned>{sc::kDeflateLevel});

    // Schema order and texts; every dataset attribute must be a scalar text, and an extra, missing
    // or reordered one fails the comparison.
    std::vector<std::pair<std::string, std::string>> expected_attrs;
    for (const sc::Attribute& a : d.attributes) expected_attrs.emplace_back(a.name, sc::text_of(a));
    std::vector<std::pair<std::string, std::string>> attrs;
    for (const Attr& a : attributes(file, path)) {
        expect_kind(a, sc::AttributeKind::Text);
        attrs.emplace_back(a.name, a.raw);
    }
    EXPECT_EQ(attrs, expected_attrs);
}

// Rows of every table of a file, absent for a table it does not have.
using TableRows = std::map<std::string, std::uint64_t, std::less<>>;

// The whole file against the schema: the root's attributes are
// `root_attributes` (in the schema's order) and its groups the tables of
// `rows` and, when there are any, `channels`.
void expect_schema(const std::vector<std::uint8_t>& bytes, const std::vector<std::string_view>& root_attributes,
                   const TableRows& rows, const std::vector<Channel>& channels) {
    // A failed open stops this whole-file check at once, since every later step reads from `file`.
    const Image file(bytes);
    ASSERT_TRUE(file.ok());

    const std::vector<Attr> root_attrs = attributes(file.get(), "/");
    // Root attributes must be exactly the given names in the given order.
    EXPECT_EQ(names_of(root_attrs), std::vector<std::string>(root_attributes.begin(), root_attributes.end()));
    for (const Attr& a : root_attrs) expect_kind(a, sc::AttributeKind::Text);
    // Guards front() below, which on an empty vector would be undefined.
    ASSERT_FALSE(root_attrs.empty());
    // The format version is always the first root attribute and holds the schema's version text.
    EXPECT_EQ(root_attrs.front().name, sc::kVersionAttribute);
    EXPECT_EQ(root_attrs.front().raw, sc::kFormatVersion);

    std::vector<std::string> groups;
    for (const sc::Table& table : sc::kTables) {
        // The std::less<> comparator lets the group name be looked up without building a
        // std::string. A table absent from `rows` must be absent from the file, because the root's
        // member list is compared exactly below.
        const auto found = rows.find(table.group);
        if (found == rows.end()) continue;
        groups.emplace_back(table.group);
        const std::string group = "/" + std::string(table.group);
        SCOPED_TRACE(group);
        EXPECT_EQ(kind_of(file.get(), group), H5I_GROUP);
        // Table groups carry no attributes of their own.
        EXPECT_TRUE(attributes(file.get(), group).empty());
        // The group holds exactly the schema's non-legacy datasets.
        EXPECT_EQ(members(file.get(), group), dataset_names(table.datasets));
        for (const sc::Dataset& d : table.datasets) {
            if (d.presence == sc::Presence::Legacy) continue;
            // Every column of a table shares the table's row count; only the width varies by
            // dataset.
            expect_dataset(file.get(), group + "/" + std::string(d.name), d, found->second, d.width);
        }
    }
    // An empty channel list means the channels group must not exist, since `groups` is compared
    // exactly with the root's members.
    if (!channels.empty()) groups.emplace_back(sc::channels::kGroup);
    // Sorted because the schema's table order is not the name order that members() is compared in.
    std::sort(groups.begin(), groups.end());
    EXPECT_EQ(members(file.get(), "/"), groups);
    if (channels.empty()) return;

    const std::string parent = "/" + std::string(sc::channels::kGroup);
    EXPECT_TRUE(attributes(file.get(), parent).empty());
    std::vector<std::string> names;
    for (const Channel& c : channels) names.push_back(c.name);
    // Compared in the given order, so callers pass channels already in name order, as "accel"
    // before "speed" below.
    EXPECT_EQ(members(file.get(), parent), names);
    for (const Channel& c : channels) {
        const std::string group = parent + "/" + c.name;
        SCOPED_TRACE(group);
        EXPECT_EQ(kind_of(file.get(), group), H5I_GROUP);
        EXPECT_EQ(members(file.get(), group), dataset_names(sc::channels::kDatasets));
        // Both datasets have one row per sample. The value width is the component count, so a
        // channel without components has a one-dimensional value dataset; "accel" with 3
        // components and 5 samples gives {5, 3}.
        const std::uint64_t n = c.times.size();
        expect_dataset(file.get(), group + "/" + std::string(sc::channels::time.name), sc::channels::time, n, 0);
        expect_dataset(file.get(), group + "/" + std::string(sc::channels::value.name), sc::channels::value, n,
                       c.components.size());
        // The attributes the channel has, in the schema's order and kinds.
        const bool has[] = {c.unit.has_value(), c.period_deg.has_value(), c.description.has_value(),
                            !c.components.empty()};
        // Ties `has` to the schema's channel attribute list, so a new schema attribute stops the
        // build until it is added here. The entries must stay in kAttributes' order: unit, period,
        // description, components.
        static_assert(std::size(has) == std::size(sc::channels::kAttributes));
        std::vector<std::string> expected;
        // Holds the kind of every schema attribute, present or not. A name outside the schema
        // makes at() throw, which the test framework reports as a failure.
        std::map<std::string, sc::AttributeKind> kinds;
        for (std::size_t i = 0; i < std::size(has); ++i) {
            if (has[i]) expected.emplace_back(sc::channels::kAttributes[i].name);
            kinds[std::string(sc::channels::kAttributes[i].name)] = sc::channels::kAttributes[i].kind;
        }
        const std::vector<Attr> attrs = attributes(file.get(), group);
        EXPECT_EQ(names_of(attrs), expected);
        for (const Attr& a : attrs) expect_kind(a, kinds.at(a.name));
    }
}

// With `always_only`, returns just the attributes written whatever the file holds, the root
// attributes of an empty file; without it, returns all of them in schema order.
std::vector<std::string_view> names_of(std::span<const sc::GroupAttribute> attributes, bool always_only) {
    std::vector<std::string_view> names;
    for (const sc::GroupAttribute& a : attributes)
        if (a.always || !always_only) names.push_back(a.name);
    return names;
}

// The position is fixed, so markers differ only by time and label.
Marker marker_at(std::int64_t us, std::optional<std::string> label) {
    Marker m;
    m.annotation = annotation(at_us(us), std::move(label));
    m.lat = 1.0;
    m.lon = 2.0;
    return m;
}

// Sample i lies at i microseconds. Values hold samples × max(1, components) entries, so a scalar
// channel gets one value per sample and 3 components over 5 samples give 15 values.
Channel channel(std::string name, std::vector<std::string> components, std::size_t samples) {
    Channel c;
    c.name = std::move(name);
    c.components = std::move(components);
    for (std::size_t i = 0; i < samples; ++i) c.times.push_back(at_us(static_cast<std::int64_t>(i)));
    c.values.assign(samples * std::max<std::size_t>(1, c.components.size()), 0.5);
    return c;
}

// Every table, every root attribute and every kind of channel attribute;
// a table longer than one chunk of its text field.
TEST(Schema, TheEncodersOutputHoldsExactlyTheSchemasObjects) {
    NavFile file;
    file.meta.sdk_version = "1.2.3";
    file.meta.sdk_git_commit = "abc";
    file.meta.sdk_commit_time = at_s(1'700'000'000);
    file.meta.title = "title";
    file.meta.device = "device";
    file.meta.notes = "";
    file.meta.identity = "id";
    file.meta.travel_mode = TravelMode(TravelMode::Kind::Boat);
    // Three points with both timestamps give the 3 nav_points rows expected below.
    for (int i = 0; i < 3; ++i) file.points.emplace_back().fix = both_fix(1.0, 2.0, i * kSecond, i * kSecond + 1);
    file.points[0].satellites = both_report(0, 1);
    // Point 0's report tracks the GPS satellite both_report adds plus this Galileo one, and point
    // 2's report tracks none. That gives 2 report rows and 2 tracked-satellite rows.
    file.points[0].satellites->tracked.push_back(sat(Constellation::Galileo, 4, 10.0f));
    file.points[2].satellites = SatelliteReport{{}, Timestamps::gps_only(at_s(2))};
    // The 40 markers exceed the 32-row chunk of the 256-wide label column, so that column gets
    // fixed maximum dimensions. Only even ones carry a label, which covers the absent-label case.
    for (int i = 0; i < 40; ++i) file.markers.push_back(marker_at(i, i % 2 == 0 ? "m" : std::optional<std::string>()));
    file.event_markers.push_back(EventMarkerPoint{"lap", "note", at_s(1), 1.0, 2.0});
    file.event_markers.push_back(EventMarkerPoint{"lap/2", std::nullopt, at_s(2), 1.0, 2.0});
    file.event_marker_styles.push_back(
        EventMarkerStyle{"lap", StyleIcon::known(MarkerIcon::Check), StyleColor::none()});
    file.event_marker_styles.push_back(EventMarkerStyle{"lap/2", StyleIcon::none(), StyleColor::none()});
    // Unit, period, description and components give this channel every channel attribute. "speed",
    // with no components and no samples, has none and holds datasets of zero rows.
    Channel vector = channel("accel", {"x", "y", "z"}, 5);
    vector.unit = ChannelUnit::recognized("km/h").value();
    vector.period_deg = 360.0;
    vector.description = "three axes";
    file.channels = {vector, channel("speed", {}, 0)};

    // One entry per table the file above fills, with the row counts traced above.
    const TableRows rows = {
        {std::string(sc::nav_points::kGroup), 3},  {std::string(sc::sat_reports::kGroup), 2},
        {std::string(sc::tracked_sats::kGroup), 2}, {std::string(sc::markers::kGroup), 40},
        {std::string(sc::event_markers::kGroup), 2}, {std::string(sc::event_marker_styles::kGroup), 2},
    };
    // A full file is expected to carry every root attribute, optional ones included.
    expect_schema(encode(file), names_of(sc::root::kAttributes, false), rows, file.channels);
}

// An empty file: the attributes and tables written whatever the file holds,
// every column of shape [0] with its whole chunk shape.
TEST(Schema, AnEmptyFileHoldsWhatIsAlwaysWritten) {
    // Only tables marked `always` are expected, each with zero rows.
    TableRows rows;
    for (const sc::Table& table : sc::kTables)
        if (table.always) rows.emplace(std::string(table.group), 0);
    // Pins the schema to exactly one always-written table, so adding or dropping one shows up
    // here.
    ASSERT_EQ(rows.size(), 1u);
    // Only the always-written root attributes, and no channels group.
    expect_schema(encode(NavFile{}), names_of(sc::root::kAttributes, true), rows, {});
}

// ---------------------------------------------------------------------------
// Maximum dimensions: the dimensions themselves, except for a first one
// shorter than the dataset's chunk (none included), which is unlimited:
// the library refuses a chunk larger than a fixed dimension.

constexpr hsize_t kUnlimited = H5S_UNLIMITED;

// GPS-only points at i microseconds, the smallest point that still fills every nav_points column.
NavFile with_points(std::size_t n) {
    NavFile file;
    for (std::size_t i = 0; i < n; ++i)
        file.points.emplace_back().fix = gps_fix(1.0, 2.0, static_cast<std::int64_t>(i));
    return file;
}

NavFile with_markers(std::size_t n) {
    NavFile file;
    for (std::size_t i = 0; i < n; ++i) file.markers.push_back(marker_at(static_cast<std::int64_t>(i), "m"));
    return file;
}

// Distinct variant paths "p/0", "p/1", … keep the styles apart.
NavFile with_styles(std::size_t n) {
    NavFile file;
    for (std::size_t i = 0; i < n; ++i)
        file.event_marker_styles.push_back(
            EventMarkerStyle{"p/" + std::to_string(i), StyleIcon::known(MarkerIcon::Pin), StyleColor::none()});
    return file;
}

// One channel "v" with component labels "c0", "c1", …; `samples` rows of value and time.
NavFile with_channel(std::size_t components, std::size_t samples) {
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < components; ++i) labels.push_back("c" + std::to_string(i));
    NavFile file;
    file.channels.push_back(channel("v", std::move(labels), samples));
    return file;
}

// Zero when the file has no channel, which lets a decoded file without channels still compare.
std::size_t channel_samples(const NavFile& file) { return file.channels.empty() ? 0 : file.channels[0].times.size(); }

struct MaxDimsCase {
    const char* name;
    NavFile file;
    std::string path;
    std::vector<hsize_t> dims;
    std::vector<hsize_t> maxdims;
    // Counts the checked table's rows and is applied to both the input and the decoded file; the
    // captureless lambdas below convert to this pointer.
    std::size_t (*rows)(const NavFile&);
};

std::vector<MaxDimsCase> max_dims_cases() {
    const auto points = [](const NavFile& f) { return f.points.size(); };
    const auto markers = [](const NavFile& f) { return f.markers.size(); };
    const auto styles = [](const NavFile& f) { return f.event_marker_styles.size(); };
    // The boundaries follow the chunk rows: 8192 for numeric columns, 32 for width-256 text, 1024
    // for width 8, 256 for width 32, and 2730 (8192/3 rounded down) for three-component values.
    // Width 10000 gives a one-row chunk, so one row is already a whole chunk and fixed while zero
    // rows stay unlimited. Marker times stay unlimited even when the labels of the same table are
    // fixed.
    return {
        {"NoPoints", with_points(0), "nav_points/time", {0}, {kUnlimited}, points},
        {"OnePoint", with_points(1), "nav_points/lat", {1}, {kUnlimited}, points},
        {"OnePointShortOfAChunk", with_points(8191), "nav_points/gps_time_us", {8191}, {kUnlimited}, points},
        {"AChunkOfPoints", with_points(8192), "nav_points/sys_time_us", {8192}, {8192}, points},
        {"AChunkAndOnePoint", with_points(8193), "nav_points/eph_m", {8193}, {8193}, points},
        {"LabelsShortOfAChunk", with_markers(31), "markers/label", {31, 256}, {kUnlimited, 256}, markers},
        {"AChunkOfLabels", with_markers(32), "markers/label", {32, 256}, {32, 256}, markers},
        {"MoreLabelsThanAChunk", with_markers(33), "markers/label", {33, 256}, {33, 256}, markers},
        // One table, two rules: its numeric columns are far shorter than their chunk.
        {"MarkerTimesOfTheSameTable", with_markers(33), "markers/time", {33}, {kUnlimited}, markers},
        {"ColoursShortOfAChunk", with_styles(1023), "event_marker_styles/color_hex", {1023, 8}, {kUnlimited, 8},
         styles},
        {"AChunkOfColours", with_styles(1024), "event_marker_styles/color_hex", {1024, 8}, {1024, 8}, styles},
        {"IconNamesOverTheirChunk", with_styles(1024), "event_marker_styles/icon_name", {1024, 32}, {1024, 32},
         styles},
        {"VectorValuesShortOfAChunk", with_channel(3, 2729), "channels/v/value", {2729, 3}, {kUnlimited, 3},
         channel_samples},
        {"AChunkOfVectorValues", with_channel(3, 2730), "channels/v/value", {2730, 3}, {2730, 3}, channel_samples},
        {"ChannelTimesOfTheSameChannel", with_channel(3, 2730), "channels/v/time", {2730}, {kUnlimited},
         channel_samples},
        {"OneRowOfAChunkOfOneRow", with_channel(10000, 1), "channels/v/value", {1, 10000}, {1, 10000},
         channel_samples},
        {"NoRowsOfAChunkOfOneRow", with_channel(10000, 0), "channels/v/value", {0, 10000}, {kUnlimited, 10000},
         channel_samples},
    };
}

// Found by argument-dependent lookup, so failure messages print the case name and path and not the
// NavFile.
void PrintTo(const MaxDimsCase& c, std::ostream* os) { *os << c.name << " (" << c.path << ")"; }

class SchemaMaxDims : public ::testing::TestWithParam<MaxDimsCase> {};

// Read back by the library, and decoded whole: the decoder's own structure
// checks accept what the library writes for a dataset of fixed size.
TEST_P(SchemaMaxDims, AreTheDimsUnlessShorterThanAChunk) {
    const MaxDimsCase& c = GetParam();
    const auto bytes = encode(c.file);
    const Image file(bytes);
    ASSERT_TRUE(file.ok());
    Id dataset(H5Dopen2(file.get(), c.path.c_str(), H5P_DEFAULT));
    ASSERT_TRUE(dataset.ok());
    Id space(H5Dget_space(dataset.get()));
    // The rank must match before the vectors sized from the case are filled.
    ASSERT_EQ(H5Sget_simple_extent_ndims(space.get()), static_cast<int>(c.dims.size()));
    std::vector<hsize_t> dims(c.dims.size());
    std::vector<hsize_t> maxdims(c.dims.size());
    H5Sget_simple_extent_dims(space.get(), dims.data(), maxdims.data());
    EXPECT_EQ(dims, c.dims);
    EXPECT_EQ(maxdims, c.maxdims);

    // Decoding the same bytes checks that the decoder accepts both fixed and unlimited maximum
    // dimensions and loses no rows.
    auto decoded = read_nav_file(bytes);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(c.rows(*decoded), c.rows(c.file));
}

// Each instance is named after its case's `name`; the names must be unique, valid identifiers.
INSTANTIATE_TEST_SUITE_P(Tables, SchemaMaxDims, ::testing::ValuesIn(max_dims_cases()),
                         [](const ::testing::TestParamInfo<MaxDimsCase>& case_info) { return case_info.param.name; });

// The schema's own consistency: every text field and only a text field has
// a width, a dataset's attributes have distinct names, an index column
// names a table, and chunk shapes follow the storage kinds.
TEST(Schema, EntriesAreConsistent) {
    std::vector<std::string_view> groups;
    // The table groups an index column may refer to.
    for (const sc::Table& table : sc::kTables) groups.push_back(table.group);
    std::vector<sc::Dataset> all;
    for (const sc::Table& table : sc::kTables) all.insert(all.end(), table.datasets.begin(), table.datasets.end());
    // Channel datasets follow the same rules as table columns.
    all.insert(all.end(), std::begin(sc::channels::kDatasets), std::end(sc::channels::kDatasets));
    for (const sc::Dataset& d : all) {
        SCOPED_TRACE(sc::path_of(d));
        // A width if and only if the storage is Text.
        EXPECT_EQ(d.storage == sc::Storage::Text, d.width != 0);
        if (d.storage == sc::Storage::Text || d.storage == sc::Storage::Code) {
            EXPECT_EQ(d.element, sc::Element::U8);
        }
        std::vector<std::string_view> names;
        for (const sc::Attribute& a : d.attributes) names.push_back(a.name);
        std::sort(names.begin(), names.end());
        // After sorting, duplicates sit next to each other, so adjacent_find reaching the end
        // means the names are distinct.
        EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
        // A non-empty `indexes` names an existing table group, and the column then holds 64-bit
        // unsigned row indexes.
        if (!d.indexes.empty()) {
            EXPECT_NE(std::find(groups.begin(), groups.end(), d.indexes), groups.end());
            EXPECT_EQ(d.element, sc::Element::U64);
        }
    }
    struct ChunkCase {
        sc::Storage storage;
        std::uint64_t width;
        sc::Shape chunk;
    };
    // Text chunks hold 8192 elements: 32×256, 16×512, 256×32 and 1024×8. Three-component values
    // get 2730 rows, and a width above 8192 still gets one row. The unused second entry of a
    // rank-1 shape is written as 0.
    const ChunkCase cases[] = {
        {sc::Storage::Numeric, 0, {1, {8192, 0}}},       {sc::Storage::Code, 0, {1, {8192, 0}}},
        {sc::Storage::Text, 256, {2, {32, 256}}},         {sc::Storage::Text, 512, {2, {16, 512}}},
        {sc::Storage::Text, 32, {2, {256, 32}}},          {sc::Storage::Text, 8, {2, {1024, 8}}},
        {sc::Storage::ChannelValue, 0, {1, {8192, 0}}},   {sc::Storage::ChannelValue, 3, {2, {2730, 3}}},
        {sc::Storage::ChannelValue, 10000, {2, {1, 10000}}},
    };
    for (const ChunkCase& c : cases) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(sc::chunk_shape(c.storage, c.width), c.chunk);
    }
}

}  // namespace
}  // namespace korvalin
