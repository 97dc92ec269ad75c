// Valid seed files for the mutation loop: the shapes the tests craft, the
// same files as the SDK's encoder writes them, and the same content in the
// other layouts HDF5 allows (variable-length strings in global heaps, dense
// link and attribute storage, every chunk index, contiguous and compact
// data), each written with the HDF5 C API.
#include <hdf5.h>

#include <cstdio>
#include <cstdlib>

#include "fuzz.hpp"
#include "h5_craft.hpp"
#include "korvalin/codec.hpp"

namespace kvdfuzz {

namespace {

using korvalin::testing::AttrSpec;
using korvalin::testing::ColumnSpec;
using korvalin::testing::FileSpec;

// Storage::AsSpec keeps each column's own chunk, extensibility and deflate options, while every
// other value overrides them for every dataset the craft makes. Contiguous sets nothing, so the
// dataset gets the library's default contiguous layout.
enum class Storage { AsSpec, Contiguous, Compact, FixedChunks, UnlimitedChunks, SingleChunk };

// One Layout is applied to every group and dataset of a build, which turns a single FileSpec into
// files with different on-disk structures.
struct Layout {
    bool latest = false;       // the newest object versions the library has
    bool v18 = false;          // at least the 1.8 object versions
    int link_compact = -1;     // most links kept in the group's header; 0: dense storage
    int attr_compact = -1;     // most attributes kept in the header; 0: dense storage
    // When set, creation order is tracked and indexed for the links of every group and for the
    // attributes of every group and dataset.
    bool creation_order = false;
    Storage storage = Storage::AsSpec;
    // Rows per chunk along the first dimension for FixedChunks and UnlimitedChunks. It is clamped
    // to between 1 and the dataset's row count, so 8192 gives one chunk holding all the rows of
    // any table shorter than that.
    hsize_t chunk_rows = 2;
    bool dataset_attrs = false;  // a "units" text on every dataset, as the encoder writes
};

// Any failed HDF5 step names itself on stderr and ends the process with status 2, so a seed is
// never taken from a half-built file.
void check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "building a seed failed: %s\n", what.c_str());
        std::exit(2);
    }
}

// LayoutCraft builds one HDF5 file in memory through the C API and hands back its bytes. Groups
// are created on first use and stay open in groups_ until destruction. image() must come after
// every object and attribute has been added.
class LayoutCraft {
public:
    // Automatic error printing is turned off, since every result is checked by check(). The core
    // driver grows memory in 64 KiB steps and has no backing store, so nothing reaches disk. The
    // static counter gives each craft in the process a distinct file name. If both latest and v18
    // are set, latest wins.
    explicit LayoutCraft(const Layout& layout) : layout_(layout) {
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        static std::uint64_t counter = 0;
        fapl_ = H5Pcreate(H5P_FILE_ACCESS);
        check(fapl_ >= 0 && H5Pset_fapl_core(fapl_, 64 * 1024, false) >= 0, "file access properties");
        if (layout.latest) check(H5Pset_libver_bounds(fapl_, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST) >= 0, "libver");
        else if (layout.v18) check(H5Pset_libver_bounds(fapl_, H5F_LIBVER_V18, H5F_LIBVER_LATEST) >= 0, "libver");
        // The file creation list gets the same group properties as the other groups, so the root
        // group follows the Layout as well.
        const hid_t fcpl = H5Pcreate(H5P_FILE_CREATE);
        group_properties(fcpl);
        const std::string name = "kvd-fuzz-seed-" + std::to_string(counter++);
        file_ = H5Fcreate(name.c_str(), H5F_ACC_TRUNC, fcpl, fapl_);
        H5Pclose(fcpl);
        check(file_ >= 0, "create the file");
    }
    // Groups are closed before the file, and the access list last.
    ~LayoutCraft() {
        for (auto& [path, id] : groups_) H5Gclose(id);
        H5Fclose(file_);
        H5Pclose(fapl_);
    }
    // Copying is removed because the destructor closes the handles, and a copy would close them a
    // second time.
    LayoutCraft(const LayoutCraft&) = delete;
    LayoutCraft& operator=(const LayoutCraft&) = delete;

    // Paths have no leading slash, and the empty path means the root (the file id). Missing
    // ancestors are created recursively. For "channels/speed" with nothing made yet, rfind finds
    // the slash at 8, group("channels") is created under the file, then "speed" under it, and both
    // ids are cached.
    hid_t group(const std::string& path) {
        if (path.empty()) return file_;
        if (auto it = groups_.find(path); it != groups_.end()) return it->second;
        const auto slash = path.rfind('/');
        const hid_t parent = slash == std::string::npos ? file_ : group(path.substr(0, slash));
        const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
        const hid_t gcpl = H5Pcreate(H5P_GROUP_CREATE);
        group_properties(gcpl);
        const hid_t id = H5Gcreate2(parent, leaf.c_str(), H5P_DEFAULT, gcpl, H5P_DEFAULT);
        H5Pclose(gcpl);
        check(id >= 0, "group " + path);
        groups_[path] = id;
        return id;
    }

