// Crafting .kvd files (valid, older, malformed and hostile ones) directly
// with the HDF5 C API, without the encoder.
//
// H5Craft is the thin layer: an in-memory file whose objects are named by
// path. FileSpec is a whole file as data (root attributes, group
// attributes, columns) that a test changes in one place before building it.
#pragma once

#include <hdf5.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "korvalin/codec.hpp"
#include "support.hpp"

namespace korvalin::testing {

inline void craft_check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("crafting the test file failed: " + what);
}

// `plain` as a zlib stream at level 6, as a chunk compressed by the deflate
// filter holds it.
inline std::vector<std::uint8_t> zlib(const std::vector<std::uint8_t>& plain) {
    uLongf size = compressBound(static_cast<uLong>(plain.size()));
    std::vector<std::uint8_t> out(size);
    craft_check(compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), 6) == Z_OK, "zlib");
    out.resize(size);
    return out;
}

// One attribute as a test wants it stored.
struct AttrSpec {
    enum class Kind { FixedText, VlenText, FixedList, VlenList, F64, F32, I64, F64List, F32List, FixedText2D };
    Kind kind = Kind::FixedText;
    std::vector<std::string> texts;
    std::vector<double> numbers;
    H5T_str_t pad = H5T_STR_NULLPAD;
    H5T_cset_t cset = H5T_CSET_UTF8;
    std::size_t fixed_size = 0;  // 0: the longest text, at least 1

    static AttrSpec text(std::string t) { return {Kind::FixedText, {std::move(t)}, {}}; }
    static AttrSpec vlen(std::string t) { return {Kind::VlenText, {std::move(t)}, {}}; }
    static AttrSpec list(std::vector<std::string> t) { return {Kind::FixedList, std::move(t), {}}; }
    static AttrSpec vlen_list(std::vector<std::string> t) { return {Kind::VlenList, std::move(t), {}}; }
    static AttrSpec f64(double v) { return {Kind::F64, {}, {v}}; }
    static AttrSpec f32(double v) { return {Kind::F32, {}, {v}}; }
    static AttrSpec i64(double v) { return {Kind::I64, {}, {v}}; }
    static AttrSpec f64_list(std::vector<double> v) { return {Kind::F64List, {}, std::move(v)}; }
    static AttrSpec f32_list(std::vector<double> v) { return {Kind::F32List, {}, std::move(v)}; }
};

// Dataset creation choices beyond the data itself.
struct DatasetOptions {
    std::vector<hsize_t> dims;   // empty: one dimension, the data's length
    std::vector<hsize_t> chunk;  // empty: contiguous (or the chunk of the writer when `filters` is set)
    bool shuffle = false;
    int deflate = -1;  // level, -1 for none
    bool fletcher32 = false;
    int foreign_filter = 0;  // an optional filter id the library does not have
    // First dimension unlimited, as the encoder declares it for a dataset
    // shorter than its chunk (and earlier encoders did for every dataset).
    bool extensible = false;
};

// The checksum the library keeps on its newer metadata (Bob Jenkins'
// lookup3 hash of the bytes, initial value 0).
inline std::uint32_t metadata_checksum(const std::uint8_t* k, std::size_t length) {
    const auto rot = [](std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); };
    std::uint32_t a = 0xdeadbeefu + static_cast<std::uint32_t>(length);
    std::uint32_t b = a;
    std::uint32_t c = a;
    const auto word = [&](std::size_t i, std::size_t n) {
        std::uint32_t w = 0;
        for (std::size_t j = 0; j < 4 && i + j < n; ++j) w |= static_cast<std::uint32_t>(k[i + j]) << (8 * j);
        return w;
    };
    while (length > 12) {
        a += word(0, 12);
        b += word(4, 12);
        c += word(8, 12);
        a -= c; a ^= rot(c, 4);  c += b;
        b -= a; b ^= rot(a, 6);  a += c;
        c -= b; c ^= rot(b, 8);  b += a;
        a -= c; a ^= rot(c, 16); c += b;
        b -= a; b ^= rot(a, 19); a += c;
        c -= b; c ^= rot(b, 4);  b += a;
        length -= 12;
        k += 12;
    }
    if (length == 0) return c;
    a += word(0, length);
    b += word(4, length);
    c += word(8, length);
    c ^= b; c -= rot(b, 14);
    a ^= c; a -= rot(c, 11);
    b ^= a; b -= rot(a, 25);
    c ^= b; c -= rot(b, 16);
    a ^= c; a -= rot(c, 4);
    b ^= a; b -= rot(a, 14);
    c ^= b; c -= rot(b, 24);
    return c;
}

