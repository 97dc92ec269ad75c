// The checks of library structures in a file's own bytes (hdf5/raw.hpp),
// on images put together byte by byte: what each reads from a structure
// the library writes, and every refusal with its exact text.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <tuple>
#include <string>
#include <string_view>
#include <vector>

#include "hdf5/raw.hpp"

namespace korvalin::h5::raw {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends `value` little-endian in `n` bytes: put(b, 0x0102, 3) appends 02 01 00. Bytes past the
// eighth are written as zero instead of shifted, since shifting a 64-bit value by 64 or more is
// undefined; this is what lets the superblock tests use 16- and 32-byte fields.
void put(Bytes& b, std::uint64_t value, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) b.push_back(i < 8 ? static_cast<std::uint8_t>(value >> (8 * i)) : std::uint8_t{0});
}

// Overwrites `n` bytes at `at` little-endian without growing `b`, so the range must already lie
// inside it; every caller uses a width of at most 8.
void put_at(Bytes& b, std::size_t at, std::uint64_t value, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

void append(Bytes& b, std::string_view text) { b.insert(b.end(), text.begin(), text.end()); }

// Rounds the size up to a multiple of 8 with zero bytes: 5 bytes become 8, while 8 and 0 stay as
// they are.
void pad8(Bytes& b) {
    while (b.size() % 8 != 0) b.push_back(0);
}

// `bytes` placed at `at` of a file of `size` zero bytes.
void place(Bytes& file, std::size_t at, const Bytes& bytes) {
    // Grows the file with zeros when the bytes reach past its end, so structures can be placed
    // beyond the current size in any order; bytes placed over earlier ones overwrite them.
    if (file.size() < at + bytes.size()) file.resize(at + bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
}

// The image spans the whole file, with base address 0 and with addresses and lengths of 8 bytes
// each. Tests that need a user block or narrower fields build their Image directly. The span does
// not own the bytes, so `file` must outlive the image.
Image image_of(const Bytes& file) { return Image{std::span<const std::uint8_t>(file), 0, 8, 8}; }

// --- Object headers ----------------------------------------------------------------

struct Msg {
    // Written as two bytes in the older format and as one byte in the newer, where only its low
    // byte is kept.
    std::uint16_t type;
    Bytes body;
    std::uint8_t flags = 0;
};

// The body of a continuation message: the chunk's 8-byte address, then its 8-byte length, 16 bytes
// in all.
Bytes continuation(std::uint64_t address, std::uint64_t length) {
    Bytes b;
    put(b, address, 8);
    put(b, length, 8);
    return b;
}

// Messages of the older format: type, size, flags and three reserved bytes,
// each body padded to 8 bytes.
Bytes v1_messages(const std::vector<Msg>& messages) {
    Bytes b;
    for (const Msg& m : messages) {
        Bytes body = m.body;
        pad8(body);
        put(b, m.type, 2);
        // The size recorded is the padded one: "first", 5 bytes long, records 8, and 8 body bytes
        // follow.
        put(b, body.size(), 2);
        put(b, m.flags, 1);
        put(b, 0, 3);
        append(b, body);
    }
    return b;
}

Bytes v1_header(const std::vector<Msg>& messages, std::size_t count = 0) {
    // The prefix is 16 bytes: version 1, a zero byte, the message count, a reference count, the
    // chunk's size and four zero bytes. The first message header therefore starts at offset 16,
    // and its size field sits at 18.
    const Bytes body = v1_messages(messages);
    Bytes b;
    put(b, 1, 1);
    put(b, 0, 1);
    // A `count` of 0 means the number of messages given, so a header that states zero messages can
    // only be built with no messages.
    put(b, count == 0 ? messages.size() : count, 2);
    put(b, 1, 4);  // references
    // The chunk size at offset 8 is the total size of the messages; older_chunk_past_the_file sets
    // it to 17 where only 16 bytes follow.
    put(b, body.size(), 4);
    put(b, 0, 4);
    append(b, body);
    return b;
}

// Messages of the newer format: type, size, flags and, when the header
// tracks creation order, a creation index.
Bytes v2_messages(const std::vector<Msg>& messages, std::uint8_t header_flags) {
    Bytes b;
    std::uint16_t index = 0;
    for (const Msg& m : messages) {
        put(b, m.type, 1);
        put(b, m.body.size(), 2);
        put(b, m.flags, 1);
        // Only headers with flag 0x04 carry the two-byte creation index, numbered 0, 1, 2 in the
        // order given. A message header is 4 bytes without it and 6 bytes with it.
        if ((header_flags & 0x04) != 0) put(b, index++, 2);
        append(b, m.body);
    }
    return b;
}

// A header of the newer format whose first chunk holds `messages` and
// `gap` more bytes; the checksum is not looked at.
Bytes v2_header(const std::vector<Msg>& messages, std::uint8_t flags = 0, std::size_t gap = 0) {
    Bytes body = v2_messages(messages, flags);
    // The gap is zero bytes inside the chunk after the last message, and it is counted in the
    // chunk's size.
    body.resize(body.size() + gap, 0);
    Bytes b;
    append(b, "OHDR");
    put(b, 2, 1);
    put(b, flags, 1);
    // Flag 0x20 adds 16 bytes and flag 0x10 adds 4 before the chunk size, so the 7-byte prefix
    // grows to 27 bytes with both.
    if ((flags & 0x20) != 0) put(b, 0, 16);
    if ((flags & 0x10) != 0) put(b, 0x00060008, 4);
    // The chunk size's width is 1 << (flags & 3) bytes, that is 1, 2, 4 or 8; flags 0x01 gives two
    // bytes.
    put(b, body.size(), std::size_t{1} << (flags & 0x03));
    append(b, body);
    // With flags 0 and the one message "abc", the header comes to 7 + 4 + 3 + 4 = 18 bytes, the
    // last 4 being this checksum.
    put(b, 0, 4);
    return b;
}

Bytes v2_chunk(const std::vector<Msg>& messages, std::uint8_t flags = 0) {
    // A continuation chunk of the newer format holds its signature, messages numbered under the
    // header's flags and a 4-byte checksum. It has no size field, because the continuation message
    // that names it gives its length.
    Bytes b;
    append(b, "OCHK");
    append(b, v2_messages(messages, flags));
    put(b, 0, 4);
    return b;
}

Bytes body_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::vector<std::pair<std::uint16_t, std::string>> listed(const std::vector<Message>& messages) {
    // Turns messages into (type, body) pairs so a whole walk compares with one EXPECT_EQ; the
    // bodies keep any padding NULs.
    std::vector<std::pair<std::uint16_t, std::string>> out;
    for (const Message& m : messages) out.emplace_back(m.type, std::string(m.body.begin(), m.body.end()));
    return out;
}

using Listing = std::vector<std::pair<std::uint16_t, std::string>>;

TEST(RawHeader, OlderHeaderFollowsItsContinuationAfterItsOwnMessages) {
    // The header sits at 16 and the continuation chunk at 200; `place` grows the file to reach
    // 200.
    Bytes file(64, 0);
    const Bytes second = v1_messages({{0x000C, body_of("third msg")}});
    // The count of 3 covers the first chunk's messages only, the continuation message included,
    // and not the message in the second chunk.
    place(file, 16, v1_header({{0x0003, body_of("first")},
                               {kContinuationMessage, continuation(200, second.size())},
                               {0x0001, body_of("second")}},
                              3));
    place(file, 200, second);
    auto messages = header_messages(image_of(file), 16);
    ASSERT_TRUE(messages) << messages.error();
    // The continuation body as the walk returns it: 16 raw bytes holding address 200 and the
    // second chunk's length.
    const std::string cont(reinterpret_cast<const char*>(continuation(200, second.size()).data()), 16);
    // The continuation message stays in the list in its own place, and the second chunk's message
    // comes after every message of the first. Older bodies come back padded, so "third msg" (9
    // bytes) returns as 16.
    EXPECT_EQ(listed(*messages), (Listing{{0x0003, std::string("first\0\0\0", 8)},
                                          {0x0010, cont},
                                          {0x0001, std::string("second\0\0", 8)},
                                          {0x000C, std::string("third msg\0\0\0\0\0\0\0", 16)}}));
}

TEST(RawHeader, NewerHeaderWithEveryOptionalFieldAndAGap) {
    // Times, phase change values, a two-byte chunk size and creation
    // indexes; a gap too short for a message header ends the first chunk.
    Bytes file(32, 0);
    // 0x20 | 0x10 | 0x04 | 0x01 = 0x35. With creation indexes a message header takes 6 bytes, so a
    // gap of 5 cannot hold one.
    const std::uint8_t flags = 0x20 | 0x10 | 0x04 | 0x01;
    // The continuation chunk is built with the same flags, so its message carries a creation index
    // as well.
    const Bytes more = v2_chunk({{kLinkMessage, body_of("link")}}, flags);
    place(file, 32, v2_header({{kAttributeMessage, body_of("attr")},
                               {kContinuationMessage, continuation(400, more.size())}},
                              flags, 5));
    place(file, 400, more);
    auto messages = header_messages(image_of(file), 32);
    ASSERT_TRUE(messages) << messages.error();
    // The three are the attribute, the continuation message itself and the link; the gap yields
    // none.
    ASSERT_EQ(messages->size(), 3u);
    EXPECT_EQ((*messages)[0].type, kAttributeMessage);
    EXPECT_EQ(std::string((*messages)[0].body.begin(), (*messages)[0].body.end()), "attr");
    EXPECT_EQ((*messages)[1].type, kContinuationMessage);
    EXPECT_EQ((*messages)[2].type, kLinkMessage);
    EXPECT_EQ(std::string((*messages)[2].body.begin(), (*messages)[2].body.end()), "link");
}

TEST(RawHeader, MessageFlagsAreKept) {
    // The message's own flags byte passes unchanged into Message::flags.
    Bytes file = v2_header({{kAttributeMessage, body_of("shared ref"), kMessageShared}});
    auto messages = header_messages(image_of(file), 0);
    ASSERT_TRUE(messages) << messages.error();
    ASSERT_EQ(messages->size(), 1u);
    EXPECT_EQ((*messages)[0].flags, kMessageShared);
}

TEST(RawHeader, AddressesCountFromTheEndOfTheUserBlock) {
    // A user block of 512 bytes of 0xEE. The header is placed at file offset 520 but asked for at
    // address 8, because the Image's base of 512 is added to every address.
    Bytes file(512, 0xEE);
    place(file, 512 + 8, v1_header({{0x0001, body_of("x")}}));
    auto messages = header_messages(Image{std::span<const std::uint8_t>(file), 512, 8, 8}, 8);
    ASSERT_TRUE(messages) << messages.error();
    EXPECT_EQ(listed(*messages), (Listing{{0x0001, std::string("x\0\0\0\0\0\0\0", 8)}}));
}

// One damaged header: a name for SCOPED_TRACE, the file's bytes, the address the walk starts at,
// and the exact error expected.
struct HeaderCase {
    const char* name;
    Bytes file;
    std::uint64_t address;
    const char* message;
};

// Takes the file by value, so each case damages its own copy and the shared source stays intact.
Bytes with(Bytes file, std::size_t at, std::uint64_t value, std::size_t n) {
    put_at(file, at, value, n);
    return file;
}

Bytes joined(Bytes first, std::size_t at, const Bytes& second) {
    place(first, at, second);
    return first;
}

std::vector<HeaderCase> header_cases() {
    // An older header with one message: a 16-byte prefix, an 8-byte message header and "abc"
    // padded to 8, 32 bytes in all, which is the file size in the first two errors.
    const Bytes one = v1_header({{0x0001, body_of("abc")}});
    const Bytes newer = v2_header({{0x0001, body_of("abc")}});
    // A 40-byte older header (16 prefix, 8 message header, 16 body) whose continuation names bytes
    // 0 to 40, a range that covers the header itself.
    const Bytes looping = v1_header({{kContinuationMessage, continuation(0, 40)}});
    // A newer header whose continuation names 20 bytes at 100; the case that uses it fills those
    // bytes.
    const Bytes v2_loop = v2_header({{kContinuationMessage, continuation(100, 20)}});
    // In the older header, offset 0 is the version, 8 the chunk size and 18 the first message's
    // size. In the newer header, offset 4 is the version and 5 the flags; offset 8 is the
    // message's size field, after "OHDR", version, flags, a one-byte chunk size and the message
    // type. The 12- and 5-byte cuts stop inside the prefixes, and dropping the newer header's last
    // byte cuts into its checksum.
    return {
        {"address_past_the_file", one, 4096, "lies outside the 32-byte file"},
        {"undefined_address", one, ~std::uint64_t{0}, "lies outside the 32-byte file"},
        {"older_prefix_cut_short", Bytes(one.begin(), one.begin() + 12), 0, "is cut short by the end of the file"},
        {"older_version_2", with(one, 0, 2, 1), 0, "has version 2, which the library does not read"},
        {"older_chunk_past_the_file", with(one, 8, 17, 4), 0, "is cut short by the end of the file"},
        {"newer_version_3", with(newer, 4, 3, 1), 0, "has version 3, which the library does not read"},
        {"newer_unknown_flags", with(newer, 5, 0x40, 1), 0, "has flags the library does not know"},
        {"newer_without_its_checksum", Bytes(newer.begin(), newer.end() - 1), 0, "is cut short by the end of the file"},
        {"newer_prefix_cut_short", Bytes(newer.begin(), newer.begin() + 5), 0, "is cut short by the end of the file"},
        {"older_message_past_its_chunk", with(one, 16 + 2, 16, 2), 0, "has a message that runs past the end of its chunk"},
        {"newer_message_past_its_chunk", with(newer, 7 + 1, 9, 2), 0,
         "has a message that runs past the end of its chunk"},
        {"continuation_cut_short", v1_header({{kContinuationMessage, Bytes(8, 0)}}), 0,
         "has a continuation message cut short"},
        {"continuation_past_the_file", v1_header({{kContinuationMessage, continuation(32, 64)}}), 0,
         "has a continuation chunk past the end of the 40-byte file"},
        {"continuation_back_to_the_header", joined(looping, 0, looping), 0,
         "leads back to a chunk it has already been through"},
        {"continuation_without_signature", joined(v2_loop, 100, Bytes(20, 0)), 0,
         "has a continuation chunk without its signature"},
        {"chunks_that_overlap",
         v1_header({{kContinuationMessage, continuation(8, 32)}}), 0, "has chunks that overlap"},
        {"older_first_chunk_holds_more_than_its_count",
         v1_header({{0x0001, body_of("a")}, {0x0003, body_of("b")}, {0x0000, Bytes{}}}, 2), 0,
         "counts 2 messages but holds 3 in its first chunk"},
    };
}

// In chunks_that_overlap, the continuation names 32 bytes at 8, reaching 40, which overlaps the
// first chunk at 16 to 40. In the last case, the third message is a null message of only its
// 8-byte header, counted like the others.
TEST(RawHeader, DamagedHeadersAreRefusedWithTheReason) {
    // Every case must fail, and with exactly its text; ASSERT_FALSE ends the whole test at the
    // first case that passes.
    for (const HeaderCase& c : header_cases()) {
        SCOPED_TRACE(c.name);
        auto messages = header_messages(image_of(c.file), c.address);
        ASSERT_FALSE(messages);
        EXPECT_EQ(messages.error(), c.message);
    }
}

// The library counts only the messages of the first chunk against the
// header's count, null messages one by one, and takes a count larger than
// all the header holds (a library that merges null messages of a later chunk
// writes that chunk again, not the count).
TEST(RawHeader, OlderHeaderCountsTheMessagesOfItsFirstChunkAtMost) {
    // The second chunk holds two messages: an attribute message and a null message of 8 bytes.
    const Bytes second = v1_messages({{0x000C, body_of("attr")}, {0x0000, Bytes(8, 0)}});
    const auto with_second = [&](std::size_t count) {
        // The first chunk holds four messages, two of them null messages counted one by one and
        // one the continuation, which makes six across both chunks.
        Bytes file = v1_header({{0x0001, body_of("space")}, {0x0000, Bytes{}}, {0x0000, Bytes(8, 0)},
                                {kContinuationMessage, continuation(200, second.size())}},
                               count);
        place(file, 200, second);
        return file;
    };
    // Counts of 6 and 9 pass with six walked, and 4, exactly the first chunk, passes too; 3 is
    // below what the first chunk holds and is refused after the loop.
    const std::vector<std::tuple<const char*, Bytes, std::size_t>> cases = {
        {"every_message", with_second(6), 6},
        {"a_count_larger_than_all", with_second(9), 6},
        {"the_first_chunk_exactly", with_second(4), 6},
        {"no_message", v1_header({}, 0), 0},
    };
    for (const auto& [name, file, messages] : cases) {
        SCOPED_TRACE(name);
        auto walked = header_messages(image_of(file), 0);
        ASSERT_TRUE(walked) << walked.error();
        // The number walked is what the chunks hold, whatever count the header states.
        EXPECT_EQ(walked->size(), messages);
    }
    auto fewer = header_messages(image_of(with_second(3)), 0);
    ASSERT_FALSE(fewer);
    EXPECT_EQ(fewer.error(), "counts 3 messages but holds 4 in its first chunk");
}

TEST(RawHeader, OlderMessageHeaderCutShortByItsChunk) {
    // A chunk of 12 bytes: one message of 0 bytes, then 4 bytes that are no
    // message header.
    Bytes file = v1_header({{0x0001, Bytes{}}});
    // Raises the chunk size at offset 8 from 8 (the one empty message's header) to 12. The resize
    // adds four zero bytes, too few for an 8-byte message header.
    put_at(file, 8, 12, 4);
    file.resize(16 + 12, 0);
    auto messages = header_messages(image_of(file), 0);
    ASSERT_FALSE(messages);
    EXPECT_EQ(messages.error(), "has a message header cut short by the end of its chunk");
}

// --- Link messages -------------------------------------------------------------------

Bytes link(std::uint8_t flags, std::initializer_list<std::uint8_t> head, std::string_view name, const Bytes& tail) {
    // Version 1, the flags, then `head` (the fields the flags call for, ending in the name's
    // length), the name, and `tail` (what the link type carries). Among the cases, the name length
    // is one byte under flags 0x00 and wider under flags 0x03 or 0x1D.
    Bytes b;
    b.reserve(2 + head.size() + name.size() + tail.size());
    b.push_back(1);
    b.push_back(flags);
    for (std::uint8_t byte : head) b.push_back(byte);
    append(b, name);
    append(b, tail);
    return b;
}

TEST(RawLink, EveryKindOfLinkTheLibraryWritesPasses) {
    // An empty file is enough: no link here is followed into the file.
    const Image image = image_of(Bytes{});
    // A hard link's target is an address as wide as the image's 8-byte addresses;
    // address_cut_short gives only 7 bytes.
    const Bytes address(8, 0x10);
    // A soft link's tail is a two-byte length followed by the target text, here 3 and "a/b";
    // empty_soft_target gives a length of 0, and soft_target_past_its_end gives 9 with one byte
    // present.
    const Bytes soft{3, 0, 'a', '/', 'b'};
    const Bytes external{5, 0, 0, 'f', 0, 'o', 0};
    const Bytes user{0, 0};
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"hard", link(0x00, {4}, "time", address)},
        {"hard_with_every_field", link(0x1D, {0, 1, 2, 3, 4, 5, 6, 7, 8, 1, 4, 0}, "time", address)},
        {"soft", link(0x08, {1, 4}, "time", soft)},
        {"external", link(0x08, {64, 4}, "time", external)},
        {"user_defined_without_data", link(0x08, {200, 4}, "time", user)},
        {"name_length_in_eight_bytes", link(0x03, {4, 0, 0, 0, 0, 0, 0, 0}, "time", address)},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        // Each body must pass; the error text is printed only when one fails.
        auto ok = check_link_message(image, body);
        EXPECT_TRUE(ok) << ok.error();
    }
}

