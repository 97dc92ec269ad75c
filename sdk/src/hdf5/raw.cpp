#include "hdf5/raw.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <set>

#include "korvalin/errors.hpp"
#include "korvalin/text.hpp"
#include "policy.hpp"

namespace korvalin::h5::raw {

namespace {

constexpr std::uint64_t kUndefined = std::numeric_limits<std::uint64_t>::max();

// The library keeps each chunk dimension, and a chunk's size in bytes, in 32
// bits.
constexpr std::uint64_t kLargestChunkDimension = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kLargestChunkSize = std::numeric_limits<std::uint32_t>::max();

// A little-endian unsigned number of `n` bytes; one that does not fit in 64
// bits (or the undefined address, all bits set) comes out as kUndefined.
std::uint64_t read_le(const std::uint8_t* p, std::size_t n) noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n && i < 8; ++i) value |= std::uint64_t{p[i]} << (8 * i);
    for (std::size_t i = 8; i < n; ++i)
        if (p[i] != 0) return kUndefined;
    return value;
}

// Reads a message body front to back; every read is checked against its end.
class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

    bool has(std::uint64_t n) const noexcept { return n <= bytes_.size() - pos_; }
    std::size_t left() const noexcept { return bytes_.size() - pos_; }
    const std::uint8_t* here() const noexcept { return bytes_.data() + pos_; }
    // Callers check has(n) first.
    std::uint64_t take(std::size_t n) noexcept {
        const std::uint64_t value = read_le(here(), n);
        pos_ += n;
        return value;
    }
    void skip(std::size_t n) noexcept { pos_ += n; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

std::string num(std::uint64_t value) { return std::to_string(value); }

// Where `length` bytes at file address `address` lie in the image.
bool locate(const Image& image, std::uint64_t address, std::uint64_t length, std::size_t& offset) noexcept {
    const std::uint64_t size = image.bytes.size();
    if (address == kUndefined || image.base > size || address > size - image.base) return false;
    const std::uint64_t at = image.base + address;
    if (length > size - at) return false;
    offset = static_cast<std::size_t>(at);
    return true;
}

constexpr std::uint64_t align8(std::uint64_t n) noexcept { return (n + 7) / 8 * 8; }

}  // namespace

bool Claims::claim(std::uint64_t block, std::uint64_t owner) {
    const auto [it, inserted] = owners_.emplace(block, owner);
    return inserted || it->second == owner;
}

// --- The superblock and shared messages --------------------------------------------

namespace {

constexpr char kSignature[] = "\x89HDF\r\n\x1a\n";

// An address as the library decodes it: every byte 0xFF is the undefined
// address; otherwise its low 64 bits.
std::uint64_t read_address(const std::uint8_t* p, std::size_t n) noexcept {
    bool undefined = true;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        undefined = undefined && p[i] == 0xFF;
        if (i < 8) value |= std::uint64_t{p[i]} << (8 * i);
    }
    return undefined ? kUndefined : value;
}

constexpr bool address_size(std::size_t n) noexcept { return n == 2 || n == 4 || n == 8 || n == 16 || n == 32; }

// The superblock whose signature lies at `at`.
std::optional<Superblock> superblock_at(std::span<const std::uint8_t> bytes, std::uint64_t at) {
    // The largest superblock (version 1, 32-byte addresses and lengths) is
    // 244 bytes; what lies past the end of the file reads as zeros.
    std::uint8_t p[256] = {};
    if (at > bytes.size()) return std::nullopt;
    const std::size_t available = std::min<std::size_t>(sizeof p, bytes.size() - static_cast<std::size_t>(at));
    std::memcpy(p, bytes.data() + at, available);
    if (std::memcmp(p, kSignature, 8) != 0) return std::nullopt;
    Superblock sb;
    sb.version = p[8];
    sb.base = at;
    std::size_t addresses = 0;  // where the four addresses begin
    switch (sb.version) {
        case 0:  // versions of other structures, the sizes, the B-trees' K and flags
        case 1:  // and the chunk index's K with two reserved bytes
            sb.offset_size = p[13];
            sb.length_size = p[14];
            addresses = sb.version == 0 ? 24 : 28;
            break;
        case 2:
        case 3:  // the sizes and flags
            sb.offset_size = p[9];
            sb.length_size = p[10];
            addresses = 12;
            break;
        default:
            return std::nullopt;
    }
    if (!address_size(sb.offset_size) || !address_size(sb.length_size)) return std::nullopt;
    // The base address, the superblock extension's (the free-space address
    // of the oldest format, which the library takes for it), the end of
    // the file, and then the driver information block's (versions 0 and 1:
    // the root group's symbol table entry follows, the offset of its name
    // a length, then its header's address) or the root group's header.
    const std::size_t n = sb.offset_size;
    const std::uint8_t* a = p + addresses;
    const std::uint64_t stored_base = read_address(a, n);
    sb.extension = read_address(a + n, n);
    const std::uint64_t stored_end = read_address(a + 2 * n, n);
    sb.root = sb.version < 2 ? read_address(a + 4 * n + sb.length_size, n) : read_address(a + 3 * n, n);
    // The library moves the end it reads by as much as the signature lies
    // past the base the superblock states, and refuses a file shorter than
    // that (the arithmetic is the library's, modulo 2^64).
    const std::uint64_t end = stored_end + at - stored_base;
    sb.truncated = bytes.size() < end;
    return sb;
}

}  // namespace

std::optional<Superblock> find_superblock(std::span<const std::uint8_t> bytes) {
    // Offsets 0 and 2^n for n from 9 up to the bits of the file's length.
    unsigned bits = 0;
    for (std::uint64_t size = bytes.size(); size != 0; size >>= 1) ++bits;
    bits = std::max(bits, 9u);
    for (unsigned n = 8; n < bits; ++n) {
        const std::uint64_t at = n == 8 ? 0 : std::uint64_t{1} << n;
        if (at + 8 <= bytes.size() && std::memcmp(bytes.data() + at, kSignature, 8) == 0)
            return superblock_at(bytes, at);
    }
    return std::nullopt;
}

std::optional<std::uint64_t> root_header_address(const Image& image) {
    auto sb = superblock_at(image.bytes, image.base);
    if (!sb) return std::nullopt;
    return sb->root;
}

std::expected<void, std::string> check_shared_reference(const Image& image, std::span<const std::uint8_t> body) {
    Cursor c(body);
    const std::string cut = "is a shared message cut short";
    if (!c.has(2)) return std::unexpected(cut);
    const std::uint64_t version = c.take(1);
    if (version < 1 || version > 3)
        return std::unexpected("is a shared message of version " + num(version) + ", which the library does not read");
    constexpr std::uint64_t kInTable = 1;
    constexpr std::uint64_t kCommitted = 2;
    std::uint64_t type = kCommitted;
    if (version >= 2) type = c.take(1);
    else c.skip(1);
    if (version == 1) {
        // Six reserved bytes, then a symbol table entry: the offset of a name,
        // then the address of the object header.
        if (!c.has(6 + image.length_size + image.offset_size)) return std::unexpected(cut);
        c.skip(6 + image.length_size);
    } else if (type == kInTable) {
        if (!image.shared_messages)
            return std::unexpected(std::string("is kept in a table of shared messages, which the file does not have"));
        return {};
    } else if (type != kCommitted) {
        return std::unexpected("is a shared message of kind " + num(type) + ", which the library does not know");
    }
    if (!c.has(image.offset_size)) return std::unexpected(cut);
    const std::uint64_t address = c.take(image.offset_size);
    std::size_t at = 0;
    if (!locate(image, address, 16, at))
        return std::unexpected("is shared from an object header at address " + num(address) +
                               ", outside the " + num(image.bytes.size()) + "-byte file");
    return {};
}

// --- Object headers ------------------------------------------------------------