// Stores the checksum of bytes [start, end) right after them.
inline void put_checksum(std::vector<std::uint8_t>& bytes, std::size_t start, std::size_t end) {
    const std::uint32_t sum = metadata_checksum(bytes.data() + start, end - start);
    for (std::size_t i = 0; i < 4; ++i) bytes[end + i] = static_cast<std::uint8_t>(sum >> (8 * i));
}

// How the library lays the file out, where the format leaves it to the
// writer: the defaults are the library's, as the encoder uses them.
struct CraftLayout {
    // The newest format versions: object headers with signatures and
    // checksums, groups that keep their links as messages of their header.
    bool latest = false;
    // Creation order of links and attributes tracked and indexed (newer
    // object headers, even without `latest`).
    bool track_order = false;
    // Links and attributes kept in the header up to these counts, in the
    // file's dense storage beyond (only for newer object headers).
    unsigned max_compact_links = 8;
    unsigned max_compact_attributes = 8;
    hsize_t user_block = 0;  // bytes before the superblock
    // The K of the B-trees of groups' symbol tables; 0 keeps the library's
    // own. Another value needs a superblock extension in the newest format.
    unsigned symbol_table_k = 0;

    bool newer_groups() const { return latest || track_order; }
};

class H5Craft {
public:
    explicit H5Craft(const CraftLayout& layout = {}) : layout_(layout) {
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        static std::uint64_t counter = 0;
        const std::string name = "craft-" + std::to_string(counter++);
        fapl_ = H5Pcreate(H5P_FILE_ACCESS);
        craft_check(fapl_ >= 0 && H5Pset_fapl_core(fapl_, 64 * 1024, false) >= 0, "file access properties");
        if (layout.latest)
            craft_check(H5Pset_libver_bounds(fapl_, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST) >= 0, "format versions");
        const hid_t fcpl = H5Pcreate(H5P_FILE_CREATE);
        craft_check(fcpl >= 0, "file creation properties");
        if (layout.user_block > 0) craft_check(H5Pset_userblock(fcpl, layout.user_block) >= 0, "user block");
        if (layout.symbol_table_k > 0) craft_check(H5Pset_sym_k(fcpl, layout.symbol_table_k, 0) >= 0, "symbol table K");
        group_choices(fcpl);  // the root group's
        file_ = H5Fcreate(name.c_str(), H5F_ACC_TRUNC, fcpl, fapl_);
        H5Pclose(fcpl);
        craft_check(file_ >= 0, "create the in-memory file");
    }
    ~H5Craft() {
        for (auto& [path, id] : groups_) H5Gclose(id);
        if (file_ >= 0) H5Fclose(file_);
        if (fapl_ >= 0) H5Pclose(fapl_);
    }
    H5Craft(const H5Craft&) = delete;
    H5Craft& operator=(const H5Craft&) = delete;

    hid_t file() const { return file_; }

    // The group at `path` ("" is the root), made with its parents on demand.
    hid_t group(const std::string& path) {
        if (path.empty() || path == "/") return file_;
        if (auto it = groups_.find(path); it != groups_.end()) return it->second;
        const auto slash = path.rfind('/');
        const hid_t parent = slash == std::string::npos ? file_ : group(path.substr(0, slash));
        const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
        hid_t id = -1;
        if (H5Lexists(parent, leaf.c_str(), H5P_DEFAULT) > 0) {
            id = H5Gopen2(parent, leaf.c_str(), H5P_DEFAULT);
        } else {
            const hid_t gcpl = H5Pcreate(H5P_GROUP_CREATE);
            craft_check(gcpl >= 0, "group creation properties");
            group_choices(gcpl);
            id = H5Gcreate2(parent, leaf.c_str(), H5P_DEFAULT, gcpl, H5P_DEFAULT);
            H5Pclose(gcpl);
        }
        craft_check(id >= 0, "group " + path);
        groups_[path] = id;
        return id;
    }

    static std::pair<std::string, std::string> split(const std::string& path) {
        const auto slash = path.rfind('/');
        if (slash == std::string::npos) return {"", path};
        return {path.substr(0, slash), path.substr(slash + 1)};
    }