TEST(RawLink, LinksTheLibraryCannotDecodeAreRefused) {
    const Image image = image_of(Bytes{});
    const Bytes address(8, 0x10);
    // In creation_order_cut_short, flag 0x04 is set with only three bytes after the flags.
    // external_target_too_short gives a length of 2, and name_past_its_end a name length of 9
    // where only "time" follows.
    const std::vector<std::tuple<const char*, Bytes, const char*>> cases = {
        {"empty", Bytes{}, "is cut short"},
        {"version_2", Bytes{2, 0, 4, 't', 'i', 'm', 'e'}, "has version 2, which the library does not read"},
        {"unknown_flag", link(0x20, {4}, "time", address), "has flags the library does not know"},
        {"link_type_2", link(0x08, {2, 4}, "time", address), "is of link type 2, which the library does not know"},
        {"link_type_63", link(0x08, {63, 4}, "time", address), "is of link type 63, which the library does not know"},
        {"character_set_2", link(0x10, {2, 4}, "time", address),
         "has a name in character set 2, which the library does not know"},
        {"empty_name", link(0x00, {0}, "", address), "has an empty name"},
        {"name_past_its_end", link(0x00, {9}, "time", Bytes{}), "has a name past its end"},
        {"address_cut_short", link(0x00, {4}, "time", Bytes(7, 0)), "has an address past its end"},
        {"creation_order_cut_short", Bytes{1, 0x04, 0, 0, 0}, "is cut short"},
        {"empty_soft_target", link(0x08, {1, 4}, "time", Bytes{0, 0}), "has an empty target"},
        {"soft_target_past_its_end", link(0x08, {1, 4}, "time", Bytes{9, 0, 'a'}), "has a target past its end"},
        {"external_target_too_short", link(0x08, {64, 4}, "time", Bytes{2, 0, 0, 0}),
         "has an external target of 2 bytes"},
        {"user_data_past_its_end", link(0x08, {65, 4}, "time", Bytes{4, 0, 1}), "has a target past its end"},
    };
    for (const auto& [name, body, message] : cases) {
        SCOPED_TRACE(name);
        auto ok = check_link_message(image, body);
        ASSERT_FALSE(ok);
        EXPECT_EQ(ok.error(), message);
    }
}

// --- Layout messages -------------------------------------------------------------------

// Chunked layouts of each version with the given chunk dimensions (the
// last one the element size).
constexpr std::uint64_t kUndefined = ~std::uint64_t{0};

// `index` is the chunk index's address: undefined when no chunk is written.
Bytes layout_v12(std::uint8_t version, const std::vector<std::uint32_t>& dims, std::uint64_t index = kUndefined) {
    // The version, the number of dimensions, layout class 2 and five zero bytes, then the index
    // address and each dimension in four bytes. version_1_class_9 shows that byte 2 is the class.
    Bytes b{version, static_cast<std::uint8_t>(dims.size()), 2, 0, 0, 0, 0, 0};
    put(b, index, 8);
    for (std::uint32_t d : dims) put(b, d, 4);
    return b;
}

Bytes layout_v3(const std::vector<std::uint32_t>& dims, std::uint64_t index = kUndefined) {
    // Version 3 puts the class before the dimension count and drops the zero bytes, giving 3 + 8 +
    // 4 per dimension: 19 bytes for {8192, 8}.
    Bytes b{3, 2, static_cast<std::uint8_t>(dims.size())};
    put(b, index, 8);
    for (std::uint32_t d : dims) put(b, d, 4);
    return b;
}

Bytes layout_v4(const std::vector<std::uint64_t>& dims, std::uint8_t width) {
    // After the class come a zero byte, the dimension count and the width of each dimension, then
    // the dimensions in that width. A width of 5 holds 4294967296, which four bytes cannot.
    Bytes b{4, 2, 0, static_cast<std::uint8_t>(dims.size()), width};
    for (std::uint64_t d : dims) put(b, d, width);
    b.push_back(3);  // a fixed array index
    b.push_back(10);
    // A version 4 layout naming its index at 0x400 passes over an empty image, while the same
    // address in a version 3 layout is refused in the next test.
    put(b, 0x400, 8);
    return b;
}

TEST(RawLayout, ChunkedLayoutsOfEveryVersionPass) {
    const Image image = image_of(Bytes{});
    // The element size counts as the last chunk dimension, so {8192, 8} is one dimension of 8192
    // elements of 8 bytes each.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"version_1", layout_v12(1, {8192, 8})},
        {"version_2", layout_v12(2, {32, 256, 1})},
        {"version_3", layout_v3({8192, 8})},
        {"version_4", layout_v4({8192, 8}, 2)},
        {"version_4_eight_byte_dimensions", layout_v4({1, 10000, 8}, 8)},
        {"version_4_largest_dimension", layout_v4({4294967295ull, 1}, 8)},
        {"compact", Bytes{3, 0, 4, 0, 1, 2, 3, 4}},
        {"contiguous", Bytes{3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0}},
        {"virtual", Bytes{4, 3}},
        {"older_contiguous", Bytes{1, 2, 1, 0, 0, 0, 0, 0}},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        auto ok = check_layout_message(image, body);
        EXPECT_TRUE(ok) << ok.error();
    }
}

TEST(RawLayout, AChunkDimensionOfZeroOrDimensionsPastTheMessageAreRefused) {
    const Image image = image_of(Bytes{});
    Bytes short_v3 = layout_v3({8192, 8});
    // Dropping the last byte leaves the last dimension one byte short.
    short_v3.resize(short_v3.size() - 1);
    // Dimension indexes count from 0 and include the element size, so the zero element size of
    // {32, 256, 0} is dimension 2. From 2 to 33 dimensions are allowed, so {8} and 34 ones are
    // refused. Bytes{3, 2, 2, 0, 0} holds only two of the index address's eight bytes. Widths 0
    // and 9 are refused, while 2, 4, 5 and 8 pass. 0x400 is address 1024, which the empty image
    // does not hold.
    const std::vector<std::tuple<const char*, Bytes, const char*>> cases = {
        {"version_1_zero", layout_v12(1, {0, 8}), "sets chunk dimension 0 to 0"},
        {"version_2_zero_element_size", layout_v12(2, {32, 256, 0}), "sets chunk dimension 2 to 0"},
        {"version_3_zero", layout_v3({8192, 0}), "sets chunk dimension 1 to 0"},
        {"version_4_zero", layout_v4({0, 8}, 4), "sets chunk dimension 0 to 0"},
        // The library keeps the low 32 bits, here all zero.
        {"version_4_past_32_bits", layout_v4({1, 4294967296ull, 8}, 5),
         "sets chunk dimension 1 to 4294967296, past the largest the library keeps (4294967295)"},
        {"version_4_far_past_32_bits", layout_v4({0xFFFFFFFFFFFFFFFFull, 8}, 8),
         "sets chunk dimension 0 to 18446744073709551615, past the largest the library keeps (4294967295)"},
        {"version_0", Bytes{0, 2}, "has version 0, which the library does not read"},
        {"version_5", Bytes{5, 2}, "has version 5, which the library does not read"},
        {"one_dimension", layout_v3({8}), "has 1 chunk dimensions, where 2 to 33 can be"},
        {"thirty_four_dimensions", layout_v3(std::vector<std::uint32_t>(34, 1)),
         "has 34 chunk dimensions, where 2 to 33 can be"},
        {"dimensions_cut_short", short_v3, "has chunk dimensions past its end"},
        {"address_cut_short", Bytes{3, 2, 2, 0, 0}, "is cut short"},
        {"chunk_index_outside_the_file", layout_v3({8192, 8}, 0x400),
         "names a chunk index that has no B-tree node at address 1024"},
        {"version_4_dimension_width_0", layout_v4({8, 8}, 0), "stores chunk dimensions in 0 bytes each"},
        {"version_4_dimension_width_9", Bytes{4, 2, 0, 2, 9}, "stores chunk dimensions in 9 bytes each"},
        {"only_a_version", Bytes{3}, "is cut short"},
        // The library sets the dataset up before it finds the class unknown,
        // and keeps what it set up.
        {"version_3_class_9", Bytes{3, 9}, "has layout class 9, which the library does not read"},
        {"version_1_class_9", Bytes{1, 2, 9, 0, 0, 0, 0, 0}, "has layout class 9, which the library does not read"},
        {"virtual_before_version_4", Bytes{3, 3}, "has layout class 3, which the library does not read"},
    };
    for (const auto& [name, body, message] : cases) {
        SCOPED_TRACE(name);
        auto ok = check_layout_message(image, body);
        ASSERT_FALSE(ok);
        EXPECT_EQ(ok.error(), message);
    }
}

// --- Attribute messages -----------------------------------------------------------------

// Datatypes: class and version in the first byte, then three bytes of
// class bits and the element size.
Bytes datatype(std::uint8_t class_and_version, std::uint32_t size, const Bytes& properties = {}) {
    // Bytes 1 to 3 are zero class bits unless a caller sets them, as vlen_string sets byte 1; the
    // size takes four bytes at offset 4, so the properties start at offset 8.
    Bytes b{class_and_version, 0, 0, 0};
    put(b, size, 4);
    append(b, properties);
    return b;
}
Bytes fixed_string(std::uint32_t size) { return datatype(0x13, size); }
// A double is an 8-byte element with 12 bytes of zero properties, 20 bytes in all.
Bytes float64() { return datatype(0x11, 8, Bytes(12, 0)); }
// A variable-length string (class bits: a string) of one-byte characters.
Bytes vlen_string(std::uint32_t size = 16) {
    // The base type, a 12-byte one-byte integer, follows at offset 8; tests rewrite byte 8 for its
    // class and bytes 12 to 15 for its size. `size` is the element size this datatype states,
    // which the checks compare with the file's own width for variable-length elements.
    Bytes b = datatype(0x19, size, datatype(0x10, 1, Bytes(4, 0)));
    b[1] = 1;
    return b;
}

// Version 1, rank 0 and no maxima: a scalar dataspace in 8 bytes.
Bytes scalar_v1() { return Bytes{1, 0, 0, 0, 0, 0, 0, 0}; }
Bytes simple_v1(const std::vector<std::uint64_t>& dims, const std::vector<std::uint64_t>& max = {}) {
    // The third byte is 1 when maxima follow; the dimensions come first and then the maxima, 8
    // bytes each.
    Bytes b{1, static_cast<std::uint8_t>(dims.size()), static_cast<std::uint8_t>(max.empty() ? 0 : 1), 0, 0, 0, 0, 0};
    for (std::uint64_t d : dims) put(b, d, 8);
    for (std::uint64_t m : max) put(b, m, 8);
    return b;
}
Bytes space_v2(std::uint8_t kind, const std::vector<std::uint64_t>& dims) {
    // Version 2 has no reserved bytes and carries a kind byte. The tests use 0 for scalar, 1 for
    // simple and 2 for null, and kind 3 is refused.
    Bytes b{2, static_cast<std::uint8_t>(dims.size()), 0, kind};
    for (std::uint64_t d : dims) put(b, d, 8);
    return b;
}

