// The map of an HDF5 file's structures, for mutations that aim at them.
//
// This is a locator, not a reader: it follows the public file format
// description far enough to name the fields a damaged file could get wrong
// (addresses, lengths, counts, chunk index entries, heap objects, attribute
// messages) and to know which bytes a checksum covers. Whatever it cannot
// place is simply left out of the map; the byte-level mutations still reach
// it. The library itself says where each dataset's chunks are.
#include <hdf5.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>

#include "fuzz.hpp"
#include "h5_craft.hpp"

namespace kvdfuzz {

namespace {

// Builds a FileMap of an HDF5 file image, recording typed fields, structure extents with their
// checksum offsets, and byte boundaries, so mutations can aim at them. The HDF5 library first
// opens the image in memory and reports each dataset's chunks, object header addresses, paths and
// attribute names. A Mapper then reads the superblock and scans every byte offset for structure
// signatures. It follows object headers breadth-first from a queue fed by the library, the
// superblock, links and signature hits. Dense string attributes and chunk index entries are then
// found by searching for known names and addresses, and fix_checksums later uses the recorded
// structures to rewrite sums after a mutation.
constexpr std::size_t npos = static_cast<std::size_t>(-1);

// Reads `width` bytes at `off` as a little-endian unsigned value, so bytes 34 12 with width 2 give
// 0x1234. A read past the end returns 0, which callers cannot tell apart from a stored zero.
std::uint64_t rd(const Bytes& b, std::size_t off, std::size_t width) {
    // Compares `width` with the bytes left after `off`, not `off + width` with the size, so a huge
    // offset or width cannot wrap around and pass the check.
    if (off > b.size() || width > b.size() - off) return 0;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(b[off + i]) << (8 * i);
    return v;
}

// The same range test as in rd, used before taking a pointer or a slice. A zero width at the very
// end of the buffer counts as present.
bool has(const Bytes& b, std::size_t off, std::size_t width) { return off <= b.size() && width <= b.size() - off; }

// Rounds up to a multiple of 8, so 13 becomes 16 and 16 stays 16. This is the padding that version
// 1 attribute parts, local heap names and global heap objects use.
std::size_t align8(std::size_t v) { return (v + 7) & ~static_cast<std::size_t>(7); }

// Walks the raw bytes and appends to the FileMap it was given. current_ names the header that the
// messages being parsed belong to, and continued_ and attributes_ stop the same block or attribute
// message from being mapped twice.
class Mapper {
public:
    Mapper(const Bytes& bytes, FileMap& map) : b_(bytes), m_(map) {}

    // Every recorded field lies wholly inside the buffer. Zero-width or out-of-range fields are
    // silently dropped, and duplicates are not filtered.
    void field(FieldKind kind, std::size_t off, std::size_t width, const std::string& where) {
        if (width == 0 || !has(b_, off, width)) return;
        m_.fields.push_back({kind, off, width, where});
    }
    // A structure starting past the end is dropped, and its length is clipped to the buffer. Both
    // its ends become boundaries. A checksum of npos means the structure carries no sum that
    // fix_checksums should maintain.
    void structure(const std::string& what, std::size_t off, std::size_t len, std::size_t checksum = npos) {
        if (off >= b_.size()) return;
        len = std::min(len, b_.size() - off);
        m_.structures.push_back({what, off, len, checksum});
        m_.boundaries.push_back(off);
        m_.boundaries.push_back(off + len);
    }

    // Handles only superblock versions 0 to 3 with 8-byte offsets and lengths. The root object's
    // header address is appended to `headers`, so map_file can queue it alongside the library's
    // own list.
    void superblock(std::vector<std::uint64_t>& headers) {
        static const std::uint8_t sig[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};
        // 48 bytes is the full length of a version 2 or 3 superblock, and the check also rejects
        // any image without the eight-byte signature.
        if (b_.size() < 48 || std::memcmp(b_.data(), sig, 8) != 0) return;
        const int v = b_[8];
        m_.superblock_version = v;
        const std::string w = "superblock";
        field(FieldKind::Small, 8, 1, w);
        if (v == 0 || v == 1) {
            // Bytes 13 and 14 hold the file's offset and length sizes. Any value other than 8
            // leaves everything past the version byte unmapped, because every later offset here
            // assumes 8-byte fields.
            if (b_[13] != 8 || b_[14] != 8) return;
            for (std::size_t i = 9; i <= 15; ++i) field(FieldKind::Small, i, 1, w);
            field(FieldKind::Count, 16, 2, w);
            field(FieldKind::Count, 18, 2, w);
            field(FieldKind::Small, 20, 4, w);
            // Version 1 carries four more bytes before the addresses, including the 2-byte count
            // at 24, so its four addresses start at 28 instead of 24.
            const std::size_t base = v == 0 ? 24 : 28;
            if (v == 1) field(FieldKind::Count, 24, 2, w);
            field(FieldKind::Address, base, 8, w);
            field(FieldKind::Address, base + 8, 8, w);
            field(FieldKind::Address, base + 16, 8, w);
            // The third address is kept as eof_field so other code can find it without searching
            // the field list.
            m_.eof_field = base + 16;
            field(FieldKind::Address, base + 24, 8, w);
            // The root symbol table entry follows the four addresses and is 40 bytes long. In
            // version 0 it sits at 56, so the superblock structure spans 96 bytes.
            const std::size_t entry = base + 32;
            symbol_entry(entry, "root symbol table entry", headers);
            structure("superblock", 0, entry + 40);
        } else if (v == 2 || v == 3) {
            // In versions 2 and 3, bytes 9 and 10 carry the offset and length sizes, and again
            // only 8 is handled.
            if (b_[9] != 8 || b_[10] != 8) return;
            field(FieldKind::Small, 9, 1, w);
            field(FieldKind::Small, 10, 1, w);
            field(FieldKind::Small, 11, 1, w);
            field(FieldKind::Address, 12, 8, w);
            field(FieldKind::Address, 20, 8, w);
            field(FieldKind::Address, 28, 8, w);
            m_.eof_field = 28;
            field(FieldKind::Address, 36, 8, w);
            // The address at 36 is always queued. The one at 20 is queued only when it is not all
            // ones, which marks an undefined address.
            headers.push_back(rd(b_, 36, 8));
            if (rd(b_, 20, 8) != ~std::uint64_t{0}) headers.push_back(rd(b_, 20, 8));
            // The 4-byte checksum at 44 covers bytes 0 to 43, and fix_checksums relies on that
            // offset.
            structure("superblock", 0, 48, 44);
        }
    }

    // A symbol table entry is 40 bytes: a name offset, an object header address, a 4-byte cache
    // type, then two 8-byte scratch addresses at +24 and +32. Only the header address at +8 is
    // collected for the queue.
    void symbol_entry(std::size_t at, const std::string& where, std::vector<std::uint64_t>& headers) {
        field(FieldKind::Length, at, 8, where);
        field(FieldKind::Address, at + 8, 8, where);
        field(FieldKind::Small, at + 16, 4, where);
        field(FieldKind::Address, at + 24, 8, where);
        field(FieldKind::Address, at + 32, 8, where);
        headers.push_back(rd(b_, at + 8, 8));
    }

    // --- Object headers ----------------------------------------------------