    // std::visit instantiates the lambda for each alternative of the column's vector type. Each of
    // the six element types maps to a little-endian file type and the matching native memory type,
    // so the library converts on write.
    void column(const std::string& path, const ColumnSpec& column) {
        std::visit(
            [&](const auto& v) {
                using T = typename std::decay_t<decltype(v)>::value_type;
                hid_t ft = -1, mt = -1;
                if constexpr (std::is_same_v<T, std::int64_t>) { ft = H5T_STD_I64LE; mt = H5T_NATIVE_INT64; }
                if constexpr (std::is_same_v<T, std::uint64_t>) { ft = H5T_STD_U64LE; mt = H5T_NATIVE_UINT64; }
                if constexpr (std::is_same_v<T, std::uint32_t>) { ft = H5T_STD_U32LE; mt = H5T_NATIVE_UINT32; }
                if constexpr (std::is_same_v<T, std::uint8_t>) { ft = H5T_STD_U8LE; mt = H5T_NATIVE_UINT8; }
                if constexpr (std::is_same_v<T, float>) { ft = H5T_IEEE_F32LE; mt = H5T_NATIVE_FLOAT; }
                if constexpr (std::is_same_v<T, double>) { ft = H5T_IEEE_F64LE; mt = H5T_NATIVE_DOUBLE; }
                dataset(path, ft, mt, v.data(), v.size(), sizeof(T), column.options);
            },
            column.data);
    }

    // Single kinds get a scalar dataspace, while list kinds get a one-dimensional space sized by
    // the count of numbers (F64List) or texts. The three branches that follow pick the file type,
    // the memory type and the buffer.
    void attribute(hid_t object, const std::string& name, const AttrSpec& spec) {
        using K = AttrSpec::Kind;
        const bool list = spec.kind == K::FixedList || spec.kind == K::VlenList || spec.kind == K::F64List;
        hid_t space = -1;
        if (list) {
            const hsize_t n = spec.kind == K::F64List ? spec.numbers.size() : spec.texts.size();
            space = H5Screate_simple(1, &n, nullptr);
        } else {
            space = H5Screate(H5S_SCALAR);
        }
        hid_t type = -1;
        std::vector<char> fixed;
        std::vector<const char*> pointers;
        const void* data = nullptr;
        hid_t mem = -1;
        // Variable-length strings are written from an array of C-string pointers into spec.texts.
        // The memory type is the file type itself, so spec must outlive the H5Awrite.
        if (spec.kind == K::VlenText || spec.kind == K::VlenList) {
            type = H5Tcopy(H5T_C_S1);
            H5Tset_size(type, H5T_VARIABLE);
            H5Tset_cset(type, spec.cset);
            for (const auto& t : spec.texts) pointers.push_back(t.c_str());
            data = pointers.data();
            mem = type;
        } else if (spec.kind == K::F64 || spec.kind == K::F64List) {
            type = H5Tcopy(H5T_IEEE_F64LE);
            data = spec.numbers.data();
            mem = H5T_NATIVE_DOUBLE;
        } else {
            // Fixed-length strings are as wide as the longest text, at least 1, and null-padded.
            // For texts {"x","yz"} the width is 2 and the packed buffer is 'x','\0','y','z'.
            std::size_t size = 1;
            for (const auto& t : spec.texts) size = std::max(size, t.size());
            type = H5Tcopy(H5T_C_S1);
            H5Tset_size(type, size);
            H5Tset_strpad(type, H5T_STR_NULLPAD);
            H5Tset_cset(type, spec.cset);
            // The buffer holds at least one element, so a text kind with no texts still has a
            // zeroed element to point at.
            fixed.assign(size * std::max<std::size_t>(1, spec.texts.size()), '\0');
            for (std::size_t i = 0; i < spec.texts.size(); ++i)
                std::memcpy(fixed.data() + i * size, spec.texts[i].data(), spec.texts[i].size());
            data = fixed.data();
            mem = type;
        }
        const hid_t attr = H5Acreate2(object, name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT);
        check(attr >= 0, "attribute " + name);
        // An empty list (zero points) still creates the attribute but writes nothing to it.
        if (H5Sget_simple_extent_npoints(space) > 0) check(H5Awrite(attr, mem, data) >= 0, "write " + name);
        H5Aclose(attr);
        // Only the copied type is closed: mem is either that same type or a predefined native
        // type.
        H5Tclose(type);
        H5Sclose(space);
    }

    // An attribute added to an object that exists already, which the
    // library puts wherever its header has room or in a new chunk.
    void late_attribute(const std::string& path, const std::string& name, const AttrSpec& spec) {
        // The path is opened relative to the file. The root uses the file id itself, which must
        // not be closed here.
        const hid_t object = path.empty() ? file_ : H5Oopen(file_, path.c_str(), H5P_DEFAULT);
        check(object >= 0, "open " + path);
        attribute(object, name, spec);
        if (object != file_) H5Oclose(object);
    }