// An attribute message; version 1 pads name, datatype and dataspace to 8
// bytes, version 3 adds the name's character set.
Bytes attribute(std::uint8_t version, std::string_view name, const Bytes& type, const Bytes& space, const Bytes& data,
                std::uint8_t flags = 0) {
    // Version 1 writes a zero where later versions write flags, so flags given to a version 1
    // attribute are dropped.
    Bytes b{version, version == 1 ? std::uint8_t{0} : flags};
    // The name's length counts its NUL, so "abc" records 4. The field header is 8 bytes, so in
    // versions 1 and 2 the name starts at offset 8 and the NUL of "abc" sits at 11; version 3
    // inserts its character set byte first.
    put(b, name.size() + 1, 2);
    put(b, type.size(), 2);
    put(b, space.size(), 2);
    if (version == 3) b.push_back(1);
    const auto part = [&](const Bytes& bytes) {
        append(b, bytes);
        // Only version 1 pads, and only the name, datatype and dataspace; the data is appended
        // bare.
        if (version == 1) pad8(b);
    };
    Bytes n(name.begin(), name.end());
    n.push_back(0);
    part(n);
    part(type);
    part(space);
    append(b, data);
    return b;
}

// The owner that every refusal names after "of".
constexpr std::string_view kOwner = "the root group";

TEST(RawAttribute, AttributesOfEveryVersionAndKindPass) {
    // Data sizes follow from the datatype and dataspace. Three strings of 2 bytes take 6, and a
    // double takes 8. A variable-length element takes 16 with 8-byte addresses, so two take 32. An
    // empty list and a null dataspace take none.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"text_v1", attribute(1, "korvalin_version", fixed_string(1), scalar_v1(), Bytes{'2'})},
        {"text_v1_padded_message", [] {
             Bytes b = attribute(1, "korvalin_version", fixed_string(1), scalar_v1(), Bytes{'2'});
             pad8(b);
             return b;
         }()},
        {"list_v2", attribute(2, "components", fixed_string(2), simple_v1({3}), Bytes(6, 'x'))},
        {"float_v3", attribute(3, "period_deg", float64(), space_v2(0, {}), Bytes(8, 0))},
        {"vlen_v3", attribute(3, "meta_title", vlen_string(), space_v2(0, {}), Bytes(16, 0))},
        {"vlen_list_v1", attribute(1, "components", vlen_string(), simple_v1({2}, {2}), Bytes(32, 0))},
        {"null_dataspace", attribute(3, "nothing", float64(), space_v2(2, {}), Bytes{})},
        {"empty_list", attribute(2, "components", fixed_string(1), simple_v1({0}), Bytes{})},
        {"unlimited_maximum", attribute(2, "l", fixed_string(1), simple_v1({2}, {~std::uint64_t{0}}), Bytes(2, 'a'))},
        // A shared datatype is a reference (here to a committed datatype at
        // address 8), whatever its size says.
        {"shared_datatype", attribute(3, "t", Bytes{3, 2, 8, 0, 0, 0, 0, 0, 0, 0}, space_v2(0, {}), Bytes{}, 0x01)},
    };
    // A 64-byte file, so the committed datatype the shared case names at address 8 lies inside it.
    const Bytes file(64, 0);
    const Image with_room = image_of(file);
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        auto ok = check_attribute_message(with_room, body, kOwner);
        EXPECT_TRUE(ok) << ok.error();
    }
}

TEST(RawAttribute, AttributesWhoseSizesDisagreeAreRefused) {
    const Image image = image_of(Bytes{});
    // Offset 8 + 3 is the NUL of "abc", replaced here by 'd'; offset 8 + 1 puts a NUL inside the
    // name. Offsets 2, 4 and 6 hold the sizes of the name, datatype and dataspace, set below to 0,
    // 40 and 40.
    Bytes unterminated = attribute(1, "abc", fixed_string(1), scalar_v1(), Bytes{'2'});
    unterminated[8 + 3] = 'd';
    Bytes early_nul = attribute(2, "abc", fixed_string(1), scalar_v1(), Bytes{'2'});
    early_nul[8 + 1] = 0;
    Bytes zero_name = attribute(2, "abc", fixed_string(1), scalar_v1(), Bytes{'2'});
    put_at(zero_name, 2, 0, 2);
    Bytes long_type = attribute(2, "abc", fixed_string(1), scalar_v1(), Bytes{'2'});
    put_at(long_type, 4, 40, 2);
    Bytes long_space = attribute(2, "abc", fixed_string(1), scalar_v1(), Bytes{'2'});
    put_at(long_space, 6, 40, 2);
    // Worked counts: data_past_the_message declares one 4-byte element with 1 byte present;
    // list_past_the_message declares 3 × 2 = 6 bytes with 5 present; count_past_64_bits declares
    // 2^40 × 2^40 = 2^80 one-byte elements.
    const std::vector<std::tuple<const char*, Bytes, const char*>> cases = {
        {"cut_short", Bytes{1, 0, 4, 0}, "an attribute message of the root group is cut short"},
        {"version_4", Bytes{4, 0, 2, 0, 8, 0, 8, 0},
         "an attribute message of the root group has version 4, which the library does not read"},
        {"unknown_flag", attribute(2, "a", fixed_string(1), scalar_v1(), Bytes{'2'}, 0x04),
         "an attribute message of the root group has flags the library does not know"},
        {"name_not_ended_by_its_nul", unterminated,
         "an attribute message of the root group has a name of 3 bytes that does not end at its NUL"},
        {"nul_inside_the_name", early_nul,
         "an attribute message of the root group has a name of 3 bytes that does not end at its NUL"},
        {"name_of_no_bytes", zero_name, "an attribute message of the root group has a name past its end"},
        {"datatype_past_the_message", long_type,
         "attribute \"abc\" of the root group has a datatype past the end of its message"},
        {"dataspace_past_the_message", long_space,
         "attribute \"abc\" of the root group has a dataspace past the end of its message"},
        {"data_past_the_message", attribute(2, "abc", fixed_string(4), scalar_v1(), Bytes{'2'}),
         "attribute \"abc\" of the root group declares 4 bytes of data, but its message holds 1"},
        {"list_past_the_message", attribute(1, "components", fixed_string(2), simple_v1({3}), Bytes(5, 'x')),
         "attribute \"components\" of the root group declares 6 bytes of data, but its message holds 5"},
        {"count_past_64_bits",
         attribute(2, "l", fixed_string(1), simple_v1({1ull << 40, 1ull << 40}), Bytes(8, 0)),
         "attribute \"l\" of the root group declares more than 2^64 bytes of data, but its message holds 8"},
        // Counts past 128 bits saturate rather than wrap around to a size
        // the message holds: 2^189 elements, and 2^100 of 2^28 bytes.
        {"count_past_128_bits",
         attribute(2, "l", fixed_string(1), simple_v1({1ull << 63, 1ull << 63, 1ull << 63}), Bytes(8, 0)),
         "attribute \"l\" of the root group declares more than 2^64 bytes of data, but its message holds 8"},
        {"bytes_past_128_bits",
         attribute(2, "l", fixed_string(1u << 28), simple_v1({1ull << 50, 1ull << 50}), Bytes(8, 0)),
         "attribute \"l\" of the root group declares more than 2^64 bytes of data, but its message holds 8"},
        {"vlen_of_another_size", attribute(3, "meta_title", vlen_string(8), space_v2(0, {}), Bytes(16, 0)),
         "attribute \"meta_title\" of the root group has variable-length elements of 8 bytes, where this file "
         "stores them in 16"},
        {"datatype_cut_short", attribute(2, "abc", Bytes{0x13, 0, 0}, scalar_v1(), Bytes{}),
         "attribute \"abc\" of the root group has a datatype that is cut short"},
        {"rank_past_32", attribute(1, "abc", fixed_string(1), Bytes{1, 64, 0, 0, 0, 0, 0, 0}, Bytes{'2'}),
         "attribute \"abc\" of the root group: its dataspace has 64 dimensions, more than the 32 there can be"},
        {"dataspace_version_3", attribute(2, "abc", fixed_string(1), Bytes{3, 0, 0, 0}, Bytes{'2'}),
         "attribute \"abc\" of the root group: its dataspace has version 3, which the library does not read"},
        {"dataspace_kind_3", attribute(2, "abc", fixed_string(1), space_v2(3, {}), Bytes{'2'}),
         "attribute \"abc\" of the root group: its dataspace is of kind 3, which the library does not know"},
        {"scalar_with_dimensions", attribute(2, "abc", fixed_string(1), space_v2(0, {1}), Bytes{'2'}),
         "attribute \"abc\" of the root group: its dataspace has dimensions but is not simple"},
        {"dimensions_cut_short", attribute(2, "abc", fixed_string(1), Bytes{1, 1, 0, 0, 0, 0, 0, 0, 1}, Bytes{'2'}),
         "attribute \"abc\" of the root group: its dataspace is cut short"},
        {"dimension_past_its_maximum", attribute(2, "abc", fixed_string(1), simple_v1({3}, {2}), Bytes(3, 'a')),
         "attribute \"abc\" of the root group: its dataspace has dimension 0 of 3, past its maximum of 2"},
        {"datatype_shared_from_outside_the_file",
         attribute(3, "t", Bytes{3, 2, 0, 1, 0, 0, 0, 0, 0, 0}, space_v2(0, {}), Bytes{}, 0x01),
         "attribute \"t\" of the root group has a datatype that is shared from an object header at address 256, "
         "outside the 0-byte file"},
        {"dataspace_in_a_missing_table", attribute(3, "t", float64(), Bytes{3, 1, 0, 0, 0, 0, 0, 0, 0, 0}, Bytes{}, 0x02),
         "attribute \"t\" of the root group has a dataspace that is kept in a table of shared messages, which the "
         "file does not have"},
    };
    // In datatype_shared_from_outside_the_file, the address bytes 0 and 1 read little-endian as
    // 256, outside the empty image; in dataspace_in_a_missing_table, flag 0x02 marks the dataspace
    // as shared.
    for (const auto& [name, body, message] : cases) {
        SCOPED_TRACE(name);
        auto ok = check_attribute_message(image, body, kOwner);
        ASSERT_FALSE(ok);
        EXPECT_EQ(ok.error(), message);
    }
}

// --- Shared messages ----------------------------------------------------------------------