    void object_header(std::uint64_t addr, std::deque<std::uint64_t>& queue) {
        // Needs 16 bytes at the address. A version 2 header is recognised by its OHDR signature
        // and a version 1 header by a leading byte of 1. Anything else is ignored without a trace.
        if (!has(b_, addr, 16)) return;
        const auto a = static_cast<std::size_t>(addr);
        Header header;
        header.address = a;
        if (std::memcmp(&b_[a], "OHDR", 4) == 0) {
            const std::string w = "object header v2";
            const unsigned flags = b_[a + 5];
            field(FieldKind::Small, a + 4, 1, w);
            field(FieldKind::Small, a + 5, 1, w);
            std::size_t p = a + 6;
            // Header flag 0x20 adds 16 bytes of stored times, which are skipped unmapped. Flag
            // 0x10 adds the two 2-byte attribute counts mapped next.
            if (flags & 0x20) p += 16;
            if (flags & 0x10) {
                field(FieldKind::Count, p, 2, w);
                field(FieldKind::Count, p + 2, 2, w);
                p += 4;
            }
            // The low two flag bits choose the width of the first chunk's size: 0 gives 1 byte, 1
            // gives 2, 2 gives 4 and 3 gives 8.
            const std::size_t width = std::size_t{1} << (flags & 3);
            field(FieldKind::Length, p, width, w);
            const std::uint64_t size0 = rd(b_, p, width);
            header.version = 2;
            header.size_field = p;
            header.size_width = width;
            p += width;
            // The message chunk plus its trailing 4-byte checksum must fit in the buffer, or the
            // header is left out entirely.
            if (!has(b_, p, size0 + 4)) return;
            const std::size_t end = p + static_cast<std::size_t>(size0);
            // For a=100, flags 0 and size 200, the size byte is at 106, messages span 107 to 306,
            // the checksum is at 307 and the structure is 211 bytes. The sum covers the signature
            // through the last message byte.
            structure("OHDR", a, end + 4 - a, end);
            header.chunks.emplace_back(p, end - p);
            // The header must be registered before its messages are parsed, so that current()
            // refers to it while they are mapped.
            begin_header(std::move(header));
            messages_v2(p, end, flags, queue);
        } else if (b_[a] == 1) {
            const std::string w = "object header v1";
            field(FieldKind::Small, a, 1, w);
            // The version 1 prefix holds the message count at +2, a 4-byte count at +4 and the
            // body size at +8. Messages start at +16.
            field(FieldKind::Count, a + 2, 2, w);
            field(FieldKind::Count, a + 4, 4, w);
            field(FieldKind::Length, a + 8, 4, w);
            const std::uint64_t size = rd(b_, a + 8, 4);
            if (!has(b_, a + 16, size)) return;
            structure("object header v1", a, 16 + static_cast<std::size_t>(size));
            header.version = 1;
            header.count_field = a + 2;
            header.size_field = a + 8;
            header.size_width = 4;
            header.chunks.emplace_back(a + 16, static_cast<std::size_t>(size));
            begin_header(std::move(header));
            messages_v1(a + 16, a + 16 + static_cast<std::size_t>(size), queue);
        }
    }

    // The header the messages mapped next belong to.
    void begin_header(Header header) {
        // current_ takes the index the header is about to occupy. The path comes from the
        // library's address map, and it is empty when the library did not report this address.
        current_ = m_.headers.size();
        if (auto it = paths_.find(header.address); it != paths_.end()) path_ = it->second;
        else path_.clear();
        m_.headers.push_back(std::move(header));
    }
    // Returns null when current_ is not an index into headers. Callers fetch the pointer afresh
    // each time because headers grows as headers are begun.
    Header* current() { return current_ < m_.headers.size() ? &m_.headers[current_] : nullptr; }

    // A version 1 message has an 8-byte header: a 2-byte type, a 2-byte size, a flags byte and
    // padding. A message whose body overruns the block is still counted and its header mapped, and
    // then the walk stops.
    void messages_v1(std::size_t p, std::size_t end, std::deque<std::uint64_t>& queue) {
        while (p + 8 <= end) {
            const auto type = static_cast<unsigned>(rd(b_, p, 2));
            const auto size = static_cast<std::size_t>(rd(b_, p + 2, 2));
            const std::string w = "message " + std::to_string(type);
            field(FieldKind::Small, p, 2, w);
            field(FieldKind::Length, p + 2, 2, w);
            field(FieldKind::Small, p + 4, 1, w);
            // Each message start becomes a boundary, so splices can respect message edges.
            m_.boundaries.push_back(p);
            if (Header* h = current()) ++h->messages;
            if (p + 8 + size > end) break;
            message(type, p + 8, size, false, queue);
            p += 8 + size;
        }
    }

    // A version 2 message header is a type byte, a 2-byte size and a flags byte. It gains a 2-byte
    // creation order field when header flag 0x04 is set, which makes it 6 bytes instead of 4.
    void messages_v2(std::size_t p, std::size_t end, unsigned header_flags, std::deque<std::uint64_t>& queue) {
        const std::size_t hdr = (header_flags & 0x04) ? 6 : 4;
        while (p + hdr <= end) {
            const unsigned type = b_[p];
            const auto size = static_cast<std::size_t>(rd(b_, p + 1, 2));
            const std::string w = "message " + std::to_string(type);
            field(FieldKind::Small, p, 1, w);
            field(FieldKind::Length, p + 1, 2, w);
            field(FieldKind::Small, p + 3, 1, w);
            if (hdr == 6) field(FieldKind::Count, p + 4, 2, w);
            m_.boundaries.push_back(p);
            if (Header* h = current()) ++h->messages;
            if (p + hdr + size > end) break;
            // header_flags is passed on so that messages in a continuation chunk are read with the
            // same header width.
            message(type, p + hdr, size, true, queue, header_flags);
            p += hdr + size;
        }
    }

    // Dispatches on the message type. Empty bodies are skipped, and unrecognised types are mapped
    // as one opaque Data field covering the whole body.
    void message(unsigned type, std::size_t p, std::size_t size, bool v2, std::deque<std::uint64_t>& queue,
                 unsigned header_flags = 0) {
        if (size == 0) return;
        switch (type) {
            case 0x01: {
                // Stores the dimension sizes and their field offsets on the current header for
                // code that needs the dataset's shape.
                const Space space = dataspace(p, size, "dataspace message");
                if (Header* h = current()) {
                    h->space = space.values;
                    h->space_fields = space.dims;
                }
                return;
            }
            case 0x03: {
                // Only the element size is kept; the class returned alongside it is unused for a
                // plain datatype message.
                const auto [cls, element_size] = datatype(p, size, "datatype message");
                if (Header* h = current()) h->element_size = element_size;
                return;
            }
            // A hard link's target header address is pushed onto the queue, which is how the
            // breadth-first walk reaches objects from their parent.
            case 0x06: link(p, size, queue); return;
            case 0x08: layout(p, size); return;
            case 0x0B: pipeline(p, size); return;
            case 0x0C: attribute(p, size); return;
            // A continuation holds an 8-byte address and an 8-byte length of a further message
            // block. It is recorded in continuations whenever its 16 bytes exist, even if the
            // target is unusable.
            case 0x10: {
                field(FieldKind::Address, p, 8, "continuation message");
                field(FieldKind::Length, p + 8, 8, "continuation message");
                const std::uint64_t at = rd(b_, p, 8);
                const std::uint64_t len = rd(b_, p + 8, 8);
                if (has(b_, p, 16)) m_.continuations.push_back({current_, p, at, len});
                // Lengths under 8 are refused because a version 2 block needs 4 bytes of signature
                // and 4 of checksum.
                if (!has(b_, at, len) || len < 8) return;
                const auto a = static_cast<std::size_t>(at);
                const auto l = static_cast<std::size_t>(len);
                // continued_ makes each block parse once, so continuations that point at each
                // other cannot loop.
                if (!continued_.insert(a).second) return;
                if (v2) {
                    if (std::memcmp(&b_[a], "OCHK", 4) != 0) return;
                    // For at=1000 and len=64, messages span 1004 to 1059 and the checksum sits at
                    // 1060, covering 1000 to 1059.
                    structure("OCHK", a, l, a + l - 4);
                    if (Header* h = current()) h->chunks.emplace_back(a + 4, l - 8);
                    messages_v2(a + 4, a + l - 4, header_flags, queue);
                } else {
                    // A version 1 continuation block has no signature or checksum, so the whole
                    // block is message space.
                    structure("continuation block", a, l);
                    if (Header* h = current()) h->chunks.emplace_back(a, l);
                    messages_v1(a, a + l, queue);
                }
                return;
            }
            case 0x11:
                field(FieldKind::Address, p, 8, "symbol table message");
                field(FieldKind::Address, p + 8, 8, "symbol table message");
                return;
            // Link info (0x02) and attribute info (0x15) share this shape. Flag bit 1 adds a field
            // before the addresses, 8 bytes for link info and 2 for attribute info, and flag bit 2
            // adds a third address. For example, attribute info with flags 3 puts addresses at
            // p+4, p+12 and p+20 when they fit.
            case 0x02:
            case 0x15: {
                const std::string w = type == 0x02 ? "link info message" : "attribute info message";
                const unsigned flags = size > 1 ? b_[p + 1] : 0;
                field(FieldKind::Small, p, 1, w);
                field(FieldKind::Small, p + 1, 1, w);
                std::size_t q = p + 2 + ((flags & 1) ? (type == 0x02 ? 8 : 2) : 0);
                for (int i = 0; i < ((flags & 2) ? 3 : 2) && q + 8 <= p + size; ++i, q += 8)
                    field(FieldKind::Address, q, 8, w);
                return;
            }
            default:
                field(FieldKind::Data, p, size, "message " + std::to_string(type));
                return;
        }
    }