    // The file is flushed first so the image holds everything. A size query with a null buffer
    // gives the byte count, then a second call copies the image into a buffer of exactly that
    // size.
    Bytes image() {
        check(H5Fflush(file_, H5F_SCOPE_GLOBAL) >= 0, "flush");
        const ssize_t size = H5Fget_file_image(file_, nullptr, 0);
        check(size > 0, "image size");
        Bytes bytes(static_cast<std::size_t>(size));
        check(H5Fget_file_image(file_, bytes.data(), bytes.size()) == size, "image");
        // The library clears the open-for-writing flags of a version 2 or 3
        // superblock in the image it hands out but leaves the checksum of
        // the flags it cleared: the image would not open again.
        if (bytes.size() >= 48 && (bytes[8] == 2 || bytes[8] == 3)) {
            const std::uint32_t sum = korvalin::testing::metadata_checksum(bytes.data(), 44);
            for (int i = 0; i < 4; ++i) bytes[44 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sum >> (8 * i));
        }
        return bytes;
    }

private:
    // The link phase change sets the most compact links to link_compact and the least dense links
    // to one fewer, floored at 0. With link_compact 0 this gives (0, 0), so every link goes to
    // dense storage from the first one. Groups also hold attributes, so the attribute settings
    // apply here too.
    void group_properties(hid_t plist) {
        if (layout_.link_compact >= 0)
            check(H5Pset_link_phase_change(plist, static_cast<unsigned>(layout_.link_compact),
                                           static_cast<unsigned>(std::max(0, layout_.link_compact - 1))) >= 0,
                  "link phase change");
        object_properties(plist);
        if (layout_.creation_order)
            check(H5Pset_link_creation_order(plist, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED) >= 0,
                  "link creation order");
    }
    // This is shared by group creation lists and dataset creation lists, so attribute storage and
    // ordering follow the Layout on every object. The phase change pairs the same way as for
    // links.
    void object_properties(hid_t plist) {
        if (layout_.attr_compact >= 0)
            check(H5Pset_attr_phase_change(plist, static_cast<unsigned>(layout_.attr_compact),
                                           static_cast<unsigned>(std::max(0, layout_.attr_compact - 1))) >= 0,
                  "attribute phase change");
        if (layout_.creation_order)
            check(H5Pset_attr_creation_order(plist, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED) >= 0,
                  "attribute creation order");
    }

    // The path is split at its last slash: the part before it is the parent group, created if
    // needed, and the part after it is the dataset's name. Without explicit dims, the dataset is
    // one-dimensional with one row per element.
    void dataset(const std::string& path, hid_t ft, hid_t mt, const void* data, std::size_t count,
                 std::size_t element_size, const korvalin::testing::DatasetOptions& options) {
        const auto slash = path.rfind('/');
        const hid_t parent = group(path.substr(0, slash));
        const std::string leaf = path.substr(slash + 1);
        // For example, six doubles with dims {2, 3} give a 2×3 dataset, and without dims a 1-D
        // extent of 6. maxdims starts equal to dims, which makes the extent fixed unless a case
        // below widens it.
        std::vector<hsize_t> dims = options.dims.empty() ? std::vector<hsize_t>{count} : options.dims;
        std::vector<hsize_t> maxdims = dims;
        const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        object_properties(dcpl);
        std::vector<hsize_t> chunk;
        bool filters = false;
        switch (layout_.storage) {
            // Only whether deflate is 0 or above matters here: the filter added below always uses
            // level 6. A filtered column with no chunk of its own gets one chunk covering its
            // whole extent, with zero extents raised to 1 because chunk sizes must be positive.
            case Storage::AsSpec:
                chunk = options.chunk;
                if (options.extensible) maxdims[0] = H5S_UNLIMITED;
                filters = options.deflate >= 0;
                if (filters && chunk.empty())
                    for (hsize_t d : dims) chunk.push_back(d == 0 ? 1 : d);
                break;
            case Storage::Contiguous:
                break;
            case Storage::Compact:
                check(H5Pset_layout(dcpl, H5D_COMPACT) >= 0, "compact layout");
                break;
            // For example, dims {3, 3} with chunk_rows 1 give chunk {1, 3}, and dims {598} with
            // chunk_rows 4 give chunk {4}. Dimensions after the first take the full extent, raised
            // to at least 1.
            case Storage::FixedChunks:
            case Storage::UnlimitedChunks:
                chunk = dims;
                chunk[0] = std::max<hsize_t>(1, std::min(layout_.chunk_rows, dims[0]));
                for (std::size_t d = 1; d < chunk.size(); ++d) chunk[d] = std::max<hsize_t>(1, chunk[d]);
                // A dataset with no rows gets unlimited maximum extents even for FixedChunks,
                // since its one-row chunk may not exceed a fixed maximum of 0.
                if (layout_.storage == Storage::UnlimitedChunks || dims[0] == 0)
                    for (auto& m : maxdims) m = H5S_UNLIMITED;
                filters = true;
                break;
            // The chunk equals the whole extent (each dimension at least 1), so the dataset has
            // exactly one chunk.
            case Storage::SingleChunk:
                chunk = dims;
                for (auto& c : chunk) c = std::max<hsize_t>(1, c);
                if (dims[0] == 0) maxdims[0] = H5S_UNLIMITED;
                filters = true;
                break;
        }
        if (!chunk.empty()) check(H5Pset_chunk(dcpl, static_cast<int>(chunk.size()), chunk.data()) >= 0, "chunk");
        if (filters) {
            // Shuffle only matters for elements wider than one byte. Under AsSpec it is added only
            // when the column asks for it, while the other chunked layouts always add it.
            if (element_size > 1 && (layout_.storage != Storage::AsSpec || options.shuffle))
                check(H5Pset_shuffle(dcpl) >= 0, "shuffle");
            check(H5Pset_deflate(dcpl, 6) >= 0, "deflate");
        }
        const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), maxdims.data());
        const hid_t id = H5Dcreate2(parent, leaf.c_str(), ft, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
        check(id >= 0, "dataset " + path);
        // Nothing is written to a dataset of zero elements.
        if (count > 0) check(H5Dwrite(id, mt, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) >= 0, "write " + path);
        // The units attribute is attached while the dataset is still open, so it lands in that
        // dataset's header.
        if (layout_.dataset_attrs) attribute(id, "units", AttrSpec::text("microseconds since 1970-01-01T00:00:00Z"));
        H5Dclose(id);
        H5Sclose(space);
        H5Pclose(dcpl);
    }

    // The Layout is held by value, so a caller may change its own copy between builds.
    Layout layout_;
    hid_t fapl_ = -1;
    hid_t file_ = -1;
    // Maps each group's path to its open id. The root is not stored here; it is file_.
    std::map<std::string, hid_t> groups_;
};

