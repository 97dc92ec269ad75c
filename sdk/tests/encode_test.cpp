// The encoder, checked by reading the written bytes back with the HDF5 C API
// itself: attributes, groups, element types, shapes, chunks, filters, the
// exact bytes of every column, and the encoder's refusals.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <libdeflate.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "codec/encode.hpp"
#include "korvalin/codec.hpp"
#include "korvalin/navfile.hpp"
#include "korvalin/time.hpp"
#include "korvalin/units.hpp"
#include "h5_inspect.hpp"
#include "support.hpp"
#include "units_internal.hpp"

namespace korvalin {
namespace {

using namespace std::string_literals;
using testing::at_us;
using testing::Attr;
using testing::attributes;
using testing::encode;
using testing::Id;
using testing::Image;
using testing::members;

constexpr std::uint64_t kAllBits = 0xFFFFFFFFFFFFFFFFull;
constexpr std::string_view kTimeUnits = "microseconds since 1970-01-01T00:00:00Z";

// ---------------------------------------------------------------------------
// Reading the image back.

bool exists(hid_t file, const std::string& path) { return H5Lexists(file, path.c_str(), H5P_DEFAULT) > 0; }

std::vector<std::pair<std::string, std::string>> attribute_texts(hid_t file, const std::string& path) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Attr& a : attributes(file, path)) out.emplace_back(a.name, a.raw);
    return out;
}

struct Filter {
    H5Z_filter_t id;
    std::vector<unsigned> values;
    bool operator==(const Filter&) const = default;
};

struct DatasetInfo {
    H5T_class_t cls = H5T_NO_CLASS;
    std::size_t size = 0;
    H5T_sign_t sign = H5T_SGN_ERROR;
    H5T_order_t order = H5T_ORDER_ERROR;
    std::vector<hsize_t> dims;
    std::vector<hsize_t> chunk;
    std::vector<H5Z_filter_t> filters;
    std::vector<unsigned> deflate_values;
    std::string raw;  // all stored bytes
};

DatasetInfo dataset(hid_t file, const std::string& path) {
    DatasetInfo info;
    hid_t ds = H5Dopen2(file, path.c_str(), H5P_DEFAULT);
    if (ds < 0) {
        ADD_FAILURE() << "no dataset " << path;
        return info;
    }
    hid_t type = H5Dget_type(ds);
    hid_t space = H5Dget_space(ds);
    hid_t dcpl = H5Dget_create_plist(ds);
    info.cls = H5Tget_class(type);
    info.size = H5Tget_size(type);
    if (info.cls == H5T_INTEGER) info.sign = H5Tget_sign(type);
    info.order = H5Tget_order(type);
    const int rank = H5Sget_simple_extent_ndims(space);
    info.dims.resize(static_cast<std::size_t>(rank));
    H5Sget_simple_extent_dims(space, info.dims.data(), nullptr);
    if (H5Pget_layout(dcpl) == H5D_CHUNKED) {
        info.chunk.resize(static_cast<std::size_t>(rank));
        H5Pget_chunk(dcpl, rank, info.chunk.data());
    }
    const int nfilters = H5Pget_nfilters(dcpl);
    for (int i = 0; i < nfilters; ++i) {
        unsigned flags = 0;
        unsigned values[8] = {};
        std::size_t nvalues = 8;
        char name[64];
        unsigned config = 0;
        const H5Z_filter_t id =
            H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &nvalues, values, sizeof name, name, &config);
        info.filters.push_back(id);
        if (id == H5Z_FILTER_DEFLATE) info.deflate_values.assign(values, values + std::min<std::size_t>(nvalues, 8));
    }
    const auto points = static_cast<std::size_t>(H5Sget_simple_extent_npoints(space));
    info.raw.assign(points * info.size, '\x7f');
    if (!info.raw.empty()) H5Dread(ds, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, info.raw.data());
    H5Pclose(dcpl);
    H5Sclose(space);
    H5Tclose(type);
    H5Dclose(ds);
    return info;
}

template <class T>
std::vector<T> values_of(const DatasetInfo& info) {
    EXPECT_EQ(info.size, sizeof(T));
    std::vector<T> out(info.raw.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), info.raw.data(), out.size() * sizeof(T));
    return out;
}

template <class T>
std::vector<T> column(hid_t file, const std::string& path) {
    return values_of<T>(dataset(file, path));
}

template <class T>
std::vector<std::uint64_t> bits_of(const std::vector<T>& values) {
    std::vector<std::uint64_t> out;
    for (T v : values) {
        if constexpr (sizeof(T) == 8) {
            out.push_back(std::bit_cast<std::uint64_t>(v));
        } else {
            out.push_back(std::bit_cast<std::uint32_t>(v));
        }
    }
    return out;
}

// The element types of the format, as HDF5 describes them.
struct TypeSpec {
    H5T_class_t cls;
    std::size_t size;
    H5T_sign_t sign;  // H5T_SGN_ERROR for floats
};
constexpr TypeSpec kI64{H5T_INTEGER, 8, H5T_SGN_2};
constexpr TypeSpec kU64{H5T_INTEGER, 8, H5T_SGN_NONE};
constexpr TypeSpec kU32{H5T_INTEGER, 4, H5T_SGN_NONE};
constexpr TypeSpec kU8{H5T_INTEGER, 1, H5T_SGN_NONE};
constexpr TypeSpec kF64{H5T_FLOAT, 8, H5T_SGN_ERROR};
constexpr TypeSpec kF32{H5T_FLOAT, 4, H5T_SGN_ERROR};

const std::vector<H5Z_filter_t> kShuffleDeflate{H5Z_FILTER_SHUFFLE, H5Z_FILTER_DEFLATE};
const std::vector<H5Z_filter_t> kDeflateOnly{H5Z_FILTER_DEFLATE};

void expect_dataset(hid_t file, const std::string& path, TypeSpec type, std::vector<hsize_t> dims,
                    std::vector<hsize_t> chunk, const std::vector<H5Z_filter_t>& filters,
                    std::vector<std::pair<std::string, std::string>> attrs) {
    SCOPED_TRACE(path);
    const DatasetInfo info = dataset(file, path);
    EXPECT_EQ(info.cls, type.cls);
    EXPECT_EQ(info.size, type.size);
    EXPECT_EQ(info.sign, type.sign);
    EXPECT_EQ(info.order, H5T_ORDER_LE);
    EXPECT_EQ(info.dims, dims);
    EXPECT_EQ(info.chunk, chunk);
    EXPECT_EQ(info.filters, filters);
    ASSERT_FALSE(info.deflate_values.empty());
    EXPECT_EQ(info.deflate_values[0], 6u);
    EXPECT_EQ(attribute_texts(file, path), attrs);
    // Every dataset attribute is a scalar, null-padded UTF-8 string of the
    // text's length.
    for (const Attr& a : attributes(file, path)) {
        SCOPED_TRACE(a.name);
        EXPECT_EQ(a.cls, H5T_STRING);
        EXPECT_FALSE(a.variable);
        EXPECT_EQ(a.pad, H5T_STR_NULLPAD);
        EXPECT_EQ(a.cset, H5T_CSET_UTF8);
        EXPECT_EQ(a.rank, 0);
    }
}

// ---------------------------------------------------------------------------
// Building NavFiles.

NavPoint point(Timestamps ts, double lat = 0.0, double lon = 0.0) {
    NavPoint p;
    p.fix.timestamps = ts;
    p.fix.lat = lat;
    p.fix.lon = lon;
    return p;
}

Satellite satellite(Constellation c, std::uint32_t prn, bool in_fix = true) {
    return Satellite(c, prn, in_fix);
}

Marker marker(std::int64_t us, std::optional<std::string> label = std::nullopt,
              AnnotationIcon icon = MarkerIcon::Pin) {
    Marker m;
    m.annotation.time = at_us(us);
    m.annotation.label = std::move(label);
    m.annotation.icon = icon;
    m.lat = 1.5;
    m.lon = 2.5;
    return m;
}

EventMarkerPoint event(std::string path, std::int64_t us, std::optional<std::string> annotation = std::nullopt) {
    EventMarkerPoint e;
    e.variant_path = std::move(path);
    e.sys_time = at_us(us);
    e.annotation = std::move(annotation);
    e.lat = 3.0;
    e.lon = 4.0;
    return e;
}

EventMarkerStyle style(std::string path, StyleIcon icon, StyleColor color) {
    EventMarkerStyle s;
    s.variant_path = std::move(path);
    s.icon = std::move(icon);
    s.color = std::move(color);
    return s;
}

StyleColor colour(StyleColor::Kind kind, std::string text) {
    StyleColor c;
    c.kind = kind;
    c.text = std::move(text);
    return c;
}

std::string encode_error(const NavFile& file) {
    auto bytes = write_nav_file(file);
    if (bytes) return "<encoded>";
    return bytes.error().message();
}

// A row of a text field: the text, then NUL bytes to the width.
std::string field(std::string text, std::size_t width) {
    text.resize(width, '\0');
    return text;
}

// ---------------------------------------------------------------------------
// The empty file and the root attributes.