TEST(RawShared, ReferencesTheLibraryCanFollowPass) {
    // A 64-byte file, so the header addresses 16 and 32 lie inside it.
    Bytes file(64, 0);
    Image image = image_of(file);
    // Version 1: the version and seven zero bytes, then the name's offset and the header's
    // address.
    Bytes v1{1, 0, 0, 0, 0, 0, 0, 0};
    put(v1, 0, 8);   // the name's offset
    put(v1, 16, 8);  // the header
    // Versions 2 and 3: the version, kind 2, then the header's address.
    Bytes v2{2, 2};
    put(v2, 16, 8);
    Bytes v3{3, 2};
    put(v3, 32, 8);
    for (const Bytes& body : {v1, v2, v3}) EXPECT_TRUE(check_shared_reference(image, body));
    // With the table present, a kind 1 reference passes even though its eight bytes name no
    // address inside the 64-byte file.
    image.shared_messages = true;
    EXPECT_TRUE(check_shared_reference(image, Bytes{3, 1, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(RawShared, ReferencesThatLeadNowhereAreRefused) {
    Bytes file(64, 0);
    const Image image = image_of(file);
    Bytes v3{3, 2};
    // Every byte of the header address is 0xFF.
    put(v3, kUndefined, 8);
    // Bytes{3, 1, 0, 0} is refused for the missing table, not as cut short; Bytes{2, 2, 0, 0}
    // holds only two of the address's eight bytes.
    const std::vector<std::tuple<const char*, Bytes, const char*>> cases = {
        {"cut_short", Bytes{3}, "is a shared message cut short"},
        {"version_4", Bytes{4, 2}, "is a shared message of version 4, which the library does not read"},
        {"kind_3", Bytes{3, 3}, "is a shared message of kind 3, which the library does not know"},
        {"in_a_table_the_file_lacks", Bytes{3, 1, 0, 0}, "is kept in a table of shared messages, which the file does not have"},
        {"header_at_the_undefined_address", v3,
         "is shared from an object header at address 18446744073709551615, outside the 64-byte file"},
        {"address_cut_short", Bytes{2, 2, 0, 0}, "is a shared message cut short"},
    };
    for (const auto& [name, body, message] : cases) {
        SCOPED_TRACE(name);
        auto ok = check_shared_reference(image, body);
        ASSERT_FALSE(ok);
        EXPECT_EQ(ok.error(), message);
    }
}

// --- The superblock -------------------------------------------------------------------------

// A superblock of `version` with addresses of `offsets` bytes and lengths of
// `lengths` bytes: the base address, the extension's, the end of the file
// and the root group's header (versions 0 and 1: in the root group's
// symbol table entry, after the driver information block's address).
Bytes superblock(std::uint8_t version, std::uint64_t root, std::uint64_t extension = kUndefined,
                 std::uint64_t end = 0, std::uint64_t base = 0, std::size_t offsets = 8, std::size_t lengths = 8) {
    Bytes b;
    // The 8-byte format signature, followed by the version byte at offset 8.
    append(b, std::string_view("\x89HDF\r\n\x1a\n", 8));
    b.push_back(version);
    const auto address = [&](std::uint64_t value) {
        // The undefined address is every byte 0xFF at the field's width; put cannot produce that
        // past 8 bytes, because it pads with zeros.
        if (value == kUndefined) b.insert(b.end(), offsets, 0xFF);
        else put(b, value, offsets);
    };
    if (version >= 2) {
        // In versions 2 and 3 the address and length widths sit at offsets 9 and 10, then a flags
        // byte, four addresses and a zero checksum follow.
        b.insert(b.end(), {static_cast<std::uint8_t>(offsets), static_cast<std::uint8_t>(lengths), 0});
        address(base);
        address(extension);
        address(end);
        address(root);
        put(b, 0, 4);
    } else {
        // In versions 0 and 1, four zero bytes come first, so the address and length widths sit at
        // offsets 13 and 14, followed by a zero byte.
        b.insert(b.end(), {0, 0, 0, 0, static_cast<std::uint8_t>(offsets), static_cast<std::uint8_t>(lengths), 0});
        put(b, 4, 2);
        put(b, 16, 2);
        put(b, 0, 4);
        // Version 1 has four more bytes before the addresses.
        if (version == 1) put(b, 0, 4);
        address(base);
        address(extension);
        address(end);
        // The fourth address is written as undefined.
        address(kUndefined);
        put(b, 0, lengths);  // the root entry's name offset
        // The root group's entry holds its name offset in a length's width, then its header's
        // address, then 24 zero bytes.
        address(root);
        put(b, 0, 24);
    }
    return b;
}

TEST(RawSuperblock, TheRootHeaderAddressOfEveryVersion) {
    for (const std::uint8_t version : std::initializer_list<std::uint8_t>{0, 1, 2, 3}) {
        SCOPED_TRACE(static_cast<int>(version));
        // The root sits at 96 + version, so each version reads back a distinct address.
        const Bytes file = superblock(version, 96 + version);
        EXPECT_EQ(root_header_address(image_of(file)), std::optional<std::uint64_t>(96 + version));
        // After a user block, where the base address is.
        Bytes after(512, 0xAB);
        append(after, file);
        EXPECT_EQ(root_header_address(Image{std::span<const std::uint8_t>(after), 512, 8, 8}),
                  std::optional<std::uint64_t>(96 + version));
        // The root group's entry begins with a length, then an address.
        const Bytes narrow = superblock(version, 96 + version, kUndefined, 0, 0, 4, 8);
        EXPECT_EQ(root_header_address(Image{std::span<const std::uint8_t>(narrow), 0, 4, 8}),
                  std::optional<std::uint64_t>(96 + version));
    }
    Bytes unknown = superblock(3, 96);
    // Byte 8 is the version, and 4 is past the versions read.
    unknown[8] = 4;
    EXPECT_EQ(root_header_address(image_of(unknown)), std::nullopt);
    // Eight zero bytes hold no signature.
    EXPECT_EQ(root_header_address(image_of(Bytes(8, 0))), std::nullopt);
}

// The superblock is where the library looks for it: at 0, then at 512,
// 1024, 2048 and on below the file's length, the first found; every
// address counts from there.
TEST(RawSuperblock, FoundWhereTheLibraryLooksForIt) {
    const auto at = [](std::size_t offset, const Bytes& sb, std::size_t size) {
        // A user block of `offset` bytes of 0xAB, the superblock, then zeros up to `size`.
        Bytes file(offset, 0xAB);
        append(file, sb);
        if (file.size() < size) file.resize(size, 0);
        return file;
    };
    struct Case {
        const char* name;
        Bytes file;
        std::optional<std::uint64_t> base;
    };
    const Bytes v0 = superblock(0, 96);
    const Bytes v2 = superblock(2, 96);
    // Offset 2048 is searched in a 2248-byte file, because the offsets searched only have to lie
    // below the file's length. Offset 300 is not searched. A refused version at 0 ends the search,
    // even though a valid superblock lies at 512.
    const std::vector<Case> cases = {
        {"at_0", at(0, v0, 4096), 0},
        {"after_a_user_block_of_512", at(512, v2, 4096), 512},
        {"after_a_user_block_of_2048", at(2048, v0, 2048 + 200), 2048},
        {"the_first_of_two", [&] { Bytes f = at(512, v0, 4096); place(f, 1024, v2); return f; }(), 512},
        {"not_at_a_power_of_two", at(300, v0, 4096), std::nullopt},
        // The first signature is the superblock, whatever follows.
        {"the_first_of_a_version_the_library_refuses",
         [&] { Bytes f = at(0, v0, 4096); f[8] = 9; place(f, 512, v2); return f; }(), std::nullopt},
        {"signature_cut_short", Bytes(v0.begin(), v0.begin() + 7), std::nullopt},
        {"no_bytes", Bytes{}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = find_superblock(c.file);
        ASSERT_EQ(found.has_value(), c.base.has_value());
        if (!found) continue;
        EXPECT_EQ(found->base, *c.base);
        // The root is reported as stored, 96, whatever the base.
        EXPECT_EQ(found->root, 96u);
    }
}

TEST(RawSuperblock, SizesAndAddressesOfEveryVersion) {
    for (const std::uint8_t version : std::initializer_list<std::uint8_t>{0, 1, 2, 3}) {
        for (const auto& [offsets, lengths] : std::vector<std::pair<std::size_t, std::size_t>>{
                 {8, 8}, {4, 8}, {8, 4}, {2, 2}, {16, 32}, {32, 16}}) {
            SCOPED_TRACE(std::to_string(version) + ": " + std::to_string(offsets) + ", " + std::to_string(lengths));
            Bytes file = superblock(version, 136, 400, 600, 0, offsets, lengths);
            // Sized to the stated end of 600, so the file is not truncated.
            file.resize(600, 0);
            const auto found = find_superblock(file);
            ASSERT_TRUE(found);
            EXPECT_EQ(found->version, version);
            EXPECT_EQ(found->offset_size, offsets);
            EXPECT_EQ(found->length_size, lengths);
            EXPECT_EQ(found->root, 136u);
            EXPECT_EQ(found->extension, 400u);
            EXPECT_FALSE(found->truncated);
        }
    }
    // Every byte of an address 0xFF: the undefined address, in any width.
    const auto none = find_superblock(superblock(0, 96, kUndefined, 0, 0, 4, 4));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->extension, kUndefined);
}

TEST(RawSuperblock, OnesTheLibraryRefusesAreNotFound) {
    // Each case changes one field: the version at 8, the address width at 9 in version 2, and the
    // length width at 14 and the address width at 13 in versions 0 and 1.
    Bytes version_4 = superblock(3, 96);
    version_4[8] = 4;
    Bytes offsets_3 = superblock(2, 96);
    offsets_3[9] = 3;
    Bytes lengths_0 = superblock(0, 96);
    lengths_0[14] = 0;
    Bytes offsets_64 = superblock(1, 96);
    offsets_64[13] = 64;
    for (const Bytes& file : {version_4, offsets_3, lengths_0, offsets_64}) EXPECT_FALSE(find_superblock(file));
}

// The library refuses a file shorter than the end its superblock states,
// moved by as much as the signature lies past the base the superblock
// states, before it reads anything else; bytes of a superblock past the end
// of the file read as zeros.
TEST(RawSuperblock, AFileShorterThanItsStatedEndIsTruncated) {
    const auto truncated = [](const Bytes& file) {
        // Requires that a superblock be found, then reports its truncated flag.
        const auto found = find_superblock(file);
        EXPECT_TRUE(found);
        return found && found->truncated;
    };
    // The stated end is 1000, and the file is padded to exactly that.
    Bytes whole = superblock(0, 96, kUndefined, 1000);
    whole.resize(1000, 0);
    EXPECT_FALSE(truncated(whole));
    // One byte short of the stated end.
    EXPECT_TRUE(truncated(Bytes(whole.begin(), whole.end() - 1)));
    // A user block of 512 bytes the superblock does not count.
    Bytes after(512, 0);
    // The stated base stays 0 while the signature sits at 512, so the end moves to 1000 + 512 =
    // 1512, exactly the file's length.
    append(after, whole);
    EXPECT_FALSE(truncated(after));
    EXPECT_TRUE(truncated(Bytes(after.begin(), after.end() - 1)));
    // One it counts: its stated base is 512, its end counted from 0.
    Bytes counted(512, 0);
    // Here the signature at 512 agrees with the stated base, so the end stays at 1512 with nothing
    // added.
    append(counted, superblock(2, 96, kUndefined, 1512, 512));
    counted.resize(1512, 0);
    EXPECT_FALSE(truncated(counted));
    EXPECT_TRUE(truncated(Bytes(counted.begin(), counted.end() - 1)));
    // No file can reach an undefined end.
    EXPECT_TRUE(truncated(superblock(3, 96, kUndefined, kUndefined)));
    // Cut inside the superblock: the end reads as 0.
    const auto cut = find_superblock(Bytes(whole.begin(), whole.begin() + 30));
    ASSERT_TRUE(cut);
    EXPECT_FALSE(cut->truncated);
    EXPECT_EQ(cut->root, 0u);
}

// --- Dense storage, symbol tables and their B-trees ---------------------------------------------

Bytes storage_info(std::uint8_t flags, std::uint64_t heap, std::uint64_t names, std::uint64_t order,
                   std::size_t index_size) {
    // Version 0 and the flags. Flag 1 adds a field of `index_size` bytes, and flag 2 adds an order
    // index address after the heap and name index addresses. Link messages take 8 bytes for that
    // field and attribute messages take 2.
    Bytes b{0, flags};
    if ((flags & 1) != 0) put(b, 0, index_size);
    put(b, heap, 8);
    put(b, names, 8);
    if ((flags & 2) != 0) put(b, order, 8);
    return b;
}

// A fractal heap's header up to its doubling table: signature, version,
// sizes, flags, the largest managed object, the next huge object's id, the
// B-tree of huge objects, then eight counts and an address with the huge
// objects' count last, the tiny objects' size and count, and the table:
// its width, first and largest direct block sizes, the heap's size in bits,
// the root's rows and address.
struct HeapTable {
    std::uint64_t width = 4;
    std::uint64_t first = 512;
    std::uint64_t direct = 65536;
    std::uint64_t bits = 32;
};
Bytes fractal_heap(std::uint64_t huge_tree, std::uint64_t huge_objects, const HeapTable& table = {}) {
    Bytes b;
    append(b, "FRHP");
    b.insert(b.end(), {0, 7, 0, 0, 0, 0, 0, 0, 0, 0});
    put(b, 0, 8);
    put(b, huge_tree, 8);
    for (int i = 0; i < 7; ++i) put(b, 0, 8);
    put(b, huge_objects, 8);
    put(b, 0, 8);
    put(b, 0, 8);
    put(b, table.width, 2);
    put(b, table.first, 8);
    put(b, table.direct, 8);
    put(b, table.bits, 2);
    put(b, 1, 2);
    put(b, kUndefined, 8);
    put(b, 0, 2);
    return b;
}

// A version 2 B-tree's header (of an attribute name index, type 8):
// signature, version, type, node size, record size, depth, split and merge
// percentages, then its root's address (none: an empty tree) and record
// count.
Bytes btree_header(std::uint32_t node, std::uint16_t record, std::uint8_t version = 0, std::uint16_t depth = 0,
                   std::uint64_t root = kUndefined, std::uint16_t root_records = 0) {
    Bytes b;
    append(b, "BTHD");
    b.push_back(version);
    b.push_back(8);
    put(b, node, 4);
    put(b, record, 2);
    put(b, depth, 2);
    b.push_back(100);
    b.push_back(40);
    put(b, root, 8);
    put(b, root_records, 2);
    return b;
}

// A node of a version 2 B-tree of type 8, `size` bytes: a leaf (`leaf`) or an
// internal node; its records of `record` bytes each carry `flags` after an
// 8-byte heap id, and an internal node's children follow them, each its
// address and a one-byte record count.
Bytes btree_v2_node(bool leaf, std::size_t size, std::size_t record, std::size_t records, std::uint8_t flags = 0,
                    const std::vector<std::pair<std::uint64_t, std::uint8_t>>& children = {}) {
    Bytes b;
    append(b, leaf ? "BTLF" : "BTIN");
    b.insert(b.end(), {0, 8});
    for (std::size_t i = 0; i < records; ++i) {
        Bytes r(record, 0);
        r[8] = flags;
        append(b, r);
    }
    for (const auto& [address, count] : children) {
        put(b, address, 8);
        b.push_back(count);
    }
    b.resize(size, 0);
    return b;
}

TEST(RawStorageInfo, DenseStorageTheFileHoldsPasses) {
    Bytes file(512, 0);
    // A fractal heap at 320 and B-tree headers at 64 and 96, all inside the 512-byte file; the
    // trees have no root, so no node is read.
    place(file, 320, fractal_heap(kUndefined, 0));
    place(file, 64, btree_header(64, 11));
    place(file, 96, btree_header(64, 9));
    const Image image = image_of(file);
    for (const std::uint16_t type : {kLinkInfoMessage, kAttributeInfoMessage}) {
        const std::size_t index = type == kLinkInfoMessage ? 8 : 2;
        SCOPED_TRACE(type);
        // Both addresses are undefined, so nothing is stored densely and nothing is looked up.
        EXPECT_TRUE(check_storage_info_message(image, type, storage_info(0, kUndefined, kUndefined, 0, index)));
        EXPECT_TRUE(check_storage_info_message(image, type, storage_info(0, 320, 64, 0, index)));
        // Flags 3 add the extra field and the order index at 96.
        EXPECT_TRUE(check_storage_info_message(image, type, storage_info(3, 320, 64, 96, index)));
        EXPECT_TRUE(check_storage_info_message(image, type, storage_info(3, 320, 64, kUndefined, index)));
        // Compact storage: what the indexes say is not looked at.
        EXPECT_TRUE(check_storage_info_message(image, type, storage_info(2, kUndefined, 5, 7, index)));
    }
}

TEST(RawStorageInfo, DenseStorageTheFileDoesNotHoldIsRefused) {
    Bytes file(512, 0);
    place(file, 320, fractal_heap(kUndefined, 0));
    place(file, 64, btree_header(64, 11));
    // The headers: records of 0 bytes at 96, nodes of 21 bytes at 128, version 1 at 160, and nodes
    // of 3137339904 bytes at 192.
    place(file, 96, btree_header(64, 0));
    place(file, 128, btree_header(21, 11));
    place(file, 160, btree_header(64, 11, 1));
    place(file, 192, btree_header(3137339904u, 11));
    const Image image = image_of(file);
    // In cut_short, flag 1 asks for an 8-byte field in a link message, but the body gives 2 bytes
    // and ends 6 short. Address 64 holds a B-tree header rather than a heap, and 320 holds a heap
    // rather than a B-tree. 1ull << 40 is 1099511627776.
    const std::vector<std::tuple<const char*, std::uint16_t, Bytes, const char*>> cases = {
        {"version_1", kLinkInfoMessage, Bytes{1, 0}, "has version 1, which the library does not read"},
        {"unknown_flag", kAttributeInfoMessage, Bytes{0, 4}, "has flags the library does not know"},
        {"cut_short", kLinkInfoMessage, storage_info(1, 320, 64, 0, 2), "is cut short"},
        {"heap_at_another_structure", kAttributeInfoMessage, storage_info(0, 64, 64, 0, 2),
         "names a fractal heap at address 64, where the file holds none"},
        {"heap_past_the_file", kLinkInfoMessage, storage_info(0, 4096, 64, 0, 8),
         "names a fractal heap at address 4096, where the file holds none"},
        {"heap_without_its_name_index", kAttributeInfoMessage, storage_info(0, 320, kUndefined, 0, 2),
         "names a fractal heap without the index of its names"},
        {"name_index_at_the_heap", kAttributeInfoMessage, storage_info(0, 320, 320, 0, 2),
         "names a B-tree at address 320, where the file holds none"},
        {"order_index_past_the_file", kLinkInfoMessage, storage_info(2, 320, 64, 1ull << 40, 8),
         "names a B-tree at address 1099511627776, where the file holds none"},
        {"records_of_no_bytes", kAttributeInfoMessage, storage_info(0, 320, 96, 0, 2),
         "names a B-tree whose nodes of 64 bytes hold no record of 0 bytes"},
        {"nodes_too_small_for_a_record", kLinkInfoMessage, storage_info(0, 320, 128, 0, 8),
         "names a B-tree whose nodes of 21 bytes hold no record of 11 bytes"},
        {"order_index_of_version_1", kLinkInfoMessage, storage_info(2, 320, 64, 160, 8),
         "names a B-tree of version 1, which the library does not read"},
        {"nodes_larger_than_the_file", kAttributeInfoMessage, storage_info(0, 320, 192, 0, 2),
         "names a B-tree whose nodes of 3137339904 bytes are larger than the 512-byte file"},
    };
    for (const auto& [name, type, body, message] : cases) {
        SCOPED_TRACE(name);
        auto ok = check_storage_info_message(image, type, body);
        ASSERT_FALSE(ok);
        EXPECT_EQ(ok.error(), message);
    }
}

// Closing a heap that names a B-tree of huge objects but counts none, the
// library deletes the B-tree, which it cannot in a file open for reading;
// opening a heap, it sets up one entry a row of its doubling table for as
// many rows as the heap's size in bits allows past the first row's, which
// wraps around below them.
TEST(RawStorageInfo, HeapsTheLibraryMishandlesAreRefused) {
    Bytes file(2048, 0);
    // Each heap is 142 bytes and they are placed 144 apart, so none overlaps. The huge objects'
    // B-tree address sits at offset 22 of each heap; 0x300 is the 768 in the message.
    const std::vector<std::pair<std::uint64_t, Bytes>> heaps = {
        {16, fractal_heap(kUndefined, 0)},
        {160, fractal_heap(0x300, 2)},
        {304, fractal_heap(0x300, 0)},
        {448, fractal_heap(kUndefined, 0, {.width = 3})},
        {592, fractal_heap(kUndefined, 0, {.width = 0})},
        {736, fractal_heap(kUndefined, 0, {.first = 500})},
        {880, fractal_heap(kUndefined, 0, {.direct = 256})},
        {1024, fractal_heap(kUndefined, 0, {.direct = std::uint64_t{4} << 30})},
        {1168, fractal_heap(kUndefined, 0, {.bits = 10})},
        {1312, fractal_heap(kUndefined, 0, {.bits = 11})},
        {1456, fractal_heap(kUndefined, 0, {.bits = 65})},
        {1600, fractal_heap(kUndefined, 0, {.width = 1, .first = 1, .direct = 1, .bits = 64})},
    };
    for (const auto& [at, heap] : heaps) place(file, at, heap);
    // One name index at 1800 serves every case.
    place(file, 1800, btree_header(64, 11));
    // A heap signature 8 bytes before the end of the 2048-byte file, too short for the 142-byte
    // header.
    place(file, 2040, body_of("FRHP"));
    const Image image = image_of(file);
    // Four heaps pass: the default table, huge objects counted along with their B-tree, a heap of
    // exactly 11 bits, and blocks of 1 byte with 64 bits.
    for (const std::uint64_t at : {16u, 160u, 1312u, 1600u}) {
        SCOPED_TRACE(at);
        EXPECT_TRUE(check_storage_info_message(image, kAttributeInfoMessage, storage_info(0, at, 1800, 0, 2)));
    }
    // With width 4 and first blocks of 512, the first row spans 4 × 512 = 2048 bytes, which is
    // 2^11, hence 11 bits. A heap of 10 bits cannot hold that row, and 65 bits exceed the 64 bits
    // of a length.
    const std::string table = "names a fractal heap whose doubling table ";
    const std::vector<std::tuple<const char*, std::uint64_t, std::string>> cases = {
        {"huge_object_tree_without_huge_objects", 304,
         "names a fractal heap with a B-tree of huge objects at address 768 but no such object, which the library "
         "cannot close in a file open for reading"},
        {"width_not_a_power_of_two", 448, table + "is 3 blocks wide, which is not a power of two"},
        {"no_width", 592, table + "is 0 blocks wide, which is not a power of two"},
        {"first_blocks_not_a_power_of_two", 736, table + "starts with blocks of 500 bytes, which is not a power of two"},
        {"direct_blocks_smaller_than_the_first", 880,
         table + "has direct blocks of up to 256 bytes, where a power of two from 512 to 2147483648 belongs"},
        {"direct_blocks_past_the_limit", 1024,
         table + "has direct blocks of up to 4294967296 bytes, where a power of two from 512 to 2147483648 belongs"},
        {"heap_smaller_than_its_first_row", 1168,
         table + "spans 10 bits of heap, where its first row takes 11 and lengths hold 64"},
        {"heap_larger_than_a_length", 1456,
         table + "spans 65 bits of heap, where its first row takes 11 and lengths hold 64"},
        {"heap_cut_short", 2040, "names a fractal heap at address 2040 cut short by the end of the 2048-byte file"},
    };
    for (const auto& [name, at, message] : cases) {
        SCOPED_TRACE(name);
        auto ok = check_storage_info_message(image, kAttributeInfoMessage, storage_info(0, at, 1800, 0, 2));
        ASSERT_FALSE(ok);
        EXPECT_EQ(ok.error(), message);
    }
}

// The nodes of a version 2 B-tree as the library reads them: it checksums
// each over the records its parent (or the header, for the root) counts,
// past the node when they do not fit; and it looks an attribute flagged as
// shared up in the table of shared messages' heap, which a file without
// the table never opened.
class RawBtreeNodes : public ::testing::Test {
protected:
    // Leaves of 512 bytes hold (512 - 10) / 11 = 45 records of 11 bytes; an
    // internal node, with pointers of 8 + 1 bytes, (512 - 10 - 9) / 20 = 24.
    static constexpr std::uint32_t kNode = 512;
    // Records of 11 bytes: an 8-byte heap id, the flags byte at offset 8 and two more bytes.
    static constexpr std::uint16_t kRecord = 11;
    // The 26-byte header at 64 and the 142-byte heap at 128 both end below kRoot.
    static constexpr std::uint64_t kHeader = 64;
    static constexpr std::uint64_t kHeap = 128;  // the attributes' heap
    static constexpr std::uint64_t kRoot = 512;

    // A file of one B-tree: the header, a root `root` at kRoot and the
    // nodes after it, each kNode bytes.
    Image tree(std::uint16_t depth, std::uint16_t root_records, const std::vector<Bytes>& nodes) {
        // The file ends right after the last node, so a tree with no nodes leaves its root at the
        // end of the file.
        file_.assign(kRoot + nodes.size() * kNode, 0);
        place(file_, kHeader, btree_header(kNode, kRecord, 0, depth, kRoot, root_records));
        place(file_, kHeap, fractal_heap(kUndefined, 0));
        // Node i sits at kRoot + i * kNode, with the root first.
        for (std::size_t i = 0; i < nodes.size(); ++i) place(file_, kRoot + i * kNode, nodes[i]);
        return image_of(file_);
    }
    static std::uint64_t node_at(std::size_t i) { return kRoot + i * kNode; }
    // An internal root of `records` records over as many leaves plus one,
    // the nodes after it; `count` records in each leaf.
    static std::vector<Bytes> two_levels(std::size_t records, std::uint8_t count, std::uint8_t flags = 0) {
        // Each child pointer names the next leaf after the root and claims `count` records, the
        // number that leaf is held to.
        std::vector<std::pair<std::uint64_t, std::uint8_t>> children;
        for (std::size_t i = 0; i <= records; ++i) children.emplace_back(node_at(i + 1), count);
        std::vector<Bytes> nodes{btree_v2_node(false, kNode, kRecord, records, 0, children)};
        // Every leaf holds `count` records, each carrying `flags`.
        for (std::size_t i = 0; i <= records; ++i) nodes.push_back(btree_v2_node(true, kNode, kRecord, count, flags));
        return nodes;
    }
    std::expected<void, std::string> check(const Image& image, bool shared_messages = false) {
        // Copies the image, so shared_messages changes only this check.
        Image with = image;
        with.shared_messages = shared_messages;
        // The attributes' name index at kHeader and heap at kHeap, with the 2-byte field of
        // attribute messages.
        return check_storage_info_message(with, kAttributeInfoMessage, storage_info(0, kHeap, kHeader, 0, 2));
    }

    Bytes file_;
};

TEST_F(RawBtreeNodes, NodesWithinTheirRoomPass) {
    // 45 records, exactly the room of a 512-byte leaf.
    EXPECT_TRUE(check(tree(0, 45, {btree_v2_node(true, kNode, kRecord, 45)})));
    // 24 records in an internal root, its full room, over 25 full leaves.
    EXPECT_TRUE(check(tree(1, 24, two_levels(24, 45))));
    // Flagged as shared where the file has the table.
    EXPECT_TRUE(check(tree(1, 2, two_levels(2, 3, 0x02)), true));
}

TEST_F(RawBtreeNodes, NodesTheLibraryMisreadsAreRefused) {
    std::vector<Bytes> looped = two_levels(1, 1);
    // Both of the root's children name 1024.
    looped[0] = btree_v2_node(false, kNode, kRecord, 1, 0, {{node_at(1), 1}, {node_at(1), 1}});
    std::vector<Bytes> wrong_type = two_levels(1, 1);
    // Byte 5 of a node is its type, after the 4-byte signature and the version; node 2 sits at
    // 1536.
    wrong_type[2][5] = 5;
    std::vector<Bytes> internal_for_leaf = two_levels(1, 1);
    // An internal node where depth 1 calls for a leaf.
    internal_for_leaf[2] = btree_v2_node(false, kNode, kRecord, 1);
    // The counts under test come from the header for the root and from the root's child pointers
    // for the leaves, never from the nodes themselves. With no nodes, the 512-byte file ends at
    // the root's address.
    const std::vector<std::tuple<const char*, std::uint16_t, std::uint16_t, std::vector<Bytes>, const char*>> cases = {
        {"leaf_root_one_record_over", 0, 46, {btree_v2_node(true, kNode, kRecord, 45)},
         "names a B-tree whose node at address 512 holds 46 records, where its nodes of 512 bytes at depth 0 have "
         "room for 45"},
        {"internal_root_one_record_over", 1, 25, two_levels(24, 1),
         "names a B-tree whose node at address 512 holds 25 records, where its nodes of 512 bytes at depth 1 have "
         "room for 24"},
        {"damaged_root_count", 0, 49921, {btree_v2_node(true, kNode, kRecord, 1)},
         "names a B-tree whose node at address 512 holds 49921 records, where its nodes of 512 bytes at depth 0 "
         "have room for 45"},
        {"leaf_one_record_over", 1, 1, two_levels(1, 46),
         "names a B-tree whose node at address 1536 holds 46 records, where its nodes of 512 bytes at depth 0 have "
         "room for 45"},
        {"root_past_the_file", 0, 1, {},
         "names a B-tree with no node at address 512"},
        {"child_reached_twice", 1, 1, looped, "names a B-tree that leads to the node at address 1024 twice"},
        {"node_of_another_tree", 1, 1, wrong_type, "names a B-tree of type 8 with a node of type 5 at address 1536"},
        {"internal_node_for_a_leaf", 1, 1, internal_for_leaf, "names a B-tree with no node at address 1536"},
        {"attribute_kept_in_a_table_the_file_lacks", 1, 2, two_levels(2, 3, 0x02),
         "names a B-tree of an attribute kept in a table of shared messages, which the file does not have"},
    };
    for (const auto& [name, depth, root_records, nodes, message] : cases) {
        SCOPED_TRACE(name);
        auto ok = check(tree(depth, root_records, nodes));
        ASSERT_FALSE(ok);
        EXPECT_EQ(ok.error(), message);
    }
}

// A node of a version 1 B-tree: signature, type, level, children used,
// siblings, then keys (of `key` bytes) and children in turn.
Bytes btree_node(std::uint8_t type, std::uint8_t level, const std::vector<std::uint64_t>& children, std::size_t key) {
    // Each child pairs a key of `key` bytes with an 8-byte address, and one more key closes the
    // list, giving 24 + children × (key + 8) + key bytes.
    Bytes b;
    append(b, "TREE");
    b.push_back(type);
    b.push_back(level);
    // The number of children used, in two bytes at offset 6, followed by both sibling addresses
    // left undefined.
    put(b, children.size(), 2);
    put(b, kUndefined, 8);
    put(b, kUndefined, 8);
    for (std::uint64_t child : children) {
        put(b, 0, key);
        put(b, child, 8);
    }
    put(b, 0, key);
    return b;
}

Bytes symbol_node() {
    // "SNOD", a version of 1 and three zero bytes, padded to 48 bytes with no entries.
    Bytes b;
    append(b, "SNOD");
    put(b, 1, 4);
    b.resize(8 + 40, 0);
    return b;
}

TEST(RawBtree, TreesOfEveryDepthPass) {
    Bytes file(1024, 0);
    // A level-1 root over two level-0 nodes, whose children are the three symbol table nodes; type
    // 0 with 8-byte keys.
    place(file, 100, btree_node(0, 1, {200, 300}, 8));
    place(file, 200, btree_node(0, 0, {400, 500}, 8));
    place(file, 300, btree_node(0, 0, {600}, 8));
    for (const std::size_t at : std::initializer_list<std::size_t>{400, 500, 600}) place(file, at, symbol_node());
    // A chunk index of a rank-1 dataset: keys of size, mask and two offsets.
    place(file, 700, btree_node(1, 0, {5000, 6000}, 24));
    // A node with no children passes.
    place(file, 800, btree_node(1, 0, {}, 24));
    const Image image = image_of(file);
    // The arguments are the root's address, the node type and the key size.
    EXPECT_TRUE(check_v1_btree(image, 100, 0, 8));
    EXPECT_TRUE(check_v1_btree(image, 700, 1, 24));
    EXPECT_TRUE(check_v1_btree(image, 800, 1, 24));
}

TEST(RawBtree, TreesThatLeadOutsideTheFileAreRefused) {
    Bytes file(1024, 0);
    // The root names itself as its second child.
    place(file, 100, btree_node(0, 1, {200, 100}, 8));
    place(file, 200, btree_node(0, 0, {400}, 8));
    place(file, 400, symbol_node());
    // An undefined child is refused as a B-tree node under a level-1 node and as a symbol table
    // node under a level-0 node.
    place(file, 500, btree_node(0, 1, {kUndefined}, 8));
    place(file, 600, btree_node(0, 0, {kUndefined}, 8));
    // A type 1 node where type 0 is asked for.
    place(file, 700, btree_node(1, 0, {1}, 24));
    // Its child at 200 holds a B-tree node, not "SNOD".
    place(file, 800, btree_node(0, 0, {200}, 8));
    // Sixty children need 24 + 60 × 16 + 8 = 992 bytes, and 900 + 992 runs past the 1024-byte
    // file; only the 24-byte node header, with a count of 60, is placed.
    Bytes long_node = btree_node(0, 0, {400}, 8);
    put_at(long_node, 6, 60, 2);
    place(file, 900, Bytes(long_node.begin(), long_node.begin() + 24));
    put_at(file, 900 + 6, 60, 2);
    const Image image = image_of(file);
    const std::vector<std::tuple<const char*, std::uint64_t, unsigned, const char*>> cases = {
        {"root_past_the_file", 4096, 0, "has no B-tree node at address 4096"},
        {"root_at_the_undefined_address", kUndefined, 0, "has no B-tree node at address 18446744073709551615"},
        {"node_reached_twice", 100, 0, "leads to the B-tree node at address 100 twice"},
        {"child_at_the_undefined_address", 500, 0, "has no B-tree node at address 18446744073709551615"},
        {"leaf_at_the_undefined_address", 600, 0, "has no symbol table node at address 18446744073709551615"},
        {"node_of_another_type", 700, 0, "has a B-tree node of type 1 at address 700, where one of type 0 belongs"},
        {"leaf_that_is_no_symbol_table_node", 800, 0, "has no symbol table node at address 200"},
        {"node_past_the_file", 900, 0, "has a B-tree node at address 900 that runs past the end of the 1024-byte file"},
    };
    for (const auto& [name, root, type, message] : cases) {
        SCOPED_TRACE(name);
        // Every case asks for type 0 with 8-byte keys.
        auto ok = check_v1_btree(image, root, type, 8);
        ASSERT_FALSE(ok);
        EXPECT_EQ(ok.error(), message);
    }
}

TEST(RawLayout, ChunkIndexOfTheOlderFormatIsWalked) {
    Bytes file(512, 0);
    // Keys of 8 + 8 × 2 = 24 bytes. The level-0 child at 4096 lies past the 512-byte file and
    // still passes, while the level-1 node at 200 names an undefined child and is refused.
    place(file, 100, btree_node(1, 0, {4096}, 8 + 8 * 2));
    place(file, 200, btree_node(1, 1, {kUndefined}, 8 + 8 * 2));
    const Image image = image_of(file);
    // Version 3 and version 1 layouts alike have their index walked.
    EXPECT_TRUE(check_layout_message(image, layout_v3({8192, 8}, 100)));
    EXPECT_TRUE(check_layout_message(image, layout_v12(1, {8192, 8}, 100)));
    auto bad = check_layout_message(image, layout_v3({8192, 8}, 200));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "names a chunk index that has no B-tree node at address 18446744073709551615");
}

// A layout of the newest version whose chunks (`chunk`, the element size
// last) an index at `address` holds: the index's type and creation
// parameters (`index`), then its address.
Bytes chunk_index_layout(const std::vector<std::uint64_t>& chunk, const Bytes& index, std::uint64_t address) {
    // Version 4, class 2, a zero byte, the dimension count, and a width of 4 for each dimension.
    Bytes b{4, 2, 0, static_cast<std::uint8_t>(chunk.size()), 4};
    for (std::uint64_t d : chunk) put(b, d, 4);
    append(b, index);
    put(b, address, 8);
    return b;
}

// One whose index is a fixed array (type 3, its page bits), or of another
// `type` with the same one byte of parameters.
Bytes fixed_array_layout(const std::vector<std::uint64_t>& chunk, std::uint64_t index, std::uint8_t type = 3) {
    return chunk_index_layout(chunk, Bytes{type, 10}, index);
}

Bytes fixed_array(std::uint64_t entries) {
    Bytes b;
    append(b, "FAHD");
    // "FAHD", four bytes the tests leave fixed, the entry count in 8 bytes, the data block's
    // address 0x900 (2304) and a zero checksum.
    b.insert(b.end(), {0, 0, 8, 10});
    put(b, entries, 8);
    put(b, 0x900, 8);
    put(b, 0, 4);
    return b;
}

TEST(RawChunkIndex, FixedArraysOfEveryChunkTheExtentReachesPass) {
    Bytes file(512, 0);
    place(file, 100, fixed_array(3));
    place(file, 200, fixed_array(6));
    const Image image = image_of(file);
    // Ten elements in chunks of four: three chunks.
    EXPECT_TRUE(check_chunk_index(image, fixed_array_layout({4, 8}, 100), space_v2(1, {10})));
    // 5 x 6 in chunks of 2 x 3: the last chunk is entry 2 * 2 + 1 = 5.
    EXPECT_TRUE(check_chunk_index(image, fixed_array_layout({2, 3, 8}, 200), space_v2(1, {5, 6})));
    // An undefined index passes whatever the extent.
    EXPECT_TRUE(check_chunk_index(image, fixed_array_layout({4, 8}, kUndefined), space_v2(1, {1000})));
    // An extent of 0 reaches no entry.
    EXPECT_TRUE(check_chunk_index(image, fixed_array_layout({4, 8}, 100), space_v2(1, {0})));
    // Other indexes hold their own bounds.
    EXPECT_TRUE(check_chunk_index(image, fixed_array_layout({4, 8}, 300, 5), space_v2(1, {1000})));
    EXPECT_TRUE(check_chunk_index(image, layout_v3({4, 8}, kUndefined), space_v2(1, {1000})));
}

TEST(RawChunkIndex, FixedArraysShorterThanTheExtentAreRefused) {
    Bytes file(512, 0);
    place(file, 100, fixed_array(3));
    place(file, 200, fixed_array(5));
    const Image image = image_of(file);
    // 13 elements in chunks of 4 need 4 chunks, reaching entry 3 of 3 entries. 2^31 elements in
    // chunks of 4 reach entry 2^29 − 1 = 536870911. 5 × 6 in chunks of 2 × 3 reach entry 5 of 5.
    const std::vector<std::tuple<const char*, Bytes, Bytes, const char*>> cases = {
        {"one_chunk_more", fixed_array_layout({4, 8}, 100), space_v2(1, {13}),
         "indexes its chunks with a fixed array of 3 entries, where its dataspace reaches entry 3"},
        {"dimension_raised", fixed_array_layout({4, 8}, 100), space_v2(1, {1ull << 31}),
         "indexes its chunks with a fixed array of 3 entries, where its dataspace reaches entry 536870911"},
        {"counted_in_the_maximum_extent", fixed_array_layout({2, 3, 8}, 200), space_v2(1, {5, 6}),
         "indexes its chunks with a fixed array of 5 entries, where its dataspace reaches entry 5"},
        {"array_the_file_lacks", fixed_array_layout({4, 8}, 4096), space_v2(1, {10}),
         "names a fixed array at address 4096, where the file holds none"},
    };
    for (const auto& [name, layout, space, message] : cases) {
        SCOPED_TRACE(name);
        auto ok = check_chunk_index(image, layout, space);
        ASSERT_FALSE(ok);
        EXPECT_EQ(ok.error(), message);
    }
}

// One whose index is an extensible array (type 4: bits of its largest
// count, index block elements, data block pointers and elements, page
// bits), and that array's header with the highest slot it has set (plus
// one).
Bytes extensible_array_layout(const std::vector<std::uint64_t>& chunk, std::uint64_t index) {
    return chunk_index_layout(chunk, Bytes{4, 32, 4, 16, 4, 10}, index);
}

Bytes extensible_array(std::uint64_t slots_set) {
    Bytes b;
    append(b, "EAHD");
    b.insert(b.end(), {0, 0, 8, 32, 4, 16, 4, 10});
    // Four zero counts, then the slots set, written twice.
    for (std::uint64_t count : {0ull, 0ull, 0ull, 0ull}) put(b, count, 8);
    put(b, slots_set, 8);
    put(b, slots_set, 8);
    put(b, 0x900, 8);
    put(b, 0, 4);
    return b;
}

// The library walks an extensible array from its first slot to the highest
// it has set before it reads a chunk: the walk stays within the slots of the
// extent, or within a bounded number past it (a dataset that shrank).
TEST(RawChunkIndex, ExtensibleArraysAreWalkedNoFurtherThanTheExtentAndABoundPastIt) {
    constexpr std::uint64_t kUnlimited = kUndefined;
    Bytes file(1024, 0);
    // Arrays at 100 to 500 with 3, 2^20, 2^20 + 1, 738734374913 and 13 slots set.
    place(file, 100, extensible_array(3));
    place(file, 200, extensible_array(std::uint64_t{1} << 20));
    place(file, 300, extensible_array((std::uint64_t{1} << 20) + 1));
    place(file, 400, extensible_array(738734374913));
    place(file, 500, extensible_array(13));
    const Image image = image_of(file);
    // Ten rows in chunks of four: three slots.
    EXPECT_TRUE(check_chunk_index(image, extensible_array_layout({4, 8}, 100), simple_v1({10}, {kUnlimited})));
    // Rows of 5 columns (at most 10) in chunks of 2 x 3: each row of chunks
    // takes the slots of the maximum, four; three rows of chunks, twelve.
    EXPECT_TRUE(check_chunk_index(image, extensible_array_layout({2, 3, 8}, 500), simple_v1({6, 5}, {kUnlimited, 10})));
    // An empty extent passes with 2^20 slots set, while 2^20 + 1 slots over an extent of three
    // slots are refused below.
    EXPECT_TRUE(check_chunk_index(image, extensible_array_layout({4, 8}, 200), simple_v1({0}, {kUnlimited})));
    // An undefined index passes.
    EXPECT_TRUE(check_chunk_index(image, extensible_array_layout({4, 8}, kUndefined), simple_v1({10}, {kUnlimited})));
    // 2^30 rows in chunks of 4 hold 2^28 = 268435456 slots.
    const std::vector<std::tuple<const char*, Bytes, Bytes, const char*>> cases = {
        {"one_slot_past_the_bound", extensible_array_layout({4, 8}, 300), simple_v1({10}, {kUnlimited}),
         "indexes its chunks with an extensible array that has set 1048577 chunk slots, where its dataspace holds 3"},
        {"damaged_count", extensible_array_layout({4, 8}, 400), simple_v1({1u << 30}, {kUnlimited}),
         "indexes its chunks with an extensible array that has set 738734374913 chunk slots, where its dataspace "
         "holds 268435456"},
        {"array_the_file_lacks", extensible_array_layout({4, 8}, 4096), simple_v1({10}, {kUnlimited}),
         "names an extensible array at address 4096, where the file holds none"},
    };
    for (const auto& [name, layout, space, message] : cases) {
        SCOPED_TRACE(name);
        auto ok = check_chunk_index(image, layout, space);
        ASSERT_FALSE(ok);
        EXPECT_EQ(ok.error(), message);
    }
}

// One whose index is a version 2 B-tree (type 5: nodes of 512 bytes, split
// and merge percentages).
Bytes btree_index_layout(const std::vector<std::uint64_t>& chunk, std::uint64_t index) {
    return chunk_index_layout(chunk, Bytes{5, 0, 2, 0, 0, 100, 40}, index);
}

TEST(RawChunkIndex, BtreeWhoseRootOverrunsItsNodeIsRefused) {
    Bytes file(2048, 0);
    // Both headers name a root at 1024, a leaf of 45 records, but the one at 200 claims 49921
    // records.
    place(file, 100, btree_header(512, 11, 0, 0, 1024, 45));
    place(file, 200, btree_header(512, 11, 0, 0, 1024, 49921));
    place(file, 1024, btree_v2_node(true, 512, 11, 45));
    const Image image = image_of(file);
    const Bytes space = simple_v1({10, 10}, {kUndefined, kUndefined});
    EXPECT_TRUE(check_chunk_index(image, btree_index_layout({4, 4, 8}, 100), space));
    // An undefined root address passes.
    EXPECT_TRUE(check_chunk_index(image, btree_index_layout({4, 4, 8}, kUndefined), space));
    auto ok = check_chunk_index(image, btree_index_layout({4, 4, 8}, 200), space);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error(),
              "names a B-tree whose node at address 1024 holds 49921 records, where its nodes of 512 bytes at depth 0 "
              "have room for 45");
}

// --- Chunk shapes the library sets up and then refuses ------------------------------

// What a dataset's layout makes of its chunks with its dataspace and its
// element size, where the library fails only after it has set up the
// dataset's chunk cache: a chunk's bytes counted with the datatype's element
// size (the last dimension stored is not looked at), as many chunk
// dimensions as the dataspace has (the element size counting as one), and
// an extensible array only along one unlimited dimension.
// HDF5 1.14 sets a compact dataset up before it compares its data's size
// with what its dataspace and datatype take, and keeps what it set up when
// they differ.
TEST(RawCompactSize, CompactDataOfAnotherSizeIsRefused) {
    const Image image = image_of(Bytes{});
    // Version 3, class 0, a two-byte data size, then that many zero bytes.
    const auto compact = [](std::uint16_t size) {
        Bytes b{3, 0};
        put(b, size, 2);
        b.resize(4 + size, 0);
        return b;
    };
    // Four elements of 8 bytes take 32; a scalar takes one element, 8; an extent of 0 takes none.
    EXPECT_TRUE(check_compact_size(image, compact(32), simple_v1({4}), 8));
    EXPECT_TRUE(check_compact_size(image, compact(8), scalar_v1(), 8));
    EXPECT_TRUE(check_compact_size(image, compact(0), simple_v1({0}), 8));
    // Without an element size or without dataspace bytes, nothing is compared, so 31 bytes pass; a
    // chunked layout is not compact and also passes.
    EXPECT_TRUE(check_compact_size(image, compact(31), simple_v1({4}), std::nullopt));
    EXPECT_TRUE(check_compact_size(image, compact(31), Bytes{}, 8));
    EXPECT_TRUE(check_compact_size(image, layout_v3({4, 8}), simple_v1({4}), 8));
    // 2^20 × 2^20 × 8 = 2^43 = 8796093022208.
    const std::vector<std::tuple<const char*, Bytes, Bytes, const char*>> cases = {
        {"one_byte_short", compact(31), simple_v1({4}), "keeps 31 bytes of compact data, where its dataspace and "
                                                         "datatype take 32"},
        {"dimensions_raised", compact(32), simple_v1({1u << 20, 1u << 20}),
         "keeps 32 bytes of compact data, where its dataspace and datatype take 8796093022208"},
    };
    for (const auto& [name, layout, space, message] : cases) {
        SCOPED_TRACE(name);
        auto ok = check_compact_size(image, layout, space, 8);
        ASSERT_FALSE(ok);
        EXPECT_EQ(ok.error(), message);
    }
}

TEST(RawChunkShape, ShapesTheLibraryOpensPass) {
    const Image image = image_of(Bytes{});
    constexpr std::uint64_t kUnlimited = kUndefined;
    // 65535 × 65537 = 4294967295, the largest size kept, with 1-byte elements, and 536870911 × 8 =
    // 4294967288. The stored element size gives way to the given 8, so {2, 0xFFFFFFFF} counts 16
    // bytes. With no element size, the last dimension is left out and elements are counted.
    const std::vector<std::tuple<const char*, Bytes, Bytes, std::optional<std::uint64_t>>> cases = {
        {"the_writers_column", layout_v3({8192, 8}), simple_v1({20000}, {kUnlimited}), 8},
        {"a_text_column", layout_v3({1024, 256, 1}), simple_v1({3000, 256}), 1},
        {"the_largest_chunk", layout_v3({65535, 65537, 1}), simple_v1({1, 1}), 1},
        {"the_largest_chunk_of_doubles", layout_v3({536870911, 8}), simple_v1({1}), 8},
        // The element size stored last is the library's to overwrite.
        {"stored_element_size_past_the_limit", layout_v3({2, 0xFFFFFFFF}), simple_v1({4}), 8},
        {"element_size_unknown", layout_v3({65535, 65537, 8}), simple_v1({1, 1}), std::nullopt},
        // One dimension fewer: the library opens it (and the reader refuses
        // chunks of another rank than the data afterwards).
        {"one_chunk_dimension_fewer", layout_v3({4, 8}), simple_v1({4, 4}), 8},
        {"more_chunk_dimensions", layout_v3({4, 4, 4, 8}), simple_v1({4}), 8},
        {"dataspace_unknown", layout_v3({4, 8}), Bytes{}, 8},
        {"scalar_dataspace", layout_v3({1, 8}), scalar_v1(), 8},
        {"extensible_array_along_its_unlimited_dimension", fixed_array_layout({4, 8}, 100, 4),
         simple_v1({10}, {kUnlimited}), 8},
        {"extensible_array_along_the_second", fixed_array_layout({4, 4, 8}, 100, 4),
         simple_v1({10, 10}, {10, kUnlimited}), 8},
        {"fixed_array_without_unlimited_dimension", fixed_array_layout({4, 8}, 100, 3), simple_v1({10}), 8},
        {"contiguous", Bytes{3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0}, simple_v1({1ull << 40}), 8},
    };
    for (const auto& [name, layout, space, element] : cases) {
        SCOPED_TRACE(name);
        auto ok = check_chunk_shape(image, layout, space, element);
        EXPECT_TRUE(ok) << ok.error();
    }
}

TEST(RawChunkShape, ShapesTheLibraryFailsToOpenAreRefused) {
    const Image image = image_of(Bytes{});
    constexpr std::uint64_t kUnlimited = kUndefined;
    // 65536 × 65536 = 2^32, one past the limit. 536870912 is multiplied by the datatype's 8, not
    // the stored 4. 1073741824 × 8 = 2^33, and 4294967295^2 = 18446744065119617025. A 16-byte
    // variable-length element × 268435456 = 2^32. Five dimensions of 2^32 − 1 exceed 2^128.
    const std::vector<std::tuple<const char*, Bytes, Bytes, std::optional<std::uint64_t>, const char*>> cases = {
        {"one_byte_past_the_limit", layout_v3({65536, 65536, 1}), simple_v1({1, 1}), 1,
         "sets chunks of 4294967296 bytes, past the 4294967295 bytes the library keeps a chunk's size in"},
        {"counted_with_the_datatypes_element_size", layout_v3({536870912, 4}), simple_v1({1}), 8,
         "sets chunks of 4294967296 bytes, past the 4294967295 bytes the library keeps a chunk's size in"},
        {"of_the_older_version", layout_v12(1, {1073741824, 8}), simple_v1({1}), 8,
         "sets chunks of 8589934592 bytes, past the 4294967295 bytes the library keeps a chunk's size in"},
        {"of_the_newest_version", layout_v4({4294967295ull, 4294967295ull, 1}, 4), simple_v1({1, 1}), 1,
         "sets chunks of 18446744065119617025 bytes, past the 4294967295 bytes the library keeps a chunk's size in"},
        {"of_a_variable_length_type", layout_v3({268435456, 1}), simple_v1({1}), 16,
         "sets chunks of 4294967296 bytes, past the 4294967295 bytes the library keeps a chunk's size in"},
        {"element_size_unknown", layout_v3({65536, 65536, 8}), simple_v1({1, 1}), std::nullopt,
         "sets chunks of 4294967296 elements, past the 4294967295 bytes the library keeps a chunk's size in"},
        {"past_2_to_the_128", layout_v3(std::vector<std::uint32_t>(6, 0xFFFFFFFF)), simple_v1({1, 1, 1, 1, 1}), 8,
         "sets chunks of more than 2^128 bytes, past the 4294967295 bytes the library keeps a chunk's size in"},
        {"two_dimensions_too_few", layout_v3({4, 8}), simple_v1({4, 4, 4}), 8,
         "has 2 chunk dimensions, the element size included, fewer than the 3 dimensions of its dataspace"},
        {"many_dimensions_too_few", layout_v3({4, 4, 8}), simple_v1(std::vector<std::uint64_t>(32, 1)), 8,
         "has 3 chunk dimensions, the element size included, fewer than the 32 dimensions of its dataspace"},
        {"extensible_array_without_unlimited_dimension", fixed_array_layout({4, 8}, 100, 4), simple_v1({10}), 8,
         "indexes its chunks with an extensible array, where its dataspace has 0 unlimited dimensions instead of "
         "one"},
        {"extensible_array_with_two", fixed_array_layout({4, 4, 8}, 100, 4),
         simple_v1({10, 10}, {kUnlimited, kUnlimited}), 8,
         "indexes its chunks with an extensible array, where its dataspace has 2 unlimited dimensions instead of "
         "one"},
    };
    for (const auto& [name, layout, space, element, message] : cases) {
        SCOPED_TRACE(name);
        auto ok = check_chunk_shape(image, layout, space, element);
        ASSERT_FALSE(ok);
        EXPECT_EQ(ok.error(), message);
    }
}

// A local heap: signature, version, reserved, data size, first free block,
// data address.
Bytes local_heap(std::uint64_t size, std::uint64_t free, std::uint64_t data) {
    Bytes b;
    append(b, "HEAP");
    // Version 0 and three zero bytes; with three 8-byte fields the header is 32 bytes, so a heap
    // at 400 has its data right after, at 432.
    put(b, 0, 4);
    put(b, size, 8);
    put(b, free, 8);
    put(b, data, 8);
    return b;
}

Bytes symbol_table(std::uint64_t tree, std::uint64_t heap) {
    // The B-tree address, then the local heap address: 16 bytes.
    Bytes b;
    put(b, tree, 8);
    put(b, heap, 8);
    return b;
}

TEST(RawSymbolTable, TablesTheLibraryWritesPass) {
    Bytes file(1024, 0);
    place(file, 100, btree_node(0, 0, {300}, 8));
    place(file, 300, symbol_node());
    // A heap of 88 bytes whose free list holds two blocks.
    place(file, 400, local_heap(88, 24, 432));
    // The free list starts at offset 24 of the data. Each free block holds the next block's offset
    // and then its own size. The block at 24 is 16 bytes and leads to 56.
    put_at(file, 432 + 24, 56, 8);  // next
    put_at(file, 432 + 32, 16, 8);
    // The block at 56 ends the list with an offset of 1 and runs 32 bytes, to exactly 88.
    put_at(file, 432 + 56, 1, 8);   // the end
    put_at(file, 432 + 64, 32, 8);
    // A first free offset of 1 names no free block.
    place(file, 600, local_heap(88, 1, 632));
    const Image image = image_of(file);
    EXPECT_TRUE(check_symbol_table_message(image, symbol_table(100, 400)));
    EXPECT_TRUE(check_symbol_table_message(image, symbol_table(100, 600)));
}

TEST(RawSymbolTable, TablesTheLibraryCannotReadAreRefused) {
    Bytes file(2048, 0);
    place(file, 100, btree_node(0, 0, {300}, 8));
    place(file, 300, symbol_node());
    const auto heap_at = [&](std::size_t at, std::uint64_t size, std::uint64_t free, std::uint64_t data) {
        place(file, at, local_heap(size, free, data));
        return at;
    };
    // The data size is every byte 0xFF; the next heap puts its data at the undefined address; the
    // one after that puts its first free block at 88, the end of its data.
    const std::size_t huge = heap_at(400, kUndefined, 1, 432);
    const std::size_t undefined_data = heap_at(500, 88, 1, kUndefined);
    const std::size_t free_past = heap_at(600, 88, 88, 632);
    const std::size_t circular = heap_at(800, 88, 24, 832);
    // The block at 24 names itself as next.
    put_at(file, 832 + 24, 24, 8);
    put_at(file, 832 + 32, 16, 8);
    const std::size_t zero_next = heap_at(1000, 88, 24, 1032);
    // The block at 24 names offset 0 as next.
    put_at(file, 1032 + 24, 0, 8);
    const std::size_t block_past = heap_at(1200, 88, 24, 1232);
    put_at(file, 1232 + 24, 1, 8);
    // 24 + 65 = 89, past the 88 bytes of data.
    put_at(file, 1232 + 32, 65, 8);
    const std::size_t version_1 = heap_at(1400, 88, 1, 1432);
    // Byte 4 of the heap at 1400 is its version.
    file[1404] = 1;
    const Image image = image_of(file);
    const std::vector<std::tuple<const char*, Bytes, const char*>> cases = {
        {"cut_short", Bytes(12, 0), "is cut short"},
        {"tree_outside_the_file", symbol_table(kUndefined, 600),
         "names a B-tree that has no B-tree node at address 18446744073709551615"},
        {"heap_outside_the_file", symbol_table(100, kUndefined),
         "names a local heap at address 18446744073709551615, where the file holds none"},
        {"heap_at_another_structure", symbol_table(100, 100), "names a local heap at address 100, where the file holds none"},
        {"heap_of_version_1", symbol_table(100, version_1), "names a local heap of version 1, which the library does not read"},
        {"data_of_every_size", symbol_table(100, huge),
         "names a local heap whose 18446744073709551615 bytes of data at address 432 lie past the end of the "
         "2048-byte file"},
        {"data_at_the_undefined_address", symbol_table(100, undefined_data),
         "names a local heap whose 88 bytes of data at address 18446744073709551615 lie past the end of the "
         "2048-byte file"},
        {"free_list_past_the_data", symbol_table(100, free_past),
         "names a local heap whose free list leaves its data at offset 88"},
        {"free_list_leading_back", symbol_table(100, circular), "names a local heap whose free list leads back to itself"},
        {"free_block_leading_to_offset_0", symbol_table(100, zero_next),
         "names a local heap whose free list leaves its data at offset 24"},
        {"free_block_past_the_data", symbol_table(100, block_past),
         "names a local heap whose free list leaves its data at offset 24"},
    };
    for (const auto& [name, body, message] : cases) {
        SCOPED_TRACE(name);
        auto ok = check_symbol_table_message(image, body);
        ASSERT_FALSE(ok);
        EXPECT_EQ(ok.error(), message);
    }
}

// --- Blocks two structures name -----------------------------------------------------------

TEST(RawClaims, ABlockBelongsToTheFirstStructureThatNamesIt) {
    Claims claims;
    EXPECT_TRUE(claims.claim(100, 1));
    // A second claim of a block by its own owner passes; a claim by another owner is refused.
    EXPECT_TRUE(claims.claim(100, 1));  // the same structure again, reached by another link
    EXPECT_TRUE(claims.claim(200, 2));
    EXPECT_FALSE(claims.claim(100, 2));
}

TEST(RawClaims, TwoLocalHeapsOfOneDataBlockAreRefused) {
    Bytes file(1024, 0);
    place(file, 100, btree_node(0, 0, {300}, 8));
    place(file, 300, symbol_node());
    // The 32-byte headers at 400 and 450 do not overlap, but both name data at 500.
    place(file, 400, local_heap(88, 1, 500));
    place(file, 450, local_heap(88, 1, 500));
    Claims claims;
    Image image = image_of(file);
    image.claims = &claims;
    EXPECT_TRUE(check_symbol_table_message(image, symbol_table(100, 400)));
    // The same heap checked again passes, since its claim comes from the same structure.
    EXPECT_TRUE(check_symbol_table_message(image, symbol_table(100, 400)));
    auto second = check_symbol_table_message(image, symbol_table(100, 450));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "names a local heap whose data at address 500 another local heap names");
}

TEST(RawClaims, TwoFixedArraysOfOneDataBlockAreRefused) {
    Bytes file(512, 0);
    place(file, 100, fixed_array(3));
    // 0x900 is the 2304 in the message.
    place(file, 200, fixed_array(3));  // the same data block, at 0x900
    Claims claims;
    Image image = image_of(file);
    image.claims = &claims;
    EXPECT_TRUE(check_chunk_index(image, fixed_array_layout({4, 8}, 100), space_v2(1, {10})));
    auto second = check_chunk_index(image, fixed_array_layout({4, 8}, 200), space_v2(1, {10}));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "names a fixed array whose data block at address 2304 another fixed array names");
}