// Attributes added once the file's objects all exist, in this order.
struct LateAttribute {
    std::string path;  // the object's path; empty for the root group
    std::string name;
    AttrSpec spec;
};

// Root attributes come first, then the listed groups, then columns (creating any groups they
// need), then group attributes. Late attributes come only after every object exists, so they grow
// existing headers. The craft closes its handles after the image has been copied.
Bytes build(const FileSpec& spec, const Layout& layout, const std::vector<LateAttribute>& late = {}) {
    LayoutCraft craft(layout);
    for (const auto& [name, attr] : spec.root_attrs) craft.attribute(craft.group(""), name, attr);
    for (const auto& g : spec.groups) craft.group(g);
    for (const auto& [path, column] : spec.columns) craft.column(path, column);
    for (const auto& [group, attrs] : spec.group_attrs)
        for (const auto& [name, attr] : attrs) craft.attribute(craft.group(group), name, attr);
    for (const auto& a : late) craft.late_attribute(a.path, a.name, a.spec);
    return craft.image();
}

FileSpec full_spec() {
    using namespace korvalin::testing;
    // Starts from the test suite's valid file and adds its tables and channels. The channel and
    // root metadata mix fixed-length texts, variable-length texts, a number and a list.
    FileSpec full = valid_spec();
    add_sat_reports(full);
    add_markers(full);
    add_event_markers(full);
    add_styles(full);
    add_scalar_channel(full, "speed");
    add_scalar_channel(full, "heading_rate");
    full.group_attrs["channels/speed"]["unit"] = AttrSpec::text("km/h");
    full.group_attrs["channels/speed"]["description"] = AttrSpec::vlen("wheel speed");
    full.group_attrs["channels/heading_rate"]["period_deg"] = AttrSpec::f64(360);
    full.root_attrs["meta_title"] = AttrSpec::vlen("Morning ride");
    full.root_attrs["meta_travel_mode"] = AttrSpec::text("bicycle");
    full.root_attrs["sdk_commit_time"] = AttrSpec::text("2024-05-01T12:00:00Z");
    full.root_attrs["meta_notes"] = AttrSpec::list({"note"});
    return full;
}

// Every text of the file in a global heap.
FileSpec vlen_spec() {
    // The non-ASCII device name and the components list on heading_rate also put multi-byte text
    // and a list into global heaps.
    FileSpec s = full_spec();
    s.root_attrs["korvalin_version"] = AttrSpec::vlen("2");
    s.root_attrs["meta_travel_mode"] = AttrSpec::vlen("bicycle");
    s.root_attrs["sdk_commit_time"] = AttrSpec::vlen("2024-05-01T12:00:00Z");
    s.root_attrs["meta_notes"] = AttrSpec::vlen_list({"note"});
    s.root_attrs["meta_device"] = AttrSpec::vlen("Gerät ünïcödé");
    s.root_attrs["sdk_version"] = AttrSpec::vlen("0.7.0");
    s.group_attrs["channels/speed"]["unit"] = AttrSpec::vlen("km/h");
    s.group_attrs["channels/heading_rate"]["components"] = AttrSpec::vlen_list({"z"});
    return s;
}