    // A dataset of `file_type` written from `data` (memory type `mem_type`).
    void dataset(const std::string& path, hid_t file_type, hid_t mem_type, const void* data, std::size_t count,
                 const DatasetOptions& options = {}) {
        auto [parent, leaf] = split(path);
        std::vector<hsize_t> dims = options.dims.empty() ? std::vector<hsize_t>{count} : options.dims;
        std::vector<hsize_t> maxdims = dims;
        if (options.extensible && !maxdims.empty()) maxdims[0] = H5S_UNLIMITED;
        const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), maxdims.data());
        craft_check(space >= 0, "dataspace of " + path);
        const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        const bool filtered = options.shuffle || options.deflate >= 0 || options.fletcher32 || options.foreign_filter;
        if (!options.chunk.empty() || filtered) {
            std::vector<hsize_t> chunk = options.chunk;
            if (chunk.empty())
                for (hsize_t d : dims) chunk.push_back(d == 0 ? 1 : d);
            craft_check(H5Pset_chunk(dcpl, static_cast<int>(chunk.size()), chunk.data()) >= 0, "chunk of " + path);
        }
        if (options.fletcher32) craft_check(H5Pset_fletcher32(dcpl) >= 0, "fletcher32");
        if (options.shuffle) craft_check(H5Pset_shuffle(dcpl) >= 0, "shuffle");
        if (options.deflate >= 0) craft_check(H5Pset_deflate(dcpl, static_cast<unsigned>(options.deflate)) >= 0, "deflate");
        if (options.foreign_filter)
            craft_check(H5Pset_filter(dcpl, static_cast<H5Z_filter_t>(options.foreign_filter), H5Z_FLAG_OPTIONAL, 0,
                                      nullptr) >= 0,
                        "foreign filter");
        const hid_t id = H5Dcreate2(group(parent), leaf.c_str(), file_type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
        craft_check(id >= 0, "dataset " + path);
        if (count > 0 && data != nullptr)
            craft_check(H5Dwrite(id, mem_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) >= 0, "write " + path);
        H5Dclose(id);
        H5Pclose(dcpl);
        H5Sclose(space);
    }

    // A chunked dataset that declares `dims` but stores no data at all.
    void unwritten(const std::string& path, hid_t file_type, std::vector<hsize_t> dims,
                   std::vector<hsize_t> chunk = {}) {
        auto [parent, leaf] = split(path);
        if (chunk.empty())
            for (hsize_t d : dims) chunk.push_back(d == 0 ? 1 : std::min<hsize_t>(d, 8192));
        const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
        const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
        craft_check(H5Pset_chunk(dcpl, static_cast<int>(chunk.size()), chunk.data()) >= 0, "chunk of " + path);
        const hid_t id = H5Dcreate2(group(parent), leaf.c_str(), file_type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
        craft_check(id >= 0, "dataset " + path);
        H5Dclose(id);
        H5Pclose(dcpl);
        H5Sclose(space);
    }

    // A dataset with the given creation properties and no data written.
    void dataset_with(const std::string& path, hid_t file_type, std::vector<hsize_t> dims, hid_t dcpl) {
        auto [parent, leaf] = split(path);
        const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
        const hid_t id = H5Dcreate2(group(parent), leaf.c_str(), file_type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
        craft_check(id >= 0, "dataset " + path);
        H5Dclose(id);
        H5Sclose(space);
    }

    void attribute(const std::string& object_path, const std::string& name, const AttrSpec& spec) {
        const hid_t object = group(object_path);
        using K = AttrSpec::Kind;
        hid_t type = -1;
        hid_t space = -1;
        std::vector<char> fixed;
        std::vector<const char*> pointers;
        std::vector<double> numbers = spec.numbers;
        const void* data = nullptr;
        hid_t mem_type = -1;
        const bool is_list = spec.kind == K::FixedList || spec.kind == K::VlenList || spec.kind == K::F64List ||
                             spec.kind == K::F32List;
        if (spec.kind == K::FixedText2D) {
            const hsize_t dims[2] = {1, 1};
            space = H5Screate_simple(2, dims, nullptr);
        } else if (is_list) {
            const hsize_t n = spec.kind == K::F64List || spec.kind == K::F32List ? numbers.size() : spec.texts.size();
            space = H5Screate_simple(1, &n, nullptr);
        } else {
            space = H5Screate(H5S_SCALAR);
        }
        switch (spec.kind) {
            case K::FixedText:
            case K::FixedList:
            case K::FixedText2D: {
                std::size_t size = spec.fixed_size;
                if (size == 0) {
                    size = 1;
                    for (const auto& t : spec.texts) size = std::max(size, t.size());
                }
                type = H5Tcopy(H5T_C_S1);
                H5Tset_size(type, size);
                H5Tset_strpad(type, spec.pad);
                H5Tset_cset(type, spec.cset);
                fixed.assign(size * std::max<std::size_t>(1, spec.texts.size()), '\0');
                for (std::size_t i = 0; i < spec.texts.size(); ++i)
                    std::memcpy(fixed.data() + i * size, spec.texts[i].data(), std::min(size, spec.texts[i].size()));
                data = fixed.data();
                mem_type = type;
                break;
            }
            case K::VlenText:
            case K::VlenList:
                type = H5Tcopy(H5T_C_S1);
                H5Tset_size(type, H5T_VARIABLE);
                H5Tset_cset(type, spec.cset);
                for (const auto& t : spec.texts) pointers.push_back(t.c_str());
                data = pointers.data();
                mem_type = type;
                break;
            case K::F64:
            case K::F64List:
                type = H5Tcopy(H5T_IEEE_F64LE);
                data = numbers.data();
                mem_type = H5T_NATIVE_DOUBLE;
                break;
            case K::F32:
            case K::F32List:
                type = H5Tcopy(H5T_IEEE_F32LE);
                data = numbers.data();
                mem_type = H5T_NATIVE_DOUBLE;
                break;
            case K::I64:
                type = H5Tcopy(H5T_STD_I64LE);
                data = numbers.data();
                mem_type = H5T_NATIVE_DOUBLE;
                break;
        }
        if (H5Aexists(object, name.c_str()) > 0) H5Adelete(object, name.c_str());
        const hid_t attr = H5Acreate2(object, name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT);
        craft_check(attr >= 0, "attribute " + name);
        if (H5Sget_simple_extent_npoints(space) > 0)
            craft_check(H5Awrite(attr, mem_type, data) >= 0, "write attribute " + name);
        H5Aclose(attr);
        H5Tclose(type);
        H5Sclose(space);
    }

    std::vector<std::uint8_t> image() {
        craft_check(H5Fflush(file_, H5F_SCOPE_GLOBAL) >= 0, "flush");
        const ssize_t size = H5Fget_file_image(file_, nullptr, 0);
        craft_check(size > 0, "image size");
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
        craft_check(H5Fget_file_image(file_, bytes.data(), bytes.size()) == size, "image");
        // The image leaves the user block out (its superblock comes first
        // and names where it lies in the file): the file begins with it.
        if (layout_.user_block > 0 && bytes.size() >= 8 &&
            std::memcmp(bytes.data(), "\x89HDF\r\n\x1a\n", 8) == 0)
            bytes.insert(bytes.begin(), static_cast<std::size_t>(layout_.user_block), std::uint8_t{0});
        // The image of a file open for writing has the newer superblocks'
        // write flag cleared, and HDF5 1.10 leaves their checksum as it was:
        // it is made again (signature, version, two sizes, flags, four
        // addresses). The superblock is where the library looks for it: at
        // 0, 512, 1024 and on.
        std::size_t at = 0;
        while (at + 8 <= bytes.size() && std::memcmp(bytes.data() + at, "\x89HDF\r\n\x1a\n", 8) != 0)
            at = at == 0 ? 512 : at * 2;
        if (bytes.size() >= at + 12 && bytes[at + 8] >= 2) {
            const std::size_t end = at + 12 + 4 * std::size_t{bytes[at + 9]};
            craft_check(bytes.size() >= end + 4, "superblock");
            put_checksum(bytes, at, end);
        }
        return bytes;
    }

private:
    // The layout's choices for a group (or the root, through the file's
    // creation properties).
    void group_choices(hid_t plist) const {
        if (layout_.track_order) {
            craft_check(H5Pset_link_creation_order(plist, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED) >= 0,
                        "link creation order");
            craft_check(H5Pset_attr_creation_order(plist, H5P_CRT_ORDER_TRACKED | H5P_CRT_ORDER_INDEXED) >= 0,
                        "attribute creation order");
        }
        if (layout_.newer_groups()) {
            craft_check(H5Pset_link_phase_change(plist, layout_.max_compact_links,
                                                 std::min(layout_.max_compact_links, 6u)) >= 0,
                        "link storage");
            craft_check(H5Pset_attr_phase_change(plist, layout_.max_compact_attributes,
                                                 std::min(layout_.max_compact_attributes, 6u)) >= 0,
                        "attribute storage");
        }
    }

    CraftLayout layout_;
    hid_t fapl_ = -1;
    hid_t file_ = -1;
    std::map<std::string, hid_t> groups_;
};

// A column as data: its element type follows from the vector it holds.
struct ColumnSpec {
    std::variant<std::vector<std::int64_t>, std::vector<std::uint64_t>, std::vector<std::uint32_t>,
                 std::vector<std::uint8_t>, std::vector<float>, std::vector<double>>
        data;
    DatasetOptions options;
};

inline ColumnSpec i64s(std::vector<std::int64_t> v) { return {std::move(v), {}}; }
inline ColumnSpec u64s(std::vector<std::uint64_t> v) { return {std::move(v), {}}; }
inline ColumnSpec u32s(std::vector<std::uint32_t> v) { return {std::move(v), {}}; }
inline ColumnSpec u8s(std::vector<std::uint8_t> v) { return {std::move(v), {}}; }
inline ColumnSpec f32s(std::vector<float> v) { return {std::move(v), {}}; }
inline ColumnSpec f64s(std::vector<double> v) { return {std::move(v), {}}; }

// Fixed-width text rows: each text followed by NULs up to `width` bytes (a
// text of `width` bytes or more is cut to exactly `width`).
inline std::vector<std::uint8_t> text_rows(const std::vector<std::string>& texts, std::size_t width) {
    std::vector<std::uint8_t> out(texts.size() * width, 0);
    for (std::size_t i = 0; i < texts.size(); ++i)
        std::memcpy(out.data() + i * width, texts[i].data(), std::min(width, texts[i].size()));
    return out;
}
inline ColumnSpec text_column(const std::vector<std::string>& texts, std::size_t width) {
    ColumnSpec c{text_rows(texts, width), {}};
    c.options.dims = {texts.size(), width};
    return c;
}

inline void write_column(H5Craft& craft, const std::string& path, const ColumnSpec& column) {
    std::visit(
        [&](const auto& v) {
            using T = typename std::decay_t<decltype(v)>::value_type;
            hid_t file_type = -1;
            hid_t mem_type = -1;
            if constexpr (std::is_same_v<T, std::int64_t>) { file_type = H5T_STD_I64LE; mem_type = H5T_NATIVE_INT64; }
            if constexpr (std::is_same_v<T, std::uint64_t>) { file_type = H5T_STD_U64LE; mem_type = H5T_NATIVE_UINT64; }
            if constexpr (std::is_same_v<T, std::uint32_t>) { file_type = H5T_STD_U32LE; mem_type = H5T_NATIVE_UINT32; }
            if constexpr (std::is_same_v<T, std::uint8_t>) { file_type = H5T_STD_U8LE; mem_type = H5T_NATIVE_UINT8; }
            if constexpr (std::is_same_v<T, float>) { file_type = H5T_IEEE_F32LE; mem_type = H5T_NATIVE_FLOAT; }
            if constexpr (std::is_same_v<T, double>) { file_type = H5T_IEEE_F64LE; mem_type = H5T_NATIVE_DOUBLE; }
            craft.dataset(path, file_type, mem_type, v.data(), v.size(), column.options);
        },
        column.data);
}

// A whole file as data. Paths are "group/dataset" or
// "channels/name/dataset"; `groups` adds groups that hold no column.
struct FileSpec {
    std::map<std::string, AttrSpec> root_attrs;
    std::map<std::string, std::map<std::string, AttrSpec>> group_attrs;
    std::map<std::string, ColumnSpec> columns;
    std::set<std::string> groups;
    CraftLayout layout;

    std::vector<std::uint8_t> build() const {
        H5Craft craft(layout);
        for (const auto& [name, attr] : root_attrs) craft.attribute("", name, attr);
        for (const auto& g : groups) craft.group(g);
        for (const auto& [path, column] : columns) write_column(craft, path, column);
        for (const auto& [group, attrs] : group_attrs)
            for (const auto& [name, attr] : attrs) craft.attribute(group, name, attr);
        return craft.image();
    }

    // Removes every column of `group`, and the group with them.
    void drop_group(const std::string& group) {
        const std::string prefix = group + "/";
        for (auto it = columns.begin(); it != columns.end();)
            it = it->first.rfind(prefix, 0) == 0 ? columns.erase(it) : std::next(it);
        groups.erase(group);
        group_attrs.erase(group);
    }
};

inline constexpr std::uint64_t kAbsent = std::numeric_limits<std::uint64_t>::max();

// A version-2 file with two nav points (both clocks), nothing else.
inline FileSpec valid_spec() {
    FileSpec s;
    s.root_attrs["korvalin_version"] = AttrSpec::text("2");
    s.columns["nav_points/time"] = i64s({kT0, kT0 + 1'000'000});
    s.columns["nav_points/gps_time_us"] = u64s({std::uint64_t(kT0), std::uint64_t(kT0 + 1'000'000)});
    s.columns["nav_points/sys_time_us"] = u64s({std::uint64_t(kT0 + 5), std::uint64_t(kT0 + 1'000'005)});
    s.columns["nav_points/lat"] = f64s({48.1, 48.2});
    s.columns["nav_points/lon"] = f64s({11.5, 11.6});
    s.columns["nav_points/heading"] = f64s({90.0, std::numeric_limits<double>::quiet_NaN()});
    s.columns["nav_points/speed_mps"] = f64s({3.5, std::numeric_limits<double>::quiet_NaN()});
    s.columns["nav_points/eph_m"] = f64s({2.0, std::numeric_limits<double>::quiet_NaN()});
    return s;
}

// Adds one report on nav point 1 with two satellites.
inline void add_sat_reports(FileSpec& s) {
    s.columns["sat_reports/nav_point_idx"] = u64s({1});
    s.columns["sat_reports/gps_time_us"] = u64s({std::uint64_t(kT0 + 1'000'000)});
    s.columns["sat_reports/sys_time_us"] = u64s({kAbsent});
    s.columns["tracked_sats/sat_report_idx"] = u64s({0, 0});
    s.columns["tracked_sats/constellation"] = u8s({0, 2});
    s.columns["tracked_sats/prn"] = u32s({7, 12});
    s.columns["tracked_sats/in_fix"] = u8s({1, 0});
    s.columns["tracked_sats/elevation"] = f32s({45.0f, std::numeric_limits<float>::quiet_NaN()});
    s.columns["tracked_sats/azimuth"] = f32s({180.0f, 90.0f});
    s.columns["tracked_sats/snr"] = f32s({38.5f, std::numeric_limits<float>::quiet_NaN()});
}

// Adds two markers: a labelled pin and an unlabelled satellite icon.
inline void add_markers(FileSpec& s) {
    s.columns["markers/time"] = i64s({kT0 + 500'000, kT0 + 700'000});
    s.columns["markers/lat"] = f64s({48.15, 48.17});
    s.columns["markers/lon"] = f64s({11.55, 11.57});
    s.columns["markers/icon"] = u8s({0, 7});
    s.columns["markers/label"] = text_column({"start", ""}, 256);
}

// Adds two event markers, the second without annotation.
inline void add_event_markers(FileSpec& s) {
    s.columns["event_markers/sys_time_us"] = u64s({std::uint64_t(kT0 + 100), std::uint64_t(kT0 + 200)});
    s.columns["event_markers/lat"] = f64s({48.11, 48.12});
    s.columns["event_markers/lon"] = f64s({11.51, 11.52});
    s.columns["event_markers/variant_path"] = text_column({"engine/start", "engine/stop"}, 256);
    s.columns["event_markers/annotation"] = text_column({"cold start", ""}, 512);
}

// Adds two styles: a known icon with a colour, and no icon nor colour.
inline void add_styles(FileSpec& s) {
    s.columns["event_marker_styles/variant_path"] = text_column({"engine/start", "engine/stop"}, 256);
    s.columns["event_marker_styles/icon_name"] = text_column({"satellite_lost", ""}, 32);
    s.columns["event_marker_styles/color_hex"] = text_column({"#FF9900", ""}, 8);
}

// Adds a scalar channel `name` with two samples.
inline void add_scalar_channel(FileSpec& s, const std::string& name) {
    s.columns["channels/" + name + "/time"] = i64s({kT0, kT0 + 1'000'000});
    s.columns["channels/" + name + "/value"] = f64s({1.5, 2.5});
}

// Decodes the file a spec describes.
inline std::expected<NavFile, SdkError> decode(const FileSpec& spec) { return read_nav_file(spec.build()); }

// The message of a failed decode, or "<decoded>".
inline std::string error_of(const std::expected<NavFile, SdkError>& result) {
    if (result) return "<decoded>";
    return result.error().message();
}

}  // namespace korvalin::testing