TEST(RawDataspace, DatasetDataspacesAreHeldToTheirMaximum) {
    const Image image = image_of(Bytes{});
    EXPECT_TRUE(check_dataspace(image, simple_v1({2}, {2})));
    EXPECT_TRUE(check_dataspace(image, simple_v1({2}, {kUndefined})));
    EXPECT_TRUE(check_dataspace(image, space_v2(0, {})));
    auto past = check_dataspace(image, simple_v1({3}, {2}));
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), "its dataspace has dimension 0 of 3, past its maximum of 2");
    // Version 2, rank 1, simple, then only one byte of an 8-byte dimension.
    auto cut = check_dataspace(image, Bytes{2, 1, 0, 1, 0});
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), "its dataspace is cut short");
}

// The library rounds every dimension of a dataset up to a power of two as it
// opens the dataset, and fails on one past 2^63.
TEST(RawDataspace, DatasetDimensionsTheLibraryCanRoundUpPass) {
    const Image image = image_of(Bytes{});
    // 2^63 − 1 is the largest dimension the test accepts; 2^63 is refused below.
    const std::uint64_t largest = (1ull << 63) - 1;
    EXPECT_TRUE(check_dataset_extent(image, simple_v1({largest}, {kUndefined})));
    EXPECT_TRUE(check_dataset_extent(image, simple_v1({0, 1, 7})));
    EXPECT_TRUE(check_dataset_extent(image, scalar_v1()));
    EXPECT_TRUE(check_dataset_extent(image, space_v2(2, {})));
    // An unlimited maximum lets 2^64 − 2 pass the maximum check, and the limit of 2^63 − 1 still
    // refuses it.
    const std::vector<std::tuple<const char*, Bytes, const char*>> cases = {
        {"two_to_the_63", simple_v1({1ull << 63}, {kUndefined}),
         "its dataspace has dimension 0 of 9223372036854775808, past the largest a dataset can have "
         "(9223372036854775807)"},
        {"the_second_dimension", simple_v1({2, kUndefined - 1}, {2, kUndefined}),
         "its dataspace has dimension 1 of 18446744073709551614, past the largest a dataset can have "
         "(9223372036854775807)"},
        {"past_its_maximum_first", simple_v1({3}, {2}), "its dataspace has dimension 0 of 3, past its maximum of 2"},
    };
    for (const auto& [name, space, message] : cases) {
        SCOPED_TRACE(name);
        auto ok = check_dataset_extent(image, space);
        ASSERT_FALSE(ok);
        EXPECT_EQ(ok.error(), message);
    }
}

