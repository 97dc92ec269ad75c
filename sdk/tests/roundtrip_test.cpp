// A NavFile written by the encoder and read back by the decoder is the same
// NavFile: every table, every optional value present and absent, carried
// values this build does not know, and times before 1970.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <zlib.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "korvalin/codec.hpp"
#include "korvalin/time.hpp"
#include "log_capture.hpp"
#include "support.hpp"
#include "units_internal.hpp"

namespace korvalin {
namespace {

using testing::at_us;
using testing::kT0;
using testing::LogCapture;

// Floats compare by their bits, so NaN payloads and signed zeros count.
template <class F>
void expect_same_float(F a, F b, const std::string& what) {
    using Bits = std::conditional_t<sizeof(F) == 8, std::uint64_t, std::uint32_t>;
    // Any two NaNs pass here whatever their payloads, because this early return skips the bit
    // comparison. A NaN against a non-NaN still falls through and fails on the bits.
    if (std::isnan(a) && std::isnan(b)) return;
    // Comparing the bit patterns makes 0.0 and -0.0 differ, since only the sign bit separates them
    // (0x0000000000000000 against 0x8000000000000000 for double). Equal non-NaN values with the
    // same sign compare equal.
    EXPECT_EQ(std::bit_cast<Bits>(a), std::bit_cast<Bits>(b)) << what << ": " << a << " vs " << b;
}

template <class F>
void expect_same_optional(const std::optional<F>& a, const std::optional<F>& b, const std::string& what) {
    // A failed ASSERT returns only from this helper, not from the calling test. The dereference
    // below is reached only when both sides are present or both are absent.
    ASSERT_EQ(a.has_value(), b.has_value()) << what;
    if (a) expect_same_float(*a, *b, what);
}

// The whole NavFile is compared table by table, in the order points, markers, event markers,
// styles, channels, meta. Each ASSERT on a size or on presence returns from this function at once.
// The tables after the first such mismatch are therefore left unchecked, and no loop indexes past
// the shorter side.
void expect_same(const NavFile& a, const NavFile& b) {
    ASSERT_EQ(a.points.size(), b.points.size());
    for (std::size_t i = 0; i < a.points.size(); ++i) {
        // The row index is carried into every message so a failure names the point it came from.
        const std::string at = "point " + std::to_string(i);
        const NavPoint& p = a.points[i];
        const NavPoint& q = b.points[i];
        expect_same_float(p.fix.lat, q.fix.lat, at + " lat");
        expect_same_float(p.fix.lon, q.fix.lon, at + " lon");
        EXPECT_EQ(p.fix.timestamps, q.fix.timestamps) << at;
        expect_same_optional(p.fix.heading(), q.fix.heading(), at + " heading");
        expect_same_optional(p.fix.speed_mps(), q.fix.speed_mps(), at + " speed");
        expect_same_optional(p.fix.eph_m(), q.fix.eph_m(), at + " eph");
        // A report present on only one side stops the whole comparison. The continue skips the
        // satellite checks for a point that has no report on either side. A present but empty
        // report still compares its timestamps.
        ASSERT_EQ(p.satellites.has_value(), q.satellites.has_value()) << at;
        if (!p.satellites) continue;
        EXPECT_EQ(p.satellites->timestamps, q.satellites->timestamps) << at;
        ASSERT_EQ(p.satellites->tracked.size(), q.satellites->tracked.size()) << at;
        for (std::size_t j = 0; j < p.satellites->tracked.size(); ++j) {
            const Satellite& s = p.satellites->tracked[j];
            const Satellite& t = q.satellites->tracked[j];
            EXPECT_EQ(s.constellation, t.constellation);
            EXPECT_EQ(s.prn, t.prn);
            EXPECT_EQ(s.in_fix, t.in_fix);
            expect_same_optional(s.elevation(), t.elevation(), at + " elevation");
            expect_same_optional(s.azimuth(), t.azimuth(), at + " azimuth");
            expect_same_optional(s.snr(), t.snr(), at + " snr");
        }
    }
    ASSERT_EQ(a.markers.size(), b.markers.size());
    for (std::size_t i = 0; i < a.markers.size(); ++i) {
        // Marker annotations are compared field by field, while event-marker annotations below are
        // compared as a whole.
        EXPECT_EQ(a.markers[i].annotation.time, b.markers[i].annotation.time);
        EXPECT_EQ(a.markers[i].annotation.label, b.markers[i].annotation.label);
        EXPECT_EQ(a.markers[i].annotation.icon, b.markers[i].annotation.icon);
        expect_same_float(a.markers[i].lat, b.markers[i].lat, "marker lat");
        expect_same_float(a.markers[i].lon, b.markers[i].lon, "marker lon");
    }
    ASSERT_EQ(a.event_markers.size(), b.event_markers.size());
    for (std::size_t i = 0; i < a.event_markers.size(); ++i) {
        EXPECT_EQ(a.event_markers[i].variant_path, b.event_markers[i].variant_path);
        EXPECT_EQ(a.event_markers[i].annotation, b.event_markers[i].annotation);
        EXPECT_EQ(a.event_markers[i].sys_time, b.event_markers[i].sys_time);
        expect_same_float(a.event_markers[i].lat, b.event_markers[i].lat, "event marker lat");
        expect_same_float(a.event_markers[i].lon, b.event_markers[i].lon, "event marker lon");
    }
    ASSERT_EQ(a.event_marker_styles.size(), b.event_marker_styles.size());
    for (std::size_t i = 0; i < a.event_marker_styles.size(); ++i) {
        EXPECT_EQ(a.event_marker_styles[i].variant_path, b.event_marker_styles[i].variant_path);
        EXPECT_EQ(a.event_marker_styles[i].icon, b.event_marker_styles[i].icon);
        EXPECT_EQ(a.event_marker_styles[i].color, b.event_marker_styles[i].color);
    }
    ASSERT_EQ(a.channels.size(), b.channels.size());
    for (std::size_t i = 0; i < a.channels.size(); ++i) {
        const Channel& c = a.channels[i];
        const Channel& d = b.channels[i];
        EXPECT_EQ(c.name, d.name);
        EXPECT_EQ(c.unit, d.unit) << c.name;
        EXPECT_EQ(c.times, d.times) << c.name;
        ASSERT_EQ(c.values.size(), d.values.size()) << c.name;
        // Values are a flat list. In these tests it holds times × components entries, for example
        // accel with 2 times and 3 components has 6 values. Each value is compared by bits, so NaN
        // and signed zero survive the check.
        for (std::size_t j = 0; j < c.values.size(); ++j) expect_same_float(c.values[j], d.values[j], c.name);
        EXPECT_EQ(c.components, d.components) << c.name;
        // Absent and present periods must match, and a present period compares by bits.
        expect_same_optional(c.period_deg, d.period_deg, c.name + " period");
        EXPECT_EQ(c.description, d.description) << c.name;
    }
    // Metadata has no ASSERT, so every field is reported even when an earlier one differs.
    EXPECT_EQ(a.meta.title, b.meta.title);
    EXPECT_EQ(a.meta.device, b.meta.device);
    EXPECT_EQ(a.meta.notes, b.meta.notes);
    EXPECT_EQ(a.meta.identity, b.meta.identity);
    EXPECT_EQ(a.meta.travel_mode, b.meta.travel_mode);
    EXPECT_EQ(a.meta.sdk_version, b.meta.sdk_version);
    EXPECT_EQ(a.meta.sdk_git_commit, b.meta.sdk_git_commit);
    EXPECT_EQ(a.meta.sdk_commit_time, b.meta.sdk_commit_time);
}

// ASSERT macros cannot be used in a function that returns a value, so failures are recorded with
// EXPECT. A default NavFile is returned instead. The streamed message is evaluated only when the
// check fails, so error() is called only on a failed result.
NavFile round_trip(const NavFile& file) {
    auto bytes = write_nav_file(file);
    EXPECT_TRUE(bytes) << bytes.error().message();
    if (!bytes) return {};
    auto decoded = read_nav_file(*bytes);
    EXPECT_TRUE(decoded) << decoded.error().message();
    if (!decoded) return {};
    return *decoded;
}

Satellite satellite(Constellation c, std::uint32_t prn, bool in_fix, std::optional<float> elevation,
                    std::optional<float> azimuth, std::optional<float> snr) {
    return Satellite(c, prn, in_fix, elevation, azimuth, snr);
}

// Heading, speed and eph default to nullopt, which the setters store as absent. Tests pass a value
// only to make that field present.
NavPoint point(Timestamps t, double lat, double lon, std::optional<double> heading = std::nullopt,
               std::optional<double> speed = std::nullopt, std::optional<double> eph = std::nullopt) {
    NavPoint p;
    p.fix.timestamps = t;
    p.fix.lat = lat;
    p.fix.lon = lon;
    p.fix.set_heading(heading);
    p.fix.set_speed_mps(speed);
    p.fix.set_eph_m(eph);
    return p;
}

// Microsecond offsets become times through at_us. Unit, components, period and description keep
// their defaults for the caller to set.
Channel channel(std::string name, std::vector<std::int64_t> times_us, std::vector<double> values) {
    Channel c;
    c.name = std::move(name);
    for (std::int64_t t : times_us) c.times.push_back(at_us(t));
    c.values = std::move(values);
    return c;
}

// Every table, with every optional value both present and absent.
NavFile full_file() {
    NavFile f;
    // GPS and system times differ by 17 µs, and heading, speed and eph are all present.
    f.points.push_back(point(Timestamps::both(at_us(kT0), at_us(kT0 + 17)), 48.137154, 11.576124, 271.5, 13.25, 3.5));
    // Speed is present as 0.0 while heading and eph are absent. A present zero must not read back
    // as absent.
    f.points.push_back(point(Timestamps::gps_only(at_us(kT0 + 1'000'000)), -33.9, 151.2, std::nullopt, 0.0, std::nullopt));
    // The signed zeros in lon and heading check that the sign bit is stored, since values are
    // compared by bits.
    f.points.push_back(point(Timestamps::sys_only(at_us(kT0 + 2'000'000)), 0.0, -0.0, -0.0, std::nullopt, 10.0));
    // NaN latitude and infinite longitude, with no optional value present.
    f.points.push_back(point(Timestamps::gps_only(at_us(kT0 + 3'000'000)),
                             std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()));

    // The report's timestamps differ from those of the point it is attached to, so they must be
    // stored separately.
    SatelliteReport with_two;
    with_two.timestamps = Timestamps::both(at_us(kT0 + 1), at_us(kT0 + 2));
    with_two.tracked.push_back(satellite(Constellation::Gps, 7, true, 45.5f, 180.25f, 38.0f));
    // Every optional satellite value is absent here, while the GPS entry above has all three
    // present.
    with_two.tracked.push_back(satellite(Constellation::Qzss, 193, false, std::nullopt, std::nullopt, std::nullopt));
    f.points[0].satellites = with_two;
    // An empty tracked list on point 2 must read back as a present report, distinct from point 1,
    // which has none.
    SatelliteReport empty;
    empty.timestamps = Timestamps::sys_only(at_us(kT0 + 2'000'000));
    f.points[2].satellites = empty;
    SatelliteReport odd;
    odd.timestamps = Timestamps::gps_only(at_us(kT0 + 3'000'000));
    // Elevation -5, azimuth 400 and SNR 99 lie outside the usual angle ranges. The round trip
    // requires them unchanged, not clamped.
    odd.tracked.push_back(satellite(Constellation::BeiDou, 0, true, -5.0f, 400.0f, 99.0f));
    // PRN 4294967295 is the largest std::uint32_t value.
    odd.tracked.push_back(satellite(Constellation::NavIC, 4294967295u, false, 90.0f, 0.0f, -1.0f));
    f.points[3].satellites = odd;

    Marker labelled;
    labelled.annotation.time = at_us(kT0 + 500'000);
    // A 255-character label.
    labelled.annotation.label = std::string(255, 'L');
    labelled.annotation.icon = MarkerIcon::Wrench;
    labelled.lat = 48.2;
    labelled.lon = 11.6;
    f.markers.push_back(labelled);
    Marker plain;
    plain.annotation.time = at_us(-1);  // a signed time column reserves nothing
    // Icon code 200 has no known meaning. It is carried through, and the read logs the
    // "unrecognized markers/icon code 200" warning expected below.
    plain.annotation.icon = AnnotationIcon::from_code(200);
    f.markers.push_back(plain);

    EventMarkerPoint annotated;
    annotated.variant_path = "engine/start";
    // Multi-byte text in an annotation, which must come back byte for byte.
    annotated.annotation = "cold \xe2\x9d\x84 start";
    annotated.sys_time = at_us(kT0 + 100);
    annotated.lat = 1.5;
    annotated.lon = 2.5;
    f.event_markers.push_back(annotated);
    EventMarkerPoint bare;
    // A 255-character path. This marker also has no annotation and keeps default coordinates.
    bare.variant_path = std::string(255, 'p');
    bare.sys_time = at_us(-2);
    f.event_markers.push_back(bare);

    f.event_marker_styles.push_back({"engine/start", StyleIcon::known(MarkerIcon::SatelliteLost),
                                     style_color_from_text("#FF9900")});
    f.event_marker_styles.push_back({"engine/stop", StyleIcon::none(), StyleColor::none()});
    // A second style row for "engine/stop" must survive beside the first, in order. Its unknown
    // icon and colour texts are carried and each is logged once on read.
    f.event_marker_styles.push_back({"engine/stop", StyleIcon::unrecognized("rocket"), style_color_from_text("teal")});
    // A lowercase hex colour.
    f.event_marker_styles.push_back({"x", StyleIcon::known(MarkerIcon::Pin), style_color_from_text("#abcdef")});

    // 2 times × 3 components = 6 values.
    Channel accel = channel("accel", {kT0, kT0 + 10}, {1, 2, 3, 4, 5, 6});
    accel.components = {"x", "y", "z"};
    accel.unit = ChannelUnit::from_unit(*unit_by_constant("M_PER_S2"));
    accel.description = "body frame";
    f.channels.push_back(accel);
    // Times before, at and after zero, a NaN value, and a 360-degree period.
    Channel heading = channel("heading", {-1'000'000, 0, 1}, {359.5, 0.5, std::numeric_limits<double>::quiet_NaN()});
    heading.unit = ChannelUnit::from_unit(*unit_by_constant("DEG"));
    heading.period_deg = 360.0;
    f.channels.push_back(heading);
    Channel legacy = channel("rpm", {kT0}, {900});
    // A legacy unit text with a leading space, kept as given.
    legacy.unit = ChannelUnit::legacy(" rpm");
    f.channels.push_back(legacy);
    // A channel with no times and no values.
    Channel custom = channel("z_custom", {}, {});
    custom.unit = ChannelUnitAccess::custom_unchecked("furlongs");
    f.channels.push_back(custom);

    f.meta.title = "Morning ride";
    f.meta.device = "unit 7";
    // An empty note must read back as empty.
    f.meta.notes = "";
    f.meta.identity = "rider \xc3\xa9";
    // An unknown travel mode text, kept and logged on read.
    f.meta.travel_mode = TravelMode::from_text("hovercraft");
    f.meta.sdk_version = "0.7.0";
    f.meta.sdk_git_commit = std::string(40, 'a');
    f.meta.sdk_commit_time = at_us(kT0);
    return f;
}

TEST(RoundTrip, EmptyFile) {
    NavFile empty;
    NavFile back = round_trip(empty);
    expect_same(empty, back);
}

TEST(RoundTrip, EveryTableAndEveryOptionalValue) {
    const NavFile file = full_file();
    // The capture records the log output of the round trip. Exactly four warnings are expected
    // from the read target, in the order the reader meets the carried values. The legacy and
    // custom units add none there.
    LogCapture capture;
    const NavFile back = round_trip(file);
    expect_same(file, back);
    // The carried values are read back with one warning each.
    EXPECT_EQ(capture.messages("korvalin_sdk::read"),
              (std::vector<std::string>{
                  "unknown meta_travel_mode value \"hovercraft\", preserving it as-is",
                  "unrecognized markers/icon code 200, preserving it as-is",
                  "unrecognized event_marker_styles/icon_name value \"rocket\", preserving it as-is",
                  "unrecognized event_marker_styles/color_hex value \"teal\", preserving it as-is",
              }));
}

TEST(RoundTrip, KnownTravelModeAndAbsentMetadata) {
    NavFile file;
    file.points.push_back(point(Timestamps::gps_only(at_us(kT0)), 1, 2));
    // A known travel mode, with every other metadata field left at its default. The capture below
    // must then record nothing at all.
    file.meta.travel_mode = TravelMode(TravelMode::Kind::Aircraft);
    LogCapture capture;
    const NavFile back = round_trip(file);
    expect_same(file, back);
    EXPECT_TRUE(capture.records().empty());
}

TEST(RoundTrip, TimesBefore1970AndAtTheEdgesOfTheUnsignedColumns) {
    NavFile file;
    // The last microsecond before 1970 but one is the largest stored value
    // below the absent marker.
    file.points.push_back(point(Timestamps::sys_only(at_us(-2)), 0, 0));
    // 86,400,000,000 µs per day × 365 × 100 = 3,153,600,000,000,000 µs before 1970. It is paired
    // with a system time of exactly zero.
    file.points.push_back(point(Timestamps::both(at_us(-86'400'000'000LL * 365 * 100), at_us(0)), 0, 0));
    // The first microsecond of kMinYear, taken from its civil date.
    const std::int64_t first = to_unix_us(*UtcDateTime::from_civil({kMinYear, 1, 1}, 0, 0, 0, 0));
    file.points.push_back(point(Timestamps::gps_only(at_us(first)), 0, 0));
    // The value fits below the int64 limit of about 9.22e18, so at_us takes it without overflow.
    file.points.push_back(point(Timestamps::gps_only(at_us(8'210'266'876'799'999'999LL)), 0, 0));
    const NavFile back = round_trip(file);
    expect_same(file, back);
}

// Encoding must be deterministic: encoding what was decoded must reproduce the first bytes
// exactly.
TEST(RoundTrip, DecodedFileEncodesToTheSameBytes) {
    auto first = write_nav_file(full_file());
    ASSERT_TRUE(first) << first.error().message();
    LogCapture quiet(LogLevel::Error);
    auto decoded = read_nav_file(*first);
    ASSERT_TRUE(decoded) << decoded.error().message();
    auto second = write_nav_file(*decoded);
    ASSERT_TRUE(second) << second.error().message();
    // Only the expression is reported on failure, not the contents of two large byte vectors.
    EXPECT_TRUE(*first == *second);
}

TEST(RoundTrip, WideVectorChannel) {
    NavFile file;
    // 2 times × 10,000 components = 20,000 values, each 0.25.
    Channel wide = channel("wide", {kT0, kT0 + 1}, std::vector<double>(2 * 10000, 0.25));
    for (int i = 0; i < 10000; ++i) wide.components.push_back("c" + std::to_string(i));
    file.channels.push_back(wide);
    const NavFile back = round_trip(file);
    expect_same(file, back);
}

TEST(RoundTrip, ManyRowsAcrossSeveralChunks) {
    NavFile file;
    for (int i = 0; i < 20000; ++i) {
        // Points are 1 ms apart. Heading is absent when i is a multiple of 3 and equals i
        // otherwise, so it reaches 19,999.
        NavPoint p = point(Timestamps::both(at_us(kT0 + i * 1000), at_us(kT0 + i * 1000 + 3)), i * 1e-4, -i * 1e-4,
                           i % 3 == 0 ? std::optional<double>() : std::optional<double>(i));
        // Every 1000th point, 20 in all, gets a one-satellite report with no elevation.
        if (i % 1000 == 0) {
            SatelliteReport r;
            r.timestamps = p.fix.timestamps;
            r.tracked.push_back(satellite(Constellation::Galileo, static_cast<std::uint32_t>(i), i % 2 == 0,
                                          std::nullopt, 1.0f, 2.0f));
            p.satellites = r;
        }
        file.points.push_back(p);
    }
    // 300 markers 1 µs apart, with labels and no icon.
    for (int i = 0; i < 300; ++i) {
        Marker m;
        m.annotation.time = at_us(kT0 + i);
        m.annotation.label = "m" + std::to_string(i);
        file.markers.push_back(m);
    }
    const NavFile back = round_trip(file);
    expect_same(file, back);
}

// Every chunk of every chunked dataset of `bytes` inflated and deflated
// again by zlib at level 6, as the library's own deflate filter stores
// chunks: the file a writer built on zlib makes of the same data. `changed`
// counts the chunks whose stored bytes differ from the encoder's.
std::vector<std::uint8_t> recompressed_with_zlib(const std::vector<std::uint8_t>& bytes, std::size_t& changed) {
    // Set to zero first, so a failure before any chunk leaves the count at zero.
    changed = 0;
    // Turns off HDF5's automatic printing of the default error stack. The setting stays for the
    // rest of the process.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    std::vector<std::uint8_t> out;
    const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    // The core driver keeps the file in memory and grows it in 1 MiB steps. A backing store of 0
    // means nothing is written to disk.
    EXPECT_GE(H5Pset_fapl_core(fapl, 1 << 20, 0), 0);
    // HDF5 copies the image into the property list by default. Opening read-write therefore edits
    // its copy, not the caller's bytes.
    EXPECT_GE(H5Pset_file_image(fapl, const_cast<std::uint8_t*>(bytes.data()), bytes.size()), 0);
    // With the in-memory driver and no backing store, this name only labels the file.
    const hid_t file = H5Fopen("roundtrip-zlib-rewrite", H5F_ACC_RDWR, fapl);
    H5Pclose(fapl);
    EXPECT_GE(file, 0);
    if (file < 0) return out;

    // Groups are walked depth first with a stack of paths, starting at the root.
    std::vector<std::string> pending = {"/"};
    while (!pending.empty()) {
        const std::string path = pending.back();
        pending.pop_back();
        const hid_t group = H5Gopen2(file, path.c_str(), H5P_DEFAULT);
        H5G_info_t info{};
        EXPECT_GE(H5Gget_info(group, &info), 0);
        for (hsize_t i = 0; i < info.nlinks; ++i) {
            char name[256] = {};
            H5Lget_name_by_idx(group, ".", H5_INDEX_NAME, H5_ITER_INC, i, name, sizeof name, H5P_DEFAULT);
            // Joining at the root avoids a double slash, for example "/" + "points" gives
            // "/points".
            const std::string child = (path == "/" ? "/" : path + "/") + name;
            const hid_t object = H5Oopen(file, child.c_str(), H5P_DEFAULT);
            // Only groups and datasets are handled, and any other kind of object is skipped.
            if (H5Iget_type(object) == H5I_GROUP) pending.push_back(child);
            if (H5Iget_type(object) == H5I_DATASET) {
                const hid_t dcpl = H5Dget_create_plist(object);
                // Only chunked datasets are rewritten. Contiguous and compact data keep their
                // bytes.
                if (H5Pget_layout(dcpl) == H5D_CHUNKED) {
                    const hid_t type = H5Dget_type(object);
                    const hid_t space = H5Dget_space(object);
                    // With a maximum of 0 dimensions the call returns only the rank. The second
                    // call fills the chunk dimensions.
                    const int rank = H5Pget_chunk(dcpl, 0, nullptr);
                    std::vector<hsize_t> chunk(static_cast<std::size_t>(rank));
                    H5Pget_chunk(dcpl, rank, chunk.data());
                    // The uncompressed chunk size is element size × product of the chunk
                    // dimensions. For 8-byte elements in chunks of {1024, 3}, that gives 8 × 1024
                    // × 3 = 24,576 bytes.
                    std::size_t chunk_bytes = H5Tget_size(type);
                    for (hsize_t d : chunk) chunk_bytes *= static_cast<std::size_t>(d);
                    hsize_t chunks = 0;
                    EXPECT_GE(H5Dget_num_chunks(object, space, &chunks), 0);
                    for (hsize_t k = 0; k < chunks; ++k) {
                        std::vector<hsize_t> offset(static_cast<std::size_t>(rank));
                        unsigned mask = 0;
                        haddr_t address = 0;
                        hsize_t stored = 0;
                        // Gives the chunk's offset in dataset coordinates and its stored,
                        // compressed size, which sizes the raw buffer.
                        EXPECT_GE(H5Dget_chunk_info(object, space, k, offset.data(), &mask, &address, &stored), 0);
                        std::vector<std::uint8_t> raw(static_cast<std::size_t>(stored));
                        std::uint32_t read_mask = 0;
                        // A raw chunk read skips the filter pipeline and returns the bytes as
                        // stored. read_mask reports which filters were skipped for this chunk.
                        EXPECT_GE(H5Dread_chunk(object, H5P_DEFAULT, offset.data(), &read_mask, raw.data()), 0);
                        std::vector<std::uint8_t> plain(chunk_bytes);
                        uLongf plain_size = static_cast<uLongf>(plain.size());
                        // Every stored chunk must inflate as a zlib stream. A chunk written by any
                        // other filter fails here.
                        EXPECT_EQ(uncompress(plain.data(), &plain_size, raw.data(), static_cast<uLong>(raw.size())),
                                  Z_OK)
                            << child;
                        // The size must come out as a full chunk. Edge chunks are stored at full
                        // chunk size too.
                        EXPECT_EQ(plain_size, chunk_bytes) << child;
                        // compressBound gives the worst-case size, and the buffer is trimmed to
                        // the real size after compressing.
                        std::vector<std::uint8_t> again(compressBound(static_cast<uLong>(chunk_bytes)));
                        uLongf again_size = static_cast<uLongf>(again.size());
                        EXPECT_EQ(compress2(again.data(), &again_size, plain.data(), plain_size, 6), Z_OK);
                        again.resize(again_size);
                        // Counts the chunks whose bytes differ from the encoder's compressed form.
                        if (again != raw) ++changed;
                        // The new bytes replace the stored chunk directly, under the same filter
                        // mask, so the reader runs the same filters on them.
                        EXPECT_GE(H5Dwrite_chunk(object, H5P_DEFAULT, read_mask, offset.data(), again.size(),
                                                 again.data()),
                                  0);
                    }
                    H5Sclose(space);
                    H5Tclose(type);
                }
                H5Pclose(dcpl);
            }
            H5Oclose(object);
        }
        H5Gclose(group);
    }
    // Flushing puts the rewritten chunks into the image that is copied out below.
    EXPECT_GE(H5Fflush(file, H5F_SCOPE_GLOBAL), 0);
    // A null buffer returns only the image size. The second call copies the image.
    const ssize_t size = H5Fget_file_image(file, nullptr, 0);
    EXPECT_GT(size, 0);
    out.resize(static_cast<std::size_t>(size));
    EXPECT_EQ(H5Fget_file_image(file, out.data(), out.size()), size);
    H5Fclose(file);
    return out;
}

// Files whose chunks zlib compressed (as the library's deflate filter, and
// earlier versions of this encoder, stored them) and files of the encoder's
// own compressor decode to the same records.
TEST(RoundTrip, ChunksCompressedByZlibDecodeToTheSameFile) {
    NavFile file = full_file();
    for (int i = 0; i < 20000; ++i) {
        // These points start 10 s after kT0, past the last point of full_file at kT0 + 3 s, and
        // are 1 ms apart.
        const std::int64_t t = kT0 + 10'000'000 + i * 1000;
        NavPoint p = point(Timestamps::both(at_us(t), at_us(t + 3)), 48.0 + i * 1e-6, 11.0 - i * 1e-6,
                           i % 3 == 0 ? std::optional<double>() : std::optional<double>(i % 360), 5.0 + i % 7, 2.5);
        // Every fourth point carries six satellites, with constellations cast from underlying
        // values 0 to 3 and PRNs 1, 6, 11, 16, 21, 26.
        if (i % 4 == 0) {
            SatelliteReport r;
            r.timestamps = Timestamps::gps_only(at_us(t - 1));
            for (std::uint32_t s = 0; s < 6; ++s)
                r.tracked.push_back(satellite(static_cast<Constellation>(s % 4), s * 5 + 1, s % 2 == 0,
                                              static_cast<float>(i % 90), static_cast<float>(s * 60), 30.5f));
            p.satellites = r;
        }
        file.points.push_back(p);
    }
    // Times are appended to accel after its kT0 + 10 entry. Three values go in per time, keeping 3
    // components per time.
    for (int i = 0; i < 12000; ++i) {
        file.channels[0].times.push_back(at_us(kT0 + 20 + i));
        for (int k = 0; k < 3; ++k) file.channels[0].values.push_back(std::sin(i * 0.01 + k));
    }
    LogCapture quiet(LogLevel::Error);
    auto ours = write_nav_file(file);
    ASSERT_TRUE(ours) << ours.error().message();
    std::size_t changed = 0;
    const std::vector<std::uint8_t> zlibs = recompressed_with_zlib(*ours, changed);
    ASSERT_FALSE(zlibs.empty());
    // At least one chunk must differ. Otherwise the zlib file would only repeat the encoder's
    // bytes.
    EXPECT_GT(changed, 0u);

    auto from_ours = read_nav_file(*ours);
    ASSERT_TRUE(from_ours) << from_ours.error().message();
    auto from_zlib = read_nav_file(zlibs);
    ASSERT_TRUE(from_zlib) << from_zlib.error().message();
    expect_same(file, *from_ours);
    // The original is compared with the encoder's decode, then both decodes with each other.
    expect_same(*from_ours, *from_zlib);
}

// Texts past what one attribute of a group's header holds (64 KiB): every
// metadata text, a channel's unit and its description are written, as
// variable-length strings, and read
// back unchanged; short texts stay fixed-length strings and keep a NUL
// byte inside.
TEST(RoundTrip, TextsOfAnyLengthAreWrittenAndReadBack) {
    NavFile original;
    NavPoint point;
    point.fix.timestamps = Timestamps::gps_only(at_us(kT0));
    original.points.push_back(point);
    // A NUL goes only into texts shorter than 1000 bytes. Long texts with a NUL are refused, as
    // the next test shows.
    const auto text = [](char c, std::size_t n) {
        std::string s(n, c);
        if (n < 1000) s[n / 2] = '\0';  // a NUL inside a short text is carried too
        return s;
    };
    original.meta.title = text('t', 70'000);
    // 65,536 bytes is exactly 64 KiB.
    original.meta.device = text('d', 65'536);
    original.meta.notes = text('n', 200'000);
    // 100 bytes with a NUL at index 50, written as a fixed-length string.
    original.meta.identity = text('i', 100);
    // The 80,000-byte travel mode text is compared through name().
    original.meta.travel_mode = TravelMode::from_text(std::string(80'000, 'm'));
    original.meta.sdk_version = text('v', 70'000);
    original.meta.sdk_git_commit = text('g', 70'000);
    Channel wide;
    wide.name = "wide";
    wide.unit = ChannelUnit::legacy(std::string(70'000, 'u'));
    wide.description = text('x', 150'000);
    // 1000 components with one time gives 1000 values.
    for (int i = 0; i < 1'000; ++i) wide.components.push_back("c" + std::to_string(i));
    wide.times = {at_us(kT0)};
    wide.values.assign(1'000, 0.25);
    Channel plain;
    plain.name = "plain";
    plain.description = "short";
    plain.times = {at_us(kT0)};
    plain.values = {1.0};
    // The checks below expect the decoded order plain, then wide.
    original.channels = {plain, wide};

    auto bytes = write_nav_file(original);
    ASSERT_TRUE(bytes) << bytes.error().message();
    auto decoded = read_nav_file(*bytes);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->meta.title, original.meta.title);
    EXPECT_EQ(decoded->meta.device, original.meta.device);
    EXPECT_EQ(decoded->meta.notes, original.meta.notes);
    EXPECT_EQ(decoded->meta.identity, original.meta.identity);
    ASSERT_TRUE(decoded->meta.travel_mode);
    EXPECT_EQ(decoded->meta.travel_mode->name(), original.meta.travel_mode->name());
    EXPECT_EQ(decoded->meta.sdk_version, original.meta.sdk_version);
    EXPECT_EQ(decoded->meta.sdk_git_commit, original.meta.sdk_git_commit);
    ASSERT_EQ(decoded->channels.size(), 2u);
    const Channel& back = decoded->channels[1];
    EXPECT_EQ(decoded->channels[0].description, plain.description);
    EXPECT_EQ(back.name, wide.name);
    ASSERT_TRUE(back.unit);
    EXPECT_EQ(back.unit->label(), wide.unit->label());
    EXPECT_EQ(back.description, wide.description);
    EXPECT_EQ(back.components, wide.components);
    EXPECT_EQ(back.values, wide.values);
    // What decodes encodes again, to the same bytes.
    auto again = write_nav_file(*decoded);
    ASSERT_TRUE(again) << again.error().message();
    // A file holding variable-length strings must also encode back to identical bytes.
    EXPECT_EQ(*again, *bytes);
}

// A variable-length string ends at its first NUL byte: a long text with
// one is refused, naming the field, before anything is written.
TEST(RoundTrip, LongTextWithANulByteIsUnwritable) {
    NavFile file;
    // 70,000 bytes is past 64 KiB, with a NUL at index 5.
    std::string notes(70'000, 'n');
    notes[5] = '\0';
    file.meta.notes = notes;
    auto bytes = write_nav_file(file);
    ASSERT_FALSE(bytes);
    const auto* e = bytes.error().get_if<sdk_error::UnwritableField>();
    ASSERT_NE(e, nullptr) << bytes.error().message();
    // Root-level metadata reports an empty group, and the error carries the full text and the
    // NUL's position.
    EXPECT_EQ(e->group, "");
    EXPECT_EQ(e->dataset, "meta_notes");
    EXPECT_EQ(e->error, FieldError(FieldError::HasNul{notes, 5}));

    NavFile channels;
    Channel wide;
    wide.name = "wide";
    // The NUL is the last byte, at index 20,000 of 20,001.
    wide.description = std::string(20'000, 'd') + std::string("\0", 1);
    channels.channels = {wide};
    auto refused = write_nav_file(channels);
    ASSERT_FALSE(refused);
    const auto* f = refused.error().get_if<sdk_error::UnwritableField>();
    ASSERT_NE(f, nullptr) << refused.error().message();
    EXPECT_EQ(f->group, "channels/wide");
    EXPECT_EQ(f->dataset, "description");
    // The group path is built from the channel name, and the error holds the description text
    // itself.
    EXPECT_EQ(f->error, FieldError(FieldError::HasNul{*wide.description, 20'000}));
}

}  // namespace
}  // namespace korvalin