    // The fields of a dataspace: its rank, each dimension's field (sizes,
    // then maxima) and the sizes.
    struct Space {
        // Offset of the rank byte, or kNone when the message was shorter than 4 bytes.
        std::size_t rank_field = kNone;
        // Offsets of every 8-byte dimension field that fits: all sizes first, then any maxima.
        std::vector<std::size_t> dims;
        // Only the current sizes, never the maxima, in the same order as the first `rank` entries
        // of dims.
        std::vector<std::uint64_t> values;
        // Rank zero. Attribute mapping uses this to leave such lists out.
        bool scalar = false;
    };

    // Version 1 has an 8-byte prefix and the other versions a 4-byte one. Flag bit 1 means maxima
    // follow the sizes, which doubles the field count. For version 1, rank 2, flags 1 and size 40,
    // the fields sit at p+8, p+16, p+24 and p+32, and the loop stops at the first field that would
    // overrun.
    Space dataspace(std::size_t p, std::size_t size, const std::string& w) {
        Space space;
        if (size < 4) return space;
        const unsigned version = b_[p];
        const unsigned rank = b_[p + 1];
        const unsigned flags = b_[p + 2];
        field(FieldKind::Small, p, 1, w);
        field(FieldKind::Count, p + 1, 1, w);
        field(FieldKind::Small, p + 2, 1, w);
        if (version == 2) field(FieldKind::Small, p + 3, 1, w);
        space.rank_field = p + 1;
        space.scalar = rank == 0;
        std::size_t q = p + (version == 1 ? 8 : 4);
        const unsigned n = rank * ((flags & 1) ? 2 : 1);
        for (unsigned i = 0; i < n && q + 8 <= p + size; ++i, q += 8) {
            field(FieldKind::Dimension, q, 8, w);
            space.dims.push_back(q);
            if (i < rank) space.values.push_back(rd(b_, q, 8));
        }
        return space;
    }

    // The fields of a datatype; returns its class and size.
    std::pair<int, std::uint64_t> datatype(std::size_t p, std::size_t size, const std::string& w) {
        // The 8-byte datatype header is a byte holding the class in its low four bits, three
        // bit-field bytes and a 4-byte element size. The class properties after it are mapped as
        // opaque Data. Under 8 bytes, the result is class -1 and size 0.
        if (size < 8) return {-1, 0};
        field(FieldKind::Small, p, 1, w);
        field(FieldKind::Small, p + 1, 1, w);
        field(FieldKind::Small, p + 2, 1, w);
        field(FieldKind::Length, p + 4, 4, w);
        if (size > 8) field(FieldKind::Data, p + 8, size - 8, w);
        return {b_[p] & 0x0F, rd(b_, p + 4, 4)};
    }

    // Flag 0x08 adds a link type byte, 0x04 an 8-byte creation order and 0x10 a character set
    // byte, and the low two bits set the width of the name length. Type 0 is a hard link ending in
    // a header address, which is queued. Other types end in a 2-byte length followed by text
    // running to the message's end.
    void link(std::size_t p, std::size_t size, std::deque<std::uint64_t>& queue) {
        const std::string w = "link message";
        if (size < 3) return;
        const unsigned flags = b_[p + 1];
        field(FieldKind::Small, p, 1, w);
        field(FieldKind::Small, p + 1, 1, w);
        std::size_t q = p + 2;
        unsigned type = 0;
        if (flags & 0x08) {
            type = b_[q];
            field(FieldKind::Small, q, 1, w);
            ++q;
        }
        if (flags & 0x04) q += 8;
        if (flags & 0x10) ++q;
        const std::size_t width = std::size_t{1} << (flags & 3);
        field(FieldKind::Length, q, width, w);
        const std::uint64_t len = rd(b_, q, width);
        q += width;
        // A name length greater than the whole message ends mapping here, before any offset is
        // built from it.
        if (len > size) return;
        field(FieldKind::Text, q, static_cast<std::size_t>(len), w);
        q += static_cast<std::size_t>(len);
        if (type == 0 && q + 8 <= p + size) {
            field(FieldKind::Address, q, 8, w);
            queue.push_back(rd(b_, q, 8));
        } else if (q + 2 <= p + size) {
            field(FieldKind::Length, q, 2, w);
            field(FieldKind::Text, q + 2, p + size - q - 2, w);
        }
    }