// --- Datatypes: the element size the library opens a dataset with -------------------------

TEST(RawDatatype, ElementSizeAsTheLibrarySizesIt) {
    const Image eight = image_of(Bytes{});
    // Four-byte addresses and lengths over no bytes.
    const Image four{std::span<const std::uint8_t>(), 0, 4, 4};
    EXPECT_EQ(element_size(eight, float64()), std::optional<std::uint64_t>(8));
    EXPECT_EQ(element_size(eight, fixed_string(256)), std::optional<std::uint64_t>(256));
    EXPECT_EQ(element_size(eight, datatype(0x10, 1, Bytes(4, 0))), std::optional<std::uint64_t>(1));
    // A variable-length element is its length, a collection's address and
    // an object's index, whatever size the datatype states.
    EXPECT_EQ(element_size(eight, vlen_string(16)), std::optional<std::uint64_t>(16));
    // 40 is stated, but 16 is read.
    EXPECT_EQ(element_size(eight, vlen_string(40)), std::optional<std::uint64_t>(16));
    // With four-byte addresses, 4 + 4 + 4 = 12.
    EXPECT_EQ(element_size(four, vlen_string(16)), std::optional<std::uint64_t>(12));
    // A 5-byte datatype ends before its four-byte size is complete.
    EXPECT_EQ(element_size(eight, Bytes{0x11, 0, 0, 0, 8}), std::nullopt);
}