std::expected<std::vector<Message>, std::string> header_messages(const Image& image, std::uint64_t address) {
    const std::span<const std::uint8_t> file = image.bytes;
    const std::string file_text = "the " + num(file.size()) + "-byte file";
    std::size_t start = 0;
    if (!locate(image, address, 1, start)) return std::unexpected("lies outside " + file_text);
    const std::span<const std::uint8_t> rest = file.subspan(start);
    const std::string cut = "is cut short by the end of the file";

    // The prefix, and where the first chunk's messages lie.
    bool v2 = false;
    std::uint8_t header_flags = 0;
    std::span<const std::uint8_t> first;
    std::uint64_t walked = 0;  // bytes of all chunks so far: chunks never overlap
    std::uint64_t counted = 0;  // the messages an older header says it has
    if (rest.size() >= 4 && std::memcmp(rest.data(), "OHDR", 4) == 0) {
        v2 = true;
        if (rest.size() < 6) return std::unexpected(cut);
        if (rest[4] != 2) return std::unexpected("has version " + num(rest[4]) + ", which the library does not read");
        header_flags = rest[5];
        if ((header_flags & ~0x3Fu) != 0) return std::unexpected("has flags the library does not know");
        std::size_t p = 6;
        if ((header_flags & 0x20u) != 0) p += 16;  // access, modification, change and birth times
        if ((header_flags & 0x10u) != 0) p += 4;   // attribute storage phase change values
        const std::size_t field = std::size_t{1} << (header_flags & 0x03u);
        if (rest.size() < p + field) return std::unexpected(cut);
        const std::uint64_t size = read_le(rest.data() + p, field);
        p += field;
        if (size > rest.size() - p || rest.size() - p - size < 4) return std::unexpected(cut);
        first = rest.subspan(p, static_cast<std::size_t>(size));
        walked = p + size + 4;  // and the checksum
    } else {
        if (rest.size() < 16) return std::unexpected(cut);
        if (rest[0] != 1) return std::unexpected("has version " + num(rest[0]) + ", which the library does not read");
        counted = read_le(rest.data() + 2, 2);
        const std::uint64_t size = read_le(rest.data() + 8, 4);
        if (size > rest.size() - 16) return std::unexpected(cut);
        first = rest.subspan(16, static_cast<std::size_t>(size));
        walked = 16 + size;
    }

    // Message headers: type, size and flags, and in the newer format a
    // creation index when the header tracks one.
    const std::size_t head = v2 ? ((header_flags & 0x04u) != 0 ? 6 : 4) : 8;
    std::vector<Message> out;
    std::vector<std::span<const std::uint8_t>> chunks{first};
    std::set<std::uint64_t> visited{address};
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        const std::span<const std::uint8_t> chunk = chunks[c];
        std::size_t p = 0;
        while (p < chunk.size()) {
            if (chunk.size() - p < head) {
                // The newer format leaves a gap smaller than a message header
                // at the end of a chunk; the older one never does.
                if (v2) break;
                return std::unexpected("has a message header cut short by the end of its chunk");
            }
            const std::uint8_t* m = chunk.data() + p;
            Message message;
            message.type = v2 ? m[0] : static_cast<std::uint16_t>(read_le(m, 2));
            const std::size_t size = static_cast<std::size_t>(read_le(m + (v2 ? 1 : 2), 2));
            message.flags = m[v2 ? 3 : 4];
            p += head;
            if (size > chunk.size() - p) return std::unexpected("has a message that runs past the end of its chunk");
            message.body = chunk.subspan(p, size);
            p += size;
            out.push_back(message);
            if (message.type != kContinuationMessage) continue;

            Cursor body(message.body);
            if (!body.has(image.offset_size + image.length_size))
                return std::unexpected("has a continuation message cut short");
            const std::uint64_t next = body.take(image.offset_size);
            const std::uint64_t length = body.take(image.length_size);
            if (!visited.insert(next).second) return std::unexpected("leads back to a chunk it has already been through");
            std::size_t at = 0;
            if (!locate(image, next, length, at))
                return std::unexpected("has a continuation chunk past the end of " + file_text);
            walked += length;
            if (walked > file.size()) return std::unexpected("has chunks that overlap");
            std::span<const std::uint8_t> more = file.subspan(at, static_cast<std::size_t>(length));
            if (v2) {
                // A signature before the messages, a checksum after them.
                if (more.size() < 8 || std::memcmp(more.data(), "OCHK", 4) != 0)
                    return std::unexpected("has a continuation chunk without its signature");
                more = more.subspan(4, more.size() - 8);
            }
            chunks.push_back(more);
        }
        // The library counts the messages of the first chunk against the
        // header's count before it loads any other chunk; it reads each
        // message of the chunk as one, null messages too (it merges
        // neighbouring null messages only in a file open for writing, and
        // writes the count again when it does). It writes the count of all
        // the header's messages, so a first chunk never holds more.
        if (!v2 && c == 0 && out.size() > counted)
            return std::unexpected("counts " + num(counted) + " messages but holds " + num(out.size()) +
                                   " in its first chunk");
    }
    return out;
}

// --- Attribute messages ----------------------------------------------------------

namespace {

// The parts of a dataspace message that sizes depend on.
struct Extent {
    std::uint8_t rank = 0;
    bool null = false;
    u128 points = 1;  // saturating
    std::vector<std::uint64_t> dims;
    std::vector<std::uint64_t> max;  // the dimensions again when the message holds no maximum
};

std::expected<Extent, std::string> read_extent(const Image& image, std::span<const std::uint8_t> bytes) {
    Cursor c(bytes);
    const std::string cut = "its dataspace is cut short";
    if (!c.has(4)) return std::unexpected(cut);
    const std::uint64_t version = c.take(1);
    if (version != 1 && version != 2)
        return std::unexpected("its dataspace has version " + num(version) + ", which the library does not read");
    Extent extent;
    extent.rank = static_cast<std::uint8_t>(c.take(1));
    if (extent.rank > 32)
        return std::unexpected("its dataspace has " + num(extent.rank) + " dimensions, more than the 32 there can be");
    const std::uint64_t flags = c.take(1);
    if (version == 2) {
        const std::uint64_t kind = c.take(1);  // scalar, simple or null
        if (kind > 2) return std::unexpected("its dataspace is of kind " + num(kind) + ", which the library does not know");
        if (kind != 1 && extent.rank > 0)
            return std::unexpected("its dataspace has dimensions but is not simple");
        extent.null = kind == 2;
    } else {
        if (!c.has(5)) return std::unexpected(cut);
        c.skip(5);  // reserved
    }
    const std::size_t n = image.length_size;
    if (!c.has(static_cast<std::uint64_t>(extent.rank) * n)) return std::unexpected(cut);
    std::vector<std::uint64_t>& dims = extent.dims;
    dims.resize(extent.rank);
    for (auto& d : dims) d = c.take(n);
    extent.max = dims;
    if ((flags & 0x01u) != 0) {
        if (!c.has(static_cast<std::uint64_t>(extent.rank) * n)) return std::unexpected(cut);
        for (std::size_t i = 0; i < extent.rank; ++i) {
            const std::uint64_t max = c.take(n);
            if (dims[i] > max)
                return std::unexpected("its dataspace has dimension " + num(i) + " of " + num(dims[i]) +
                                       ", past its maximum of " + num(max));
            extent.max[i] = max;
        }
    }
    for (std::uint64_t d : dims) extent.points = policy::saturating_mul(extent.points, d);
    if (extent.null) extent.points = 0;
    return extent;
}

}  // namespace

std::expected<void, std::string> check_dataspace(const Image& image, std::span<const std::uint8_t> space) {
    auto extent = read_extent(image, space);
    if (!extent) return std::unexpected(extent.error());
    return {};
}