    // Layout messages below version 3 are marked byte by byte as opaque Data. Class 0 holds a
    // 2-byte size and inline data, class 1 an address and a size, and class 2 the chunk shape.
    void layout(std::size_t p, std::size_t size) {
        const std::string w = "layout message";
        if (size < 2) return;
        const unsigned version = b_[p];
        const unsigned cls = b_[p + 1];
        field(FieldKind::Small, p, 1, w);
        field(FieldKind::Small, p + 1, 1, w);
        if (version < 3) {
            field(FieldKind::Data, p, size, w);
            return;
        }
        if (cls == 0) {
            field(FieldKind::Length, p + 2, 2, w);
            field(FieldKind::Data, p + 4, size - std::min<std::size_t>(size, 4), w);
        } else if (cls == 1) {
            field(FieldKind::Address, p + 2, 8, w);
            field(FieldKind::Length, p + 10, 8, w);
        } else if (cls == 2 && version == 3) {
            const unsigned rank = b_[p + 2];
            field(FieldKind::Count, p + 2, 1, w);
            field(FieldKind::Address, p + 3, 8, w);
            // Records the header index, version 3, the rank field, no width field (version 3
            // widths are fixed at 4), the dimension offsets, a width of 4 and the object's path.
            ChunkShape shape{current_, 3, p + 2, kNone, {}, 4, path_};
            // Only the dimension fields that fit inside the message are mapped, and a shape with
            // none is not recorded.
            for (unsigned i = 0; i < rank && p + 11 + 4 * i + 4 <= p + size; ++i) {
                field(FieldKind::Dimension, p + 11 + 4 * i, 4, w);
                shape.dims.push_back(p + 11 + 4 * i);
            }
            if (!shape.dims.empty()) m_.chunk_shapes.push_back(std::move(shape));
        } else if (cls == 2) {
            field(FieldKind::Small, p + 2, 1, w);
            field(FieldKind::Count, p + 3, 1, w);
            field(FieldKind::Small, p + 4, 1, w);
            const unsigned rank = b_[p + 3];
            const unsigned width = b_[p + 4];
            std::size_t q = p + 5;
            ChunkShape shape{current_, static_cast<int>(version), p + 3, p + 4, {}, width, path_};
            // Dimension widths outside 1 to 8 give no dimensions. With rank 3 and width 4, the
            // fields sit at p+5, p+9 and p+13, and the byte at p+17 follows them.
            for (unsigned i = 0; i < rank && width >= 1 && width <= 8 && q + width <= p + size; ++i, q += width) {
                field(FieldKind::Dimension, q, width, w);
                shape.dims.push_back(q);
            }
            if (!shape.dims.empty()) m_.chunk_shapes.push_back(std::move(shape));
            field(FieldKind::Small, q, 1, w);
            if (q + 1 < p + size) field(FieldKind::Data, q + 1, p + size - q - 1, w);
            // The message's last 8 bytes are taken as the chunk index address whatever index type
            // byte precedes them.
            if (size >= 8) field(FieldKind::Address, p + size - 8, 8, w);
        } else {
            field(FieldKind::Data, p + 2, size - 2, w);
        }
    }

    // Version 1 has 6 more bytes after the count, so its filters begin at p+8. Each filter needs
    // at least 6 bytes to be read. A version 1 filter with name length 8 and one value spans 8
    // bytes of header, 8 of name, 4 of value and 4 of padding, 24 in all.
    void pipeline(std::size_t p, std::size_t size) {
        const std::string w = "filter pipeline message";
        if (size < 2) return;
        const unsigned version = b_[p];
        const unsigned n = b_[p + 1];
        field(FieldKind::Small, p, 1, w);
        field(FieldKind::Count, p + 1, 1, w);
        std::size_t q = p + (version == 1 ? 8 : 2);
        const std::size_t end = p + size;
        for (unsigned f = 0; f < n && q + 6 <= end; ++f) {
            const auto id = static_cast<unsigned>(rd(b_, q, 2));
            field(FieldKind::Small, q, 2, w);
            q += 2;
            std::uint64_t name_len = 0;
            // The name length field exists in version 1 always, but in later versions only for
            // filter ids of 256 and up.
            if (version == 1 || id >= 256) {
                field(FieldKind::Length, q, 2, w);
                name_len = rd(b_, q, 2);
                q += 2;
            }
            field(FieldKind::Small, q, 2, w);
            field(FieldKind::Count, q + 2, 2, w);
            const std::uint64_t nvalues = rd(b_, q + 2, 2);
            q += 4;
            if (name_len > 0) {
                field(FieldKind::Text, q, static_cast<std::size_t>(name_len), w);
                q += version == 1 ? align8(static_cast<std::size_t>(name_len)) : static_cast<std::size_t>(name_len);
            }
            for (std::uint64_t i = 0; i < nvalues && q + 4 <= end; ++i, q += 4) field(FieldKind::Count, q, 4, w);
            // Version 1 pads an odd number of 4-byte values to an even count.
            if (version == 1 && (nvalues % 2) == 1) q += 4;
        }
    }

    // The 8-byte attribute header is a version byte, a reserved byte and three 2-byte sizes for
    // the name, datatype and dataspace, and version 3 adds an encoding byte. In version 1 each of
    // the three parts is padded to 8. attributes_ keeps a message mapped from a header from being
    // mapped again by the dense search.
    void attribute(std::size_t p, std::size_t size, bool dense = false) {
        const std::string w = dense ? "attribute message (dense)" : "attribute message";
        if (size < 8) return;
        if (!attributes_.insert(p).second) return;
        const unsigned version = b_[p];
        field(FieldKind::Small, p, 1, w);
        field(FieldKind::Small, p + 1, 1, w);
        field(FieldKind::Length, p + 2, 2, w);
        field(FieldKind::Length, p + 4, 2, w);
        field(FieldKind::Length, p + 6, 2, w);
        const auto name_len = static_cast<std::size_t>(rd(b_, p + 2, 2));
        const auto type_len = static_cast<std::size_t>(rd(b_, p + 4, 2));
        const auto space_len = static_cast<std::size_t>(rd(b_, p + 6, 2));
        std::size_t q = p + 8;
        if (version == 3) {
            field(FieldKind::Small, q, 1, w);
            ++q;
        }
        const auto pad = [&](std::size_t v) { return version == 1 ? align8(v) : v; };
        const std::size_t end = p + size;
        if (q + pad(name_len) > end) return;
        field(FieldKind::Text, q, name_len, w + " name");
        q += pad(name_len);
        if (q + pad(type_len) > end) return;
        const auto [cls, elem] = datatype(q, type_len, w + " datatype");
        q += pad(type_len);
        if (q + pad(space_len) > end) return;
        // Start of the datatype part, needed below to read its bit-field byte.
        const std::size_t type_at = q - pad(type_len);
        const Space space = dataspace(q, space_len, w + " dataspace");
        q += pad(space_len);
        // Whatever lies between the dataspace and the message end is taken as the attribute's
        // data.
        if (q >= end) return;
        const std::size_t data_len = end - q;
        // For class 9 (variable-length), the data is read as 16-byte references: a 4-byte length,
        // an 8-byte collection address and a 4-byte object index.
        if (cls == 9) {
            // Variable-length strings: length, global heap collection, object index.
            StringList list;
            // The name is copied without its trailing NUL, from the same offset q started at.
            list.name = std::string(reinterpret_cast<const char*>(&b_[p + (version == 3 ? 9 : 8)]),
                                    name_len > 0 ? name_len - 1 : 0);
            list.message = p;
            list.size = size;
            list.data = q;
            list.rank_field = space.rank_field;
            list.dims = space.dims;
            list.dense = dense;
            // Only whole 16-byte elements are listed, and a shorter tail is ignored.
            for (std::size_t e = q; e + 16 <= end; e += 16) {
                field(FieldKind::HeapLength, e, 4, w + " vlen reference");
                field(FieldKind::Address, e + 4, 8, w + " vlen reference");
                field(FieldKind::HeapIndex, e + 12, 4, w + " vlen reference");
                list.elements.push_back(e);
            }
            // A string's type, not a sequence's.
            if ((b_[type_at + 1] & 0x0F) == 1 && !space.scalar && !list.elements.empty())
                m_.string_lists.push_back(std::move(list));
        } else if (cls == 3) {
            field(FieldKind::Text, q, data_len, w + " text");
        } else {
            field(FieldKind::Data, q, data_len, w + " value");
        }
        (void)elem;
    }

    // --- Signature blocks --------------------------------------------------