TEST(RawShared, TheHeaderOfACommittedDatatype) {
    const Image image = image_of(Bytes{});
    // The version and seven zero bytes, then the name's offset, which puts the header address at
    // offset 16.
    Bytes v1{1, 0, 0, 0, 0, 0, 0, 0};
    put(v1, 0, 8);  // the name's offset
    put(v1, 0x2A0, 8);
    Bytes v2{2, 0};
    put(v2, 0x2A8, 8);
    Bytes v3{3, 2};
    put(v3, 0x2B0, 8);
    Bytes in_table{3, 1};
    put(in_table, 0x1234, 8);
    EXPECT_EQ(shared_header_address(image, v1), std::optional<std::uint64_t>(0x2A0));
    EXPECT_EQ(shared_header_address(image, v2), std::optional<std::uint64_t>(0x2A8));
    EXPECT_EQ(shared_header_address(image, v3), std::optional<std::uint64_t>(0x2B0));
    // Kind 1 names an entry of a table, not a header, so no address comes back.
    EXPECT_EQ(shared_header_address(image, in_table), std::nullopt);
    // Two of the address's eight bytes.
    EXPECT_EQ(shared_header_address(image, Bytes{3, 2, 0, 0}), std::nullopt);
    EXPECT_EQ(shared_header_address(image, Bytes{4, 2, 0, 0, 0, 0, 0, 0, 0, 0}), std::nullopt);
}

// --- Fill values ---------------------------------------------------------------------------