std::expected<void, std::string> check_fill_value_message(std::uint16_t type, std::span<const std::uint8_t> body) {
    Cursor c(body);
    const std::string cut = "is cut short";
    std::uint64_t size = 0;
    if (type == kOldFillValueMessage) {
        if (!c.has(4)) return std::unexpected(cut);
        size = c.take(4);
    } else {
        if (!c.has(1)) return std::unexpected(cut);
        const std::uint64_t version = c.take(1);
        if (version < 1 || version > 3)
            return std::unexpected("has version " + num(version) + ", which the library does not read");
        if (version < 3) {
            // Allocation time, write time, whether a value is defined.
            if (!c.has(3)) return std::unexpected(cut);
            c.skip(2);
            if (c.take(1) == 0) return {};
            if (!c.has(4)) return std::unexpected(cut);
            const std::uint64_t stored = c.take(4);
            if ((stored & 0x80000000u) != 0) return {};  // negative: no value
            size = stored;
        } else {
            if (!c.has(1)) return std::unexpected(cut);
            const std::uint64_t flags = c.take(1);
            if ((flags & ~0x3Fu) != 0) return std::unexpected("has flags the library does not know");
            constexpr std::uint64_t kHasValue = 0x20;
            if ((flags & kHasValue) == 0) return {};
            if (!c.has(4)) return std::unexpected(cut);
            size = c.take(4);
        }
    }
    if (size > c.left())
        return std::unexpected("holds a value of " + num(size) + " bytes in the " + num(c.left()) + " it has left");
    return {};
}

std::expected<void, std::string> check_datatype(std::span<const std::uint8_t> type) {
    if (type.size() < 8) return std::unexpected(std::string("is cut short"));
    // The classes (integer to array) and versions any library this builds
    // with reads; on another, opening a dataset fails only once the library
    // has set it up, and it keeps what it set up.
    constexpr unsigned kLastClass = 10;
    constexpr unsigned kLastVersion = 4;
    const unsigned version = type[0] >> 4;
    if (version < 1 || version > kLastVersion)
        return std::unexpected("has version " + num(version) + ", which the library does not read");
    if ((type[0] & 0x0Fu) > kLastClass)
        return std::unexpected("is of class " + num(type[0] & 0x0Fu) + ", which the library does not know");
    constexpr unsigned kEnumeration = 8;
    constexpr unsigned kVariableLength = 9;
    if ((type[0] & 0x0Fu) == kVariableLength && (type[1] & 0x0Fu) == 1) {
        // A variable-length string: its base type, which the library sizes
        // every string's bytes by, is one byte of an integer.
        if (type.size() < 16) return std::unexpected(std::string("is a variable-length string cut short"));
        const unsigned base = type[8] & 0x0Fu;
        const std::uint64_t size = read_le(type.data() + 12, 4);
        if (base != 0 || size != 1)
            return std::unexpected("is a variable-length string of characters of class " + num(base) + " and " +
                                   num(size) + " bytes, where they are one-byte integers");
        return {};
    }
    if ((type[0] & 0x0Fu) != kEnumeration) return {};
    // An enumeration: its member count in the class bits, then its base
    // type (an integer: eight bytes of header, offset and precision), the
    // members' names (each ends at a NUL, padded to 8 bytes before
    // version 3) and their values.
    const std::uint64_t members = read_le(type.data() + 1, 2);
    Cursor c(type.subspan(8));
    if (!c.has(12)) return std::unexpected(std::string("is an enumeration cut short"));
    const unsigned base = c.here()[0] & 0x0Fu;
    if (base != 0)
        return std::unexpected("is an enumeration over a type of class " + num(base) + ", where it takes an integer");
    const std::uint64_t value_size = read_le(c.here() + 4, 4);
    c.skip(12);
    for (std::uint64_t i = 0; i < members; ++i) {
        const void* nul = std::memchr(c.here(), '\0', c.left());
        if (nul == nullptr) return std::unexpected("is an enumeration whose name " + num(i) + " runs past its end");
        const std::size_t length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - c.here()) + 1;
        const std::size_t step = version >= 3 ? length : static_cast<std::size_t>(align8(length));
        if (!c.has(step)) return std::unexpected("is an enumeration whose name " + num(i) + " runs past its end");
        c.skip(step);
    }
    if (static_cast<u128>(members) * value_size > c.left())
        return std::unexpected("is an enumeration whose values run past its end");
    return {};
}

std::expected<void, std::string> check_attribute_message(const Image& image, std::span<const std::uint8_t> body,
                                                         std::string_view owner) {
    const std::string message = "an attribute message of " + std::string(owner);
    Cursor c(body);
    if (!c.has(8)) return std::unexpected(message + " is cut short");
    const std::uint64_t version = c.take(1);
    if (version < 1 || version > 3)
        return std::unexpected(message + " has version " + num(version) + ", which the library does not read");
    std::uint64_t flags = 0;
    if (version >= 2) flags = c.take(1);
    else c.skip(1);  // reserved
    if ((flags & ~0x03u) != 0) return std::unexpected(message + " has flags the library does not know");
    const bool type_shared = (flags & 0x01u) != 0;
    const bool space_shared = (flags & 0x02u) != 0;
    const std::uint64_t name_size = c.take(2);  // with its NUL
    const std::uint64_t type_size = c.take(2);
    const std::uint64_t space_size = c.take(2);
    if (version >= 3) {
        if (!c.has(1)) return std::unexpected(message + " is cut short");
        c.skip(1);  // the name's character set
    }
    // Version 1 pads each part to 8 bytes.
    const auto padded = [&](std::uint64_t n) { return version == 1 ? align8(n) : n; };

    if (name_size == 0 || !c.has(name_size)) return std::unexpected(message + " has a name past its end");
    const auto* name = reinterpret_cast<const char*>(c.here());
    const void* nul = std::memchr(name, '\0', static_cast<std::size_t>(name_size));
    if (nul != static_cast<const void*>(name + name_size - 1))
        return std::unexpected(message + " has a name of " + num(name_size - 1) + " bytes that does not end at its NUL");
    const std::string attribute = "attribute " + quoted(std::string_view(name, static_cast<std::size_t>(name_size - 1))) +
                                  " of " + std::string(owner);
    if (!c.has(padded(name_size))) return std::unexpected(attribute + " is cut short");
    c.skip(static_cast<std::size_t>(padded(name_size)));

    if (!c.has(padded(type_size))) return std::unexpected(attribute + " has a datatype past the end of its message");
    const std::span<const std::uint8_t> type(c.here(), static_cast<std::size_t>(type_size));
    c.skip(static_cast<std::size_t>(padded(type_size)));
    if (!c.has(padded(space_size))) return std::unexpected(attribute + " has a dataspace past the end of its message");
    const std::span<const std::uint8_t> space(c.here(), static_cast<std::size_t>(space_size));
    c.skip(static_cast<std::size_t>(padded(space_size)));

    // A shared datatype or dataspace is a reference to one stored elsewhere:
    // only where it points is looked at.
    if (type_shared)
        if (auto ok = check_shared_reference(image, type); !ok)
            return std::unexpected(attribute + " has a datatype that " + ok.error());
    if (space_shared)
        if (auto ok = check_shared_reference(image, space); !ok)
            return std::unexpected(attribute + " has a dataspace that " + ok.error());
    if (type_shared || space_shared) return {};
    if (auto ok = check_datatype(type); !ok) return std::unexpected(attribute + " has a datatype that " + ok.error());
    const unsigned type_class = type[0] & 0x0Fu;
    const std::uint64_t element = read_le(type.data() + 4, 4);
    auto extent = read_extent(image, space);
    if (!extent) return std::unexpected(attribute + ": " + extent.error());
    // A variable-length element is stored as its length, a collection
    // address and an object index, whatever size the datatype names.
    constexpr unsigned kVariableLength = 9;
    const std::uint64_t stored = 4 + image.offset_size + 4;
    if (type_class == kVariableLength && element != stored)
        return std::unexpected(attribute + " has variable-length elements of " + num(element) +
                               " bytes, where this file stores them in " + num(stored));
    const u128 data = policy::saturating_mul(extent->points, element);
    if (data > c.left()) {
        const std::string declared =
            data > std::numeric_limits<std::uint64_t>::max() ? "more than 2^64" : num(static_cast<std::uint64_t>(data));
        return std::unexpected(attribute + " declares " + declared + " bytes of data, but its message holds " +
                               num(c.left()));
    }
    return {};
}