    void signatures(const std::set<std::uint64_t>& chunk_addresses, std::deque<std::uint64_t>& queue) {
        // Two passes run over the buffer. The first collects every TREE offset so tree() can
        // recognise child node addresses. The second tests each byte offset with 8 bytes left
        // against the known signatures, so matches inside data are mapped too. OHDR hits are
        // queued so headers that no link reaches still get parsed, and the v2 signatures are
        // handed to checksummed().
        static const char* const v2sigs[] = {"BTHD", "BTIN", "BTLF", "FRHP", "FHDB", "FHIB", "EAHD", "EAIB",
                                             "EASB", "EADB", "FAHD", "FADB", "FSHD", "FSSE", "SMTB", "SMLI"};
        std::set<std::size_t> tree_nodes;
        for (std::size_t i = 0; i + 4 <= b_.size(); ++i)
            if (std::memcmp(&b_[i], "TREE", 4) == 0) tree_nodes.insert(i);
        for (std::size_t i = 0; i + 8 <= b_.size(); ++i) {
            const char* s = reinterpret_cast<const char*>(&b_[i]);
            if (std::memcmp(s, "TREE", 4) == 0) {
                tree(i, chunk_addresses, tree_nodes);
            } else if (std::memcmp(s, "HEAP", 4) == 0) {
                local_heap(i);
            } else if (std::memcmp(s, "GCOL", 4) == 0) {
                global_heap(i);
            } else if (std::memcmp(s, "SNOD", 4) == 0) {
                snod(i, queue);
            } else if (std::memcmp(s, "OHDR", 4) == 0) {
                queue.push_back(i);
            } else {
                for (const char* sig : v2sigs)
                    if (std::memcmp(s, sig, 4) == 0) {
                        checksummed(i, sig);
                        break;
                    }
            }
        }
    }

    // A version 1 B-tree node starts with a 24-byte header: signature, type, level, entry count
    // and two sibling addresses. Type 0 nodes alternate 8-byte keys and child addresses with one
    // extra key. With 2 entries, the keys are at 24, 40 and 56, the children at 32 and 48, and the
    // node is 64 bytes.
    void tree(std::size_t a, const std::set<std::uint64_t>& chunks, const std::set<std::size_t>& nodes) {
        if (!has(b_, a, 24)) return;
        const unsigned type = b_[a + 4];
        const unsigned level = b_[a + 5];
        const auto entries = static_cast<std::size_t>(rd(b_, a + 6, 2));
        const std::string w = "v1 B-tree node";
        field(FieldKind::Small, a + 4, 1, w);
        field(FieldKind::Count, a + 5, 1, w);
        field(FieldKind::Count, a + 6, 2, w);
        field(FieldKind::Address, a + 8, 8, w);
        field(FieldKind::Address, a + 16, 8, w);
        if (type == 0) {
            for (std::size_t i = 0; i <= entries; ++i) {
                field(FieldKind::Length, a + 24 + 16 * i, 8, w + " key");
                if (i < entries) field(FieldKind::Address, a + 32 + 16 * i, 8, w + " child");
            }
            structure("TREE", a, 24 + entries * 16 + 8);
            return;
        }
        if (type != 1) return;
        // The key size follows from the rank, which the first child tells.
        std::size_t key = 0;
        // A type 1 key is a 4-byte size, a 4-byte mask and rank+1 8-byte offsets, so ks =
        // 8+8(r+1), giving 24, 32, 40 or 48. The first r whose first child is a known chunk (at
        // level 0) or a TREE offset (higher up) wins. For rank 2, ks is 32 and that child is read
        // at a+56.
        for (std::size_t r = 1; r <= 4; ++r) {
            const std::size_t ks = 8 + 8 * (r + 1);
            const std::uint64_t child = rd(b_, a + 24 + ks, 8);
            if (entries > 0 && (level == 0 ? chunks.count(child) > 0 : nodes.count(child) > 0)) {
                key = ks;
                break;
            }
        }
        // With no rank confirmed, only the 24-byte header is kept and the keys go unmapped.
        if (key == 0) {
            structure("TREE", a, 24);
            return;
        }
        const std::string wk = "v1 B-tree chunk key";
        for (std::size_t i = 0; i <= entries; ++i) {
            const std::size_t k = a + 24 + i * (key + 8);
            field(FieldKind::ChunkSize, k, 4, wk);
            field(FieldKind::FilterMask, k + 4, 4, wk);
            for (std::size_t d = 8; d < key; d += 8) field(FieldKind::ChunkOffset, k + d, 8, wk);
            // At level 0 the children are chunk data addresses, and higher up they are other
            // nodes.
            if (i < entries) field(level == 0 ? FieldKind::ChunkAddress : FieldKind::Address, k + key, 8, w + " child");
        }
        // The length counts the header, each key-child pair and the closing key.
        structure("TREE", a, 24 + entries * (key + 8) + key);
    }

    // The 32-byte local heap header holds the signature, the version, the data segment size, a
    // further length and the data segment's address.
    void local_heap(std::size_t a) {
        if (!has(b_, a, 32)) return;
        const std::string w = "local heap";
        field(FieldKind::Small, a + 4, 1, w);
        field(FieldKind::HeapLength, a + 8, 8, w);
        field(FieldKind::Length, a + 16, 8, w);
        field(FieldKind::Address, a + 24, 8, w);
        structure("HEAP", a, 32);
        const std::uint64_t size = rd(b_, a + 8, 8);
        const std::uint64_t at = rd(b_, a + 24, 8);
        if (!has(b_, at, size)) return;
        const auto d = static_cast<std::size_t>(at);
        structure("local heap data", d, static_cast<std::size_t>(size));
        // Each name, NUL-terminated and padded to 8 bytes.
        for (std::size_t q = d; q < d + size;) {
            std::size_t e = q;
            while (e < d + size && b_[e] != 0) ++e;
            if (e > q) field(FieldKind::Text, q, e - q + 1, "local heap name");
            q = align8(e - d + 1) + d;
        }
    }

    // A collection's size includes its 16-byte header. Each object has a 2-byte index, a 2-byte
    // count, 4 unmapped bytes and an 8-byte size, then data padded to 8. An object at a+16 with 5
    // bytes of data is followed by one at a+40.
    void global_heap(std::size_t a) {
        if (!has(b_, a, 16)) return;
        const std::string w = "global heap collection";
        field(FieldKind::Small, a + 4, 1, w);
        field(FieldKind::HeapLength, a + 8, 8, w);
        const std::uint64_t size = rd(b_, a + 8, 8);
        if (!has(b_, a, size) || size < 16) return;
        const std::size_t end = a + static_cast<std::size_t>(size);
        structure("GCOL", a, static_cast<std::size_t>(size));
        m_.collections.emplace_back(a, static_cast<std::size_t>(size));
        for (std::size_t p = a + 16; p + 16 <= end;) {
            const std::uint64_t index = rd(b_, p, 2);
            const std::uint64_t len = rd(b_, p + 8, 8);
            // Only objects with a nonzero index and data that fits are listed. The walk below
            // stops at the first object that fails, after mapping its header fields.
            if (index != 0 && len <= end - p - 16) m_.heap_objects.push_back({a, index, p, len});
            const std::string wo = "global heap object";
            field(FieldKind::HeapIndex, p, 2, wo);
            field(FieldKind::Count, p + 2, 2, wo);
            field(FieldKind::HeapLength, p + 8, 8, wo);
            m_.boundaries.push_back(p);
            if (index == 0 || len > end - p - 16) break;
            field(FieldKind::Text, p + 16, static_cast<std::size_t>(len), wo + " data");
            p += 16 + align8(static_cast<std::size_t>(len));
        }
    }

    // A symbol table node has an 8-byte header with the entry count at +6, followed by 40-byte
    // entries. The header address of each whole entry is queued. The structure length is computed
    // from the count even when fewer entries fit, and structure() clips it to the buffer.
    void snod(std::size_t a, std::deque<std::uint64_t>& queue) {
        if (!has(b_, a, 8)) return;
        const std::string w = "symbol table node";
        field(FieldKind::Small, a + 4, 1, w);
        field(FieldKind::Count, a + 6, 2, w);
        const auto n = static_cast<std::size_t>(rd(b_, a + 6, 2));
        std::vector<std::uint64_t> headers;
        for (std::size_t i = 0; i < n && has(b_, a + 8 + 40 * i, 40); ++i)
            symbol_entry(a + 8 + 40 * i, "symbol table entry", headers);
        for (auto h : headers) queue.push_back(h);
        structure("SNOD", a, 8 + 40 * n);
    }