TEST(RawFillValue, FillValuesOfEveryVersionInsideTheirMessagePass) {
    const std::vector<std::pair<std::uint16_t, Bytes>> cases = {
        {kOldFillValueMessage, Bytes{8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {kFillValueMessage, Bytes{1, 1, 0, 0}},                       // none defined
        {kFillValueMessage, Bytes{2, 2, 2, 1, 0xFF, 0xFF, 0xFF, 0xFF}},  // defined, "no value"
        {kFillValueMessage, Bytes{2, 2, 2, 1, 2, 0, 0, 0, 7, 7}},
        {kFillValueMessage, Bytes{3, 0x0A}},
        {kFillValueMessage, Bytes{3, 0x1A}},  // undefined
        {kFillValueMessage, Bytes{3, 0x2A, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const auto& [type, body] : cases) EXPECT_TRUE(check_fill_value_message(type, body));
}

TEST(RawFillValue, FillValuesPastTheirMessageAreRefused) {
    // The size bytes {0, 1, 0, 0} read little-endian as 256 with 2 bytes left; {9, 0, 0, 0} read
    // as 9 with 8 left; version 2 reads 3 with 2 left. A single byte where a four-byte size
    // belongs cuts the message short.
    const std::vector<std::tuple<const char*, std::uint16_t, Bytes, const char*>> cases = {
        {"old_value_past_the_message", kOldFillValueMessage, Bytes{9, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8},
         "holds a value of 9 bytes in the 8 it has left"},
        {"version_4", kFillValueMessage, Bytes{4, 0}, "has version 4, which the library does not read"},
        {"unknown_flag", kFillValueMessage, Bytes{3, 0x4A}, "has flags the library does not know"},
        {"newest_value_past_the_message", kFillValueMessage, Bytes{3, 0x2A, 0, 1, 0, 0, 1, 2},
         "holds a value of 256 bytes in the 2 it has left"},
        {"value_size_cut_short", kFillValueMessage, Bytes{3, 0x2A, 8}, "is cut short"},
        {"older_value_past_the_message", kFillValueMessage, Bytes{2, 2, 2, 1, 3, 0, 0, 0, 7, 7},
         "holds a value of 3 bytes in the 2 it has left"},
    };
    for (const auto& [name, type, body, message] : cases) {
        SCOPED_TRACE(name);
        auto ok = check_fill_value_message(type, body);
        ASSERT_FALSE(ok);
        EXPECT_EQ(ok.error(), message);
    }
}

// --- Datatypes ----------------------------------------------------------------------------

// An enumeration of `names` over a one-byte integer, of datatype version
// `version` (names padded to 8 bytes before version 3).
Bytes enumeration(std::uint8_t version, const std::vector<std::string>& names) {
    // Byte 0 holds the version in its high four bits and class 8 in its low four; byte 1 holds the
    // member count.
    Bytes b{static_cast<std::uint8_t>(version << 4 | 8), static_cast<std::uint8_t>(names.size()), 0, 0};
    put(b, 1, 4);
    // The base is a one-byte integer datatype of 12 bytes, so the names start at offset 20.
    append(b, datatype(0x10, 1, Bytes{0, 0, 8, 0}));
    for (const std::string& name : names) {
        append(b, name);
        b.push_back(0);
        if (version < 3) pad8(b);
    }
    // One value byte per member follows all the names.
    for (std::size_t i = 0; i < names.size(); ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
}

TEST(RawDatatype, EnumerationsAndOtherClassesPass) {
    for (const std::uint8_t version : std::initializer_list<std::uint8_t>{1, 2, 3}) {
        SCOPED_TRACE(static_cast<int>(version));
        EXPECT_TRUE(check_datatype(enumeration(version, {"FALSE", "TRUE"})));
        EXPECT_TRUE(check_datatype(enumeration(version, {"a_name_of_exactly_16"})));
        // An enumeration with no members passes.
        EXPECT_TRUE(check_datatype(enumeration(version, {})));
    }
    EXPECT_TRUE(check_datatype(fixed_string(4)));
    EXPECT_TRUE(check_datatype(float64()));
    EXPECT_TRUE(check_datatype(vlen_string()));
}

TEST(RawDatatype, EnumerationsDecodedPastTheirBytesAreRefused) {
    Bytes unterminated = enumeration(3, {"FALSE", "TRUE"});
    unterminated.resize(8 + 12 + 6 + 2);  // "FALSE\0" and "TR"
    Bytes no_values = enumeration(3, {"FALSE", "TRUE"});
    // Drops the last value byte.
    no_values.pop_back();
    Bytes padding_past = enumeration(1, {"FALSE"});
    padding_past.resize(8 + 12 + 6);  // the name's NUL, not its padding
    // A variable-length string whose class byte turned into an enumeration's:
    // one member, no name after the base type.
    Bytes turned = vlen_string();
    // An enumeration class byte with a member count of 1.
    turned[0] = 0x18;
    turned[1] = 1;
    Bytes float_base = enumeration(3, {"x"});
    // Byte 8 is the base type's class byte.
    float_base[8] = 0x11;
    Bytes wide_characters = vlen_string();
    // Bytes 12 to 15 hold the base's size, set here to 4.
    put_at(wide_characters, 12, 4, 4);
    Bytes float_characters = vlen_string();
    float_characters[8] = 0x11;
    const std::vector<std::tuple<const char*, Bytes, const char*>> cases = {
        {"cut_short", Bytes{0x18, 1, 0}, "is cut short"},
        {"base_cut_short", Bytes{0x38, 1, 0, 0, 1, 0, 0, 0, 0x10, 0, 0}, "is an enumeration cut short"},
        {"name_without_its_nul", unterminated, "is an enumeration whose name 1 runs past its end"},
        {"values_cut_short", no_values, "is an enumeration whose values run past its end"},
        {"padding_past_the_end", padding_past, "is an enumeration whose name 0 runs past its end"},
        {"string_turned_into_an_enumeration", turned, "is an enumeration whose name 0 runs past its end"},
        {"over_a_float", float_base, "is an enumeration over a type of class 1, where it takes an integer"},
        {"string_of_four_byte_characters", wide_characters,
         "is a variable-length string of characters of class 0 and 4 bytes, where they are one-byte integers"},
        {"string_of_float_characters", float_characters,
         "is a variable-length string of characters of class 1 and 1 bytes, where they are one-byte integers"},
        {"string_cut_short", Bytes{0x19, 1, 0, 0, 16, 0, 0, 0, 0x10}, "is a variable-length string cut short"},
        // Neither library decodes these; opening a dataset of such a type,
        // each keeps what it set the dataset up with.
        {"class_unknown", Bytes{0x1F, 0, 0, 0, 8, 0, 0, 0}, "is of class 15, which the library does not know"},
        {"version_0", Bytes{0x01, 0, 0, 0, 8, 0, 0, 0}, "has version 0, which the library does not read"},
        {"version_5", Bytes{0x51, 0, 0, 0, 8, 0, 0, 0}, "has version 5, which the library does not read"},
    };
    for (const auto& [name, type, message] : cases) {
        SCOPED_TRACE(name);
        auto ok = check_datatype(type);
        ASSERT_FALSE(ok);
        EXPECT_EQ(ok.error(), message);
    }
}

// --- Global heap collections --------------------------------------------------------------

// A collection of `size` bytes holding `objects` (index, data), then free
// space to its end (a tail too short for an object header stays bare).
Bytes collection(const std::vector<std::pair<std::uint16_t, std::string>>& objects, std::uint64_t size = 4096) {
    // A 16-byte header: the signature, version 1 with three zero bytes, and the collection's size.
    Bytes b;
    append(b, "GCOL");
    put(b, 1, 4);
    put(b, size, 8);
    // Each object holds a two-byte index, a two-byte reference count of 1, four zero bytes, an
    // 8-byte size, and its data padded to 8.
    for (const auto& [index, data] : objects) {
        put(b, index, 2);
        put(b, 1, 2);
        put(b, 0, 4);
        put(b, data.size(), 8);
        append(b, data);
        pad8(b);
    }
    // The free space is object 0 with the bytes left, its own 16-byte header included; a tail
    // shorter than 16 bytes stays zeros.
    if (size >= b.size() + 16) {
        const std::uint64_t left = size - b.size();
        put(b, 0, 8);
        put(b, left, 8);
    }
    // Pads to `size`, or cuts off whatever the objects placed past it.
    b.resize(static_cast<std::size_t>(size), 0);
    return b;
}

Bytes element(std::uint32_t length, std::uint64_t address, std::uint32_t index) {
    // An element is a four-byte length, an 8-byte collection address and a four-byte object index:
    // 16 bytes.
    Bytes b;
    put(b, length, 4);
    put(b, address, 8);
    put(b, index, 4);
    return b;
}

TEST(RawHeap, ElementsOfTheObjectsTheLibraryWritesPass) {
    Bytes file(64, 0);
    // An empty string is an object of no bytes; a collection larger than
    // the smallest holds a long text.
    place(file, 64, collection({{1, "abc"}, {2, ""}, {3, "hello"}}));
    // 16 + 16 + 5000 = 5032 of the 5040 bytes, leaving a bare tail of 8.
    place(file, 64 + 4096, collection({{1, std::string(5000, 'x')}}, 5040));
    // All objects and no free space; a bare tail of 8 bytes.
    const std::string fill(4096 - 16 - 16, 'f');
    // 16 + 16 + 4064 = 4096 exactly, leaving no free space.
    place(file, 64 + 4096 + 5040, collection({{1, fill}}));
    // 16 + 16 + 4056 = 4088, leaving 8 bytes.
    place(file, 64 + 4096 + 5040 + 4096, collection({{7, std::string(4096 - 16 - 16 - 8, 'g')}}));
    const Image image = image_of(file);
    HeapCheck heap(image);
    // 16 bytes per element with 8-byte addresses.
    EXPECT_EQ(heap.element_size(), 16u);
    // An element with address 0 passes whatever its length or index.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"first", element(3, 64, 1)},
        {"empty", element(0, 64, 2)},
        {"again_from_the_same_collection", element(5, 64, 3)},
        {"long", element(5000, 64 + 4096, 1)},
        {"full_collection", element(4064, 64 + 4096 + 5040, 1)},
        {"bare_tail", element(4056, 64 + 4096 + 5040 + 4096, 7)},
        {"null_string", element(0, 0, 0)},
        {"null_string_with_a_length", element(9, 0, 3)},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        auto ok = heap.check(bytes);
        EXPECT_TRUE(ok) << ok.error();
    }
}

TEST(RawHeap, TheLastOfTwoObjectsOfOneIndexCounts) {
    const Bytes file = collection({{1, "ab"}, {1, "abcd"}});
    Bytes moved(8, 0);
    // Placed at 8 because a collection address of 0 reads as a null string, as the null_string
    // cases show.
    place(moved, 8, file);
    const Image at8 = image_of(moved);
    HeapCheck shifted(at8);
    // The second object with index 1, 4 bytes long, is the one that counts.
    EXPECT_TRUE(shifted.check(element(4, 8, 1)));
    auto first = shifted.check(element(2, 8, 1));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "is 2 bytes long, but object 1 of the global heap collection at address 8 holds 4");
}

TEST(RawHeap, DamagedCollectionsAndElementsAreRefused) {
    const Bytes good = collection({{1, "abc"}, {2, "hello"}});
    // Offsets inside a collection: the first object's header at 16, its
    // size at 24, the second object's header at 40, the free space at 64.
    const auto damaged = [&](std::size_t at, std::uint64_t value, std::size_t n) {
        Bytes file(8, 0);
        place(file, 8, with(good, at, value, n));
        return file;
    };
    Bytes base(8, 0);
    // 8 + 4096 = 4104 bytes.
    place(base, 8, good);
    Bytes small(8, 0);
    // A collection of 2048 bytes, below the smallest.
    place(small, 8, collection({{1, "abc"}}, 2048));
    struct Case {
        const char* name;
        Bytes file;
        Bytes element;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"collection_past_the_file", base, element(3, 5000, 1),
         "points into the global heap collection at address 5000, which lies past the end of the 4104-byte file"},
        {"undefined_address", base, element(3, ~std::uint64_t{0}, 1),
         "points into the global heap collection at address 18446744073709551615, which lies past the end of the "
         "4104-byte file"},
        {"no_signature", damaged(0, 0x4C4F4348, 4), element(3, 8, 1),
         "points into the global heap collection at address 8, which has no collection signature"},
        {"version_2", damaged(4, 2, 1), element(3, 8, 1),
         "points into the global heap collection at address 8, which has version 2, which the library does not read"},
        {"smaller_than_the_smallest", small, element(3, 8, 1),
         "points into the global heap collection at address 8, which declares 2048 bytes, fewer than the 4096 of the "
         "smallest collection"},
        {"larger_than_the_file", damaged(8, 8192, 8), element(3, 8, 1),
         "points into the global heap collection at address 8, which declares 8192 bytes, past the end of the "
         "4104-byte file"},
        {"free_space_of_no_bytes", damaged(64 + 8, 0, 8), element(3, 8, 1),
         "points into the global heap collection at address 8, which has free space of 0 bytes at offset 64"},
        {"free_space_past_its_end", damaged(64 + 8, 5000, 8), element(3, 8, 1),
         "points into the global heap collection at address 8, which has free space of 5000 bytes at offset 64, past "
         "its end"},
        {"object_past_its_end", damaged(24, 4090, 8), element(3, 8, 1),
         "points into the global heap collection at address 8, which holds object 1 of 4090 bytes, past its end"},
        {"object_of_a_huge_size", damaged(24, 140737488355329ull, 8), element(3, 8, 1),
         "points into the global heap collection at address 8, which holds object 1 of 140737488355329 bytes, past "
         "its end"},
        {"object_missing", base, element(3, 8, 9),
         "names object 9 of the global heap collection at address 8, which holds no such object"},
        {"free_space_named", base, element(3, 8, 0),
         "names object 0 of the global heap collection at address 8, which holds no such object"},
        {"length_of_another_object", base, element(5, 8, 1),
         "is 5 bytes long, but object 1 of the global heap collection at address 8 holds 3"},
        {"huge_length", base, element(2281701377u, 8, 1),
         "is 2281701377 bytes long, but object 1 of the global heap collection at address 8 holds 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Image image = image_of(c.file);
        HeapCheck heap(image);
        auto ok = heap.check(c.element);
        ASSERT_FALSE(ok);
        EXPECT_EQ(ok.error(), c.message);
    }
}

TEST(RawHeap, ACollectionIsWalkedOnceForAllItsElements) {
    Bytes file(8, 0);
    place(file, 8, collection({{1, "abc"}}));
    const Image image = image_of(file);
    HeapCheck heap(image);
    // The first check walks the collection and keeps what it found.
    ASSERT_TRUE(heap.check(element(3, 8, 1)));
    // Damage after the first walk is not seen: the library keeps the
    // collection it loaded, too.
    file[8] = 'X';
    // The same HeapCheck does not see the damaged signature.
    EXPECT_TRUE(heap.check(element(3, 8, 1)));
    HeapCheck fresh(image);
    // A new HeapCheck reads the collection again and finds no signature.
    EXPECT_FALSE(fresh.check(element(3, 8, 1)));
}

TEST(RawHeap, FourByteAddressesAndLengths) {
    // Collection header 12 bytes, object headers 12 bytes, elements 12.
    Bytes file(16, 0);
    Bytes c;
    append(c, "GCOL");
    put(c, 1, 4);
    // The collection size takes four bytes, so the header is 12.
    put(c, 4096, 4);
    put(c, 1, 2);
    put(c, 1, 2);
    put(c, 0, 4);
    // The object header is 2 + 2 + 4 + 4 = 12 bytes, and "hi" brings it to 26, padded to 32.
    put(c, 2, 4);
    append(c, "hi");
    pad8(c);
    // The free space counts its own header.
    put(c, 0, 8);
    // The free space's size, 4096 − 32, in four bytes after its 8-byte start.
    put(c, 4096 - 32, 4);
    c.resize(4096, 0);
    place(file, 16, c);
    // Base 0 with four-byte addresses and lengths.
    const Image image{std::span<const std::uint8_t>(file), 0, 4, 4};
    HeapCheck heap(image);
    EXPECT_EQ(heap.element_size(), 12u);
    Bytes e;
    // Length 2, address 16, index 1: 12 bytes.
    put(e, 2, 4);
    put(e, 16, 4);
    put(e, 1, 4);
    auto ok = heap.check(e);
    EXPECT_TRUE(ok) << ok.error();
}

}  // namespace
}  // namespace korvalin::h5::raw