TEST(EncodeEmptyFile, HasOnlyVersionAndEightEmptyNavPointColumns) {
    const auto bytes = encode(NavFile{});
    ASSERT_GE(bytes.size(), 8u);
    // The HDF5 signature at offset 0: no user block.
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "\x89HDF\r\n\x1a\n"s);

    Image image(bytes);
    ASSERT_GE(image.id(), 0);
    const hid_t f = image.id();
    EXPECT_EQ(members(f, "/"), std::vector<std::string>{"nav_points"});
    const auto root = attributes(f, "/");
    ASSERT_EQ(root.size(), 1u);
    EXPECT_EQ(root[0].name, "korvalin_version");
    EXPECT_EQ(root[0].raw, "2");

    EXPECT_EQ(members(f, "nav_points"),
              (std::vector<std::string>{"eph_m", "gps_time_us", "heading", "lat", "lon", "speed_mps", "sys_time_us",
                                        "time"}));
    const std::vector<std::pair<std::string, std::string>> time_attrs{{"units", std::string(kTimeUnits)}};
    const std::vector<std::pair<std::string, std::string>> clock_attrs{{"units", std::string(kTimeUnits)},
                                                                       {"absent_sentinel", "u64::MAX"}};
    expect_dataset(f, "nav_points/time", kI64, {0}, {8192}, kShuffleDeflate, time_attrs);
    expect_dataset(f, "nav_points/gps_time_us", kU64, {0}, {8192}, kShuffleDeflate, clock_attrs);
    expect_dataset(f, "nav_points/sys_time_us", kU64, {0}, {8192}, kShuffleDeflate, clock_attrs);
    expect_dataset(f, "nav_points/lat", kF64, {0}, {8192}, kShuffleDeflate, {{"units", "degrees"}});
    expect_dataset(f, "nav_points/lon", kF64, {0}, {8192}, kShuffleDeflate, {{"units", "degrees"}});
    expect_dataset(f, "nav_points/heading", kF64, {0}, {8192}, kShuffleDeflate,
                   {{"units", "degrees"}, {"nan_means", "absent"}});
    expect_dataset(f, "nav_points/speed_mps", kF64, {0}, {8192}, kShuffleDeflate,
                   {{"units", "m/s"}, {"nan_means", "absent"}});
    expect_dataset(f, "nav_points/eph_m", kF64, {0}, {8192}, kShuffleDeflate,
                   {{"units", "metres"}, {"nan_means", "absent"}});
}