    // A structure whose checksum ends it: the first offset past the
    // signature where the sum of the bytes before it is stored.
    void checksummed(std::size_t a, const char* sig) {
        // Looks within 4096 bytes of the signature for the first offset e, at least 8 past it,
        // whose stored 4 bytes equal the checksum of a..e-1. The structure then ends at e+4. A
        // chance match earlier than the real sum gives a shorter structure.
        const std::size_t limit = std::min(b_.size(), a + 4096);
        for (std::size_t e = a + 8; e + 4 <= limit; ++e) {
            if (korvalin::testing::metadata_checksum(&b_[a], e - a) == static_cast<std::uint32_t>(rd(b_, e, 4))) {
                structure(sig, a, e + 4 - a, e);
                field(FieldKind::Small, a + 4, 1, sig);
                if (e > a + 5) field(FieldKind::Data, a + 5, e - a - 5, sig);
                return;
            }
        }
        // With no match, only 8 bytes are recorded, and up to 64 bytes after the signature are
        // mapped as opaque data. The caller's loop guarantees a+8 fits in the buffer, so the
        // subtraction cannot underflow.
        structure(sig, a, 8);
        field(FieldKind::Data, a + 4, std::min<std::size_t>(64, b_.size() - a - 4), sig);
    }

    // Attribute messages of variable-length strings kept outside any header
    // (in a fractal heap's blocks, or as its huge objects), found by their
    // names: the message's fields are checked against each other before
    // it is taken for one.
    void dense_string_lists(const std::set<std::string>& names) {
        // For every attribute name the library reported, each occurrence followed by a NUL is
        // tried as the name of a version 1 or 2 message (which starts 8 bytes earlier) or a
        // version 3 message (9 earlier). The version byte and the name size, which is the length
        // plus 1, must agree. vlen_attribute_size must accept the message too. Messages already
        // mapped from a header return early in attribute(), so they add no list.
        for (const std::string& name : names) {
            if (name.empty()) continue;
            const Bytes pattern(name.begin(), name.end());
            for (auto it = std::search(b_.begin(), b_.end(), pattern.begin(), pattern.end()); it != b_.end();
                 it = std::search(it + 1, b_.end(), pattern.begin(), pattern.end())) {
                const auto q = static_cast<std::size_t>(it - b_.begin());
                // The name must be followed by a NUL inside the buffer, which rules out matches on
                // a longer name that shares this prefix.
                if (q + name.size() >= b_.size() || b_[q + name.size()] != 0) continue;
                for (const auto& [back, version] : {std::pair<std::size_t, unsigned>{8, 1}, {8, 2}, {9, 3}}) {
                    if (q < back || b_[q - back] != version || rd(b_, q - back + 2, 2) != name.size() + 1) continue;
                    const std::size_t size = vlen_attribute_size(q - back);
                    if (size == 0) continue;
                    const std::size_t lists = m_.string_lists.size();
                    attribute(q - back, size, true);
                    // A longer list than before means this call added the attribute, so the record
                    // search belongs to it.
                    if (m_.string_lists.size() > lists) m_.string_lists.back().huge_record = huge_record(q - back, size);
                }
            }
        }
    }

    // Where a record of the address and the length of an object kept
    // apart (a fractal heap's huge object) lies, or kNone.
    std::size_t huge_record(std::size_t at, std::size_t size) const {
        // Searches for 16 bytes: the message offset, then its size, each as 8 little-endian bytes.
        // The first match anywhere is returned.
        std::uint8_t pattern[16];
        for (std::size_t i = 0; i < 8; ++i) {
            pattern[i] = static_cast<std::uint8_t>(at >> (8 * i));
            pattern[8 + i] = static_cast<std::uint8_t>(size >> (8 * i));
        }
        const auto it = std::search(b_.begin(), b_.end(), pattern, pattern + 16);
        return it == b_.end() ? kNone : static_cast<std::size_t>(it - b_.begin());
    }

    // The bytes of a well-formed attribute message of variable-length
    // strings at `p`, or 0.
    std::size_t vlen_attribute_size(std::size_t p) const {
        // Finds the offsets of the datatype, dataspace and data parts just as attribute() does.
        // The datatype must be class 9 with 16-byte elements, and the dataspace version 1 or 2
        // with rank at most 4. For version 2 with a 6-byte name, a 16-byte type, a 12-byte rank-1
        // space and a size of 3, it returns 42+48=90. Rank 0 counts as one element.
        const unsigned version = b_[p];
        const auto pad = [&](std::size_t v) { return version == 1 ? align8(v) : v; };
        const auto name_len = static_cast<std::size_t>(rd(b_, p + 2, 2));
        const auto type_len = static_cast<std::size_t>(rd(b_, p + 4, 2));
        const auto space_len = static_cast<std::size_t>(rd(b_, p + 6, 2));
        const std::size_t type_at = p + (version == 3 ? 9 : 8) + pad(name_len);
        const std::size_t space_at = type_at + pad(type_len);
        const std::size_t data_at = space_at + pad(space_len);
        if (!has(b_, type_at, 8) || !has(b_, space_at, 8) || type_len < 8 || space_len < 4) return 0;
        if ((b_[type_at] & 0x0F) != 9 || rd(b_, type_at + 4, 4) != 16) return 0;
        const unsigned sversion = b_[space_at];
        const unsigned rank = b_[space_at + 1];
        if ((sversion != 1 && sversion != 2) || rank > 4) return 0;
        std::uint64_t count = 1;
        std::size_t d = space_at + (sversion == 1 ? 8 : 4);
        for (unsigned i = 0; i < rank; ++i, d += 8) {
            if (!has(b_, d, 8)) return 0;
            count *= rd(b_, d, 8);
            // The element count is capped at one element per 16 buffer bytes at every step, which
            // keeps the product and count*16 from overflowing.
            if (count > b_.size() / 16) return 0;
        }
        if (!has(b_, data_at, count * 16)) return 0;
        return data_at + static_cast<std::size_t>(count) * 16 - p;
    }