// --- Link messages ------------------------------------------------------------------

std::expected<void, std::string> check_link_message(const Image& image, std::span<const std::uint8_t> body) {
    Cursor c(body);
    const std::string cut = "is cut short";
    if (!c.has(2)) return std::unexpected(cut);
    const std::uint64_t version = c.take(1);
    if (version != 1) return std::unexpected("has version " + num(version) + ", which the library does not read");
    const std::uint64_t flags = c.take(1);
    if ((flags & ~0x1Fu) != 0) return std::unexpected("has flags the library does not know");
    std::uint64_t type = 0;  // hard
    if ((flags & 0x08u) != 0) {
        if (!c.has(1)) return std::unexpected(cut);
        type = c.take(1);
        if (type > 1 && type < 64) return std::unexpected("is of link type " + num(type) + ", which the library does not know");
    }
    if ((flags & 0x04u) != 0) {  // creation order
        if (!c.has(8)) return std::unexpected(cut);
        c.skip(8);
    }
    if ((flags & 0x10u) != 0) {
        if (!c.has(1)) return std::unexpected(cut);
        const std::uint64_t cset = c.take(1);
        if (cset > 1) return std::unexpected("has a name in character set " + num(cset) + ", which the library does not know");
    }
    const std::size_t field = std::size_t{1} << (flags & 0x03u);
    if (!c.has(field)) return std::unexpected(cut);
    const std::uint64_t name = c.take(field);
    if (name == 0) return std::unexpected("has an empty name");
    if (!c.has(name)) return std::unexpected("has a name past its end");
    c.skip(static_cast<std::size_t>(name));
    if (type == 0) {
        if (!c.has(image.offset_size)) return std::unexpected("has an address past its end");
        return {};
    }
    if (!c.has(2)) return std::unexpected(cut);
    const std::uint64_t value = c.take(2);
    if (type == 1 && value == 0) return std::unexpected("has an empty target");
    // An external link holds at least its flags and two NUL-terminated names.
    if (type == 64 && value < 3) return std::unexpected("has an external target of " + num(value) + " bytes");
    if (!c.has(value)) return std::unexpected("has a target past its end");
    return {};
}

// --- Layout messages ----------------------------------------------------------------

std::expected<void, std::string> check_layout_message(const Image& image, std::span<const std::uint8_t> body) {
    Cursor c(body);
    const std::string cut = "is cut short";
    if (!c.has(2)) return std::unexpected(cut);
    const std::uint64_t version = c.take(1);
    if (version < 1 || version > 4)
        return std::unexpected("has version " + num(version) + ", which the library does not read");
    constexpr std::uint64_t kChunked = 2;
    std::uint64_t dims = 0;
    std::size_t dim_size = 4;
    std::uint64_t index = kUndefined;  // the chunk index of the older format
    // Compact, contiguous or chunked data, and from version 4 virtual: the
    // library fails on any other class only once it has set the dataset
    // up, and keeps what it set up.
    const auto known_class = [&](std::uint64_t layout_class) -> std::expected<void, std::string> {
        if (layout_class <= kChunked || (layout_class == 3 && version == 4)) return {};
        return std::unexpected("has layout class " + num(layout_class) + ", which the library does not read");
    };
    if (version < 3) {
        dims = c.take(1);
        if (!c.has(6)) return std::unexpected(cut);
        const std::uint64_t layout_class = c.take(1);
        if (auto ok = known_class(layout_class); !ok) return ok;
        if (layout_class != kChunked) return {};
        c.skip(5);  // reserved
        if (!c.has(image.offset_size)) return std::unexpected(cut);
        index = c.take(image.offset_size);
    } else {
        const std::uint64_t layout_class = c.take(1);
        if (auto ok = known_class(layout_class); !ok) return ok;
        if (layout_class != kChunked) return {};
        if (version == 3) {
            if (!c.has(1 + image.offset_size)) return std::unexpected(cut);
            dims = c.take(1);
            index = c.take(image.offset_size);
        } else {
            if (!c.has(3)) return std::unexpected(cut);
            c.skip(1);  // flags
            dims = c.take(1);
            dim_size = static_cast<std::size_t>(c.take(1));
            if (dim_size == 0 || dim_size > 8)
                return std::unexpected("stores chunk dimensions in " + num(dim_size) + " bytes each");
        }
    }
    // The dataset's dimensions and the element size, each a chunk dimension.
    if (dims < 2 || dims > 33)
        return std::unexpected("has " + num(dims) + " chunk dimensions, where 2 to 33 can be");
    if (!c.has(dims * dim_size)) return std::unexpected("has chunk dimensions past its end");
    for (std::uint64_t d = 0; d < dims; ++d) {
        const std::uint64_t size = c.take(dim_size);
        if (size == 0) return std::unexpected("sets chunk dimension " + num(d) + " to 0");
        if (size > kLargestChunkDimension)
            return std::unexpected("sets chunk dimension " + num(d) + " to " + num(size) +
                                   ", past the largest the library keeps (4294967295)");
    }
    // Before version 4 the chunk index is a version 1 B-tree whose keys are a
    // chunk's size and filter mask and its offset in every dimension.
    if (version < 4 && index != kUndefined) {
        if (auto walked = check_v1_btree(image, index, 1, 8 + 8 * static_cast<std::size_t>(dims)); !walked)
            return std::unexpected("names a chunk index that " + walked.error());
    }
    return {};
}

namespace {

// What the library takes from a chunked layout message as it opens the
// dataset: the chunk dimensions, the last one the element size, and the
// kind of chunk index (the newest version only).
struct ChunkLayout {
    std::vector<std::uint64_t> dims;
    std::optional<std::uint64_t> index_type;
    std::span<const std::uint8_t> index;  // after the index type: its parameters, then its address
};

// Absent for another layout, or one check_layout_message refuses.
std::optional<ChunkLayout> chunk_layout(const Image& image, std::span<const std::uint8_t> body) {
    Cursor c(body);
    if (!c.has(2)) return std::nullopt;
    const std::uint64_t version = c.take(1);
    constexpr std::uint64_t kChunked = 2;
    std::uint64_t dims = 0;
    std::size_t width = 4;
    if (version == 1 || version == 2) {
        dims = c.take(1);
        if (!c.has(6 + image.offset_size) || c.take(1) != kChunked) return std::nullopt;
        c.skip(5 + image.offset_size);
    } else if (version == 3) {
        if (c.take(1) != kChunked || !c.has(1 + image.offset_size)) return std::nullopt;
        dims = c.take(1);
        c.skip(image.offset_size);
    } else if (version == 4) {
        if (c.take(1) != kChunked || !c.has(3)) return std::nullopt;
        c.skip(1);
        dims = c.take(1);
        width = static_cast<std::size_t>(c.take(1));
        if (width == 0 || width > 8) return std::nullopt;
    } else {
        return std::nullopt;
    }
    if (dims < 2 || dims > 33 || !c.has(dims * width)) return std::nullopt;
    ChunkLayout layout;
    layout.dims.resize(static_cast<std::size_t>(dims));
    for (auto& d : layout.dims) d = c.take(width);
    if (version == 4 && c.has(1)) {
        layout.index_type = c.take(1);
        layout.index = body.subspan(body.size() - c.left());
    }
    return layout;
}

}  // namespace

