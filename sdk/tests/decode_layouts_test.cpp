// Files laid out in every way the library writes them (older and newer
// object headers, links and attributes in the header or in dense storage,
// continuation chunks, user blocks, variable-length strings of every
// size) decode to the same records: the decoder's look at the library's
// structures in the file's bytes refuses none of them. The same structures
// damaged are refused by name before the library reads them.
#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "h5_craft.hpp"
#include "korvalin/codec.hpp"
#include "support.hpp"

namespace korvalin {
namespace {

using testing::AttrSpec;
using testing::CraftLayout;
using testing::FileSpec;
using testing::H5Craft;
using testing::craft_check;
using testing::error_of;

// A file with every table, texts of every string kind (variable-length
// ones empty, short, sharing a collection, and longer than a header
// message), twelve channels, and more root attributes than a header keeps
// by default.
FileSpec rich_spec(const CraftLayout& layout) {
    FileSpec s = testing::valid_spec();
    s.layout = layout;
    testing::add_sat_reports(s);
    testing::add_markers(s);
    testing::add_event_markers(s);
    testing::add_styles(s);
    s.root_attrs["meta_title"] = AttrSpec::vlen("Morning ride");
    s.root_attrs["meta_notes"] = AttrSpec::vlen("");
    s.root_attrs["meta_device"] = AttrSpec::text("unit 7");
    s.root_attrs["sdk_version"] = AttrSpec::vlen_list({"1.2.3"});
    s.root_attrs["meta_identity"] = AttrSpec::vlen(std::string(70000, 'i'));
    for (int i = 0; i < 6; ++i) s.root_attrs["extra_" + std::to_string(i)] = AttrSpec::vlen("extra " + std::to_string(i));
    for (int i = 0; i < 11; ++i) testing::add_scalar_channel(s, "c" + std::to_string(10 + i));
    s.columns["channels/accel/time"] = testing::i64s({testing::kT0});
    s.columns["channels/accel/value"] = testing::f64s({1.0, 2.0, 3.0});
    s.group_attrs["channels/accel"]["components"] = AttrSpec::vlen_list({"x", "", "a longer label"});
    s.group_attrs["channels/accel"]["description"] = AttrSpec::vlen(std::string(20000, 'd'));
    s.group_attrs["channels/accel"]["unit"] = AttrSpec::vlen("m/s^2");
    return s;
}

// The records of a decoded file as the encoder writes them: equal bytes,
// equal records.
std::vector<std::uint8_t> records_of(const std::expected<NavFile, SdkError>& file) {
    EXPECT_TRUE(file) << file.error().message();
    if (!file) return {};
    auto bytes = write_nav_file(*file);
    EXPECT_TRUE(bytes) << bytes.error().message();
    return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// How the library keeps the links of a group and the attributes of an
// object, read back through its own API.
struct Storage {
    H5G_storage_type_t channel_links = H5G_STORAGE_TYPE_UNKNOWN;
    bool root_attributes_dense = false;
    unsigned root_header_version = 0;
};

Storage storage_of(const std::vector<std::uint8_t>& image) {
    Storage out;
    const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    std::vector<std::uint8_t> copy = image;
    craft_check(H5Pset_fapl_core(fapl, 64 * 1024, false) >= 0 && H5Pset_file_image(fapl, copy.data(), copy.size()) >= 0,
                "open the image");
    static int opened = 0;
    const std::string name = "layout-check-" + std::to_string(++opened);
    const hid_t file = H5Fopen(name.c_str(), H5F_ACC_RDONLY, fapl);
    craft_check(file >= 0, "open the image");
    H5G_info_t info;
    const hid_t channels = H5Gopen2(file, "channels", H5P_DEFAULT);
    craft_check(channels >= 0 && H5Gget_info(channels, &info) >= 0, "channels");
    out.channel_links = info.storage_type;
    H5Gclose(channels);
#if H5_VERSION_GE(1, 12, 0)
    H5O_native_info_t native;
    craft_check(H5Oget_native_info(file, &native, H5O_NATIVE_INFO_ALL) >= 0, "root header");
    out.root_attributes_dense = native.meta_size.attr.heap_size > 0;
    out.root_header_version = native.hdr.version;
#else
    H5O_info_t root;
    craft_check(H5Oget_info2(file, &root, H5O_INFO_HDR | H5O_INFO_META_SIZE) >= 0, "root header");
    out.root_attributes_dense = root.meta_size.attr.heap_size > 0;
    out.root_header_version = root.hdr.version;
#endif
    H5Fclose(file);
    H5Pclose(fapl);
    return out;
}

struct LayoutCase {
    const char* name;
    CraftLayout layout;
    H5G_storage_type_t channel_links;
    bool root_attributes_dense;
    unsigned root_header_version;
};

class DecodeLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(DecodeLayouts, GiveTheRecordsOfTheLibraryDefaults) {
    static const std::vector<std::uint8_t> expected = records_of(testing::decode(rich_spec({})));
    ASSERT_FALSE(expected.empty());
    const LayoutCase& c = GetParam();
    const std::vector<std::uint8_t> image = rich_spec(c.layout).build();
    // The layout is the one the case is about.
    const Storage storage = storage_of(image);
    EXPECT_EQ(storage.channel_links, c.channel_links);
    EXPECT_EQ(storage.root_attributes_dense, c.root_attributes_dense);
    EXPECT_EQ(storage.root_header_version, c.root_header_version);
    EXPECT_EQ(records_of(read_nav_file(image)), expected);
}

CraftLayout newest() {
    CraftLayout l;
    l.latest = true;
    return l;
}
CraftLayout tracked() {
    CraftLayout l;
    l.track_order = true;
    return l;
}
CraftLayout newest_tracked() {
    CraftLayout l = newest();
    l.track_order = true;
    return l;
}
CraftLayout all_dense() {
    CraftLayout l = newest();
    l.max_compact_links = 0;
    l.max_compact_attributes = 0;
    return l;
}
CraftLayout all_compact() {
    CraftLayout l = newest();
    l.max_compact_links = 64;
    l.max_compact_attributes = 64;
    return l;
}
CraftLayout with_user_block(CraftLayout l, hsize_t bytes) {
    l.user_block = bytes;
    return l;
}

INSTANTIATE_TEST_SUITE_P(
    Files, DecodeLayouts,
    ::testing::Values(
        // Older object headers, continued into further chunks as the root's
        // attributes grow; groups with a symbol table.
        LayoutCase{"library_defaults", {}, H5G_STORAGE_TYPE_SYMBOL_TABLE, false, 1},
        LayoutCase{"user_block", with_user_block({}, 512), H5G_STORAGE_TYPE_SYMBOL_TABLE, false, 1},
        // Newer headers with creation indexes in every message header, in a
        // file of the older superblock.
        LayoutCase{"creation_order_tracked", tracked(), H5G_STORAGE_TYPE_DENSE, true, 2},
        // Newer headers, links as messages up to eight, attribute messages
        // of the newest version.
        LayoutCase{"newest_format", newest(), H5G_STORAGE_TYPE_DENSE, true, 2},
        LayoutCase{"newest_format_tracked", newest_tracked(), H5G_STORAGE_TYPE_DENSE, true, 2},
        LayoutCase{"newest_format_everything_in_headers", all_compact(), H5G_STORAGE_TYPE_COMPACT, false, 2},
        LayoutCase{"newest_format_everything_dense", all_dense(), H5G_STORAGE_TYPE_DENSE, true, 2},
        LayoutCase{"newest_format_after_a_user_block", with_user_block(all_compact(), 4096),
                   H5G_STORAGE_TYPE_COMPACT, false, 2}),
    testing::CaseName{});

// A null string (address 0) in a variable-length list, which no text
// attribute of the format holds but the library writes.
TEST(DecodeLayouts, NullVariableLengthStringReadsAsEmpty) {
    FileSpec s = testing::valid_spec();
    testing::add_scalar_channel(s, "speed");
    s.columns["channels/speed/value"] = testing::f64s({1.0, 2.0, 3.0, 4.0});
    H5Craft craft;
    for (const auto& [name, attr] : s.root_attrs) craft.attribute("", name, attr);
    for (const auto& [path, column] : s.columns) testing::write_column(craft, path, column);
    const hid_t type = H5Tcopy(H5T_C_S1);
    H5Tset_size(type, H5T_VARIABLE);
    const hsize_t n = 2;
    const hid_t space = H5Screate_simple(1, &n, nullptr);
    const hid_t attr = H5Acreate2(craft.group("channels/speed"), "components", type, space, H5P_DEFAULT, H5P_DEFAULT);
    const char* values[2] = {"x", nullptr};
    craft_check(attr >= 0 && H5Awrite(attr, type, values) >= 0, "components");
    H5Aclose(attr);
    H5Sclose(space);
    H5Tclose(type);
    auto result = read_nav_file(craft.image());
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->channels.size(), 1u);
    EXPECT_EQ(result->channels[0].components, (std::vector<std::string>{"x", ""}));
}

// --- The same structures damaged --------------------------------------------------------

std::size_t find(const std::vector<std::uint8_t>& bytes, const std::string& pattern, std::size_t from = 0) {
    const auto it = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), pattern.begin(),
                                pattern.end());
    craft_check(it != bytes.end(), "pattern not found");
    return static_cast<std::size_t>(it - bytes.begin());
}

