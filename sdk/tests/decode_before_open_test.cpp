// Damage the HDF5 library finds only once it has started to open an object,
// and then either keeps memory for good (HDF5 1.10 and 1.14: a process that
// decodes such files grows without end) or, while opening the file itself,
// crashes (HDF5 1.10): the decoder sees it in the file's bytes first and
// refuses the file before the library opens anything of it, with the same
// text on either library. Files the library writes, in every layout, pass.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "h5_craft.hpp"
#include "hdf5/raw.hpp"
#include "korvalin/codec.hpp"
#include "support.hpp"

namespace korvalin {
namespace {

using testing::AttrSpec;
using testing::CraftLayout;
using testing::FileSpec;
using testing::craft_check;
using testing::error_of;

using Bytes = std::vector<std::uint8_t>;

Bytes data_file(const std::string& name) {
    std::ifstream in(std::string(KORVALIN_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put(Bytes& bytes, std::size_t at, std::uint64_t value, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The file's bytes as the decoder reads them: from its superblock on, with
// its sizes of addresses and lengths.
h5::raw::Image view_of(const Bytes& image) {
    const auto superblock = h5::raw::find_superblock(image);
    craft_check(superblock.has_value(), "superblock");
    return h5::raw::Image{std::span<const std::uint8_t>(image), superblock->base, superblock->offset_size,
                          superblock->length_size};
}

// Where the object at `path` has its header, as the library finds it.
std::uint64_t header_address(const Bytes& image, const std::string& path) {
    static int opened = 0;
    const std::string name = "before-open-" + std::to_string(opened++);
    const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    Bytes copy = image;
    craft_check(H5Pset_fapl_core(fapl, 64 * 1024, false) >= 0 && H5Pset_file_image(fapl, copy.data(), copy.size()) >= 0,
                "open the image");
    const hid_t file = H5Fopen(name.c_str(), H5F_ACC_RDONLY, fapl);
    craft_check(file >= 0, "open the image");
    haddr_t address = HADDR_UNDEF;
#if H5_VERSION_GE(1, 12, 0)
    H5O_info2_t info;
    craft_check(H5Oget_info_by_name3(file, path.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) >= 0 &&
                    H5VLnative_token_to_addr(file, info.token, &address) >= 0,
                "header of " + path);
#else
    H5O_info_t info;
    craft_check(H5Oget_info_by_name2(file, path.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT) >= 0, "header of " + path);
    address = info.addr;
#endif
    H5Fclose(file);
    H5Pclose(fapl);
    return address;
}

// The messages of the header at `address`, each with where its body lies
// in the image.
struct Located {
    std::uint16_t type;
    std::size_t at;
    std::size_t size;
};

std::vector<Located> messages_at(const Bytes& image, std::uint64_t address) {
    auto messages = h5::raw::header_messages(view_of(image), address);
    craft_check(messages.has_value(), "walk the header");
    std::vector<Located> out;
    for (const auto& m : *messages)
        out.push_back({m.type, static_cast<std::size_t>(m.body.data() - image.data()), m.body.size()});
    return out;
}

Located first_message(const Bytes& image, std::uint64_t address, std::uint16_t type) {
    for (const Located& m : messages_at(image, address))
        if (m.type == type) return m;
    craft_check(false, "no message of type " + std::to_string(type));
    return {};
}

// --- The files that showed it ---------------------------------------------------------

struct Reproducer {
    const char* file;
    const char* message;
};

// chunk-dimension-open-leak.kvd: one byte of the layout of nav_points/lon
// raised a chunk dimension from 8192 to 1073750016, which the library took
// and then refused as a chunk past 4 GB, keeping the chunk cache and index
// it had set up (14 KB a decode). message-count-open-leak.kvd: one byte
// lowered the message count of the older object header of tracked_sats/snr
// below the messages of its first chunk, which HDF5 1.14 refused after it
// had set aside the header's continuation messages, and kept them (HDF5
// 1.10 reads the file).
// continuation-address-crash.kvd: the continuation message of the root
// group's header points at 2^64 - 1; HDF5 1.10 crashed in H5Fopen.
const Reproducer kReproducers[] = {
    {"chunk-dimension-open-leak.kvd",
     "HDF5 error: dataset \"nav_points/lon\" has a layout message that sets chunks of 8590000128 bytes, past the "
     "4294967295 bytes the library keeps a chunk's size in"},
    {"message-count-open-leak.kvd",
     "HDF5 error: the object header of dataset \"tracked_sats/snr\" counts 3 messages but holds 8 in its first "
     "chunk"},
    {"hdf5-library-crashes/continuation-address-crash.kvd",
     "HDF5 error: the object header of the root group has a continuation chunk past the end of the 25952-byte "
     "file"},
};

TEST(DecodeBeforeOpen, TheFilesThatShowedItAreRefusedWithTheirReason) {
    for (const Reproducer& r : kReproducers) {
        SCOPED_TRACE(r.file);
        auto result = read_nav_file(data_file(r.file));
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().is<sdk_error::Hdf5>());
        EXPECT_EQ(result.error().message(), r.message);
    }
}

// What 5000 decodes of `image` leave resident, after 500 that fill every
// cache, with the allocator's free memory given back each time.
std::int64_t growth_over_decodes(const Bytes& image) {
    const auto decode = [&](int times) {
        for (int i = 0; i < times; ++i) {
            auto result = read_nav_file(image);
            EXPECT_FALSE(result);
        }
        malloc_trim(0);
    };
    decode(500);
    const std::uint64_t before = testing::status_bytes("VmRSS:");
    decode(5000);
    return static_cast<std::int64_t>(testing::status_bytes("VmRSS:")) - static_cast<std::int64_t>(before);
}

// Every byte the library kept on a refusal (8 KB and more a decode) would
// add up to tens of megabytes; 2 MiB leaves room for the allocator.
TEST(DecodeBeforeOpen, AProcessThatDecodesThemStaysFlat) {
    if (testing::kSanitized) GTEST_SKIP() << "the sanitizers keep freed memory aside";
    for (const Reproducer& r : kReproducers) {
        SCOPED_TRACE(r.file);
        EXPECT_LT(growth_over_decodes(data_file(r.file)), 2 << 20);
    }
}

// --- A dataset's layout against its dataspace and element size ------------------------

// nav_points/lat of the valid file stored as `shape` says, its layout
// message and dataspace message located.
struct Column {
    Bytes image;
    std::uint64_t header;
    Located layout;
    Located dataspace;
};

Column lat_column(const std::function<void(FileSpec&)>& shape) {
    FileSpec spec = testing::valid_spec();
    shape(spec);
    Column c;
    c.image = spec.build();
    c.header = header_address(c.image, "nav_points/lat");
    c.layout = first_message(c.image, c.header, h5::raw::kLayoutMessage);
    c.dataspace = first_message(c.image, c.header, h5::raw::kDataspaceMessage);
    return c;
}

// The header checksum of the newest format made again after a change.
void rechecksum(Bytes& image, std::uint64_t address) {
    const std::size_t h = static_cast<std::size_t>(address);
    const std::uint8_t flags = image[h + 5];
    std::size_t p = 6;
    if ((flags & 0x20) != 0) p += 16;  // times
    if ((flags & 0x10) != 0) p += 4;   // attribute phase change values
    const std::size_t field = std::size_t{1} << (flags & 0x03);
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < field; ++i) size |= std::uint64_t{image[h + p + i]} << (8 * i);
    testing::put_checksum(image, h, h + p + field + static_cast<std::size_t>(size));
}

struct ShapeCase {
    const char* name;
    std::function<void(FileSpec&)> shape;
    std::function<void(Column&)> damage;
    const char* message;
};

// The library opens each of these with the dataset's chunk cache and index
// set up, refuses it, and keeps them: each is refused before.
TEST(DecodeBeforeOpen, LayoutsTheLibraryFailsToOpenAreRefused) {
    const std::vector<ShapeCase> cases = {
        {"chunks_past_4_gb",
         [](FileSpec& s) { s.columns["nav_points/lat"].options.chunk = {2}; },
         // A version 3 layout: version, class, rank, the index's address,
         // then the chunk dimensions.
         [](Column& c) { put(c.image, c.layout.at + 3 + 8, 0x40000000, 4); },
         "HDF5 error: dataset \"nav_points/lat\" has a layout message that sets chunks of 8589934592 bytes, past the "
         "4294967295 bytes the library keeps a chunk's size in"},
        {"chunk_dimensions_for_fewer_dimensions",
         [](FileSpec& s) {
             s.columns["nav_points/lat"].options.dims = {2, 1, 1};
             s.columns["nav_points/lat"].options.chunk = {1, 1, 1};
         },
         [](Column& c) { c.image[c.layout.at + 2] = 2; },
         "HDF5 error: dataset \"nav_points/lat\" has a layout message that has 2 chunk dimensions, the element size "
         "included, fewer than the 3 dimensions of its dataspace"},
        {"dimension_of_2_to_the_63",
         [](FileSpec& s) {
             s.columns["nav_points/lat"].options.dims = {2, 1};
             s.columns["nav_points/lat"].options.chunk = {1, 1};
             s.columns["nav_points/lat"].options.extensible = true;
         },
         // A version 1 dataspace: version, rank, flags, five reserved bytes.
         [](Column& c) { put(c.image, c.dataspace.at + 8, 1ull << 63, 8); },
         "HDF5 error: dataset \"nav_points/lat\": its dataspace has dimension 0 of 9223372036854775808, past the "
         "largest a dataset can have (9223372036854775807)"},
        {"extensible_array_without_unlimited_dimension",
         [](FileSpec& s) {
             s.layout.latest = true;
             s.columns["nav_points/lat"].options.chunk = {1};
             s.columns["nav_points/lat"].options.extensible = true;
         },
         // A version 2 dataspace: version, rank, flags, kind; the maximum
         // after the dimension.
         [](Column& c) {
             put(c.image, c.dataspace.at + 4 + 8, 2, 8);
             rechecksum(c.image, c.header);
         },
         "HDF5 error: dataset \"nav_points/lat\" has a layout message that indexes its chunks with an extensible "
         "array, where its dataspace has 0 unlimited dimensions instead of one"},
        // The same for any failure past the point where the library has set
        // the dataset up: a layout class or a datatype it does not know, or
        // no layout at all (the message turned into a null one).
        {"layout_class_unknown", [](FileSpec&) {}, [](Column& c) { c.image[c.layout.at + 1] = 9; },
         "HDF5 error: dataset \"nav_points/lat\" has a layout message that has layout class 9, which the library "
         "does not read"},
        {"datatype_class_unknown", [](FileSpec&) {},
         [](Column& c) {
             const Located type = first_message(c.image, c.header, h5::raw::kDatatypeMessage);
             c.image[type.at] = static_cast<std::uint8_t>((c.image[type.at] & 0xF0) | 0x0F);
         },
         "HDF5 error: dataset \"nav_points/lat\" has a datatype message that is of class 15, which the library "
         "does not know"},
        {"no_layout_message", [](FileSpec&) {},
         // An older header: each message's type, size and flags come in the
         // eight bytes before its body.
         [](Column& c) { put(c.image, c.layout.at - 8, 0, 2); },
         "HDF5 error: dataset \"nav_points/lat\" has no layout message"},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Column column = lat_column(c.shape);
        auto valid = read_nav_file(column.image);
        ASSERT_TRUE(valid) << valid.error().message();
        c.damage(column);
        EXPECT_EQ(error_of(read_nav_file(column.image)), c.message);
        if (!testing::kSanitized) {
            EXPECT_LT(growth_over_decodes(column.image), 2 << 20);
        }
    }
}

// --- The message count of an older object header --------------------------------------

TEST(DecodeBeforeOpen, AnOlderHeaderCountingFewerMessagesThanItsFirstChunkHoldsIsRefused) {
    Bytes image = testing::valid_spec().build();
    const std::uint64_t address = header_address(image, "nav_points/lat");
    ASSERT_EQ(image[address], 1) << "an older object header";
    const std::size_t held = messages_at(image, address).size();
    ASSERT_GE(held, 4u);
    // Version, a reserved byte, then the count.
    put(image, static_cast<std::size_t>(address) + 2, held - 1, 2);
    EXPECT_EQ(error_of(read_nav_file(image)),
              "HDF5 error: the object header of dataset \"nav_points/lat\" counts " + std::to_string(held - 1) +
                  " messages but holds " + std::to_string(held) + " in its first chunk");
    // A count past the messages is the library's to take.
    put(image, static_cast<std::size_t>(address) + 2, held + 5, 2);
    auto larger = read_nav_file(image);
    EXPECT_TRUE(larger) << larger.error().message();
}

// Attributes deleted leave null messages in an older header, which a
// library that opens the file for writing merges where they neighbour and
// writes back with the count: every header it writes passes.
TEST(DecodeBeforeOpen, OlderHeadersTheLibraryRewroteWithNullMessagesPass) {
    FileSpec spec = testing::valid_spec();
    for (int i = 0; i < 6; ++i) {
        spec.root_attrs["note_" + std::to_string(i)] = AttrSpec::text("note " + std::to_string(i));
        spec.group_attrs["nav_points"]["note_" + std::to_string(i)] = AttrSpec::text(std::to_string(i));
    }
    const Bytes image = spec.build();
    // Opened for writing from the image: some attributes deleted, then
    // again: more deleted next to those, one added.
    const auto rewrite = [](const Bytes& before, const std::function<void(hid_t)>& change) {
        static int opened = 0;
        const std::string name = "before-open-rewrite-" + std::to_string(opened++);
        Bytes copy = before;
        const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
        craft_check(H5Pset_fapl_core(fapl, 64 * 1024, false) >= 0 &&
                        H5Pset_file_image(fapl, copy.data(), copy.size()) >= 0,
                    "image");
        const hid_t file = H5Fopen(name.c_str(), H5F_ACC_RDWR, fapl);
        craft_check(file >= 0, "open for writing");
        change(file);
        craft_check(H5Fflush(file, H5F_SCOPE_GLOBAL) >= 0, "flush");
        const ssize_t size = H5Fget_file_image(file, nullptr, 0);
        Bytes after(static_cast<std::size_t>(size));
        craft_check(H5Fget_file_image(file, after.data(), after.size()) == size, "image");
        H5Fclose(file);
        H5Pclose(fapl);
        return after;
    };
    const auto remove = [](hid_t file, const char* object, std::initializer_list<const char*> names) {
        for (const char* n : names) craft_check(H5Adelete_by_name(file, object, n, H5P_DEFAULT) >= 0, n);
    };
    const Bytes once = rewrite(image, [&](hid_t file) {
        remove(file, "/", {"note_1", "note_2"});
        remove(file, "nav_points", {"note_3"});
    });
    const Bytes twice = rewrite(once, [&](hid_t file) {
        remove(file, "/", {"note_3", "note_4"});
        remove(file, "nav_points", {"note_2", "note_4"});
        const hid_t space = H5Screate(H5S_SCALAR);
        const hid_t attr = H5Acreate_by_name(file, "nav_points", "added", H5T_STD_I32LE, space, H5P_DEFAULT,
                                             H5P_DEFAULT, H5P_DEFAULT);
        const int value = 7;
        craft_check(attr >= 0 && H5Awrite(attr, H5T_NATIVE_INT, &value) >= 0, "added");
        H5Aclose(attr);
        H5Sclose(space);
    });
    for (const Bytes* file : {&image, &once, &twice}) {
        const auto root = h5::raw::find_superblock(*file)->root;
        const auto nulls = [&](std::uint64_t address) {
            const auto messages = messages_at(*file, address);
            return std::count_if(messages.begin(), messages.end(), [](const Located& m) { return m.type == 0; });
        };
        if (file != &image) {
            EXPECT_GT(nulls(root), 0) << "the deleted attributes left null messages";
            EXPECT_GT(nulls(header_address(*file, "nav_points")), 0);
        }
        auto decoded = read_nav_file(*file);
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_EQ(decoded->points.size(), 2u);
    }
}

// --- The headers the library loads as it opens the file --------------------------------

// A valid file whose root group keeps more attributes than the first chunk
// of its header holds, so that the header goes on in a continuation chunk.
FileSpec many_root_attributes(const CraftLayout& layout) {
    FileSpec spec = testing::valid_spec();
    spec.layout = layout;
    for (int i = 0; i < 12; ++i)
        spec.root_attrs["extra_" + std::to_string(i)] = AttrSpec::text("an extra attribute " + std::to_string(i));
    return spec;
}

CraftLayout with(bool latest, hsize_t user_block) {
    CraftLayout layout;
    layout.latest = latest;
    layout.max_compact_attributes = 64;
    layout.user_block = user_block;
    return layout;
}

// The continuation message of the root group's header pointed at the
// undefined address, past the end of the file, or given a length past it:
// in every superblock version, after a user block too.
TEST(DecodeBeforeOpen, TheRootGroupsHeaderIsWalkedBeforeTheFileIsOpened) {
    struct Layout {
        const char* name;
        CraftLayout layout;
    };
    const std::vector<Layout> layouts = {
        {"older_format", with(false, 0)},
        {"older_format_after_a_user_block", with(false, 512)},
        {"newest_format", with(true, 0)},
        {"newest_format_after_a_user_block", with(true, 1024)},
    };
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.name);
        const Bytes image = many_root_attributes(l.layout).build();
        auto valid = read_nav_file(image);
        ASSERT_TRUE(valid) << valid.error().message();
        EXPECT_EQ(valid->meta.title, std::nullopt);
        const auto superblock = h5::raw::find_superblock(image);
        ASSERT_TRUE(superblock);
        EXPECT_EQ(superblock->base, l.layout.user_block);
        const Located continuation = first_message(image, superblock->root, h5::raw::kContinuationMessage);
        const std::string file_text = std::to_string(image.size()) + "-byte file";
        const struct {
            std::uint64_t address;
            std::uint64_t length;
        } damages[] = {
            {~std::uint64_t{0}, 0},
            {image.size(), 0},
            {0, image.size()},
        };
        for (const auto& d : damages) {
            Bytes damaged = image;
            if (d.address != 0) put(damaged, continuation.at, d.address, 8);
            if (d.length != 0) put(damaged, continuation.at + 8, d.length, 8);
            EXPECT_EQ(error_of(read_nav_file(damaged)),
                      "HDF5 error: the object header of the root group has a continuation chunk past the end of the " +
                          file_text);
        }
    }
}

// The newest superblock keeps what is not the library's default (here the
// K of symbol tables' B-trees) in an extension, an object header the library
// loads as it opens the file.
TEST(DecodeBeforeOpen, TheSuperblockExtensionIsWalkedBeforeTheFileIsOpened) {
    CraftLayout layout;
    layout.latest = true;
    layout.symbol_table_k = 32;
    const Bytes image = many_root_attributes(layout).build();
    auto valid = read_nav_file(image);
    ASSERT_TRUE(valid) << valid.error().message();
    const auto superblock = h5::raw::find_superblock(image);
    ASSERT_TRUE(superblock);
    ASSERT_NE(superblock->extension, ~std::uint64_t{0}) << "the file has an extension";
    const auto messages = messages_at(image, superblock->extension);
    ASSERT_FALSE(messages.empty());
    // The size of the first message (type, size, flags before its body)
    // past the end of its chunk.
    Bytes damaged = image;
    put(damaged, messages.front().at - 3, 0xFFFF, 2);
    EXPECT_EQ(error_of(read_nav_file(damaged)),
              "HDF5 error: the object header of the superblock extension has a message that runs past the end of "
              "its chunk");
    Bytes outside = image;
    // The newest superblock: signature, version, sizes and flags, then the
    // base address and the extension's.
    put(outside, 12 + 8, image.size() + 64, 8);
    testing::put_checksum(outside, 0, 12 + 4 * 8);
    EXPECT_EQ(error_of(read_nav_file(outside)),
              "HDF5 error: the object header of the superblock extension lies outside the " +
                  std::to_string(image.size()) + "-byte file");
}

// A file cut short is the library's to refuse: it does so from its
// superblock before it loads any header.
TEST(DecodeBeforeOpen, AFileCutShortKeepsTheLibrarysReason) {
    const Bytes image = many_root_attributes(with(false, 0)).build();
    ASSERT_GT(image.size(), 3000u);
    const std::string message = error_of(read_nav_file(Bytes(image.begin(), image.begin() + 3000)));
    const std::string reason = "H5F__super_read(): truncated file: eof = 3000, sblock->base_addr = 0, stored_eof = " +
                               std::to_string(image.size());
    ASSERT_GE(message.size(), reason.size());
    EXPECT_EQ(message.substr(message.size() - reason.size()), reason) << message;
}

}  // namespace
}  // namespace korvalin