    // Must be called before any header is mapped, since begin_header reads the paths.
    void set_paths(std::map<std::uint64_t, std::string> paths) { paths_ = std::move(paths); }

private:
    // The bytes are referenced, not copied, and must outlive the Mapper.
    const Bytes& b_;
    FileMap& m_;
    // Offsets of continuation blocks already parsed.
    std::set<std::size_t> continued_;
    // Offsets of attribute messages already mapped, whether they came from a header or from the
    // dense search.
    std::set<std::size_t> attributes_;
    // Index in m_.headers of the header that receives messages, dataspace and element size, and
    // that chunk shapes name.
    std::size_t current_ = kNone;
    // Path of the current header, or empty when the library had none for its address. It is copied
    // into chunk shapes.
    std::string path_;
    std::map<std::uint64_t, std::string> paths_;  // header address -> the object's path
};

// --- The library's view of the datasets ---------------------------------

ColumnKind column_kind(const std::string& path, std::size_t element_size, int rank) {
    // The checks run in order and the first match wins. Rank-2 one-byte arrays are Text whatever
    // their name, then the listed leaf names apply, then 8-byte elements give Float64 and 4-byte
    // ones Float32. "/g/prn" with 8-byte elements is Prn. A path without '/' uses the whole
    // string, since rfind's npos plus 1 wraps to 0.
    const std::string leaf = path.substr(path.rfind('/') + 1);
    if (rank == 2 && element_size == 1) return ColumnKind::Text;
    if (leaf == "time") return ColumnKind::Time;
    if (leaf == "gps_time_us" || leaf == "sys_time_us") return ColumnKind::TimeBits;
    if (leaf == "nav_point_idx" || leaf == "sat_report_idx") return ColumnKind::Index;
    if (leaf == "constellation" || leaf == "in_fix" || leaf == "icon") return ColumnKind::Code;
    if (leaf == "prn") return ColumnKind::Prn;
    if (element_size == 8) return ColumnKind::Float64;
    if (element_size == 4) return ColumnKind::Float32;
    return ColumnKind::Other;
}

// Closes the id on scope exit with the matching close function, and skips negative ids, so a
// failed open needs no separate handling.
struct H5Closer {
    hid_t id;
    herr_t (*close)(hid_t);
    ~H5Closer() {
        if (id >= 0) close(id);
    }
};

// Produces an object's header address, going through the native VOL token on library 1.12 and
// later and using the address in the info structure before that. Returns false on failure and
// leaves addr alone.
bool object_address(hid_t object, std::uint64_t& addr) {
#if H5_VERSION_GE(1, 12, 0)
    H5O_info2_t info;
    if (H5Oget_info3(object, &info, H5O_INFO_BASIC) < 0) return false;
    haddr_t a = HADDR_UNDEF;
    if (H5VLnative_token_to_addr(object, info.token, &a) < 0) return false;
    addr = a;
#else
    H5O_info_t info;
    if (H5Oget_info2(object, &info, H5O_INFO_BASIC) < 0) return false;
    addr = info.addr;
#endif
    return true;
}

// Only rank 1 and 2 datasets are described. A contiguous dataset becomes one Chunk spanning the
// whole extent from offset zero. A chunked one gives one Chunk per allocated chunk with its start,
// address, size and filter mask. Any other layout, or any filter besides deflate and shuffle,
// yields nothing for that dataset.
void dataset_chunks(hid_t dset, const std::string& path, std::vector<Chunk>& out) {
    H5Closer type{H5Dget_type(dset), H5Tclose};
    H5Closer space{H5Dget_space(dset), H5Sclose};
    H5Closer dcpl{H5Dget_create_plist(dset), H5Pclose};
    if (type.id < 0 || space.id < 0 || dcpl.id < 0) return;
    Chunk proto;
    proto.dataset = path;
    proto.element_size = H5Tget_size(type.id);
    const int rank = H5Sget_simple_extent_ndims(space.id);
    // Checked before the calls below because dims and cdims hold two values only.
    if (rank < 1 || rank > 2) return;
    hsize_t dims[2] = {0, 0};
    H5Sget_simple_extent_dims(space.id, dims, nullptr);
    proto.dims.assign(dims, dims + rank);
    proto.kind = column_kind(path, proto.element_size, rank);
    const H5D_layout_t layout = H5Pget_layout(dcpl.id);
    if (layout == H5D_CONTIGUOUS) {
        const haddr_t addr = H5Dget_offset(dset);
        if (addr == HADDR_UNDEF) return;
        proto.chunk = proto.dims;
        proto.start.assign(static_cast<std::size_t>(rank), 0);
        proto.address = addr;
        proto.size = H5Dget_storage_size(dset);
        out.push_back(proto);
        return;
    }
    if (layout != H5D_CHUNKED) return;
    hsize_t cdims[2] = {0, 0};
    // H5Pget_chunk returns the chunk rank, and a mismatch drops the dataset.
    if (H5Pget_chunk(dcpl.id, rank, cdims) != rank) return;
    proto.chunk.assign(cdims, cdims + rank);
    const int nfilters = H5Pget_nfilters(dcpl.id);
    for (int i = 0; i < nfilters; ++i) {
        unsigned flags = 0;
        std::size_t n = 0;
        const H5Z_filter_t id = H5Pget_filter2(dcpl.id, static_cast<unsigned>(i), &flags, &n, nullptr, 0, nullptr,
                                               nullptr);
        if (id == H5Z_FILTER_DEFLATE) proto.deflate = true;
        else if (id == H5Z_FILTER_SHUFFLE) proto.shuffle = true;
        else return;  // other pipelines are left to the byte-level mutations
    }
    hsize_t count = 0;
    if (H5Dget_num_chunks(dset, space.id, &count) < 0) return;
    for (hsize_t i = 0; i < count; ++i) {
        hsize_t offset[2] = {0, 0};
        unsigned mask = 0;
        haddr_t addr = HADDR_UNDEF;
        hsize_t size = 0;
        // Chunks whose info fails or that are not allocated are skipped, and the rest are still
        // listed.
        if (H5Dget_chunk_info(dset, space.id, i, offset, &mask, &addr, &size) < 0 || addr == HADDR_UNDEF) continue;
        Chunk c = proto;
        c.start.assign(offset, offset + rank);
        c.address = addr;
        c.size = size;
        c.mask = mask;
        out.push_back(c);
    }
}

// What the library says about the file's objects besides their chunks.
struct Objects {
    // Header addresses of the root and every object walked, in visiting order.
    std::vector<std::uint64_t> headers;
    // Header address to path, with the root stored as "/".
    std::map<std::uint64_t, std::string> paths;
    // Attribute names across all objects, deduplicated. They are used only as search patterns.
    std::set<std::string> attribute_names;
};

// Iteration callback: returning 0 lets H5Aiterate2 go on to the next attribute.
herr_t note_attribute(hid_t, const char* name, const H5A_info_t*, void* data) {
    static_cast<Objects*>(data)->attribute_names.insert(name);
    return 0;
}

// Records the object's address and path when the address is known, then gathers its attribute
// names in name order. An iteration error is ignored.
void look_at(hid_t object, const std::string& path, Objects& objects) {
    std::uint64_t addr = 0;
    if (object_address(object, addr)) {
        objects.headers.push_back(addr);
        objects.paths[addr] = path.empty() ? "/" : path;
    }
    hsize_t at = 0;
    H5Aiterate2(object, H5_INDEX_NAME, H5_ITER_INC, &at, note_attribute, &objects);
}

// Visits links by name index. Depth above 4 returns, so paths of up to five components are
// reached. Groups recurse, datasets give chunks, and other object types are only recorded by
// look_at. A link whose name fails to read or whose object fails to open is skipped.
void walk(hid_t group, const std::string& prefix, std::vector<Chunk>& chunks, Objects& objects, int depth) {
    H5G_info_t info;
    if (depth > 4 || H5Gget_info(group, &info) < 0) return;
    for (hsize_t i = 0; i < info.nlinks; ++i) {
        char name[512];
        if (H5Lget_name_by_idx(group, ".", H5_INDEX_NAME, H5_ITER_INC, i, name, sizeof name, H5P_DEFAULT) < 0)
            continue;
        H5Closer object{H5Oopen(group, name, H5P_DEFAULT), H5Oclose};
        if (object.id < 0) continue;
        const std::string path = prefix.empty() ? std::string(name) : prefix + "/" + name;
        look_at(object.id, path, objects);
        const H5I_type_t type = H5Iget_type(object.id);
        if (type == H5I_GROUP) walk(object.id, path, chunks, objects, depth + 1);
        else if (type == H5I_DATASET) dataset_chunks(object.id, path, chunks);
    }
}

// Opens the image read-only through the core driver with no backing store, using a fresh name on
// every call from the static counter. Any failure returns early and leaves chunks and objects as
// filled so far.
void library_view(const Bytes& bytes, std::vector<Chunk>& chunks, Objects& objects) {
    static std::uint64_t counter = 0;
    H5Closer fapl{H5Pcreate(H5P_FILE_ACCESS), H5Pclose};
    if (fapl.id < 0 || H5Pset_fapl_core(fapl.id, 64 * 1024, false) < 0 ||
        H5Pset_file_image(fapl.id, const_cast<std::uint8_t*>(bytes.data()), bytes.size()) < 0)
        return;
    const std::string name = "kvd-fuzz-map-" + std::to_string(counter++);
    H5Closer file{H5Fopen(name.c_str(), H5F_ACC_RDONLY, fapl.id), H5Fclose};
    if (file.id < 0) return;
    H5Closer root{H5Gopen2(file.id, "/", H5P_DEFAULT), H5Gclose};
    if (root.id < 0) return;
    look_at(root.id, "", objects);
    walk(root.id, "", chunks, objects, 0);
}

// For each chunk with a nonzero address, every 8-byte little-endian copy of that address that does
// not overlap any chunk's data is recorded as an index entry. For deflated chunks whose size field
// is still npos, three layouts are tried around the hit, and the first that matches fixes it for
// all later hits.
void locate_index_entries(const Bytes& b, FileMap& m) {
    // Chunk bytes are not index entries, whatever they hold.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> data;
    for (const auto& c : m.chunks) data.emplace_back(c.address, c.address + c.size);
    const auto in_data = [&](std::size_t p) {
        for (auto [s, e] : data)
            if (p + 8 > s && p < e) return true;
        return false;
    };
    for (auto& c : m.chunks) {
        if (c.address == 0) continue;
        std::uint8_t pattern[8];
        for (int i = 0; i < 8; ++i) pattern[i] = static_cast<std::uint8_t>(c.address >> (8 * i));
        for (std::size_t p = 0; p + 8 <= b.size(); ++p) {
            if (std::memcmp(&b[p], pattern, 8) != 0 || in_data(p)) continue;
            c.address_fields.push_back(p);
            m.fields.push_back({FieldKind::ChunkAddress, p, 8, "chunk index entry of " + c.dataset});
            if (!c.deflate || c.size_field != npos) continue;
            const std::size_t rank = c.dims.size();
            // For rank 1 the key is 24 bytes, so the size sits at p-24 and the mask at p-20, just
            // before the child address.
            const std::size_t key = 8 + 8 * (rank + 1);
            if (p >= key && rd(b, p - key, 4) == c.size && rd(b, p - key + 4, 4) == c.mask) {
                // v1 B-tree: the key before the child address.
                c.size_field = p - key;
                c.size_width = 4;
            } else if (p >= 12 && rd(b, p - 12, 8) == c.size && rd(b, p - 4, 4) == c.mask) {
                // Single chunk: size and mask before the address.
                c.size_field = p - 12;
                c.size_width = 8;
            } else {
                // v2 B-tree records and array elements: the address, then
                // the size in as few bytes as the chunk needs, then the mask.
                for (std::size_t w = 1; w <= 8; ++w)
                    if (rd(b, p + 8, w) == c.size && rd(b, p + 8 + w, 4) == c.mask && has(b, p + 8 + w, 4)) {
                        // Widths are tried from 1 upward and the first read equal to the size
                        // wins. A size of 300 fails at width 1, where only 0x2C is read, and
                        // matches at width 2 if the mask follows.
                        c.size_field = p + 8;
                        c.size_width = w;
                        m.fields.push_back({FieldKind::FilterMask, p + 8 + w, 4, "chunk index entry of " + c.dataset});
                        break;
                    }
            }
            if (c.size_field != npos)
                m.fields.push_back({FieldKind::ChunkSize, c.size_field, c.size_width, "chunk index entry of " + c.dataset});
        }
        // The chunk's data is recorded as a structure with no checksum and bounded by two
        // boundaries, whether or not any index entry was found.
        m.structures.push_back({"chunk of " + c.dataset, static_cast<std::size_t>(c.address),
                                static_cast<std::size_t>(c.size), npos});
        m.boundaries.push_back(static_cast<std::size_t>(c.address));
        m.boundaries.push_back(static_cast<std::size_t>(c.address + c.size));
    }
}

}  // namespace

// Names each kind for output. The Kinds sentinel and any out-of-range value give "?".
const char* field_kind_name(FieldKind kind) {
    switch (kind) {
        case FieldKind::Address: return "address";
        case FieldKind::Length: return "length";
        case FieldKind::Count: return "count";
        case FieldKind::Small: return "small";
        case FieldKind::ChunkAddress: return "chunk-address";
        case FieldKind::ChunkSize: return "chunk-size";
        case FieldKind::FilterMask: return "filter-mask";
        case FieldKind::ChunkOffset: return "chunk-offset";
        case FieldKind::Dimension: return "dimension";
        case FieldKind::HeapLength: return "heap-length";
        case FieldKind::HeapIndex: return "heap-index";
        case FieldKind::Text: return "text";
        case FieldKind::Data: return "data";
        case FieldKind::Kinds: break;
    }
    return "?";
}

// After bytes [offset, offset+length) change, every checksummed structure whose summed body
// overlaps that range gets its sum recomputed and written little-endian. A range that overlaps the
// stored sum leaves that sum as written. For a superblock summed over 0..43 with its sum at 44, a
// change at 10 is recomputed and one at 45 is not.
void fix_checksums(Bytes& bytes, const FileMap& map, std::size_t offset, std::size_t length) {
    for (const auto& s : map.structures) {
        if (s.checksum == npos || s.checksum + 4 > bytes.size()) continue;
        const bool touches_sum = offset < s.checksum + 4 && offset + length > s.checksum;
        const bool touches_body = offset < s.checksum && offset + length > s.offset;
        if (touches_sum || !touches_body) continue;
        const std::uint32_t sum = korvalin::testing::metadata_checksum(&bytes[s.offset], s.checksum - s.offset);
        for (int i = 0; i < 4; ++i) bytes[s.checksum + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sum >> (8 * i));
    }
}

// Order matters here. The library view runs first, so paths are set before headers and chunk
// addresses are known before tree() needs them. Superblock and signature hits join the queue, and
// `seen` maps each header address once, so link cycles end. The dense string search runs after the
// headers, so attributes_ already holds their messages.
FileMap map_file(const Bytes& bytes) {
    FileMap m;
    Mapper mapper(bytes, m);
    Objects objects;
    library_view(bytes, m.chunks, objects);
    mapper.set_paths(objects.paths);
    for (const auto& [address, path] : objects.paths)
        if (path == "/") m.root_header = static_cast<std::size_t>(address);
    std::vector<std::uint64_t>& headers = objects.headers;
    mapper.superblock(headers);
    std::set<std::uint64_t> chunk_addresses;
    for (const auto& c : m.chunks) chunk_addresses.insert(c.address);
    std::deque<std::uint64_t> queue(headers.begin(), headers.end());
    mapper.signatures(chunk_addresses, queue);
    std::set<std::uint64_t> seen;
    while (!queue.empty()) {
        const std::uint64_t a = queue.front();
        queue.pop_front();
        if (!seen.insert(a).second) continue;
        mapper.object_header(a, queue);
    }
    mapper.dense_string_lists(objects.attribute_names);
    locate_index_entries(bytes, m);
    std::sort(m.boundaries.begin(), m.boundaries.end());
    m.boundaries.erase(std::unique(m.boundaries.begin(), m.boundaries.end()), m.boundaries.end());
    while (!m.boundaries.empty() && m.boundaries.back() >= bytes.size()) m.boundaries.pop_back();
    return m;
}

}  // namespace kvdfuzz