std::expected<void, std::string> check_dataset_extent(const Image& image, std::span<const std::uint8_t> space) {
    auto extent = read_extent(image, space);
    if (!extent) return std::unexpected(extent.error());
    constexpr std::uint64_t kLargest = (std::uint64_t{1} << 63) - 1;
    for (std::size_t d = 0; d < extent->dims.size(); ++d)
        if (extent->dims[d] > kLargest)
            return std::unexpected("its dataspace has dimension " + num(d) + " of " + num(extent->dims[d]) +
                                   ", past the largest a dataset can have (9223372036854775807)");
    return {};
}

std::optional<std::uint64_t> element_size(const Image& image, std::span<const std::uint8_t> type) {
    if (type.size() < 8) return std::nullopt;
    constexpr unsigned kVariableLength = 9;
    // A variable-length element is stored as its length, a collection
    // address and an object index.
    if ((type[0] & 0x0Fu) == kVariableLength) return 4 + image.offset_size + 4;
    return read_le(type.data() + 4, 4);
}

std::optional<std::uint64_t> shared_header_address(const Image& image, std::span<const std::uint8_t> body) {
    Cursor c(body);
    if (!c.has(2)) return std::nullopt;
    const std::uint64_t version = c.take(1);
    const std::uint64_t type = c.take(1);
    constexpr std::uint64_t kCommitted = 2;
    if (version == 1) {
        // Six reserved bytes, then a symbol table entry: the offset of a
        // name, then the address of the object header.
        if (!c.has(6 + image.length_size)) return std::nullopt;
        c.skip(6 + image.length_size);
    } else if (version < 2 || version > 3 || (version == 3 && type != kCommitted)) {
        return std::nullopt;
    }
    if (!c.has(image.offset_size)) return std::nullopt;
    return c.take(image.offset_size);
}

std::expected<void, std::string> check_compact_size(const Image& image, std::span<const std::uint8_t> layout,
                                                    std::span<const std::uint8_t> dataspace,
                                                    std::optional<std::uint64_t> element) {
    // Version 3 and 4: version, class (compact: 0), then the data's size.
    constexpr std::uint8_t kCompact = 0;
    if (layout.size() < 4 || (layout[0] != 3 && layout[0] != 4) || layout[1] != kCompact) return {};
    if (!element || dataspace.empty()) return {};
    auto extent = read_extent(image, dataspace);
    if (!extent) return {};  // refused elsewhere
    const std::uint64_t size = read_le(layout.data() + 2, 2);
    const u128 data = policy::saturating_mul(extent->points, *element);
    if (data == size) return {};
    return std::unexpected("keeps " + num(size) + " bytes of compact data, where its dataspace and datatype take " +
                           u128_to_string(data));
}

std::expected<void, std::string> check_chunk_shape(const Image& image, std::span<const std::uint8_t> layout,
                                                   std::span<const std::uint8_t> dataspace,
                                                   std::optional<std::uint64_t> element) {
    const auto chunks = chunk_layout(image, layout);
    if (!chunks) return {};
    const std::size_t given = chunks->dims.size();
    if (!dataspace.empty()) {
        if (auto extent = read_extent(image, dataspace)) {
            // The library takes as many chunk dimensions as the dataspace
            // has from the message, the element size among them, and finds
            // a dimension of 0 past the ones it gives.
            if (extent->rank > given)
                return std::unexpected("has " + num(given) + " chunk dimensions, the element size included, fewer "
                                       "than the " + num(extent->rank) + " dimensions of its dataspace");
            // An extensible array indexes chunks along the one unlimited
            // dimension.
            constexpr std::uint64_t kExtensibleArray = 4;
            if (chunks->index_type == kExtensibleArray) {
                const auto unlimited = std::count(extent->max.begin(), extent->max.end(), kUndefined);
                if (unlimited != 1)
                    return std::unexpected("indexes its chunks with an extensible array, where its dataspace has " +
                                           num(static_cast<std::uint64_t>(unlimited)) +
                                           " unlimited dimensions instead of one");
            }
        }
    }
    // The library sizes a chunk by its dimensions and the datatype's
    // element size, whatever size the message stores last.
    u128 bytes = element.value_or(1);
    for (std::size_t d = 0; d + 1 < given; ++d) bytes = policy::saturating_mul(bytes, chunks->dims[d]);
    if (bytes > kLargestChunkSize) {
        const std::string size = bytes == policy::kLargest ? "more than 2^128" : u128_to_string(bytes);
        return std::unexpected("sets chunks of " + size + (element ? " bytes" : " elements") +
                               ", past the 4294967295 bytes the library keeps a chunk's size in");
    }
    return {};
}

// --- Fixed arrays indexing chunks --------------------------------------------------

namespace {

// Before the library reads any chunk of a dataset indexed by an extensible
// array it walks the array from its first slot to the highest one ever set,
// which the array's header records; that count is not checked against
// anything, and a damaged one keeps the walk going for hours. The slots of
// the dataset's extent (its one unlimited dimension, the slowest, counted
// in chunks of its current size; every other dimension in chunks of its
// maximum) bound the walk. A dataset that shrank after it had chunks past
// its new extent keeps those slots recorded: a bounded walk past the extent
// is allowed for it.
constexpr std::uint64_t kSlotsWalkedPastTheExtent = std::uint64_t{1} << 20;

std::expected<void, std::string> check_extensible_array(const Image& image, std::uint64_t address,
                                                        const std::vector<std::uint64_t>& chunk,
                                                        std::span<const std::uint8_t> dataspace) {
    if (address == kUndefined) return {};  // no chunk written
    // Signature, version, client, element size and five creation
    // parameters (12 bytes), then six counts: super blocks and their size,
    // data blocks and their size, the highest slot set (plus one), the
    // elements.
    const std::size_t len = image.length_size;
    std::size_t at = 0;
    if (!locate(image, address, 12 + 6 * len, at) || std::memcmp(image.bytes.data() + at, "EAHD", 4) != 0)
        return std::unexpected("names an extensible array at address " + num(address) + ", where the file holds none");
    const std::uint64_t set = read_le(image.bytes.data() + at + 12 + 4 * len, len);
    auto extent = read_extent(image, dataspace);
    if (!extent || std::uint64_t{extent->rank} + 1 != chunk.size()) return {};  // refused elsewhere
    u128 slots = 1;
    for (std::size_t d = 0; d < extent->rank; ++d) {
        const std::uint64_t size = chunk[d];
        if (size == 0) return {};  // refused by the layout check
        const bool unlimited = extent->max[d] == kUndefined;
        const u128 across = (static_cast<u128>(unlimited ? extent->dims[d] : extent->max[d]) + size - 1) / size;
        slots = policy::saturating_mul(slots, across);
    }
    if (set <= slots || set <= kSlotsWalkedPastTheExtent) return {};
    return std::unexpected("indexes its chunks with an extensible array that has set " + num(set) +
                           " chunk slots, where its dataspace holds " + u128_to_string(slots));
}

}  // namespace

namespace {
// A version 2 B-tree's header (with dense storage, below).
std::expected<void, std::string> check_btree_header(const Image& image, std::uint64_t address);
}  // namespace