// Tables of hundreds of rows, for chunk indexes of many entries.
FileSpec long_spec(std::size_t points) {
    using namespace korvalin::testing;
    // Starts empty apart from the version text, so only the tables built below are present.
    FileSpec s;
    s.root_attrs["korvalin_version"] = AttrSpec::text("2");
    std::vector<std::int64_t> time;
    std::vector<std::uint64_t> gps, sys, nav_idx, sat_idx;
    std::vector<double> lat, lon, heading, speed, eph;
    for (std::size_t i = 0; i < points; ++i) {
        // Rows are one second apart from kT0. Every seventh row has no system time (kAbsent), and
        // every fifth row has a NaN speed, so i = 35 has both.
        time.push_back(kT0 + static_cast<std::int64_t>(i) * 1'000'000);
        gps.push_back(static_cast<std::uint64_t>(time.back()));
        sys.push_back(i % 7 == 0 ? kAbsent : static_cast<std::uint64_t>(time.back() + 5));
        lat.push_back(48.0 + static_cast<double>(i) * 1e-4);
        lon.push_back(11.0 + static_cast<double>(i) * 1e-4);
        heading.push_back(static_cast<double>(i % 360));
        speed.push_back(i % 5 == 0 ? std::numeric_limits<double>::quiet_NaN() : 3.0);
        eph.push_back(2.0);
    }
    s.columns["nav_points/time"] = i64s(time);
    s.columns["nav_points/gps_time_us"] = u64s(gps);
    s.columns["nav_points/sys_time_us"] = u64s(sys);
    s.columns["nav_points/lat"] = f64s(lat);
    s.columns["nav_points/lon"] = f64s(lon);
    s.columns["nav_points/heading"] = f64s(heading);
    s.columns["nav_points/speed_mps"] = f64s(speed);
    s.columns["nav_points/eph_m"] = f64s(eph);
    std::vector<std::uint8_t> constellation, in_fix;
    std::vector<std::uint32_t> prn;
    std::vector<float> elevation, azimuth, snr;
    std::vector<std::uint64_t> report_gps, report_sys;
    // Every third nav point gets a satellite report, and each report gets two tracked satellites.
    // For 598 points that is 200 reports (rows 0 to 597) and 400 satellites. The first satellite
    // has an SNR and the second has NaN.
    for (std::size_t i = 0; i < points; i += 3) {
        nav_idx.push_back(i);
        report_gps.push_back(gps[i]);
        report_sys.push_back(kAbsent);
        for (int k = 0; k < 2; ++k) {
            // Each satellite refers to the report just pushed, by its index among the reports.
            sat_idx.push_back(nav_idx.size() - 1);
            constellation.push_back(static_cast<std::uint8_t>((i + static_cast<std::size_t>(k)) % 6));
            in_fix.push_back(static_cast<std::uint8_t>(k));
            prn.push_back(static_cast<std::uint32_t>(i % 32 + 1));
            elevation.push_back(30.0f);
            azimuth.push_back(120.0f);
            snr.push_back(k == 0 ? 40.0f : std::numeric_limits<float>::quiet_NaN());
        }
    }
    s.columns["sat_reports/nav_point_idx"] = u64s(nav_idx);
    s.columns["sat_reports/gps_time_us"] = u64s(report_gps);
    s.columns["sat_reports/sys_time_us"] = u64s(report_sys);
    s.columns["tracked_sats/sat_report_idx"] = u64s(sat_idx);
    s.columns["tracked_sats/constellation"] = u8s(constellation);
    s.columns["tracked_sats/prn"] = u32s(prn);
    s.columns["tracked_sats/in_fix"] = u8s(in_fix);
    s.columns["tracked_sats/elevation"] = f32s(elevation);
    s.columns["tracked_sats/azimuth"] = f32s(azimuth);
    s.columns["tracked_sats/snr"] = f32s(snr);
    std::vector<std::int64_t> mtime;
    std::vector<double> mlat, mlon;
    std::vector<std::uint8_t> icon;
    std::vector<std::string> labels;
    // Forty markers three seconds apart. Every fourth label is empty, and labels form a text
    // column 256 bytes wide.
    for (std::size_t i = 0; i < 40; ++i) {
        mtime.push_back(kT0 + static_cast<std::int64_t>(i) * 3'000'000);
        mlat.push_back(48.0);
        mlon.push_back(11.0);
        icon.push_back(static_cast<std::uint8_t>(i % 14));
        labels.push_back(i % 4 == 0 ? "" : "marker " + std::to_string(i));
    }
    s.columns["markers/time"] = i64s(mtime);
    s.columns["markers/lat"] = f64s(mlat);
    s.columns["markers/lon"] = f64s(mlon);
    s.columns["markers/icon"] = u8s(icon);
    s.columns["markers/label"] = text_column(labels, 256);
    add_event_markers(s);
    add_styles(s);
    add_scalar_channel(s, "speed");
    return s;
}