TEST(EncodeRootAttributes, WritesEveryPresentFieldInOrderAsNullPaddedUtf8) {
    NavFile file;
    file.meta.sdk_version = "0.7.0";
    file.meta.sdk_git_commit = "0123456789abcdef0123456789abcdef01234567";
    // 2024-05-01T12:00:00.750Z: the fraction is dropped, not rounded.
    file.meta.sdk_commit_time = at_us(1'714'564'800'750'000);
    file.meta.title = "Ride \xC3\xA9t\xC3\xA9";  // "Ride été"
    file.meta.device = "unit 7";
    file.meta.notes = "";
    file.meta.identity = "rider-1";
    file.meta.travel_mode = TravelMode(TravelMode::Kind::Bicycle);
    Image image(encode(file));
    const auto root = attributes(image.id(), "/");
    std::vector<std::pair<std::string, std::string>> texts;
    for (const Attr& a : root) {
        SCOPED_TRACE(a.name);
        texts.emplace_back(a.name, a.raw);
        EXPECT_EQ(a.cls, H5T_STRING);
        EXPECT_FALSE(a.variable);
        EXPECT_EQ(a.pad, H5T_STR_NULLPAD);
        EXPECT_EQ(a.cset, H5T_CSET_UTF8);
        EXPECT_EQ(a.rank, 0);
        EXPECT_EQ(a.size, std::max<std::size_t>(a.raw.size(), 1));
    }
    const std::vector<std::pair<std::string, std::string>> expected{
        {"korvalin_version", "2"},
        {"sdk_version", "0.7.0"},
        {"sdk_git_commit", "0123456789abcdef0123456789abcdef01234567"},
        {"sdk_commit_time", "2024-05-01T12:00:00Z"},
        {"meta_title", "Ride \xC3\xA9t\xC3\xA9"},
        {"meta_device", "unit 7"},
        {"meta_notes", "\0"s},  // the empty text: one NUL byte
        {"meta_identity", "rider-1"},
        {"meta_travel_mode", "bicycle"},
    };
    EXPECT_EQ(texts, expected);
    ASSERT_EQ(root.size(), expected.size());
    // The title's size is its UTF-8 byte count, not its character count.
    EXPECT_EQ(root[4].size, 10u);
}

TEST(EncodeRootAttributes, AbsentFieldsAreNotWrittenAndOtherTravelModesVerbatim) {
    NavFile file;
    file.meta.device = "phone";
    file.meta.travel_mode = TravelMode::from_text("Car");
    file.meta.sdk_commit_time = at_us(-62'167'219'200'000'000 - 86'400'000'000);  // 0000-01-01 minus a day
    Image image(encode(file));
    EXPECT_EQ(attribute_texts(image.id(), "/"),
              (std::vector<std::pair<std::string, std::string>>{{"korvalin_version", "2"},
                                                                 {"sdk_commit_time", "-0001-12-31T00:00:00Z"},
                                                                 {"meta_device", "phone"},
                                                                 {"meta_travel_mode", "Car"}}));
}

// ---------------------------------------------------------------------------
// nav_points

TEST(EncodeNavPoints, ClocksPrimaryTimeAndAbsentValues) {
    NavFile file;
    NavPoint both = point(Timestamps::both(at_us(5'000'000), at_us(5'000'250)), 48.5, 11.25);
    both.fix.set_heading(90.0);
    both.fix.set_speed_mps(3.5);
    both.fix.set_eph_m(4.25);
    file.points.push_back(both);
    file.points.push_back(point(Timestamps::sys_only(at_us(6'000'000)), -1.0, -2.0));
    file.points.push_back(point(Timestamps::gps_only(at_us(-2)), 0.5, 0.25));  // before 1970
    file.points.push_back(point(Timestamps::gps_only(at_us(-2'208'988'800'000'000))));  // 1900-01-01
    Image image(encode(file));
    const hid_t f = image.id();

    EXPECT_EQ(column<std::int64_t>(f, "nav_points/time"),
              (std::vector<std::int64_t>{5'000'000, 6'000'000, -2, -2'208'988'800'000'000}));
    EXPECT_EQ(column<std::uint64_t>(f, "nav_points/gps_time_us"),
              (std::vector<std::uint64_t>{5'000'000, kAllBits, 0xFFFFFFFFFFFFFFFEull,
                                          0xFFF826EFB7436000ull}));
    EXPECT_EQ(column<std::uint64_t>(f, "nav_points/sys_time_us"),
              (std::vector<std::uint64_t>{5'000'250, 6'000'000, kAllBits, kAllBits}));
    EXPECT_EQ(column<double>(f, "nav_points/lat"), (std::vector<double>{48.5, -1.0, 0.5, 0.0}));
    EXPECT_EQ(column<double>(f, "nav_points/lon"), (std::vector<double>{11.25, -2.0, 0.25, 0.0}));
    const std::uint64_t nan = 0x7FF8000000000000ull;
    EXPECT_EQ(bits_of(column<double>(f, "nav_points/heading")),
              (std::vector<std::uint64_t>{std::bit_cast<std::uint64_t>(90.0), nan, nan, nan}));
    EXPECT_EQ(bits_of(column<double>(f, "nav_points/speed_mps")),
              (std::vector<std::uint64_t>{std::bit_cast<std::uint64_t>(3.5), nan, nan, nan}));
    EXPECT_EQ(bits_of(column<double>(f, "nav_points/eph_m")),
              (std::vector<std::uint64_t>{std::bit_cast<std::uint64_t>(4.25), nan, nan, nan}));
}

TEST(EncodeNavPoints, CallerValuesAreWrittenAsGivenNaNPayloadsIncluded) {
    const double odd_nan = std::bit_cast<double>(std::uint64_t{0xFFF0000000000123});
    NavFile file;
    NavPoint p = point(Timestamps::gps_only(at_us(0)), odd_nan, -0.0);
    p.fix.set_heading(odd_nan);  // present, even though it reads back as absent
    p.fix.set_speed_mps(std::numeric_limits<double>::infinity());
    file.points.push_back(p);
    Image image(encode(file));
    const hid_t f = image.id();
    EXPECT_EQ(bits_of(column<double>(f, "nav_points/lat")), std::vector<std::uint64_t>{0xFFF0000000000123ull});
    EXPECT_EQ(bits_of(column<double>(f, "nav_points/lon")), std::vector<std::uint64_t>{0x8000000000000000ull});
    EXPECT_EQ(bits_of(column<double>(f, "nav_points/heading")), std::vector<std::uint64_t>{0xFFF0000000000123ull});
    EXPECT_EQ(bits_of(column<double>(f, "nav_points/speed_mps")), std::vector<std::uint64_t>{0x7FF0000000000000ull});
    EXPECT_EQ(column<std::uint64_t>(f, "nav_points/gps_time_us"), std::vector<std::uint64_t>{0});
}

TEST(EncodeNavPoints, ColumnsLongerThanOneChunkKeepEveryRow) {
    NavFile file;
    const std::size_t n = 3 * 8192 + 17;
    for (std::size_t i = 0; i < n; ++i) {
        NavPoint p = point(Timestamps::both(at_us(static_cast<std::int64_t>(i) * 1000), at_us(7)),
                           static_cast<double>(i) / 3.0, -static_cast<double>(i));
        if (i % 2 == 0) p.fix.set_eph_m(static_cast<double>(i));
        file.points.push_back(p);
    }
    Image image(encode(file));
    const hid_t f = image.id();
    const DatasetInfo time = dataset(f, "nav_points/time");
    EXPECT_EQ(time.dims, std::vector<hsize_t>{n});
    EXPECT_EQ(time.chunk, std::vector<hsize_t>{8192});
    const auto times = values_of<std::int64_t>(time);
    const auto lat = column<double>(f, "nav_points/lat");
    const auto eph = column<double>(f, "nav_points/eph_m");
    ASSERT_EQ(times.size(), n);
    ASSERT_EQ(lat.size(), n);
    ASSERT_EQ(eph.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(times[i], static_cast<std::int64_t>(i) * 1000) << i;
        ASSERT_EQ(lat[i], static_cast<double>(i) / 3.0) << i;
        if (i % 2 == 0) {
            ASSERT_EQ(eph[i], static_cast<double>(i)) << i;
        } else {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(eph[i]), 0x7FF8000000000000ull) << i;
        }
    }
}

// ---------------------------------------------------------------------------
// sat_reports and tracked_sats

TEST(EncodeSatReports, NoReportMeansNeitherGroup) {
    NavFile file;
    file.points.push_back(point(Timestamps::gps_only(at_us(1))));
    Image image(encode(file));
    EXPECT_FALSE(exists(image.id(), "sat_reports"));
    EXPECT_FALSE(exists(image.id(), "tracked_sats"));
    EXPECT_EQ(members(image.id(), "/"), std::vector<std::string>{"nav_points"});
}

TEST(EncodeSatReports, ReportWithoutSatellitesGivesSevenEmptyColumns) {
    NavFile file;
    NavPoint p = point(Timestamps::gps_only(at_us(1)));
    p.satellites = SatelliteReport{{}, Timestamps::sys_only(at_us(2))};
    file.points.push_back(p);
    Image image(encode(file));
    const hid_t f = image.id();
    EXPECT_EQ(members(f, "/"), (std::vector<std::string>{"nav_points", "sat_reports", "tracked_sats"}));
    EXPECT_EQ(column<std::uint64_t>(f, "sat_reports/nav_point_idx"), std::vector<std::uint64_t>{0});
    EXPECT_EQ(column<std::uint64_t>(f, "sat_reports/gps_time_us"), std::vector<std::uint64_t>{kAllBits});
    EXPECT_EQ(column<std::uint64_t>(f, "sat_reports/sys_time_us"), std::vector<std::uint64_t>{2});
    EXPECT_EQ(members(f, "tracked_sats"), (std::vector<std::string>{"azimuth", "constellation", "elevation",
                                                                     "in_fix", "prn", "sat_report_idx", "snr"}));
    for (const char* name : {"sat_report_idx", "constellation", "prn", "in_fix", "elevation", "azimuth", "snr"}) {
        const DatasetInfo info = dataset(f, "tracked_sats/"s + name);
        EXPECT_EQ(info.dims, std::vector<hsize_t>{0}) << name;
        EXPECT_EQ(info.chunk, std::vector<hsize_t>{8192}) << name;
    }
}

TEST(EncodeSatReports, IndexesCodesTypesFiltersAndAttributes) {
    NavFile file;
    for (int i = 0; i < 5; ++i) file.points.push_back(point(Timestamps::gps_only(at_us(i * 1000))));
    Satellite a = satellite(Constellation::Galileo, 11, true);
    a.set_elevation(45.5f);
    a.set_azimuth(270.25f);
    a.set_snr(38.0f);
    Satellite b = satellite(Constellation::Qzss, 193, false);
    b.set_elevation(-5.0f);
    file.points[0].satellites = SatelliteReport{{a, b}, Timestamps::both(at_us(10), at_us(20))};
    file.points[3].satellites = SatelliteReport{{}, Timestamps::gps_only(at_us(3000))};
    file.points[4].satellites =
        SatelliteReport{{satellite(Constellation::BeiDou, 4294967295u)}, Timestamps::gps_only(at_us(-5))};
    Image image(encode(file));
    const hid_t f = image.id();

    EXPECT_EQ(column<std::uint64_t>(f, "sat_reports/nav_point_idx"), (std::vector<std::uint64_t>{0, 3, 4}));
    EXPECT_EQ(column<std::uint64_t>(f, "sat_reports/gps_time_us"),
              (std::vector<std::uint64_t>{10, 3000, 0xFFFFFFFFFFFFFFFBull}));
    EXPECT_EQ(column<std::uint64_t>(f, "sat_reports/sys_time_us"),
              (std::vector<std::uint64_t>{20, kAllBits, kAllBits}));
    EXPECT_EQ(column<std::uint64_t>(f, "tracked_sats/sat_report_idx"), (std::vector<std::uint64_t>{0, 0, 2}));
    EXPECT_EQ(column<std::uint8_t>(f, "tracked_sats/constellation"), (std::vector<std::uint8_t>{2, 5, 3}));
    EXPECT_EQ(column<std::uint32_t>(f, "tracked_sats/prn"), (std::vector<std::uint32_t>{11, 193, 4294967295u}));
    EXPECT_EQ(column<std::uint8_t>(f, "tracked_sats/in_fix"), (std::vector<std::uint8_t>{1, 0, 1}));
    const std::uint64_t nan = 0x7FC00000u;
    EXPECT_EQ(bits_of(column<float>(f, "tracked_sats/elevation")),
              (std::vector<std::uint64_t>{std::bit_cast<std::uint32_t>(45.5f), std::bit_cast<std::uint32_t>(-5.0f),
                                          nan}));
    EXPECT_EQ(bits_of(column<float>(f, "tracked_sats/azimuth")),
              (std::vector<std::uint64_t>{std::bit_cast<std::uint32_t>(270.25f), nan, nan}));
    EXPECT_EQ(bits_of(column<float>(f, "tracked_sats/snr")),
              (std::vector<std::uint64_t>{std::bit_cast<std::uint32_t>(38.0f), nan, nan}));

    const std::pair<std::string, std::string> time_units{"units", std::string(kTimeUnits)};
    const std::pair<std::string, std::string> sentinel{"absent_sentinel", "u64::MAX"};
    expect_dataset(f, "sat_reports/nav_point_idx", kU64, {3}, {8192}, kShuffleDeflate, {});
    expect_dataset(f, "sat_reports/gps_time_us", kU64, {3}, {8192}, kShuffleDeflate, {time_units, sentinel});
    expect_dataset(f, "sat_reports/sys_time_us", kU64, {3}, {8192}, kShuffleDeflate, {time_units, sentinel});
    expect_dataset(f, "tracked_sats/sat_report_idx", kU64, {3}, {8192}, kShuffleDeflate, {});
    expect_dataset(f, "tracked_sats/constellation", kU8, {3}, {8192}, kDeflateOnly,
                   {{"encoding", "0=GPS,1=GLONASS,2=Galileo,3=BeiDou,4=NavIC,5=QZSS"}});
    expect_dataset(f, "tracked_sats/prn", kU32, {3}, {8192}, kShuffleDeflate, {});
    expect_dataset(f, "tracked_sats/in_fix", kU8, {3}, {8192}, kDeflateOnly,
                   {{"encoding", "0=not_in_fix,1=in_fix"}});
    expect_dataset(f, "tracked_sats/elevation", kF32, {3}, {8192}, kShuffleDeflate,
                   {{"units", "degrees"}, {"nan_means", "absent"}});
    expect_dataset(f, "tracked_sats/azimuth", kF32, {3}, {8192}, kShuffleDeflate,
                   {{"units", "degrees"}, {"nan_means", "absent"}});
    expect_dataset(f, "tracked_sats/snr", kF32, {3}, {8192}, kShuffleDeflate,
                   {{"units", "dB-Hz"}, {"nan_means", "absent"}});
}

// ---------------------------------------------------------------------------
// markers, event_markers, event_marker_styles

TEST(EncodeMarkers, ColumnsLayoutAndUnknownIconVerbatim) {
    NavFile file;
    file.points.push_back(point(Timestamps::gps_only(at_us(0))));
    file.markers.push_back(marker(-1, "first", MarkerIcon::SatelliteLost));  // -1 is an ordinary signed time
    file.markers.push_back(marker(20, std::nullopt, AnnotationIcon::from_code(200)));
    file.markers.push_back(marker(30, std::string(255, 'x'), MarkerIcon::Wrench));
    Image image(encode(file));
    const hid_t f = image.id();
    EXPECT_EQ(members(f, "markers"), (std::vector<std::string>{"icon", "label", "lat", "lon", "time"}));
    EXPECT_EQ(column<std::int64_t>(f, "markers/time"), (std::vector<std::int64_t>{-1, 20, 30}));
    EXPECT_EQ(column<double>(f, "markers/lat"), (std::vector<double>{1.5, 1.5, 1.5}));
    EXPECT_EQ(column<double>(f, "markers/lon"), (std::vector<double>{2.5, 2.5, 2.5}));
    EXPECT_EQ(column<std::uint8_t>(f, "markers/icon"), (std::vector<std::uint8_t>{8, 200, 13}));
    const DatasetInfo label = dataset(f, "markers/label");
    EXPECT_EQ(label.raw, field("first", 256) + field("", 256) + field(std::string(255, 'x'), 256));

    expect_dataset(f, "markers/time", kI64, {3}, {8192}, kShuffleDeflate, {{"units", std::string(kTimeUnits)}});
    expect_dataset(f, "markers/lat", kF64, {3}, {8192}, kShuffleDeflate, {{"units", "degrees"}});
    expect_dataset(f, "markers/lon", kF64, {3}, {8192}, kShuffleDeflate, {{"units", "degrees"}});
    expect_dataset(f, "markers/icon", kU8, {3}, {8192}, kDeflateOnly,
                   {{"encoding", "0=pin,1=cross,2=circle,3=lightning,4=warning,5=error,6=check,7=satellite,"
                                 "8=satellite_lost,9=gear,10=refresh,11=download,12=upload,13=wrench"}});
    expect_dataset(f, "markers/label", kU8, {3, 256}, {32, 256}, kDeflateOnly,
                   {{"encoding", "UTF-8 null-padded to 256 bytes, max 255 content bytes"}});
}

TEST(EncodeEventMarkers, ColumnsAndLayout) {
    NavFile file;
    file.points.push_back(point(Timestamps::gps_only(at_us(0))));
    file.event_markers.push_back(event("lap/start", 1'000'000, "go \xE2\x9C\x93"));
    file.event_markers.push_back(event("pit", -2));
    Image image(encode(file));
    const hid_t f = image.id();
    EXPECT_EQ(members(f, "/"), (std::vector<std::string>{"event_markers", "nav_points"}));
    EXPECT_EQ(column<std::uint64_t>(f, "event_markers/sys_time_us"),
              (std::vector<std::uint64_t>{1'000'000, 0xFFFFFFFFFFFFFFFEull}));
    EXPECT_EQ(column<double>(f, "event_markers/lat"), (std::vector<double>{3.0, 3.0}));
    EXPECT_EQ(column<double>(f, "event_markers/lon"), (std::vector<double>{4.0, 4.0}));
    EXPECT_EQ(dataset(f, "event_markers/variant_path").raw, field("lap/start", 256) + field("pit", 256));
    EXPECT_EQ(dataset(f, "event_markers/annotation").raw, field("go \xE2\x9C\x93", 512) + field("", 512));

    expect_dataset(f, "event_markers/sys_time_us", kU64, {2}, {8192}, kShuffleDeflate,
                   {{"units", std::string(kTimeUnits)}, {"absent_sentinel", "u64::MAX"}});
    expect_dataset(f, "event_markers/lat", kF64, {2}, {8192}, kShuffleDeflate, {{"units", "degrees"}});
    expect_dataset(f, "event_markers/lon", kF64, {2}, {8192}, kShuffleDeflate, {{"units", "degrees"}});
    expect_dataset(f, "event_markers/variant_path", kU8, {2, 256}, {32, 256}, kDeflateOnly,
                   {{"encoding", "UTF-8 null-padded to 256 bytes, max 255 content bytes"}});
    expect_dataset(f, "event_markers/annotation", kU8, {2, 512}, {16, 512}, kDeflateOnly,
                   {{"encoding", "UTF-8 null-padded to 512 bytes, empty = no annotation"}});
}

TEST(EncodeStyles, KnownAndUnrecognizedIconsAndColours) {
    NavFile file;
    file.points.push_back(point(Timestamps::gps_only(at_us(0))));
    file.event_marker_styles.push_back(
        style("a", StyleIcon::known(MarkerIcon::SatelliteLost), colour(StyleColor::Kind::Hex, "#A0b1C2")));
    file.event_marker_styles.push_back(
        style("a/b", StyleIcon::unrecognized("Rocket"), colour(StyleColor::Kind::Unrecognized, "teal")));
    file.event_marker_styles.push_back(style("c", StyleIcon::none(), StyleColor::none()));
    file.event_marker_styles.push_back(
        style("c", StyleIcon::known(MarkerIcon::Pin), colour(StyleColor::Kind::Unrecognized, "#12345G")));
    Image image(encode(file));
    const hid_t f = image.id();
    EXPECT_EQ(dataset(f, "event_marker_styles/variant_path").raw,
              field("a", 256) + field("a/b", 256) + field("c", 256) + field("c", 256));
    EXPECT_EQ(dataset(f, "event_marker_styles/icon_name").raw,
              field("satellite_lost", 32) + field("Rocket", 32) + field("", 32) + field("pin", 32));
    EXPECT_EQ(dataset(f, "event_marker_styles/color_hex").raw,
              field("#A0b1C2", 8) + field("teal", 8) + field("", 8) + field("#12345G", 8));

    expect_dataset(f, "event_marker_styles/variant_path", kU8, {4, 256}, {32, 256}, kDeflateOnly, {});
    expect_dataset(f, "event_marker_styles/icon_name", kU8, {4, 32}, {256, 32}, kDeflateOnly,
                   {{"encoding", "lowercase MarkerIcon variant name, null-padded"}});
    expect_dataset(f, "event_marker_styles/color_hex", kU8, {4, 8}, {1024, 8}, kDeflateOnly,
                   {{"encoding", "#RRGGBB null-padded to 8 bytes"}});
}

TEST(EncodeGroups, EveryTableInItsOwnGroup) {
    NavFile file;
    file.points.push_back(point(Timestamps::gps_only(at_us(0))));
    file.points[0].satellites = SatelliteReport{{satellite(Constellation::Gps, 1)}, Timestamps::gps_only(at_us(0))};
    file.markers.push_back(marker(0));
    file.event_markers.push_back(event("e", 0));
    file.event_marker_styles.push_back(style("e", StyleIcon::none(), StyleColor::none()));
    Channel c;
    c.name = "temp";
    file.channels.push_back(c);
    Image image(encode(file));
    EXPECT_EQ(members(image.id(), "/"),
              (std::vector<std::string>{"channels", "event_marker_styles", "event_markers", "markers", "nav_points",
                                        "sat_reports", "tracked_sats"}));
    EXPECT_TRUE(attributes(image.id(), "channels").empty());
}

// ---------------------------------------------------------------------------
// channels

TEST(EncodeChannels, ScalarChannelWithoutSamples) {
    NavFile file;
    Channel c;
    c.name = "speed";
    file.channels.push_back(c);
    Image image(encode(file));
    const hid_t f = image.id();
    EXPECT_EQ(members(f, "channels"), std::vector<std::string>{"speed"});
    EXPECT_EQ(members(f, "channels/speed"), (std::vector<std::string>{"time", "value"}));
    EXPECT_TRUE(attributes(f, "channels/speed").empty());
    expect_dataset(f, "channels/speed/time", kI64, {0}, {8192}, kShuffleDeflate,
                   {{"units", std::string(kTimeUnits)}});
    expect_dataset(f, "channels/speed/value", kF64, {0}, {8192}, kShuffleDeflate, {});
}

TEST(EncodeChannels, AttributesInOrderWithTheirKinds) {
    NavFile file;
    Channel c;
    c.name = "accel";
    c.unit = ChannelUnit::recognized("km/h").value();
    c.period_deg = 360.0;
    c.description = "";
    c.components = {"x", "yy"};
    c.times = {at_us(-1), at_us(1)};
    c.values = {1.0, 2.0, 3.0, 4.0};
    file.channels.push_back(c);
    Image image(encode(file));
    const hid_t f = image.id();
    const auto attrs = attributes(f, "channels/accel");
    ASSERT_EQ(attrs.size(), 4u);

    EXPECT_EQ(attrs[0].name, "unit");
    EXPECT_EQ(attrs[0].raw, "km/h");
    EXPECT_EQ(attrs[0].rank, 0);
    EXPECT_EQ(attrs[0].pad, H5T_STR_NULLPAD);
    EXPECT_EQ(attrs[0].cset, H5T_CSET_UTF8);

    EXPECT_EQ(attrs[1].name, "period_deg");
    EXPECT_EQ(attrs[1].cls, H5T_FLOAT);
    EXPECT_EQ(attrs[1].size, 8u);
    EXPECT_EQ(attrs[1].rank, 0);
    double period = 0;
    ASSERT_EQ(attrs[1].raw.size(), 8u);
    std::memcpy(&period, attrs[1].raw.data(), 8);
    EXPECT_EQ(period, 360.0);

    EXPECT_EQ(attrs[2].name, "description");
    EXPECT_EQ(attrs[2].raw, "\0"s);
    EXPECT_EQ(attrs[2].size, 1u);

    EXPECT_EQ(attrs[3].name, "components");
    EXPECT_EQ(attrs[3].cls, H5T_STRING);
    EXPECT_FALSE(attrs[3].variable);
    EXPECT_EQ(attrs[3].rank, 1);
    EXPECT_EQ(attrs[3].dims, std::vector<hsize_t>{2});
    EXPECT_EQ(attrs[3].size, 2u);
    EXPECT_EQ(attrs[3].pad, H5T_STR_NULLPAD);
    EXPECT_EQ(attrs[3].cset, H5T_CSET_UTF8);
    EXPECT_EQ(attrs[3].raw, "x\0yy"s);

    EXPECT_EQ(column<std::int64_t>(f, "channels/accel/time"), (std::vector<std::int64_t>{-1, 1}));
    expect_dataset(f, "channels/accel/value", kF64, {2, 2}, {4096, 2}, kShuffleDeflate, {});
    EXPECT_EQ(column<double>(f, "channels/accel/value"), (std::vector<double>{1.0, 2.0, 3.0, 4.0}));
}

TEST(EncodeChannels, ComponentListOfEmptyLabelsIsOneByteWide) {
    NavFile file;
    Channel c;
    c.name = "odd";
    c.components = {"", ""};
    c.times = {at_us(0)};
    c.values = {1.0, 2.0};
    file.channels.push_back(c);
    Image image(encode(file));
    const auto attrs = attributes(image.id(), "channels/odd");
    ASSERT_EQ(attrs.size(), 1u);
    EXPECT_EQ(attrs[0].name, "components");
    EXPECT_EQ(attrs[0].dims, std::vector<hsize_t>{2});
    EXPECT_EQ(attrs[0].size, 1u);
    EXPECT_EQ(attrs[0].raw, "\0\0"s);
}

TEST(EncodeChannels, UnitLabelsAreWrittenVerbatimAndOnlyWhatIsPresent) {
    NavFile file;
    Channel custom;
    custom.name = "b_custom";
    custom.unit = ChannelUnitAccess::custom_unchecked("furlongs");
    Channel legacy;
    legacy.name = "a_legacy";
    legacy.unit = ChannelUnit::legacy(" deg\t");
    legacy.description = "kept";
    file.channels.push_back(custom);
    file.channels.push_back(legacy);
    Image image(encode(file));
    const hid_t f = image.id();
    EXPECT_EQ(attribute_texts(f, "channels/b_custom"),
              (std::vector<std::pair<std::string, std::string>>{{"unit", "furlongs"}}));
    EXPECT_EQ(attribute_texts(f, "channels/a_legacy"),
              (std::vector<std::pair<std::string, std::string>>{{"unit", " deg\t"}, {"description", "kept"}}));
}

struct VectorChunkCase {
    std::size_t components;
    std::vector<hsize_t> chunk;
};

void PrintTo(const VectorChunkCase& c, std::ostream* os) { *os << c.components << " components"; }

class EncodeVectorChannel : public ::testing::TestWithParam<VectorChunkCase> {};

TEST_P(EncodeVectorChannel, ChunkHoldsAboutOneChunkOfElements) {
    const VectorChunkCase& param = GetParam();
    NavFile file;
    Channel c;
    c.name = "v";
    for (std::size_t i = 0; i < param.components; ++i) c.components.push_back("c" + std::to_string(i));
    c.times = {at_us(0), at_us(1)};
    c.values.resize(2 * param.components);
    for (std::size_t i = 0; i < c.values.size(); ++i) c.values[i] = static_cast<double>(i) * 0.5;
    file.channels.push_back(c);
    Image image(encode(file));
    const DatasetInfo info = dataset(image.id(), "channels/v/value");
    EXPECT_EQ(info.dims, (std::vector<hsize_t>{2, param.components}));
    EXPECT_EQ(info.chunk, param.chunk);
    EXPECT_EQ(info.filters, kShuffleDeflate);
    EXPECT_EQ(values_of<double>(info), c.values);
}

INSTANTIATE_TEST_SUITE_P(Components, EncodeVectorChannel,
                         ::testing::Values(VectorChunkCase{1, {8192, 1}}, VectorChunkCase{3, {2730, 3}},
                                           VectorChunkCase{8192, {1, 8192}}, VectorChunkCase{10000, {1, 10000}}));

// The version of the object header of `path`: 1 keeps every attribute in
// messages of at most 64 KiB, 2 can keep them in the file's dense storage.
unsigned header_version(hid_t file, const std::string& path) {
    const Id object(H5Oopen(file, path.c_str(), H5P_DEFAULT));
    if (!object.ok()) return 0;
#if H5_VERSION_GE(1, 12, 0)
    H5O_native_info_t info;
    if (H5Oget_native_info(object.get(), &info, H5O_NATIVE_INFO_HDR) < 0) return 0;
#else
    H5O_info_t info;
    if (H5Oget_info2(object.get(), &info, H5O_INFO_HDR) < 0) return 0;
#endif
    return info.hdr.version;
}

struct ComponentListCase {
    const char* name;
    std::size_t count;
    std::size_t width;  // every label this long
    unsigned header;
};

void PrintTo(const ComponentListCase& c, std::ostream* os) { *os << c.name; }

class EncodeComponentList : public ::testing::TestWithParam<ComponentListCase> {};

// A component list of any size is the format's one fixed-length string
// list: one past what a header message holds (64 KiB) goes into a group
// whose header keeps it in dense storage, and it decodes and encodes again
// to the same bytes.
TEST_P(EncodeComponentList, IsWrittenWholeAndReadBack) {
    const ComponentListCase& param = GetParam();
    NavFile file;
    Channel c;
    c.name = "v";
    for (std::size_t i = 0; i < param.count; ++i) {
        std::string label = "c" + std::to_string(i);
        label.resize(param.width, 'x');
        c.components.push_back(std::move(label));
    }
    c.times = {at_us(0)};
    c.values.assign(param.count, 0.5);
    file.channels.push_back(c);
    const std::vector<std::uint8_t> bytes = encode(file);
    ASSERT_FALSE(bytes.empty());
    Image image(bytes);
    EXPECT_EQ(header_version(image.id(), "channels/v"), param.header);
    const auto attrs = attributes(image.id(), "channels/v");
    ASSERT_EQ(attrs.size(), 1u);
    EXPECT_EQ(attrs[0].name, "components");
    EXPECT_FALSE(attrs[0].variable);
    EXPECT_EQ(attrs[0].dims, std::vector<hsize_t>{param.count});
    EXPECT_EQ(attrs[0].size, param.width);
    std::string stored;
    for (const std::string& label : c.components) stored += label;
    EXPECT_TRUE(attrs[0].raw == stored);

    auto decoded = read_nav_file(bytes);
    ASSERT_TRUE(decoded) << decoded.error().message();
    ASSERT_EQ(decoded->channels.size(), 1u);
    EXPECT_TRUE(decoded->channels[0].components == c.components);
    auto again = write_nav_file(*decoded);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(*again == bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, EncodeComponentList,
    ::testing::Values(ComponentListCase{"small", 3, 2, 1},
                      // The list just short of the dense storage's threshold, and at it.
                      ComponentListCase{"just_below_32_KiB", 2047, 16, 1},
                      ComponentListCase{"at_32_KiB", 2048, 16, 2},
                      // Past a header message: the lists that failed with the
                      // library's "object header message is too large".
                      ComponentListCase{"just_past_64_KiB", 4097, 16, 2},
                      ComponentListCase{"twenty_thousand_labels", 20000, 15, 2},
                      ComponentListCase{"one_label_of_100_KB", 1, 100000, 2}),
    testing::CaseName{});

Channel limited_channel(std::size_t components, std::size_t label, std::size_t unit, std::size_t description) {
    Channel c;
    c.name = "v";
    for (std::size_t i = 0; i < components; ++i) c.components.push_back(std::string(label, 'a'));
    if (unit > 0) c.unit = ChannelUnit::legacy(std::string(unit, 'u'));
    if (description > 0) c.description = std::string(description, 'd');
    return c;
}

// The limits of a channel, at and one past each (with small limits: at the
// real ones a list takes gigabytes), in the order they are checked.
TEST(EncodeChannels, EachLimitOfAChannelAtAndOnePastIt) {
    const ChannelLimits limits{10, 80};
    // Ten components of ten bytes: a row of 80 bytes, one chunk.
    EXPECT_TRUE(check_channel(limited_channel(10, 10, 10, 10), limits));
    struct Case {
        const char* name;
        Channel channel;
        const char* message;
    };
    const Case cases[] = {
        {"eleven_components", limited_channel(11, 1, 0, 0),
         "channels/v/value: a field row of 88 bytes, where the field is 80 bytes wide"},
        {"label_of_eleven_bytes", limited_channel(2, 11, 0, 0),
         "channels/v/components: \"aaaaaaaaaaa\" is 11 bytes, past the 10 bytes the field holds"},
        {"unit_of_eleven_bytes", limited_channel(11, 11, 11, 11),
         "channels/v/unit: \"uuuuuuuuuuu\" is 11 bytes, past the 10 bytes the field holds"},
        {"description_of_eleven_bytes", limited_channel(11, 11, 10, 11),
         "channels/v/description: \"ddddddddddd\" is 11 bytes, past the 10 bytes the field holds"},
        {"label_before_the_row", limited_channel(11, 11, 10, 10),
         "channels/v/components: \"aaaaaaaaaaa\" is 11 bytes, past the 10 bytes the field holds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ok = check_channel(c.channel, limits);
        ASSERT_FALSE(ok);
        EXPECT_TRUE(ok.error().is<sdk_error::UnwritableField>());
        EXPECT_EQ(ok.error().message(), c.message);
    }
    // A row of a chunk's bytes that are no multiple of 8 rounds down.
    auto odd = check_channel(limited_channel(10, 1, 0, 0), ChannelLimits{10, 79});
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().message(), "channels/v/value: a field row of 80 bytes, where the field is 72 bytes wide");
}

// The real limits: a text's size is stored in 4 bytes, and a chunk of
// `value` must leave room in 4 bytes for the compressor's bound of its
// compressed size.
TEST(EncodeChannels, TheWriterLimitsAreTheFormatsFourByteSizes) {
    EXPECT_EQ(h5::kLongestAttributeText, 4294967295u);
    const std::uint64_t largest = h5::largest_chunk_bytes(codec::schema::kDeflateLevel);
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
    ASSERT_NE(compressor, nullptr);
    EXPECT_LE(libdeflate_zlib_compress_bound(compressor, static_cast<std::size_t>(largest)), 4294967295u);
    EXPECT_GT(libdeflate_zlib_compress_bound(compressor, static_cast<std::size_t>(largest + 1)), 4294967295u);
    libdeflate_free_compressor(compressor);
    // About 536 million components; the component list itself has no limit.
    EXPECT_GT(largest / 8, 536'000'000u);
    EXPECT_LT(largest / 8, 536'870'912u);
    const ChannelLimits defaults;
    EXPECT_EQ(defaults.longest_text, h5::kLongestAttributeText);
    EXPECT_EQ(defaults.largest_chunk, largest);
}

// Texts of attributes: a long one with a NUL is refused for the NUL first,
// whatever its length; one past the longest for its length.
TEST(EncodeChannels, AttributeTextsAtAndOnePastTheLongest) {
    EXPECT_TRUE(check_attribute_text("", "meta_notes", std::string(20, 'n'), 20));
    EXPECT_TRUE(check_attribute_text("", "meta_notes", "a\0b"s, 20));
    auto past = check_attribute_text("", "meta_notes", std::string(21, 'n'), 20);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message(), "/meta_notes: \"nnnnnnnnnnnnnnnnnnnnn\" is 21 bytes, past the 20 bytes the field holds");
    std::string long_with_nul(h5::kHeapTextBytes, 'n');
    long_with_nul[3] = '\0';
    auto nul = check_attribute_text("channels/v", "description", long_with_nul, 20);
    ASSERT_FALSE(nul);
    const auto* unwritable = nul.error().get_if<sdk_error::UnwritableField>();
    ASSERT_NE(unwritable, nullptr);
    EXPECT_EQ(unwritable->group, "channels/v");
    EXPECT_EQ(unwritable->dataset, "description");
    EXPECT_EQ(unwritable->error, FieldError(FieldError::HasNul{long_with_nul, 3}));
}

TEST(EncodeChannels, ScalarValuesAndSubgroupsInTheGivenOrder) {
    NavFile file;
    Channel a;
    a.name = "alpha";
    a.times = {at_us(5), at_us(6), at_us(7)};
    a.values = {0.5, -0.5, 1e300};
    Channel z;
    z.name = "zeta";
    file.channels.push_back(a);
    file.channels.push_back(z);
    Image image(encode(file));
    const hid_t f = image.id();
    EXPECT_EQ(members(f, "channels"), (std::vector<std::string>{"alpha", "zeta"}));
    EXPECT_EQ(column<std::int64_t>(f, "channels/alpha/time"), (std::vector<std::int64_t>{5, 6, 7}));
    expect_dataset(f, "channels/alpha/value", kF64, {3}, {8192}, kShuffleDeflate, {});
    EXPECT_EQ(column<double>(f, "channels/alpha/value"), (std::vector<double>{0.5, -0.5, 1e300}));
}

// A channel made by hand whose values do not fill its shape is refused
// rather than read past the end of its buffer.
TEST(EncodeChannels, ValueCountThatDoesNotMatchTheShapeIsRefused) {
    NavFile file;
    Channel c;
    c.name = "short";
    c.components = {"x", "y", "z"};
    c.times = {at_us(0), at_us(1)};
    c.values = {1.0, 2.0, 3.0, 4.0, 5.0};
    file.channels.push_back(c);
    EXPECT_EQ(encode_error(file), "HDF5 error: dataset channels/short/value is given 5 elements for a shape of 6");

    file.channels[0].components.clear();
    EXPECT_EQ(encode_error(file), "HDF5 error: dataset channels/short/value is given 5 elements for a shape of 2");
}

// Channels made by hand with names no channel check lets through: the
// file is refused (as a library-level failure, at serialisation) instead
// of being written with a channel missing or misplaced.
TEST(EncodeChannels, NamesThatAreNotOneLinkAreRefused) {
    const auto with_channels = [](std::vector<std::string> names) {
        NavFile file;
        for (auto& name : names) {
            Channel c;
            c.name = std::move(name);
            file.channels.push_back(std::move(c));
        }
        return file;
    };
    EXPECT_EQ(encode_error(with_channels({"a", "a/b"})), "HDF5 error: group name a/b holds a slash");
    EXPECT_EQ(encode_error(with_channels({"a\0b"s})), "HDF5 error: group name holds a NUL byte");
    const std::string duplicate = encode_error(with_channels({"same", "same"}));
    EXPECT_EQ(duplicate.rfind("HDF5 error: ", 0), 0u) << duplicate;
    EXPECT_GT(duplicate.size(), std::string("HDF5 error: ").size());
    const std::string empty = encode_error(with_channels({""}));
    EXPECT_EQ(empty.rfind("HDF5 error: ", 0), 0u) << empty;
}

// ---------------------------------------------------------------------------
// Refusals

struct ReservedCase {
    const char* what;
    NavFile file;
    std::string message;
};

NavFile points_with(std::vector<NavPoint> points) {
    NavFile f;
    f.points = std::move(points);
    return f;
}

std::vector<ReservedCase> reserved_cases() {
    const UtcDateTime reserved = at_us(-1);
    // Half a microsecond before 1970 floors to the same count.
    const UtcDateTime reserved_half = UtcDateTime::from_days(-1, 86'399, 999'999'500).value();
    const UtcDateTime fine = at_us(-2);
    std::vector<ReservedCase> out;

    out.push_back({"receiver time, only clock",
                   points_with({point(Timestamps::gps_only(reserved))}),
                   "nav_points/gps_time_us: record 0 has the microsecond count reserved for an absent timestamp"});
    out.push_back({"receiver time, sub-microsecond",
                   points_with({point(Timestamps::gps_only(fine)), point(Timestamps::gps_only(reserved_half))}),
                   "nav_points/gps_time_us: record 1 has the microsecond count reserved for an absent timestamp"});
    out.push_back({"host time",
                   points_with({point(Timestamps::both(fine, fine)), point(Timestamps::sys_only(fine)),
                                point(Timestamps::both(fine, fine)), point(Timestamps::both(fine, fine)),
                                point(Timestamps::both(fine, reserved))}),
                   "nav_points/sys_time_us: record 4 has the microsecond count reserved for an absent timestamp"});
    {
        // Host time reserved at row 2, receiver time at row 7: the receiver
        // column is checked whole first.
        std::vector<NavPoint> pts;
        for (int i = 0; i < 8; ++i) pts.push_back(point(Timestamps::both(fine, fine)));
        pts[2] = point(Timestamps::both(fine, reserved));
        pts[7] = point(Timestamps::gps_only(reserved));
        out.push_back({"receiver column before host column", points_with(pts),
                       "nav_points/gps_time_us: record 7 has the microsecond count reserved for an absent timestamp"});
    }
    {
        std::vector<NavPoint> pts(4, point(Timestamps::gps_only(fine)));
        pts[1].satellites = SatelliteReport{{}, Timestamps::gps_only(fine)};
        pts[3].satellites = SatelliteReport{{}, Timestamps::both(reserved, fine)};
        out.push_back({"report receiver time", points_with(pts),
                       "sat_reports/gps_time_us: record 1 has the microsecond count reserved for an absent timestamp"});
    }
    {
        std::vector<NavPoint> pts(3, point(Timestamps::gps_only(fine)));
        pts[2].satellites = SatelliteReport{{}, Timestamps::sys_only(reserved)};
        out.push_back({"report host time", points_with(pts),
                       "sat_reports/sys_time_us: record 0 has the microsecond count reserved for an absent timestamp"});
    }
    {
        NavFile f = points_with({point(Timestamps::gps_only(fine))});
        f.event_markers = {event("a", 0), event("b", 5), event("c", -1)};
        out.push_back({"event marker host time", f,
                       "event_markers/sys_time_us: record 2 has the microsecond count reserved for an absent "
                       "timestamp"});
    }
    {
        // The nav points are checked before the markers: a bad label later
        // in the file does not hide a reserved time.
        NavFile f = points_with({point(Timestamps::gps_only(reserved))});
        f.markers = {marker(0, "bad\0label"s)};
        out.push_back({"nav points before markers", f,
                       "nav_points/gps_time_us: record 0 has the microsecond count reserved for an absent timestamp"});
    }
    return out;
}

void PrintTo(const ReservedCase& c, std::ostream* os) { *os << c.what; }

class EncodeReservedTime : public ::testing::TestWithParam<ReservedCase> {};

TEST_P(EncodeReservedTime, IsRefusedAtItsRecord) { EXPECT_EQ(encode_error(GetParam().file), GetParam().message); }

INSTANTIATE_TEST_SUITE_P(Cases, EncodeReservedTime, ::testing::ValuesIn(reserved_cases()),
                         [](const ::testing::TestParamInfo<ReservedCase>& case_info) {
                             std::string name;
                             for (char ch : std::string(case_info.param.what)) {
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

TEST(EncodeReservedTime, SignedColumnsAcceptTheSameInstant) {
    NavFile file;
    file.points.push_back(point(Timestamps::gps_only(at_us(-2))));
    file.markers.push_back(marker(-1));
    Channel c;
    c.name = "t";
    c.times = {at_us(-1)};
    c.values = {0.0};
    file.channels.push_back(c);
    Image image(encode(file));
    EXPECT_EQ(column<std::int64_t>(image.id(), "markers/time"), std::vector<std::int64_t>{-1});
    EXPECT_EQ(column<std::int64_t>(image.id(), "channels/t/time"), std::vector<std::int64_t>{-1});
}

struct FieldCase {
    const char* what;
    NavFile file;
    std::string message;  // empty when the file encodes
};

NavFile with_marker_label(std::string label) {
    NavFile f;
    f.markers.push_back(marker(0, std::move(label)));
    return f;
}

NavFile with_style(std::string path, StyleIcon icon, StyleColor color) {
    NavFile f;
    f.event_marker_styles.push_back(style(std::move(path), std::move(icon), std::move(color)));
    return f;
}

std::vector<FieldCase> field_cases() {
    std::vector<FieldCase> out;
    const std::string s255(255, 'a');
    const std::string s256(256, 'a');
    out.push_back({"label 255", with_marker_label(s255), ""});
    out.push_back({"label 256", with_marker_label(s256),
                   "markers/label: \"" + s256 + "\" is 256 bytes, past the 255 bytes the field holds"});
    {
        // A NUL is reported even when the text is also too long.
        std::string text(300, 'b');
        text[10] = '\0';
        std::string shown(300, 'b');
        shown.replace(10, 1, "\\0");
        out.push_back({"label NUL before length", with_marker_label(text),
                       "markers/label: \"" + shown + "\" has a nul byte at offset 10"});
    }
    out.push_back({"label quoting", with_marker_label("say \"hi\"\n\0"s),
                   "markers/label: \"say \\\"hi\\\"\\n\\0\" has a nul byte at offset 9"});
    {
        NavFile f;
        f.event_markers.push_back(event(s255, 0));
        f.event_markers.push_back(event(s256, 0));
        out.push_back({"event variant path 256", f,
                       "event_markers/variant_path: \"" + s256 + "\" is 256 bytes, past the 255 bytes the field "
                       "holds"});
    }
    {
        NavFile f;
        f.event_markers.push_back(event("p", 0, std::string(511, 'n')));
        out.push_back({"annotation 511", f, ""});
        f.event_markers.push_back(event("p", 0, std::string(512, 'n')));
        out.push_back({"annotation 512", f,
                       "event_markers/annotation: \"" + std::string(512, 'n') +
                           "\" is 512 bytes, past the 511 bytes the field holds"});
    }
    {
        // Within a row the path is checked before the annotation, and the
        // time before both.
        NavFile f;
        f.event_markers.push_back(event("a\0b"s, 0, "x\0"s));
        out.push_back({"path before annotation", f,
                       "event_markers/variant_path: \"a\\0b\" has a nul byte at offset 1"});
        NavFile g;
        g.event_markers.push_back(event("a\0b"s, -1));
        out.push_back({"time before path", g,
                       "event_markers/sys_time_us: record 0 has the microsecond count reserved for an absent "
                       "timestamp"});
    }
    out.push_back({"style path 256", with_style(s256, StyleIcon::none(), StyleColor::none()),
                   "event_marker_styles/variant_path: \"" + s256 + "\" is 256 bytes, past the 255 bytes the field "
                   "holds"});
    out.push_back({"icon name 31", with_style("p", StyleIcon::unrecognized(std::string(31, 'i')), StyleColor::none()),
                   ""});
    out.push_back({"icon name 32", with_style("p", StyleIcon::unrecognized(std::string(32, 'i')), StyleColor::none()),
                   "event_marker_styles/icon_name: \"" + std::string(32, 'i') +
                       "\" is 32 bytes, past the 31 bytes the field holds"});
    out.push_back({"colour 7",
                   with_style("p", StyleIcon::none(), colour(StyleColor::Kind::Unrecognized, "1234567")), ""});
    out.push_back({"colour 8",
                   with_style("p", StyleIcon::none(), colour(StyleColor::Kind::Unrecognized, "#1234567")),
                   "event_marker_styles/color_hex: \"#1234567\" is 8 bytes, past the 7 bytes the field holds"});
    out.push_back({"colour NUL",
                   with_style("p", StyleIcon::none(), colour(StyleColor::Kind::Unrecognized, "#\0"s)),
                   "event_marker_styles/color_hex: \"#\\0\" has a nul byte at offset 1"});
    {
        // Markers come before event markers, event markers before styles.
        NavFile f = with_style(s256, StyleIcon::none(), StyleColor::none());
        f.event_markers.push_back(event("x\0"s, 0));
        out.push_back({"event markers before styles", f,
                       "event_markers/variant_path: \"x\\0\" has a nul byte at offset 1"});
        f.markers.push_back(marker(0, s256));
        out.push_back({"markers before event markers", f,
                       "markers/label: \"" + s256 + "\" is 256 bytes, past the 255 bytes the field holds"});
    }
    return out;
}

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.what; }

class EncodeTextField : public ::testing::TestWithParam<FieldCase> {};

TEST_P(EncodeTextField, LimitAndNulRule) {
    const FieldCase& c = GetParam();
    EXPECT_EQ(encode_error(c.file), c.message.empty() ? "<encoded>" : c.message);
}

INSTANTIATE_TEST_SUITE_P(Cases, EncodeTextField, ::testing::ValuesIn(field_cases()),
                         [](const ::testing::TestParamInfo<FieldCase>& case_info) {
                             std::string name;
                             for (char ch : std::string(case_info.param.what)) {
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

TEST(EncodeTextField, ErrorCarriesGroupDatasetAndFieldError) {
    auto result = write_nav_file(with_marker_label(std::string(256, 'q')));
    ASSERT_FALSE(result.has_value());
    const auto* unwritable = result.error().get_if<sdk_error::UnwritableField>();
    ASSERT_NE(unwritable, nullptr);
    EXPECT_EQ(unwritable->group, "markers");
    EXPECT_EQ(unwritable->dataset, "label");
    EXPECT_EQ(unwritable->error, FieldError(FieldError::TooLong{std::string(256, 'q'), 256, 255}));

    auto reserved = write_nav_file(points_with({point(Timestamps::sys_only(at_us(-1)))}));
    ASSERT_FALSE(reserved.has_value());
    EXPECT_EQ(reserved.error(), SdkError(sdk_error::TimestampReserved{"nav_points", "sys_time_us", 0}));
}

TEST(EncodeFixedStr, RowsAreTextThenNulPadding) {
    const std::vector<std::uint8_t> nuls(8, 0);
    EXPECT_EQ(encode_fixed_str(std::nullopt, 8), nuls);
    EXPECT_EQ(encode_fixed_str("", 8), nuls);
    EXPECT_EQ(encode_fixed_str("#0a0B0c", 8), (std::vector<std::uint8_t>{'#', '0', 'a', '0', 'B', '0', 'c', 0}));
    EXPECT_EQ(encode_fixed_str("ab", 4), (std::vector<std::uint8_t>{'a', 'b', 0, 0}));
    EXPECT_EQ(encode_fixed_str("\xC3\xA9", 3), (std::vector<std::uint8_t>{0xC3, 0xA9, 0}));
    EXPECT_EQ(encode_fixed_str("abc", 3).error(), FieldError(FieldError::TooLong{"abc", 3, 2}));
    // Lengths count bytes: two characters of two bytes each do not fit in 4.
    EXPECT_EQ(encode_fixed_str("\xC3\xA9\xC3\xA9", 4).error(),
              FieldError(FieldError::TooLong{"\xC3\xA9\xC3\xA9", 4, 3}));
    EXPECT_EQ(encode_fixed_str("abcdef\0"s, 3).error(), FieldError(FieldError::HasNul{"abcdef\0"s, 6}));
    EXPECT_EQ(encode_fixed_str("\0"s, 8).error(), FieldError(FieldError::HasNul{"\0"s, 0}));
}

// ---------------------------------------------------------------------------
// Stored chunks: the encoder filters chunks itself (with its own
// compressor); the library's own shuffle and deflate pipeline must read
// every one of them back to exactly the data it was given.

template <class T>
std::string bytes_of(const std::vector<T>& values) {
    std::string out(values.size() * sizeof(T), '\0');
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// Reads the dataset at `path` with the library's pipeline, chunk by chunk
// (a selection of each chunk's rows) and whole, against `expected`, the
// test's own bytes of the data rather than anything read back, so that a
// wrong shuffle cannot cancel itself out. Every stored chunk went through
// every filter of the pipeline (its filter mask is 0), and the pipeline is
// the format's: shuffle for elements of more than one byte, then deflate
// at level 6.
void expect_library_reads_back(hid_t file, const std::string& path, const std::string& expected) {
    const hid_t ds = H5Dopen2(file, path.c_str(), H5P_DEFAULT);
    ASSERT_GE(ds, 0);
    const hid_t type = H5Dget_type(ds);
    const hid_t space = H5Dget_space(ds);
    const hid_t dcpl = H5Dget_create_plist(ds);
    const int rank = H5Sget_simple_extent_ndims(space);
    ASSERT_GE(rank, 1);
    std::vector<hsize_t> dims(static_cast<std::size_t>(rank)), chunk(static_cast<std::size_t>(rank));
    H5Sget_simple_extent_dims(space, dims.data(), nullptr);
    ASSERT_EQ(H5Pget_chunk(dcpl, rank, chunk.data()), rank);
    const std::size_t element = H5Tget_size(type);
    std::size_t row_bytes = element;
    for (int d = 1; d < rank; ++d) row_bytes *= static_cast<std::size_t>(dims[static_cast<std::size_t>(d)]);
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(dims[0]) * row_bytes);

    std::vector<H5Z_filter_t> filters;
    for (int i = 0; i < H5Pget_nfilters(dcpl); ++i) {
        unsigned flags = 0, values[8] = {};
        std::size_t nvalues = 8;
        const H5Z_filter_t id =
            H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &nvalues, values, 0, nullptr, nullptr);
        filters.push_back(id);
        if (id == H5Z_FILTER_DEFLATE) {
            EXPECT_EQ(values[0], 6u);
        }
    }
    const std::vector<H5Z_filter_t> pipeline = element > 1
                                                   ? std::vector<H5Z_filter_t>{H5Z_FILTER_SHUFFLE, H5Z_FILTER_DEFLATE}
                                                   : std::vector<H5Z_filter_t>{H5Z_FILTER_DEFLATE};
    EXPECT_EQ(filters, pipeline);

    std::size_t chunks = 0;
    for (hsize_t row = 0; row < dims[0]; row += chunk[0]) {
        SCOPED_TRACE("the chunk at row " + std::to_string(row));
        std::vector<hsize_t> at(static_cast<std::size_t>(rank), 0), count = dims;
        at[0] = row;
        count[0] = std::min(chunk[0], dims[0] - row);
        hsize_t stored = 0;
        ASSERT_GE(H5Dget_chunk_storage_size(ds, at.data(), &stored), 0);
        ASSERT_GT(stored, 0u);
        std::string raw(static_cast<std::size_t>(stored), '\0');
        std::uint32_t mask = 0xFFFFFFFF;
        ASSERT_GE(H5Dread_chunk(ds, H5P_DEFAULT, at.data(), &mask, raw.data()), 0);
        EXPECT_EQ(mask, 0u);

        const hid_t file_space = H5Dget_space(ds);
        ASSERT_GE(H5Sselect_hyperslab(file_space, H5S_SELECT_SET, at.data(), nullptr, count.data(), nullptr), 0);
        const hid_t memory_space = H5Screate_simple(rank, count.data(), nullptr);
        std::string got(static_cast<std::size_t>(count[0]) * row_bytes, '\0');
        EXPECT_GE(H5Dread(ds, type, memory_space, file_space, H5P_DEFAULT, got.data()), 0);
        EXPECT_EQ(got == expected.substr(static_cast<std::size_t>(row) * row_bytes, got.size()), true)
            << "the library reads other bytes from the chunk";
        H5Sclose(memory_space);
        H5Sclose(file_space);
        ++chunks;
    }
    EXPECT_EQ(chunks, static_cast<std::size_t>((dims[0] + chunk[0] - 1) / chunk[0]));

    std::string whole(expected.size(), '\0');
    EXPECT_GE(H5Dread(ds, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, whole.data()), 0);
    EXPECT_EQ(whole == expected, true) << "the library reads other bytes from the dataset";
    H5Pclose(dcpl);
    H5Sclose(space);
    H5Tclose(type);
    H5Dclose(ds);
}

TEST(EncodeChunks, TheLibrarysOwnPipelineReadsEveryStoredChunkBack) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    NavFile file;
    for (std::size_t i = 0; i < 2 * 8192 + 100; ++i) {
        NavPoint p = point(Timestamps::both(at_us(static_cast<std::int64_t>(i) * 100'000),
                                            at_us(static_cast<std::int64_t>(i) * 100'000 + 250)),
                           48.0 + unit(rng) * 1e-3, 11.0 + unit(rng) * 1e-3);
        if (i % 3 != 0) p.fix.set_heading(unit(rng) * 360.0);
        if (i % 4 == 0) {
            SatelliteReport r;
            r.timestamps = Timestamps::gps_only(at_us(static_cast<std::int64_t>(i)));
            for (std::uint32_t s = 0; s < 5; ++s) {
                Satellite sat = satellite(static_cast<Constellation>(s % 6), s * 3 + 1, s % 2 == 0);
                sat.set_elevation(static_cast<float>(unit(rng) * 90.0));
                r.tracked.push_back(sat);
            }
            p.satellites = r;
        }
        file.points.push_back(p);
    }
    for (int i = 0; i < 40; ++i) file.markers.push_back(marker(i, "label " + std::to_string(i)));
    for (int i = 0; i < 20; ++i) {
        file.event_markers.push_back(event("a/b", i, std::string(static_cast<std::size_t>(i) * 20, 'n')));
    }
    Channel c;
    c.name = "v";
    c.components = {"x", "y", "z"};
    for (int i = 0; i < 3000; ++i) {
        c.times.push_back(at_us(i));
        for (int k = 0; k < 3; ++k) c.values.push_back(std::sin(i * 0.01 + k));
    }
    file.channels.push_back(c);

    // The columns as the file should hold them.
    std::map<std::string, std::string> expected;
    {
        std::vector<std::int64_t> time;
        std::vector<std::uint64_t> gps, idx;
        std::vector<double> lat, heading;
        std::vector<std::uint8_t> constellation, in_fix;
        std::vector<std::uint32_t> prn;
        std::vector<float> elevation, azimuth;
        for (std::size_t i = 0; i < file.points.size(); ++i) {
            const NavPoint& p = file.points[i];
            time.push_back(to_unix_us(p.fix.timestamps.primary_time()));
            gps.push_back(static_cast<std::uint64_t>(to_unix_us(*p.fix.timestamps.gps_time())));
            lat.push_back(p.fix.lat);
            heading.push_back(p.fix.heading().value_or(std::bit_cast<double>(std::uint64_t{0x7FF8000000000000})));
            if (!p.satellites) continue;
            idx.push_back(i);
            for (const Satellite& sat : p.satellites->tracked) {
                constellation.push_back(static_cast<std::uint8_t>(sat.constellation));
                in_fix.push_back(sat.in_fix ? 1 : 0);
                prn.push_back(sat.prn);
                elevation.push_back(*sat.elevation());
                azimuth.push_back(std::bit_cast<float>(std::uint32_t{0x7FC00000}));
            }
        }
        expected["nav_points/time"] = bytes_of(time);
        expected["nav_points/gps_time_us"] = bytes_of(gps);
        expected["nav_points/lat"] = bytes_of(lat);
        expected["nav_points/heading"] = bytes_of(heading);
        expected["sat_reports/nav_point_idx"] = bytes_of(idx);
        expected["tracked_sats/constellation"] = bytes_of(constellation);
        expected["tracked_sats/in_fix"] = bytes_of(in_fix);
        expected["tracked_sats/prn"] = bytes_of(prn);
        expected["tracked_sats/elevation"] = bytes_of(elevation);
        expected["tracked_sats/azimuth"] = bytes_of(azimuth);
    }
    {
        std::vector<std::uint8_t> icon;
        std::string label;
        for (const Marker& m : file.markers) {
            icon.push_back(m.annotation.icon.code());
            label += field(*m.annotation.label, 256);
        }
        expected["markers/icon"] = bytes_of(icon);
        expected["markers/label"] = label;
        std::string annotation;
        for (const EventMarkerPoint& e : file.event_markers) annotation += field(e.annotation.value_or(""), 512);
        expected["event_markers/annotation"] = annotation;
        std::vector<std::int64_t> times;
        for (const UtcDateTime& t : c.times) times.push_back(to_unix_us(t));
        expected["channels/v/time"] = bytes_of(times);
        expected["channels/v/value"] = bytes_of(c.values);
    }

    Image image(encode(file));
    const hid_t f = image.id();
    for (const auto& [path, data] : expected) {
        SCOPED_TRACE(path);
        expect_library_reads_back(f, path, data);
    }
}

// ---------------------------------------------------------------------------
// Determinism

NavFile busy_file() {
    NavFile file;
    file.meta.title = "t";
    file.meta.sdk_commit_time = at_us(1'700'000'000'000'000);
    for (int i = 0; i < 100; ++i) {
        NavPoint p = point(Timestamps::both(at_us(i * 1000), at_us(i * 1000 + 3)), i * 0.1, i * 0.2);
        p.fix.set_heading(i * 1.5);
        if (i % 10 == 0) {
            p.satellites = SatelliteReport{{satellite(Constellation::Gps, 3), satellite(Constellation::Glonass, 7)},
                                           Timestamps::gps_only(at_us(i * 1000))};
        }
        file.points.push_back(p);
    }
    file.markers.push_back(marker(50, "here"));
    file.event_markers.push_back(event("lap", 60, "note"));
    file.event_marker_styles.push_back(style("lap", StyleIcon::known(MarkerIcon::Check), StyleColor::none()));
    Channel c;
    c.name = "v";
    c.unit = ChannelUnit::recognized("km/h").value();
    c.period_deg = 360.0;
    c.components = {"a", "b"};
    c.times = {at_us(1), at_us(2)};
    c.values = {1, 2, 3, 4};
    file.channels.push_back(c);
    return file;
}

TEST(EncodeDeterminism, SameFileGivesTheSameBytesAcrossASecondBoundary) {
    const NavFile file = busy_file();
    const auto first = encode(file);
    // Let the wall clock pass into another second, so that any stored
    // modification time would differ.
    const std::time_t start = std::time(nullptr);
    while (std::time(nullptr) == start) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto second = encode(file);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, second);
}

TEST(EncodeDeterminism, FailureLeavesLaterEncodesUnaffected) {
    EXPECT_NE(encode_error(with_marker_label(std::string(300, 'z'))), "<encoded>");
    EXPECT_EQ(encode(NavFile{}), encode(NavFile{}));
}


// ---------------------------------------------------------------------------
// Round trip through the decoder

TEST(EncodeRoundTrip, DecoderReadsBackEveryTable) {
    NavFile file = busy_file();
    file.meta.notes = "";
    file.meta.travel_mode = TravelMode(TravelMode::Kind::Boat);
    file.points.push_back(point(Timestamps::sys_only(at_us(-3)), 1.0, 2.0));
    file.markers.push_back(marker(70, std::nullopt, AnnotationIcon::from_code(200)));
    file.event_marker_styles.push_back(
        style("lap", StyleIcon::unrecognized("Rocket"), colour(StyleColor::Kind::Unrecognized, "teal")));
    const auto bytes = encode(file);
    auto decoded = read_nav_file(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    const NavFile& d = *decoded;

    ASSERT_EQ(d.points.size(), file.points.size());
    for (std::size_t i = 0; i < file.points.size(); ++i) {
        SCOPED_TRACE(i);
        const NavPoint& a = file.points[i];
        const NavPoint& b = d.points[i];
        EXPECT_EQ(b.fix.timestamps, a.fix.timestamps);
        EXPECT_EQ(b.fix.lat, a.fix.lat);
        EXPECT_EQ(b.fix.lon, a.fix.lon);
        EXPECT_EQ(b.fix.heading(), a.fix.heading());
        EXPECT_EQ(b.fix.speed_mps(), a.fix.speed_mps());
        EXPECT_EQ(b.fix.eph_m(), a.fix.eph_m());
        ASSERT_EQ(b.satellites.has_value(), a.satellites.has_value());
        if (a.satellites) {
            EXPECT_EQ(b.satellites->timestamps, a.satellites->timestamps);
            ASSERT_EQ(b.satellites->tracked.size(), a.satellites->tracked.size());
            for (std::size_t s = 0; s < a.satellites->tracked.size(); ++s) {
                EXPECT_EQ(b.satellites->tracked[s].constellation, a.satellites->tracked[s].constellation);
                EXPECT_EQ(b.satellites->tracked[s].prn, a.satellites->tracked[s].prn);
                EXPECT_EQ(b.satellites->tracked[s].in_fix, a.satellites->tracked[s].in_fix);
            }
        }
    }
    ASSERT_EQ(d.markers.size(), file.markers.size());
    for (std::size_t i = 0; i < file.markers.size(); ++i) {
        EXPECT_EQ(d.markers[i].annotation.time, file.markers[i].annotation.time);
        EXPECT_EQ(d.markers[i].annotation.label, file.markers[i].annotation.label);
        EXPECT_EQ(d.markers[i].annotation.icon, file.markers[i].annotation.icon);
        EXPECT_EQ(d.markers[i].lat, file.markers[i].lat);
    }
    ASSERT_EQ(d.event_markers.size(), 1u);
    EXPECT_EQ(d.event_markers[0].variant_path, "lap");
    EXPECT_EQ(d.event_markers[0].annotation, "note");
    EXPECT_EQ(d.event_markers[0].sys_time, at_us(60));
    ASSERT_EQ(d.event_marker_styles.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(d.event_marker_styles[i].variant_path, file.event_marker_styles[i].variant_path);
        EXPECT_EQ(d.event_marker_styles[i].icon, file.event_marker_styles[i].icon);
        EXPECT_EQ(d.event_marker_styles[i].color, file.event_marker_styles[i].color);
    }
    ASSERT_EQ(d.channels.size(), 1u);
    EXPECT_EQ(d.channels[0].name, "v");
    EXPECT_EQ(d.channels[0].unit, file.channels[0].unit);
    EXPECT_EQ(d.channels[0].period_deg, 360.0);
    EXPECT_EQ(d.channels[0].components, file.channels[0].components);
    EXPECT_EQ(d.channels[0].times, file.channels[0].times);
    EXPECT_EQ(d.channels[0].values, file.channels[0].values);
    EXPECT_EQ(d.meta.title, "t");
    EXPECT_EQ(d.meta.notes, "");
    EXPECT_EQ(d.meta.travel_mode, TravelMode(TravelMode::Kind::Boat));
    EXPECT_EQ(d.meta.sdk_commit_time, file.meta.sdk_commit_time);

    // Written back, the decoded file gives the same bytes.
    EXPECT_EQ(encode(d), bytes);
}

TEST(EncodeRoundTrip, EmptyFileDecodesToAnEmptyFile) {
    auto decoded = read_nav_file(encode(NavFile{}));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_TRUE(decoded->points.empty());
    EXPECT_TRUE(decoded->markers.empty());
    EXPECT_TRUE(decoded->event_markers.empty());
    EXPECT_TRUE(decoded->event_marker_styles.empty());
    EXPECT_TRUE(decoded->channels.empty());
    EXPECT_FALSE(decoded->meta.title.has_value());
    EXPECT_FALSE(decoded->meta.sdk_version.has_value());
}

}  // namespace
}  // namespace korvalin