std::expected<void, std::string> check_chunk_index(const Image& image, std::span<const std::uint8_t> layout,
                                                   std::span<const std::uint8_t> dataspace) {
    // Only the newest layout message names these indexes: after the chunk
    // dimensions, the index type and its parameters, then its address.
    const auto chunks = chunk_layout(image, layout);
    if (!chunks || !chunks->index_type) return {};
    const std::vector<std::uint64_t>& chunk = chunks->dims;
    const std::uint64_t dims = chunk.size();
    // The bytes of an index's parameters before its address.
    const auto address_after = [&](std::size_t parameters) -> std::optional<std::uint64_t> {
        if (chunks->index.size() < parameters + image.offset_size) return std::nullopt;
        return read_le(chunks->index.data() + parameters, image.offset_size);
    };
    constexpr std::uint64_t kFixedArray = 3;
    constexpr std::uint64_t kExtensibleArray = 4;
    constexpr std::uint64_t kVersion2Btree = 5;
    if (*chunks->index_type == kExtensibleArray) {
        // Five creation parameters.
        const auto address = address_after(5);
        if (!address) return {};
        return check_extensible_array(image, *address, chunk, dataspace);
    }
    if (*chunks->index_type == kVersion2Btree) {
        // Node size, split and merge percentages.
        const auto tree = address_after(6);
        if (!tree || *tree == kUndefined) return {};  // no chunk written
        return check_btree_header(image, *tree);
    }
    if (*chunks->index_type != kFixedArray) return {};
    // Its page bits.
    const auto found = address_after(1);
    if (!found || *found == kUndefined) return {};  // no chunk written
    const std::uint64_t address = *found;
    // Signature, version, client, entry size, page bits, then the number of
    // entries.
    std::size_t at = 0;
    if (!locate(image, address, 8 + image.length_size, at) ||
        std::memcmp(image.bytes.data() + at, "FAHD", 4) != 0)
        return std::unexpected("names a fixed array at address " + num(address) + ", where the file holds none");
    const std::uint64_t entries = read_le(image.bytes.data() + at + 8, image.length_size);
    if (locate(image, address, 8 + image.length_size + image.offset_size, at)) {
        const std::uint64_t block = read_le(image.bytes.data() + at + 8 + image.length_size, image.offset_size);
        if (block != kUndefined && image.claims != nullptr && !image.claims->claim(block, address))
            return std::unexpected("names a fixed array whose data block at address " + num(block) +
                                   " another fixed array names");
    }
    auto extent = read_extent(image, dataspace);
    if (!extent || std::uint64_t{extent->rank} + 1 != dims) return {};  // refused elsewhere
    // The library finds a chunk's entry by its position counted in chunks
    // of the maximum extent; the last chunk of the current extent must have
    // an entry.
    u128 last = 0;
    u128 stride = 1;
    const u128 cap = static_cast<u128>(1) << 100;
    for (std::size_t d = extent->rank; d > 0; --d) {
        const std::uint64_t size = chunk[d - 1];
        if (size == 0) return {};  // refused by the layout check
        const u128 across = (static_cast<u128>(extent->dims[d - 1]) + size - 1) / size;
        const u128 max_across = (static_cast<u128>(extent->max[d - 1]) + size - 1) / size;
        if (across == 0) return {};  // no chunk to look up
        last = std::min(cap, last + (across - 1) * stride);
        stride = std::min(cap, stride * max_across);
    }
    if (last >= entries) {
        const std::string reached = last >= cap ? "an entry past 2^100" : "entry " + u128_to_string(last);
        return std::unexpected("indexes its chunks with a fixed array of " + num(entries) + " entries, where its "
                               "dataspace reaches " + reached);
    }
    return {};
}

// --- Dense storage and symbol tables --------------------------------------------------

namespace {

// Whether the file holds a structure with signature `signature` at file
// address `address` (the library reads nothing else there).
bool holds(const Image& image, std::uint64_t address, const char* signature) {
    std::size_t at = 0;
    return locate(image, address, 4, at) && std::memcmp(image.bytes.data() + at, signature, 4) == 0;
}

}  // namespace