void put(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::string le(std::uint64_t value, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
    return out;
}

// A file whose only variable-length string is the title, "Ride".
std::vector<std::uint8_t> titled(CraftLayout layout = {}) {
    FileSpec s = testing::valid_spec();
    s.layout = layout;
    s.root_attrs["meta_title"] = AttrSpec::vlen("Ride");
    return s.build();
}

// The stored element of the title: its length, its collection's address and
// its object index.
std::size_t title_element(const std::vector<std::uint8_t>& image) {
    const std::size_t collection = find(image, "GCOL");
    return find(image, le(4, 4) + le(collection, 8) + le(1, 4));
}

// Makes the checksum again of the newer object header whose first chunk
// holds byte `at` (the header's signature is the last before it).
void rechecksum(std::vector<std::uint8_t>& image, std::size_t at) {
    std::size_t start = at;
    while (std::memcmp(image.data() + start, "OHDR", 4) != 0) {
        craft_check(start > 0, "no header before the byte");
        --start;
    }
    const std::uint8_t flags = image[start + 5];
    std::size_t p = start + 6 + ((flags & 0x20) != 0 ? 16 : 0) + ((flags & 0x10) != 0 ? 4 : 0);
    const std::size_t field = std::size_t{1} << (flags & 0x03);
    std::size_t size = 0;
    for (std::size_t i = 0; i < field; ++i) size |= std::size_t{image[p + i]} << (8 * i);
    p += field;
    testing::put_checksum(image, start, p + size);
}

const std::string kSpeedLink("\x01\x00\x05speed", 8);

struct DamageCase {
    const char* name;
    std::function<std::vector<std::uint8_t>()> file;
    const char* message;
};

std::vector<DamageCase> damage_cases() {
    return {
        {"title_longer_than_its_heap_object",
         [] {
             auto image = titled();
             put(image, title_element(image), 5, 4);
             return image;
         },
         "HDF5 error: attribute \"meta_title\" of the root group: element 0 is 5 bytes long, but object 1 of the "
         "global heap collection at address 2048 holds 4"},
        {"title_naming_an_object_its_collection_lacks",
         [] {
             auto image = titled();
             put(image, title_element(image) + 12, 7, 4);
             return image;
         },
         "HDF5 error: attribute \"meta_title\" of the root group: element 0 names object 7 of the global heap "
         "collection at address 2048, which holds no such object"},
        {"title_collection_without_signature",
         [] {
             auto image = titled();
             image[find(image, "GCOL")] = 'X';
             return image;
         },
         "HDF5 error: attribute \"meta_title\" of the root group: element 0 points into the global heap collection "
         "at address 2048, which has no collection signature"},
        {"title_collection_free_space_of_no_bytes",
         [] {
             auto image = titled();
             // The title's object of 4 bytes takes 24, the free space follows.
             put(image, find(image, "GCOL") + 16 + 24 + 8, 0, 8);
             return image;
         },
         "HDF5 error: attribute \"meta_title\" of the root group: element 0 points into the global heap collection "
         "at address 2048, which has free space of 0 bytes at offset 40"},
        {"title_in_the_newest_format_longer_than_its_object",
         [] {
             auto image = titled(newest());
             const std::size_t element = title_element(image);
             put(image, element, 3, 4);
             rechecksum(image, element);
             return image;
         },
         "HDF5 error: attribute \"meta_title\" of the root group: element 0 is 3 bytes long, but object 1 of the "
         "global heap collection at address 2048 holds 4"},
        {"title_of_another_stored_size",
         [] {
             auto image = titled();
             // The datatype of the title follows its name, padded to 16 bytes.
             const std::size_t type = find(image, std::string("meta_title", 11)) + 16;
             put(image, type + 4, 8, 4);
             return image;
         },
         "HDF5 error: attribute \"meta_title\" of the root group has variable-length elements of 8 bytes, where this "
         "file stores them in 16"},
        {"version_text_longer_than_its_message",
         [] {
             auto image = titled();
             // korvalin_version: a string of 1 byte, its datatype 24 bytes on.
             const std::size_t type = find(image, std::string("korvalin_version", 17)) + 24;
             put(image, type + 4, 200, 4);
             return image;
         },
         "HDF5 error: attribute \"korvalin_version\" of the root group declares 200 bytes of data, but its message "
         "holds 8"},
        {"channel_link_of_an_unknown_type",
         [] {
             FileSpec s = testing::valid_spec();
             s.layout = newest();
             testing::add_scalar_channel(s, "speed");
             auto image = s.build();
             // A hard link stores no type; version, flags, name length, name.
             const std::size_t link = find(image, kSpeedLink);
             put(image, link + 1, 0x08, 1);
             put(image, link + 2, 7, 1);
             rechecksum(image, link);
             return image;
         },
         "HDF5 error: group \"channels\" has a link message that is of link type 7, which the library does not know"},
        {"channel_link_without_a_name",
         [] {
             FileSpec s = testing::valid_spec();
             s.layout = newest();
             testing::add_scalar_channel(s, "speed");
             auto image = s.build();
             const std::size_t link = find(image, kSpeedLink);
             put(image, link + 2, 0, 1);
             rechecksum(image, link);
             return image;
         },
         "HDF5 error: group \"channels\" has a link message that has an empty name"},
        {"newest_layout_with_a_chunk_dimension_of_zero",
         [] {
             FileSpec s = testing::valid_spec();
             s.layout = newest();
             s.columns["nav_points/lat"].options.chunk = {8192};
             s.columns["nav_points/lat"].options.extensible = true;
             auto image = s.build();
             // Layout version 4, chunked, flags, two dimensions of 2 bytes.
             const std::size_t layout = find(image, std::string("\x04\x02\x00\x02\x02\x00\x20", 7));
             put(image, layout + 5, 0, 2);
             rechecksum(image, layout);
             return image;
         },
         "HDF5 error: dataset \"nav_points/lat\" has a layout message that sets chunk dimension 0 to 0"},
    };
}

TEST(DecodeDamagedLayouts, EachDamagedStructureIsRefusedByName) {
    for (const DamageCase& c : damage_cases()) {
        SCOPED_TRACE(c.name);
        auto result = read_nav_file(c.file());
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is<sdk_error::Hdf5>());
        EXPECT_EQ(result.error().message(), c.message);
    }
}

// The datasets of the format hold numbers; one of variable-length strings
// is refused before anything of it (its fill value included) is read.
TEST(DecodeDamagedLayouts, DatasetOfVariableLengthStringsIsRefusedUnread) {
    H5Craft craft;
    FileSpec s = testing::valid_spec();
    for (const auto& [name, attr] : s.root_attrs) craft.attribute("", name, attr);
    for (const auto& [path, column] : s.columns)
        if (path != "nav_points/lat") testing::write_column(craft, path, column);
    const hid_t type = H5Tcopy(H5T_C_S1);
    H5Tset_size(type, H5T_VARIABLE);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    const hsize_t chunk = 2;
    const char* fill = "fill";
    craft_check(H5Pset_chunk(dcpl, 1, &chunk) >= 0 && H5Pset_fill_value(dcpl, type, &fill) >= 0, "fill value");
    craft.dataset_with("nav_points/lat", type, {2}, dcpl);
    H5Pclose(dcpl);
    H5Tclose(type);
    EXPECT_EQ(error_of(read_nav_file(craft.image())),
              "HDF5 error: dataset \"nav_points/lat\" holds variable-length elements, which are not numbers");
}

}  // namespace
}  // namespace korvalin