// Lists of variable-length strings: a root `meta_notes` of `notes`
// elements, a vector channel's three `components` and a wide channel's
// `wide` components, every string its own global heap object.
FileSpec string_list_spec(std::size_t notes, std::size_t wide) {
    using namespace korvalin::testing;
    // Built on vlen_spec, so its texts are already in global heaps. The wide channel has one row
    // of `wide` values and a matching components list.
    FileSpec s = vlen_spec();
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < notes; ++i) texts.push_back("note " + std::to_string(i));
    s.root_attrs["meta_notes"] = AttrSpec::vlen_list(texts);
    s.columns["channels/accel/time"] = i64s({kT0, kT0 + 1});
    s.columns["channels/accel/value"] = f64s({1, 2, 3, 4, 5, 6});
    s.columns["channels/accel/value"].options.dims = {2, 3};
    s.group_attrs["channels/accel"]["components"] = AttrSpec::vlen_list({"x", "y", "z"});
    std::vector<std::string> labels;
    std::vector<double> values;
    for (std::size_t i = 0; i < wide; ++i) {
        labels.push_back("c" + std::to_string(i));
        values.push_back(static_cast<double>(i));
    }
    s.columns["channels/wide/time"] = i64s({kT0});
    s.columns["channels/wide/value"] = f64s(values);
    s.columns["channels/wide/value"].options.dims = {1, wide};
    s.group_attrs["channels/wide"]["components"] = AttrSpec::vlen_list(labels);
    return s;
}

// Attributes added in rounds to objects that exist already, each round to
// every object in turn, so that their headers grow past their first chunk
// into chains of continuation chunks; string lists among them land in
// continuation chunks.
std::vector<LateAttribute> late_attributes() {
    // Ten rounds over six objects give 60 text attributes. Round 5 also appends a root meta_notes
    // list and a speed components list, so 62 in all, added in this order.
    static const char* const objects[] = {"", "nav_points", "nav_points/lon", "tracked_sats/snr", "channels/speed",
                                          "channels/speed/value"};
    std::vector<LateAttribute> late;
    for (int round = 0; round < 10; ++round) {
        for (const char* object : objects)
            late.push_back({object, "x_late_" + std::to_string(round),
                            AttrSpec::text("round " + std::to_string(round) + " of attributes that fill a header up")});
        if (round == 5) {
            late.push_back({"", "meta_notes", AttrSpec::vlen_list({"late", "notes", "in a continuation chunk"})});
            late.push_back({"channels/speed", "components", AttrSpec::vlen_list({"v"})});
        }
    }
    return late;
}

// Many links and attributes, so that groups and objects keep them outside their headers.
void add_many_links_and_attributes(FileSpec& s) {
    // Adds twenty channels ch10 to ch29, each with a unit (odd i gets "m/s", even i "custom unit")
    // and a variable-length description. It also adds twelve extra root groups and sixteen more
    // root attributes.
    for (int i = 0; i < 20; ++i) {
        const std::string name = "ch" + std::to_string(10 + i);
        korvalin::testing::add_scalar_channel(s, name);
        s.group_attrs["channels/" + name]["unit"] = AttrSpec::text(i % 2 ? "m/s" : "custom unit");
        s.group_attrs["channels/" + name]["description"] = AttrSpec::vlen("channel " + name);
    }
    for (int i = 0; i < 12; ++i) s.groups.insert("extra_" + std::to_string(i));
    for (int i = 0; i < 16; ++i) s.root_attrs["x_note_" + std::to_string(i)] = AttrSpec::text("extra " + std::to_string(i));
}

}  // namespace