namespace {

// Bytes the library encodes a count of at most `limit` in.
constexpr std::uint64_t count_bytes(std::uint64_t limit) noexcept {
    return static_cast<std::uint64_t>(std::bit_width(limit | 1) - 1) / 8 + 1;
}

// The nodes of a version 2 B-tree level by level (0: the leaves), as the
// library works them out from the header: a leaf's room past its prefix
// (signature, version, type, checksum: 10 bytes) divided among its records;
// an internal node's also holds a pointer to each of its children, one more
// than its records (the child's address, its record count, and below the
// first internal level the count of all records under it). The library's
// own arithmetic, which wraps, keeping each room in 32 bits.
struct BtreeLevels {
    std::vector<std::uint64_t> room;     // records a node of the level has room for
    std::vector<std::uint64_t> pointer;  // bytes of a pointer to a child (none in a leaf)
    std::uint64_t count_size = 0;        // bytes of a child's record count
};

BtreeLevels btree_levels(std::uint64_t node, std::uint64_t record, unsigned depth, std::size_t offset_size) {
    constexpr std::uint64_t kPrefix = 10;
    BtreeLevels levels;
    const std::uint64_t leaf = static_cast<std::uint32_t>((node - kPrefix) / record);
    levels.count_size = count_bytes(leaf);
    levels.room.push_back(leaf);
    levels.pointer.push_back(0);
    std::uint64_t below = leaf;  // records a child and all below it can hold
    std::uint64_t below_size = 0;
    for (unsigned level = 1; level <= depth; ++level) {
        const std::uint64_t pointer = offset_size + levels.count_size + below_size;
        const std::uint64_t room = static_cast<std::uint32_t>((node - (kPrefix + pointer)) / (record + pointer));
        levels.room.push_back(room);
        levels.pointer.push_back(pointer);
        below = (room + 1) * below + room;
        below_size = count_bytes(below);
    }
    return levels;
}

// What a version 2 B-tree's records say that the library acts on before
// it looks at them: an attribute of dense storage flagged as kept in the
// table of shared messages is looked up in that table's heap, which a file
// without the table never has open (a null pointer in HDF5 1.14).
constexpr std::uint8_t kAttributeNameIndex = 8;
constexpr std::uint8_t kAttributeOrderIndex = 9;
constexpr std::size_t kAttributeFlagsAt = 8;  // after the heap id

// Every node of the version 2 B-tree whose header is at `p` (`depth`, its
// root and the root's record count already read), walked from the root:
// each lies in the file with the signature of its level and the tree's
// type, is reached once, and holds no more records than its level has
// room for (the library checksums a node over the records its parent
// counts, past the node's buffer when they do not fit).
std::expected<void, std::string> walk_btree(const Image& image, const std::uint8_t* header, std::uint64_t node,
                                            std::uint64_t record, unsigned depth, std::uint64_t root,
                                            std::uint64_t root_records) {
    const std::uint8_t type = header[5];
    const bool shared_flags = !image.shared_messages && record > kAttributeFlagsAt &&
                              (type == kAttributeNameIndex || type == kAttributeOrderIndex);
    const BtreeLevels levels = btree_levels(node, record, depth, image.offset_size);
    struct Pending {
        std::uint64_t address;
        std::uint64_t records;
        unsigned depth;
    };
    std::vector<Pending> pending{{root, root_records, depth}};
    std::set<std::uint64_t> visited;
    while (!pending.empty()) {
        const Pending next = pending.back();
        pending.pop_back();
        const std::uint64_t room = levels.room[next.depth];
        if (next.records > room)
            return std::unexpected("names a B-tree whose node at address " + num(next.address) + " holds " +
                                   num(next.records) + " records, where its nodes of " + num(node) +
                                   " bytes at depth " + num(next.depth) + " have room for " + num(room));
        if (!visited.insert(next.address).second)
            return std::unexpected("names a B-tree that leads to the node at address " + num(next.address) + " twice");
        std::size_t at = 0;
        const char* signature = next.depth == 0 ? "BTLF" : "BTIN";
        if (!locate(image, next.address, node, at) || std::memcmp(image.bytes.data() + at, signature, 4) != 0)
            return std::unexpected("names a B-tree with no node at address " + num(next.address));
        const std::uint8_t* p = image.bytes.data() + at;
        if (p[5] != type)
            return std::unexpected("names a B-tree of type " + num(type) + " with a node of type " + num(p[5]) +
                                   " at address " + num(next.address));
        const std::uint8_t* records = p + 6;
        if (shared_flags)
            for (std::uint64_t i = 0; i < next.records; ++i)
                if ((records[i * record + kAttributeFlagsAt] & kMessageShared) != 0)
                    return std::unexpected("names a B-tree of an attribute kept in a table of shared messages, "
                                           "which the file does not have");
        if (next.depth == 0) continue;
        const std::uint8_t* pointer = records + next.records * record;
        for (std::uint64_t i = 0; i <= next.records; ++i, pointer += levels.pointer[next.depth]) {
            const std::uint64_t child = read_address(pointer, image.offset_size);
            const std::uint64_t child_records = read_le(pointer + image.offset_size, levels.count_size);
            pending.push_back({child, child_records, next.depth - 1});
        }
    }
    return {};
}

// A version 2 B-tree's header: signature, version, type, node size (4),
// record size (2), depth (2), split and merge percentages, the root's
// address and record count, the count of all records. The library divides
// a node's room by the record size, and sets aside a node's size before it
// reads one; its nodes are walked (walk_btree).
std::expected<void, std::string> check_btree_header(const Image& image, std::uint64_t address) {
    std::size_t at = 0;
    if (!locate(image, address, 16, at) || std::memcmp(image.bytes.data() + at, "BTHD", 4) != 0)
        return std::unexpected("names a B-tree at address " + num(address) + ", where the file holds none");
    const std::uint8_t* p = image.bytes.data() + at;
    if (p[4] != 0)
        return std::unexpected("names a B-tree of version " + num(p[4]) + ", which the library does not read");
    const std::uint64_t node = read_le(p + 6, 4);
    const std::uint64_t record = read_le(p + 10, 2);
    if (record == 0 || node <= 10 + record)
        return std::unexpected("names a B-tree whose nodes of " + num(node) + " bytes hold no record of " +
                               num(record) + " bytes");
    if (node > image.bytes.size())
        return std::unexpected("names a B-tree whose nodes of " + num(node) + " bytes are larger than the " +
                               num(image.bytes.size()) + "-byte file");
    if (!locate(image, address, 18 + image.offset_size, at))
        return std::unexpected("names a B-tree whose header is cut short by the end of the " +
                               num(image.bytes.size()) + "-byte file");
    p = image.bytes.data() + at;
    const unsigned depth = static_cast<unsigned>(read_le(p + 12, 2));
    const std::uint64_t root = read_address(p + 16, image.offset_size);
    const std::uint64_t root_records = read_le(p + 16 + image.offset_size, 2);
    if (root == kUndefined) return {};  // an empty tree
    return walk_btree(image, p, node, record, depth, root, root_records);
}

// A fractal heap's header as far as the library acts on it unasked: as it
// closes a heap that counts no huge object but names a B-tree to track
// them, it deletes that B-tree, which it cannot in a file open for reading.
// The heap's close fails, and with it the file's (HDF5 1.10 then keeps the
// file's id over memory it has freed). The header: signature, version, two
// sizes, flags and the largest managed object (14 bytes), the next huge
// object's id, the B-tree's address, then lengths and an address up to the
// count of huge objects.
//
// After the counts (two more) comes the doubling table the heap's blocks
// are laid out by: its width, the size of the first blocks, the largest
// direct block, the heap's size in bits, the root's rows. The library sets
// aside four arrays of one entry per row the heap's size allows past the
// first row's bits, and fills them, before it reads a block: a size of
// fewer bits than the first row's wraps around to four billion rows (32 GB
// each). Writing a heap, the library holds the table to what is checked
// here.
std::expected<void, std::string> check_fractal_heap_header(const Image& image, std::uint64_t address) {
    const std::size_t n = image.offset_size;
    const std::size_t len = image.length_size;
    const std::size_t tree_at = 14 + len;
    const std::size_t count_at = 14 + 7 * len + 2 * n;
    const std::size_t table_at = count_at + 3 * len;
    std::size_t at = 0;
    if (!locate(image, address, table_at + 2 * len + 4, at))
        return std::unexpected("names a fractal heap at address " + num(address) + " cut short by the end of the " +
                               num(image.bytes.size()) + "-byte file");
    const std::uint8_t* p = image.bytes.data() + at;
    const std::uint64_t tree = read_address(p + tree_at, n);
    if (tree != kUndefined && read_le(p + count_at, len) == 0)
        return std::unexpected("names a fractal heap with a B-tree of huge objects at address " + num(tree) +
                               " but no such object, which the library cannot close in a file open for reading");
    constexpr std::uint64_t kLargestDirectBlock = std::uint64_t{2} << 30;
    const auto power_of_two = [](std::uint64_t v) { return std::has_single_bit(v); };
    const std::uint64_t width = read_le(p + table_at, 2);
    const std::uint64_t first = read_le(p + table_at + 2, len);
    const std::uint64_t direct = read_le(p + table_at + 2 + len, len);
    const std::uint64_t bits = read_le(p + table_at + 2 + 2 * len, 2);
    const std::string heap = "names a fractal heap whose doubling table ";
    if (!power_of_two(width))
        return std::unexpected(heap + "is " + num(width) + " blocks wide, which is not a power of two");
    if (!power_of_two(first) || first > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(heap + "starts with blocks of " + num(first) + " bytes, which is not a power of two");
    if (!power_of_two(direct) || direct < first || direct > kLargestDirectBlock)
        return std::unexpected(heap + "has direct blocks of up to " + num(direct) + " bytes, where a power of two "
                               "from " + num(first) + " to " + num(kLargestDirectBlock) + " belongs");
    const std::uint64_t first_row_bits =
        static_cast<std::uint64_t>(std::countr_zero(first)) + static_cast<std::uint64_t>(std::countr_zero(width));
    if (bits < first_row_bits || bits > 8 * len)
        return std::unexpected(heap + "spans " + num(bits) + " bits of heap, where its first row takes " +
                               num(first_row_bits) + " and lengths hold " + num(8 * len));
    return {};
}

}  // namespace

std::expected<void, std::string> check_storage_info_message(const Image& image, std::uint16_t type,
                                                            std::span<const std::uint8_t> body) {
    Cursor c(body);
    const std::string cut = "is cut short";
    if (!c.has(2)) return std::unexpected(cut);
    const std::uint64_t version = c.take(1);
    if (version != 0) return std::unexpected("has version " + num(version) + ", which the library does not read");
    const std::uint64_t flags = c.take(1);
    if ((flags & ~0x03u) != 0) return std::unexpected("has flags the library does not know");
    // The largest creation index so far, when creation order is tracked.
    if ((flags & 0x01u) != 0) {
        const std::size_t size = type == kLinkInfoMessage ? 8 : 2;
        if (!c.has(size)) return std::unexpected(cut);
        c.skip(size);
    }
    const std::size_t n = image.offset_size;
    if (!c.has(2 * n + ((flags & 0x02u) != 0 ? n : 0))) return std::unexpected(cut);
    const std::uint64_t heap = c.take(n);
    const std::uint64_t names = c.take(n);
    const std::uint64_t order = (flags & 0x02u) != 0 ? c.take(n) : kUndefined;
    if (heap == kUndefined) return {};  // kept in the header
    if (!holds(image, heap, "FRHP"))
        return std::unexpected("names a fractal heap at address " + num(heap) + ", where the file holds none");
    if (auto ok = check_fractal_heap_header(image, heap); !ok) return ok;
    if (names == kUndefined) return std::unexpected("names a fractal heap without the index of its names");
    for (const std::uint64_t tree : {names, order}) {
        if (tree == kUndefined) continue;  // no index of creation order
        if (auto ok = check_btree_header(image, tree); !ok) return ok;
    }
    return {};
}

std::expected<void, std::string> check_symbol_table_message(const Image& image, std::span<const std::uint8_t> body) {
    Cursor c(body);
    const std::size_t n = image.offset_size;
    const std::size_t len = image.length_size;
    if (!c.has(2 * n)) return std::unexpected(std::string("is cut short"));
    const std::uint64_t tree = c.take(n);
    const std::uint64_t heap = c.take(n);
    if (auto walked = check_v1_btree(image, tree, 0, len); !walked)
        return std::unexpected("names a B-tree that " + walked.error());
    // The heap's prefix: signature, version, three reserved bytes, the data's
    // size, the offset of the first free block and the data's address.
    std::size_t at = 0;
    if (!locate(image, heap, 8 + 2 * len + n, at) || std::memcmp(image.bytes.data() + at, "HEAP", 4) != 0)
        return std::unexpected("names a local heap at address " + num(heap) + ", where the file holds none");
    const std::uint8_t* prefix = image.bytes.data() + at;
    if (prefix[4] != 0)
        return std::unexpected("names a local heap of version " + num(prefix[4]) + ", which the library does not read");
    const std::uint64_t size = read_le(prefix + 8, len);
    std::uint64_t free = read_le(prefix + 8 + len, len);
    const std::uint64_t data = read_le(prefix + 8 + 2 * len, n);
    std::size_t data_at = 0;
    if (!locate(image, data, size, data_at))
        return std::unexpected("names a local heap whose " + num(size) + " bytes of data at address " + num(data) +
                               " lie past the end of the " + num(image.bytes.size()) + "-byte file");
    if (image.claims != nullptr && !image.claims->claim(data, heap))
        return std::unexpected("names a local heap whose data at address " + num(data) + " another local heap names");
    // The free list: each block holds the offset of the next (1 ends the
    // list) and its own size, and lies inside the data.
    constexpr std::uint64_t kEnd = 1;
    std::uint64_t blocks = 0;
    while (free != kEnd) {
        if (free >= size || size - free < 2 * len)
            return std::unexpected("names a local heap whose free list leaves its data at offset " + num(free));
        if (++blocks > size / (2 * len))
            return std::unexpected("names a local heap whose free list leads back to itself");
        const std::uint8_t* block = image.bytes.data() + data_at + free;
        const std::uint64_t next = read_le(block, len);
        const std::uint64_t length = read_le(block + len, len);
        if (next == 0 || length > size - free)
            return std::unexpected("names a local heap whose free list leaves its data at offset " + num(free));
        free = next;
    }
    return {};
}

// --- Version 1 B-trees -------------------------------------------------------------

std::expected<void, std::string> check_v1_btree(const Image& image, std::uint64_t address, unsigned type,
                                                std::size_t key_size) {
    const std::size_t n = image.offset_size;
    const std::string file_text = "the " + num(image.bytes.size()) + "-byte file";
    std::set<std::uint64_t> visited;
    std::vector<std::uint64_t> pending{address};
    while (!pending.empty()) {
        const std::uint64_t node = pending.back();
        pending.pop_back();
        if (!visited.insert(node).second)
            return std::unexpected("leads to the B-tree node at address " + num(node) + " twice");
        // Signature, type, level, children used, two siblings.
        std::size_t at = 0;
        if (!locate(image, node, 8 + 2 * n, at) || std::memcmp(image.bytes.data() + at, "TREE", 4) != 0)
            return std::unexpected("has no B-tree node at address " + num(node));
        const std::uint8_t* p = image.bytes.data() + at;
        if (p[4] != type)
            return std::unexpected("has a B-tree node of type " + num(p[4]) + " at address " + num(node) +
                                   ", where one of type " + num(type) + " belongs");
        const unsigned level = p[5];
        const std::uint64_t children = read_le(p + 6, 2);
        // Keys and children alternate, a key first and last.
        const std::uint64_t size = 8 + 2 * n + children * (key_size + n) + key_size;
        if (!locate(image, node, size, at))
            return std::unexpected("has a B-tree node at address " + num(node) + " that runs past the end of " +
                                   file_text);
        for (std::uint64_t i = 0; i < children; ++i) {
            const std::uint64_t child = read_le(p + 8 + 2 * n + i * (key_size + n) + key_size, n);
            if (level > 0) {
                pending.push_back(child);
                continue;
            }
            // A leaf of a symbol table points at symbol table nodes; a leaf
            // of a chunk index at chunks, which are data.
            if (type == 0) {
                std::size_t leaf = 0;
                if (!locate(image, child, 8, leaf) || std::memcmp(image.bytes.data() + leaf, "SNOD", 4) != 0)
                    return std::unexpected("has no symbol table node at address " + num(child));
            }
        }
    }
    return {};
}

// --- Global heap collections ----------------------------------------------------------

std::expected<const HeapCheck::Collection*, std::string> HeapCheck::collection(std::uint64_t address) {
    for (const Collection& known : seen_)
        if (known.address == address) return &known;
    const std::size_t header = 8 + image_.length_size;  // signature, version, reserved, size
    const std::size_t object_header = 8 + image_.length_size;  // index, references, reserved, size
    constexpr std::uint64_t kSmallest = 4096;
    std::size_t at = 0;
    if (!locate(image_, address, header, at))
        return std::unexpected("lies past the end of the " + num(image_.bytes.size()) + "-byte file");
    const std::uint8_t* p = image_.bytes.data() + at;
    if (std::memcmp(p, "GCOL", 4) != 0) return std::unexpected(std::string("has no collection signature"));
    if (p[4] != 1) return std::unexpected("has version " + num(p[4]) + ", which the library does not read");
    const std::uint64_t size = read_le(p + 8, image_.length_size);
    if (size < kSmallest)
        return std::unexpected("declares " + num(size) + " bytes, fewer than the 4096 of the smallest collection");
    if (!locate(image_, address, size, at))
        return std::unexpected("declares " + num(size) + " bytes, past the end of the " + num(image_.bytes.size()) +
                               "-byte file");

    Collection found;
    found.address = address;
    std::uint64_t q = header;
    while (q < size) {
        // A tail too short for an object header is free space.
        if (size - q < object_header) break;
        const std::uint32_t index = static_cast<std::uint32_t>(read_le(p + q, 2));
        const std::uint64_t length = read_le(p + q + 8, image_.length_size);
        std::uint64_t need = 0;
        if (index == 0) {
            // The free space, which counts its own header. Stepping over a
            // free space of no bytes never moves on.
            if (length == 0) return std::unexpected("has free space of 0 bytes at offset " + num(q));
            need = length;
        } else {
            if (length > size)
                return std::unexpected("holds object " + num(index) + " of " + num(length) + " bytes, past its end");
            need = object_header + align8(length);
            found.objects.emplace_back(index, length);
        }
        if (need > size - q)
            return std::unexpected(index == 0 ? "has free space of " + num(length) + " bytes at offset " + num(q) +
                                                    ", past its end"
                                              : "holds object " + num(index) + " of " + num(length) +
                                                    " bytes, past its end");
        q += need;
    }
    // The library keeps the last of two objects of one index.
    std::stable_sort(found.objects.begin(), found.objects.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::uint32_t, std::uint64_t>> last;
    for (const auto& object : found.objects) {
        if (!last.empty() && last.back().first == object.first) last.back() = object;
        else last.push_back(object);
    }
    found.objects = std::move(last);
    seen_.push_back(std::move(found));
    return &seen_.back();
}

std::expected<std::uint64_t, std::string> HeapCheck::check(std::span<const std::uint8_t> element) {
    const std::uint64_t length = read_le(element.data(), 4);
    const std::uint64_t address = read_le(element.data() + 4, image_.offset_size);
    const std::uint64_t index = read_le(element.data() + 4 + image_.offset_size, 4);
    if (address == 0) return 0;
    const std::string where = "the global heap collection at address " + num(address);
    auto found = collection(address);
    if (!found) return std::unexpected("points into " + where + ", which " + found.error());
    const auto& objects = (*found)->objects;
    const auto it = std::lower_bound(objects.begin(), objects.end(), index,
                                     [](const auto& object, std::uint64_t i) { return object.first < i; });
    if (index == 0 || it == objects.end() || it->first != index)
        return std::unexpected("names object " + num(index) + " of " + where + ", which holds no such object");
    if (it->second != length)
        return std::unexpected("is " + num(length) + " bytes long, but object " + num(index) + " of " + where + " holds " +
                               num(it->second));
    return length;
}

}  // namespace korvalin::h5::raw