// Every raw file must decode with read_nav_file, or it is refused with a message and dropped. Only
// files marked encode are also written back by write_nav_file, and that output becomes a further
// seed with the suffix "_encoded", checked the same way.
std::vector<Seed> make_seeds(bool verbose) {
    using namespace korvalin::testing;
    struct Raw {
        std::string name;
        Bytes bytes;
        bool encode;  // add the encoder's rewrite of it
    };
    std::vector<Raw> raw;

    raw.push_back({"minimal", valid_spec().build(), true});
    const FileSpec full = full_spec();
    raw.push_back({"full", full.build(), true});

    // Every column is deflated at level 6 with shuffle, as one chunk that covers its whole extent.
    FileSpec compressed = full;
    for (auto& [path, column] : compressed.columns) {
        column.options.deflate = 6;
        column.options.shuffle = true;
        column.options.chunk.clear();
        // The extent is the column's dims, or else its element count taken from whichever vector
        // the variant holds.
        for (hsize_t d : column.options.dims.empty()
                             ? std::vector<hsize_t>{std::visit([](const auto& v) { return hsize_t(v.size()); },
                                                               column.data)}
                             : column.options.dims)
            column.options.chunk.push_back(d == 0 ? 1 : d);
    }
    raw.push_back({"compressed", compressed.build(), true});

    // A version "1" file without the later timing and accuracy columns, whose satellite reports
    // carry a plain time column.
    FileSpec older = valid_spec();
    older.root_attrs["korvalin_version"] = AttrSpec::text("1");
    older.columns.erase("nav_points/gps_time_us");
    older.columns.erase("nav_points/sys_time_us");
    older.columns.erase("nav_points/eph_m");
    add_sat_reports(older);
    older.columns.erase("sat_reports/gps_time_us");
    older.columns["sat_reports/time"] = i64s({kT0});
    raw.push_back({"older", older.build(), true});

    FileSpec vector_channel = valid_spec();
    vector_channel.columns["channels/accel/time"] = i64s({kT0, kT0 + 1});
    vector_channel.columns["channels/accel/value"] = f64s({1, 2, 3, 4, 5, 6});
    vector_channel.columns["channels/accel/value"].options.dims = {2, 3};
    vector_channel.group_attrs["channels/accel"]["components"] = AttrSpec::vlen_list({"x", "y", "z"});
    raw.push_back({"vector_channel", vector_channel.build(), true});

    // Texts in global heaps.
    raw.push_back({"vlen_texts", vlen_spec().build(), false});

    // Other layouts of the same content.
    const FileSpec vlen = vlen_spec();
    // The accel channel becomes 3×3, with a fixed-length components list.
    FileSpec wide = vlen;
    wide.columns["channels/accel/time"] = i64s({kT0, kT0 + 1, kT0 + 2});
    wide.columns["channels/accel/value"] = f64s({1, 2, 3, 4, 5, 6, 7, 8, 9});
    wide.columns["channels/accel/value"].options.dims = {3, 3};
    wide.group_attrs["channels/accel"]["components"] = AttrSpec::list({"x", "y", "z"});
    {
        Layout l;
        l.storage = Storage::Contiguous;
        raw.push_back({"contiguous", build(wide, l), false});
    }
    {
        Layout l;
        l.storage = Storage::Compact;
        raw.push_back({"compact", build(wide, l), false});
    }
    {
        Layout l;
        l.latest = true;
        l.storage = Storage::Compact;
        l.dataset_attrs = true;
        raw.push_back({"latest_compact", build(wide, l), false});
    }
    {
        Layout l;
        l.latest = true;
        l.storage = Storage::FixedChunks;  // fixed array index
        l.chunk_rows = 1;
        raw.push_back({"latest_fixed_array", build(wide, l), false});
    }
    {
        Layout l;
        l.latest = true;
        l.storage = Storage::UnlimitedChunks;  // extensible array index, v2 B-tree for rank 2
        l.chunk_rows = 1;
        l.dataset_attrs = true;
        raw.push_back({"latest_extensible", build(wide, l), false});
    }
    {
        Layout l;
        l.latest = true;
        l.storage = Storage::SingleChunk;
        raw.push_back({"latest_single_chunk", build(wide, l), false});
    }
    {
        Layout l;
        l.latest = true;
        l.storage = Storage::AsSpec;
        raw.push_back({"latest_contiguous", build(wide, l), false});
    }
    {
        FileSpec many = vlen;
        add_many_links_and_attributes(many);
        Layout l;
        l.v18 = true;
        l.link_compact = 0;
        l.attr_compact = 0;
        l.dataset_attrs = true;
        l.storage = Storage::UnlimitedChunks;
        // With 8192 rows per chunk, every table here fits in one chunk, and its unlimited maximum
        // extent calls for an extensible index.
        l.chunk_rows = 8192;
        raw.push_back({"dense_links_attrs", build(many, l), false});
        // The same Layout is reused, so this build keeps the dense thresholds, dataset attributes
        // and storage of the one before, with creation order and the newest versions added on top.
        l.creation_order = true;
        l.latest = true;
        raw.push_back({"dense_creation_order", build(many, l), false});
        // The same dense thresholds, but with the library's default object versions.
        Layout d;
        d.link_compact = 0;
        d.attr_compact = 0;
        d.dataset_attrs = true;
        raw.push_back({"many_links_default", build(many, d), false});
    }
    {
        Layout l;
        // 598 rows in chunks of 4 make 150 chunks for each nav_points column.
        l.storage = Storage::FixedChunks;  // v1 B-trees of many entries and two levels
        l.chunk_rows = 4;
        raw.push_back({"many_chunks", build(long_spec(598), l), false});
        Layout e;
        e.latest = true;
        e.storage = Storage::UnlimitedChunks;
        e.chunk_rows = 4;
        raw.push_back({"many_chunks_latest", build(long_spec(598), e), false});
    }

    {
        // Lists of variable-length strings in version 1 and 2 object
        // headers, and kept outside the header in dense storage.
        raw.push_back({"string_lists", build(string_list_spec(2000, 300), Layout{}), false});
        Layout l;
        l.latest = true;
        // Up to 64 attributes per object stay in the header before it switches to dense storage.
        l.attr_compact = 64;
        raw.push_back({"string_lists_latest", build(string_list_spec(2000, 300), l), false});
        Layout d;
        d.latest = true;
        d.attr_compact = 0;
        // Compact storage is turned off, and the notes list grows to 5000 strings.
        raw.push_back({"string_lists_dense", build(string_list_spec(5000, 300), d), false});
        // d is reused, so this build is the dense one above with creation order added.
        d.creation_order = true;
        raw.push_back({"string_lists_dense_order", build(string_list_spec(5000, 300), d), false});
    }
    {
        // Headers grown into chains of continuation chunks, version 1 and 2.
        FileSpec spec = full_spec();
        // late_attributes() adds its own meta_notes to the root, and creating a second attribute
        // of that name would fail the check and end the process.
        spec.root_attrs.erase("meta_notes");
        raw.push_back({"continuations", build(spec, Layout{}, late_attributes()), false});
        Layout l;
        l.latest = true;
        // The high threshold keeps every late attribute in the header, so the headers grow into
        // continuation chunks instead of moving to dense storage.
        l.attr_compact = 200;
        raw.push_back({"continuations_latest", build(spec, l, late_attributes()), false});
        Layout c;
        c.storage = Storage::FixedChunks;
        c.chunk_rows = 1;
        raw.push_back({"continuations_chunked", build(spec, c, late_attributes()), false});
    }

    std::vector<Seed> seeds;
    // The lambda returns the decoded file so the caller can re-encode it. The seed keeps its bytes
    // together with the map that map_file builds from them.
    const auto add = [&](const std::string& name, Bytes bytes) {
        auto decoded = korvalin::read_nav_file(bytes);
        if (!decoded) {
            std::printf("SEED REFUSED: %s does not decode: %s\n", name.c_str(), decoded.error().message().c_str());
            return std::optional<korvalin::NavFile>{};
        }
        Seed s{name, std::move(bytes), {}};
        s.map = map_file(s.bytes);
        seeds.push_back(std::move(s));
        return std::optional<korvalin::NavFile>(std::move(*decoded));
    };
    // An encoded file goes through add as well, so it becomes a seed only if it decodes too.
    for (auto& r : raw) {
        auto decoded = add(r.name, r.bytes);
        if (!decoded || !r.encode) continue;
        auto encoded = korvalin::write_nav_file(*decoded);
        if (encoded) add(r.name + "_encoded", std::move(*encoded));
        else std::printf("SEED NOT ENCODED: %s: %s\n", r.name.c_str(), encoded.error().message().c_str());
    }
    if (verbose) {
        // headers: version 1 and 2; continued: headers with continuation
        // chunks, and the longest chain; lists: attributes of
        // variable-length strings (in dense storage / as huge objects of
        // it), and their elements; shapes: chunked layouts.
        std::printf("%-24s %8s %7s %10s %7s %7s %7s %9s %10s %14s %7s\n", "seed", "bytes", "fields", "structures",
                    "summed", "chunks", "indexed", "headers", "continued", "lists", "shapes");
        for (const auto& s : seeds) {
            std::size_t indexed = 0;
            // indexed counts the chunks whose size field the map found.
            for (const auto& c : s.map.chunks) indexed += c.size_field != kNone ? 1 : 0;
            std::size_t summed = 0;
            for (const auto& st : s.map.structures) summed += st.checksum != kNone ? 1 : 0;
            std::size_t v1 = 0, v2 = 0, continued = 0, longest = 0;
            for (const auto& h : s.map.headers) {
                (h.version == 1 ? v1 : v2) += 1;
                if (h.chunks.size() > 1) {
                    ++continued;
                    // longest counts continuation chunks only, without the header's first chunk.
                    longest = std::max(longest, h.chunks.size() - 1);
                }
            }
            std::size_t dense = 0, huge = 0, elements = 0;
            for (const auto& l : s.map.string_lists) {
                if (l.dense) ++dense;
                if (l.huge_record != kNone) ++huge;
                elements += l.elements.size();
            }
            const std::string headers = std::to_string(v1) + "+" + std::to_string(v2);
            const std::string chains = std::to_string(continued) + " (" + std::to_string(longest) + ")";
            const std::string lists = std::to_string(s.map.string_lists.size()) + " (" + std::to_string(dense) + "/" +
                                      std::to_string(huge) + ") " + std::to_string(elements);
            std::printf("%-24s %8zu %7zu %10zu %7zu %7zu %7zu %9s %10s %14s %7zu\n", s.name.c_str(), s.bytes.size(),
                        s.map.fields.size(), s.map.structures.size(), summed, s.map.chunks.size(), indexed,
                        headers.c_str(), chains.c_str(), lists.c_str(), s.map.chunk_shapes.size());
            // A version 1 header's count as the map counted it: a
            // mismatch means the map missed messages.
            for (const auto& h : s.map.headers)
                if (h.version == 1 && h.count_field != kNone) {
                    // The count is read as two bytes, low byte first, at the offset the map
                    // recorded.
                    const std::uint64_t stored = static_cast<std::uint64_t>(s.bytes[h.count_field]) |
                                                 static_cast<std::uint64_t>(s.bytes[h.count_field + 1]) << 8;
                    if (stored != h.messages)
                        std::printf("  %s: header at %zu holds %llu messages, counted %llu\n", s.name.c_str(), h.address,
                                    static_cast<unsigned long long>(stored), static_cast<unsigned long long>(h.messages));
                }
        }
    }
    return seeds;
}

}  // namespace kvdfuzz
