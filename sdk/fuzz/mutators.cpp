// The mutations: byte-level damage anywhere, and damage aimed at the
// structures the map located (chunk index entries, heaps, attribute and
// other header messages), chunks rewritten with extreme values and broken
// text rows as valid zlib streams, truncation at structure boundaries and
// splices of two files.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "fuzz.hpp"
#include "pick.hpp"

namespace kvdfuzz {

namespace {

// Marks an offset the map does not have, such as size_field or eof_field. place_chunk compares
// against it before writing any size or end-of-file field.
constexpr std::size_t npos = static_cast<std::size_t>(-1);

// Days from 1970-01-01 to a proleptic Gregorian date.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so the leap day falls at the end of a year and January and
    // February belong to the year before. Trace for 1970-01-01: y becomes 1969, era 4, yoe 369,
    // doy 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
    y -= m <= 2 ? 1 : 0;
    // This is floor division by 400 that also holds for negative years, so dates before year 0 get
    // the right era. Each 400-year era holds 146097 days.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // This is the day of the year counted from March 1. The month index runs from 0 for March to
    // 11 for February, and (153*mi+2)/5 gives the days before that month. For January, mi is 10
    // and the result is 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    // Adds 365 days for each year of the era, plus one leap day every 4 years, minus one every 100
    // years.
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}
// The first and last microsecond a time can hold.
constexpr std::int64_t kDayUs = 86'400'000'000;
// Both limits are computed at compile time. kMinUs is midnight at the start of the first day.
// kMaxUs is the start of the day after the last day, minus one microsecond. extreme_value writes
// these limits and the values one step past each.
constexpr std::int64_t kMinUs = days_from_civil(-262143, 1, 1) * kDayUs;
constexpr std::int64_t kMaxUs = (days_from_civil(262142, 12, 31) + 1) * kDayUs - 1;

// --- Byte-level damage, anywhere --------------------------------------------

void byte_level(const Bytes& base, Image& image, Rng& rng) {
    // Chooses among ten equal buckets. 0 truncates, 1 to 5 flip one bit, 6 and 7 set scattered
    // bytes, 8 fills a run, and 9 flips a byte and then cuts the tail.
    const std::uint64_t kind = rng() % 10;
    // Every offset is drawn against base, the seed's bytes, not against the image.
    auto pos = [&] { return below(rng, base.size()); };
    if (kind == 0) {
        const std::size_t len = pos();
        image.bytes.resize(len);
        image.how = "truncate to " + std::to_string(len);
    } else if (kind <= 5) {
        const std::size_t at = pos();
        // The mask is one of 1, 2, 4 up to 128, and how records the mask value rather than the
        // bit's position.
        const auto mask = static_cast<std::uint8_t>(1u << (rng() % 8));
        image.bytes[at] ^= mask;
        image.how = "flip bit " + std::to_string(mask) + " at " + std::to_string(at);
    } else if (kind <= 7) {
        // Makes two to eight writes. Offsets may repeat; the later write wins, and how lists both
        // writes.
        const int count = 2 + static_cast<int>(rng() % 7);
        image.how = "set bytes";
        for (int i = 0; i < count; ++i) {
            static const std::uint8_t interesting[] = {0x00, 0xFF, 0x7F, 0x80, 0x01, 0x10, 0x40, 0xFE};
            const std::size_t at = pos();
            // Half the time the byte comes from the table of boundary bytes, otherwise it is any
            // random byte.
            const std::uint8_t v = (rng() % 2) ? interesting[rng() % 8] : static_cast<std::uint8_t>(rng());
            image.bytes[at] = v;
            image.how += " " + std::to_string(at) + "=" + std::to_string(v);
        }
    } else if (kind == 8) {
        const std::size_t at = pos();
        // The run is 1 to 64 bytes long, cut at the end of the seed. For example, at = size-3
        // allows at most 3 bytes.
        const std::size_t len = std::min<std::size_t>(base.size() - at, 1 + rng() % 64);
        const auto v = static_cast<std::uint8_t>(rng());
        for (std::size_t i = 0; i < len; ++i) image.bytes[at + i] = v;
        image.how = "fill " + std::to_string(len) + " at " + std::to_string(at) + " with " + std::to_string(v);
    } else {
        const std::size_t at = pos();
        // The XOR value is 1 to 255, never 0, so the byte always changes.
        image.bytes[at] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        // Keeps the flipped byte and half of what follows it. For a size of 100 and at = 40, the
        // image is cut to 70 bytes.
        const std::size_t len = at + (base.size() - at) / 2;
        image.bytes.resize(len);
        image.how = "flip at " + std::to_string(at) + ", truncate to " + std::to_string(len);
    }
}

// --- Field values -------------------------------------------------------------

std::uint64_t number_for(const Seed& seed, const Field& f, Rng& rng) {
    // Reads the field's value from the seed, not from the image, so every change starts from the
    // original value.
    const std::uint64_t v = rd(seed.bytes, f.offset, f.width);
    // This is the all-ones value for the field's width, e.g. 0xFFFF for 2 bytes. Every result is
    // masked with it so it fits the field.
    const std::uint64_t max = f.width >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * f.width)) - 1;
    // This is the field's top bit, e.g. 0x8000 for width 2. top and top-1 give the sign-edge
    // values.
    const std::uint64_t top = std::uint64_t{1} << (8 * std::min<std::size_t>(f.width, 8) - 1);
    const std::uint64_t size = seed.bytes.size();
    std::uint64_t out = v;
    // When this chance holds, the generic list is used and the field's kind is ignored.
    if (chance(rng, 20)) {
        out = one_of<std::uint64_t>(rng, {0, 1, max, max - 1, top, top - 1, v + 1, v - 1, v ^ (std::uint64_t{1} << below(rng, 8 * f.width)),
                                          rng()});
        return out & max;
    }
    switch (f.kind) {
        case FieldKind::Address:
        case FieldKind::ChunkAddress: {
            const auto& s = seed.map.structures;
            const auto& c = seed.map.chunks;
            // There are eight ways to damage an address: edges of the file size, small shifts up
            // or down, the start of a located structure, another chunk's address, a 4-byte step
            // into a structure, a power of two from 2^32 up, or any offset in the file.
            switch (rng() % 8) {
                case 0: out = one_of<std::uint64_t>(rng, {0, max, size, size - 1, size - 8, size + 8}); break;
                case 1: out = v + one_of<std::uint64_t>(rng, {1, 8, 16, 24, 512, std::uint64_t{1} << 32}); break;
                case 2: out = v - one_of<std::uint64_t>(rng, {1, 8, 16, 24, 512}); break;
                case 3: out = s.empty() ? 0 : s[below(rng, s.size())].offset; break;
                // If no chunks were located, the old value is kept and written back unchanged.
                case 4: out = c.empty() ? v : c[below(rng, c.size())].address; break;
                case 5: out = s.empty() ? 0 : s[below(rng, s.size())].offset + 4 * below(rng, 8); break;
                case 6: out = std::uint64_t{1} << (32 + below(rng, 31)); break;
                default: out = below(rng, size); break;
            }
            break;
        }
        case FieldKind::Length:
        case FieldKind::HeapLength:
        case FieldKind::ChunkSize:
            // Lengths and sizes get off-by-one, doubled and halved values, values relative to the
            // file size, 32-bit sign edges, 2^40 and the maximum.
            out = one_of<std::uint64_t>(rng, {0, 1, v + 1, v - 1, v * 2, v / 2, v + 8, v - 8, v + 4096, size, size * 2,
                                              0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, std::uint64_t{1} << 40, max});
            break;
        case FieldKind::Count:
        case FieldKind::HeapIndex:
            // Counts and heap indexes get small numbers, values at the 8-bit and 16-bit edges, and
            // the maximum.
            out = one_of<std::uint64_t>(rng, {0, 1, 2, v + 1, v - 1, v * 2, 255, 256, 65535, 65536, max});
            break;
        case FieldKind::FilterMask:
            // Masks get low bits, all bits, one random bit among the low 32, or the lowest bit
            // toggled.
            out = one_of<std::uint64_t>(rng, {1, 2, 3, max, std::uint64_t{1} << below(rng, 32), v ^ 1});
            break;
        case FieldKind::ChunkOffset:
        case FieldKind::Dimension:
            out = one_of<std::uint64_t>(rng, {0, 1, v + 1, v - 1, v * 2, v + 8192, 0x80000000, 0xFFFFFFFF,
                                              std::uint64_t{1} << 32, std::uint64_t{1} << 62, max});
            break;
        default:
            // All other kinds get the generic edge values, a flip of one low bit, or random bits.
            out = one_of<std::uint64_t>(rng, {0, max, v + 1, v - 1, v ^ (std::uint64_t{1} << below(rng, 8)), rng()});
            break;
    }
    return out & max;
}

// Byte sequences that are not UTF-8: overlong, surrogate, past U+10FFFF,
// cut short, stray continuation, never-valid bytes.
const std::vector<std::vector<std::uint8_t>>& invalid_utf8() {
    // The table is a function-local static, built once and shared by damage_text and break_row.
    static const std::vector<std::vector<std::uint8_t>> seqs = {
        {0xC0, 0x80}, {0xC1, 0xBF}, {0xE0, 0x80, 0x80}, {0xED, 0xA0, 0x80}, {0xF4, 0x90, 0x80, 0x80},
        {0xF8, 0x88, 0x80, 0x80, 0x80}, {0xE2, 0x82}, {0xF0, 0x9F, 0x98}, {0x80}, {0xBF}, {0xFF}, {0xFE},
        {0xC3}, {0xF5, 0x80, 0x80, 0x80}};
    return seqs;
}

// Damages a text field of len bytes in place and returns a short note that change_field appends to
// image.how.
std::string damage_text(std::uint8_t* p, std::size_t len, Rng& rng) {
    if (len == 0) return "nothing";
    switch (rng() % 8) {
        case 0: {
            // Only NUL bytes change, so a field without any NUL comes back unchanged.
            for (std::size_t i = 0; i < len; ++i)
                if (p[i] == 0) p[i] = 'A';
            return "NULs replaced";
        }
        case 1:
        case 2: {
            const auto& s = invalid_utf8()[below(rng, invalid_utf8().size())];
            const std::size_t at = below(rng, len);
            // Writes the sequence from a random byte onward and cuts it at the field's end. A
            // 4-byte sequence placed at the last byte leaves only its first byte.
            for (std::size_t i = 0; i < s.size() && at + i < len; ++i) p[at + i] = s[i];
            return "invalid UTF-8 at " + std::to_string(at);
        }
        case 3: p[0] = 0; return "first byte NUL";
        case 4: {
            const std::size_t at = below(rng, len);
            p[at] = one_of<std::uint8_t>(rng, {'/', '.', ' ', 0x01, 0x7F, 0x1B, '\t'});
            return "byte " + std::to_string(at) + " = " + std::to_string(p[at]);
        }
        case 5: std::memset(p, 0xFF, len); return "all 0xFF";
        case 6: {
            const std::size_t at = below(rng, len);
            p[at] = static_cast<std::uint8_t>(rng());
            return "byte " + std::to_string(at) + " random";
        }
        default: {
            const std::size_t at = below(rng, len);
            p[at] = 0;
            // Writes a NUL with a printable byte after it, so text read up to the NUL differs from
            // text read over the full width.
            if (at + 1 < len) p[at + 1] = 'x';
            return "NUL then text at " + std::to_string(at);
        }
    }
}

// Damages opaque bytes. change_field also sends here any number field whose width is not 1, 2, 4
// or 8. The offset is drawn before the case is chosen.
std::string damage_data(std::uint8_t* p, std::size_t len, Rng& rng) {
    if (len == 0) return "nothing";
    const std::size_t at = below(rng, len);
    switch (rng() % 5) {
        case 0: p[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); return "flip at +" + std::to_string(at);
        case 1: p[at] = one_of<std::uint8_t>(rng, {0x00, 0xFF, 0x7F, 0x80, 0x01}); return "set at +" + std::to_string(at);
        case 2: {
            // The fill covers 1 to 16 bytes and stops at the field's end.
            const std::size_t n = std::min<std::size_t>(len - at, 1 + below(rng, 16));
            std::memset(p + at, rng() % 2 ? 0xFF : 0x00, n);
            return "fill " + std::to_string(n) + " at +" + std::to_string(at);
        }
        case 3: p[at] = static_cast<std::uint8_t>(rng()); return "random at +" + std::to_string(at);
        default: {
            // Writes up to eight random bytes, fewer near the field's end.
            const std::size_t n = std::min<std::size_t>(len - at, 8);
            for (std::size_t i = 0; i < n; ++i) p[at + i] = static_cast<std::uint8_t>(rng());
            return "random run at +" + std::to_string(at);
        }
    }
}

// One field changed; the checksums around it follow unless `keep_sums`.
std::string change_field(const Seed& seed, const Field& f, Image& image, Rng& rng) {
    // A field that does not fit the image returns an empty note. mutate_fields skips empty notes
    // and moves on.
    if (f.offset + f.width > image.bytes.size()) return "";
    std::string how = std::string(field_kind_name(f.kind)) + " of " + f.where + " at " + std::to_string(f.offset);
    if (f.kind == FieldKind::Text) {
        how += ": " + damage_text(&image.bytes[f.offset], f.width, rng);
    } else if (f.kind == FieldKind::Data || (f.width != 1 && f.width != 2 && f.width != 4 && f.width != 8)) {
        how += ": " + damage_data(&image.bytes[f.offset], f.width, rng);
    } else {
        const std::uint64_t v = number_for(seed, f, rng);
        // The note shows the old value, read from the image, and the new one before the new value
        // is written.
        how += ": " + hex(rd(image.bytes, f.offset, f.width)) + " -> " + hex(v);
        wr(image.bytes, f.offset, f.width, v);
    }
    // In most cases fix_checksums redoes the checksums over the changed bytes. Otherwise the old
    // checksum stays, and the note says so.
    if (chance(rng, 90)) fix_checksums(image.bytes, seed.map, f.offset, f.width);
    else how += " (checksum left)";
    return how;
}

// Assigns a field to a strategy family by its kind or by substrings of its where text. This is
// plain substring search, so one field can belong to several families.
bool in_family(const Field& f, const std::string& family) {
    const auto has = [&](const char* s) { return f.where.find(s) != std::string::npos; };
    if (family == "chunk-index")
        return f.kind == FieldKind::ChunkAddress || f.kind == FieldKind::ChunkSize || f.kind == FieldKind::FilterMask ||
               f.kind == FieldKind::ChunkOffset || has("B-tree") || has("BT") || has("EA") || has("FA") ||
               has("layout");
    if (family == "heap")
        return f.kind == FieldKind::HeapLength || f.kind == FieldKind::HeapIndex || has("heap") || has("FH") ||
               has("FRHP") || has("vlen");
    // rfind at position 0 is a prefix test: where must start with "attribute".
    if (family == "attribute") return f.where.rfind("attribute", 0) == 0;
    if (family == "header")
        return has("message") || has("object header") || has("symbol table") || has("superblock");
    // Any other family name, including "any", accepts every field.
    return true;
}

// Changes count fields from the family, joining the notes with "; ". Returns false when the family
// has no fields, and otherwise whether image.how holds any note.
bool mutate_fields(const Seed& seed, Image& image, Rng& rng, const std::string& family, int count) {
    std::vector<const Field*> pool;
    for (const auto& f : seed.map.fields)
        if (in_family(f, family)) pool.push_back(&f);
    if (pool.empty()) return false;
    // Picks with replacement, so one field may be changed twice and the second change builds on
    // the first.
    for (int i = 0; i < count; ++i) {
        const Field* f = pool[below(rng, pool.size())];
        if (family == "any") {
            // Every kind of field is as likely, however many of each the file has.
            const auto kind = static_cast<FieldKind>(below(rng, static_cast<std::size_t>(FieldKind::Kinds)));
            std::vector<const Field*> of_kind;
            for (const Field* g : pool)
                if (g->kind == kind) of_kind.push_back(g);
            if (!of_kind.empty()) f = of_kind[below(rng, of_kind.size())];
        }
        const std::string how = change_field(seed, *f, image, rng);
        if (how.empty()) continue;
        if (!image.how.empty()) image.how += "; ";
        image.how += how;
    }
    return !image.how.empty();
}

// --- Chunks rewritten with extreme values -------------------------------------

std::vector<std::uint8_t> shuffle_bytes(const std::vector<std::uint8_t>& in, std::size_t es, bool inverse) {
    // Element sizes 0 and 1 have nothing to reorder. In shuffled order, byte b of element e sits
    // at b*n+e. With es 2 and n 3, a0 a1 b0 b1 c0 c1 becomes a0 b0 c0 a1 b1 c1, and inverse undoes
    // this.
    if (es <= 1) return in;
    const std::size_t n = in.size() / es;
    // out starts as a copy, so trailing bytes past n*es, which are not shuffled, stay where they
    // are.
    std::vector<std::uint8_t> out(in);
    for (std::size_t e = 0; e < n; ++e)
        for (std::size_t b = 0; b < es; ++b) {
            if (inverse) out[e * es + b] = in[b * n + e];
            else out[b * n + e] = in[e * es + b];
        }
    return out;
}

// Returns raw bits for one element and writes a readable note into what. chunk_values stores only
// the low es bytes, at most 8.
std::uint64_t extreme_value(ColumnKind kind, std::size_t es, Rng& rng, std::string& what) {
    std::uint64_t v = 0;
    switch (kind) {
        // For signed microsecond times, offers the type's limits, -1, 0, and the range edges with
        // one step past each.
        case ColumnKind::Time:
            v = static_cast<std::uint64_t>(one_of<std::int64_t>(
                rng, {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), -1, 0, kMinUs,
                      kMinUs - 1, kMaxUs, kMaxUs + 1, static_cast<std::int64_t>(rng())}));
            what = "time " + std::to_string(static_cast<std::int64_t>(v));
            return v;
        case ColumnKind::TimeBits:
            v = one_of<std::uint64_t>(rng, {~std::uint64_t{0}, ~std::uint64_t{0} - 1, static_cast<std::uint64_t>(kMinUs - 1),
                                            static_cast<std::uint64_t>(kMaxUs + 1), std::uint64_t{1} << 63, 0, rng()});
            what = "time bits " + hex(v);
            return v;
        case ColumnKind::Index:
            v = one_of<std::uint64_t>(rng, {1, 2, 3, 600, std::uint64_t{1} << 32, std::uint64_t{1} << 63,
                                            ~std::uint64_t{0}, ~std::uint64_t{0} - 1, rng()});
            what = "index " + std::to_string(v);
            return v;
        case ColumnKind::Code:
            v = one_of<std::uint64_t>(rng, {6, 7, 13, 14, 200, 255});
            what = "code " + std::to_string(v);
            return v;
        case ColumnKind::Prn:
            v = one_of<std::uint64_t>(rng, {0, 0xFFFFFFFF, 0x80000000});
            what = "prn " + std::to_string(v);
            return v;
        default: break;
    }
    // For floating-point widths, picks from a fixed list of 8-byte or 4-byte bit patterns or from
    // random bits. Other widths get random bits.
    if (es == 8) {
        v = one_of<std::uint64_t>(rng, {0x7FF8000000000000, 0x7FF0000000000001, 0xFFF8000000000000, 0x7FFFFFFFFFFFFFFF,
                                        0xFFFFFFFFFFFFFFFF, 0x7FF0000000000000, 0xFFF0000000000000, 0x8000000000000000,
                                        1, 0x7FEFFFFFFFFFFFFF, 0xFFEFFFFFFFFFFFFF, rng()});
    } else if (es == 4) {
        v = one_of<std::uint64_t>(rng, {0x7FC00000, 0x7F800001, 0xFFC00000, 0x7FFFFFFF, 0xFFFFFFFF, 0x7F800000,
                                        0xFF800000, 0x80000000, 1, 0x7F7FFFFF, rng() & 0xFFFFFFFF});
    } else {
        v = rng();
    }
    // The note shows the bits masked to es bytes, as they will be stored.
    what = "bits " + hex(v & (es >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * es)) - 1));
    return v;
}

// Rewrites one fixed-width text row in place. width must be at least 1, since several cases write
// row[width-1].
std::string break_row(std::uint8_t* row, std::size_t width, Rng& rng) {
    switch (rng() % 9) {
        // Fills every byte with text, so there is no terminator inside the field.
        case 0: std::memset(row, 'A', width); return "row without NUL";
        case 1: {
            std::memset(row, 0, width);
            std::memcpy(row, "abc", std::min<std::size_t>(3, width));
            // Leaves "abc", a NUL at index 3, and 'd' at index 4 when the row is wide enough.
            if (width > 4) row[4] = 'd';
            return "text after the NUL";
        }
        case 2: {
            std::memset(row, 0, width);
            const auto& s = invalid_utf8()[below(rng, invalid_utf8().size())];
            std::memcpy(row, "ab", std::min<std::size_t>(2, width));
            // Stops one byte short of the end, so the row keeps a closing NUL.
            for (std::size_t i = 0; i < s.size() && 2 + i + 1 < width; ++i) row[2 + i] = s[i];
            return "invalid UTF-8";
        }
        case 3: std::memset(row, 0, width); return "empty row";
        case 4: {
            // The longest text, its last character cut at the field's end.
            for (std::size_t i = 0; i + 1 < width; i += 2) {
                row[i] = 0xC3;
                if (i + 1 < width) row[i + 1] = 0xA9;
            }
            row[width - 1] = 0;
            if (width >= 2) row[width - 2] = 0xC3;
            return "multi-byte text cut by the NUL";
        }
        case 5: {
            std::memset(row, 0, width);
            // Writes bytes 1 up to 8, fewer for short rows, and keeps at least one NUL at the end.
            for (std::size_t i = 0; i + 1 < width && i < 8; ++i) row[i] = static_cast<std::uint8_t>(1 + i);
            return "control characters";
        }
        case 6: {
            std::memset(row, 0, width);
            // Copies at most width-1 bytes so a NUL remains. Rows shorter than 14 bytes get the
            // text cut.
            std::memcpy(row, "engine//start", std::min<std::size_t>(13, width - 1));
            return "two slashes";
        }
        case 7: {
            // Repeats a to z over all bytes but the last.
            for (std::size_t i = 0; i + 1 < width; ++i) row[i] = static_cast<std::uint8_t>('a' + i % 26);
            row[width - 1] = 0;
            return "longest text";
        }
        default: {
            const std::size_t at = below(rng, width);
            row[at] = static_cast<std::uint8_t>(rng());
            return "byte " + std::to_string(at) + " random";
        }
    }
}

// Writes a rewritten chunk back: in place when it fits, else at the end
// of the file, with the index entry and the end-of-file address updated.
bool place_chunk(const Seed& seed, const Chunk& c, const Bytes& stored, Image& image, Rng& rng) {
    // An uncompressed chunk is only replaced by one of exactly the same size.
    Bytes& b = image.bytes;
    if (!c.deflate) {
        if (stored.size() != c.size) return false;
        std::memcpy(&b[c.address], stored.data(), stored.size());
        return true;
    }
    // The new size fits the size field when the field is 8 or more bytes wide, or when the size is
    // below 2^(8*width). A 2-byte field holds at most 65535.
    const bool fits_field = c.size_field != npos &&
                            (c.size_width >= 8 || stored.size() < (std::uint64_t{1} << (8 * c.size_width)));
    // A stream no longer than the old one overwrites it in place, and the old bytes after it
    // remain. Usually the size field is set to the new length. When it is not, the index keeps the
    // old, larger size.
    if (stored.size() <= c.size && (fits_field || c.size_field == npos)) {
        std::memcpy(&b[c.address], stored.data(), stored.size());
        if (fits_field && chance(rng, 95)) {
            wr(b, c.size_field, c.size_width, stored.size());
            fix_checksums(b, seed.map, c.size_field, c.size_width);
        }
        image.how += ", in place";
        return true;
    }
    // Moving the chunk needs a size field that fits, at least one index field holding its address,
    // and the end-of-file field.
    if (!fits_field || c.address_fields.empty() || seed.map.eof_field == npos) return false;
    // Rounds the file length up to a multiple of 8. A length of 1001 becomes 1008, and the gap is
    // filled with zeros.
    const std::size_t at = (b.size() + 7) & ~static_cast<std::size_t>(7);
    b.resize(at + stored.size(), 0);
    std::memcpy(&b[at], stored.data(), stored.size());
    // Every index field pointing at this chunk gets the new 8-byte address, and its checksums are
    // redone.
    for (std::size_t f : c.address_fields) {
        wr(b, f, 8, at);
        fix_checksums(b, seed.map, f, 8);
    }
    wr(b, c.size_field, c.size_width, stored.size());
    fix_checksums(b, seed.map, c.size_field, c.size_width);
    // The end-of-file field gets the new file length.
    wr(b, seed.map.eof_field, 8, b.size());
    fix_checksums(b, seed.map, seed.map.eof_field, 8);
    image.how += ", moved to " + std::to_string(at);
    return true;
}

// Picks a located chunk and decodes it. It then writes extreme values or a broken text row into
// it, encodes it again with the same filters, and hands it to place_chunk.
bool chunk_values(const Seed& seed, Image& image, Rng& rng) {
    std::vector<const Chunk*> pool;
    for (const auto& c : seed.map.chunks)
        if (c.size > 0 && c.mask == 0 && c.address + c.size <= seed.bytes.size()) pool.push_back(&c);
    if (pool.empty()) return false;
    const Chunk& c = *pool[below(rng, pool.size())];
    std::uint64_t chunk_bytes = c.element_size;
    for (auto d : c.chunk) chunk_bytes *= d;
    // Refuses empty chunks and chunks over 64 MiB decoded, so plain is never huge.
    if (chunk_bytes == 0 || chunk_bytes > (64u << 20)) return false;
    Bytes plain(static_cast<std::size_t>(chunk_bytes));
    const std::uint8_t* raw = &seed.bytes[c.address];
    if (c.deflate) {
        uLongf out = static_cast<uLongf>(plain.size());
        // The chunk must decompress to exactly chunk_bytes. Otherwise it does not match the map
        // and the strategy gives up.
        if (uncompress(plain.data(), &out, raw, static_cast<uLong>(c.size)) != Z_OK || out != plain.size()) return false;
    } else {
        if (c.size != chunk_bytes) return false;
        std::memcpy(plain.data(), raw, plain.size());
    }
    // Undoes the shuffle so each element's bytes are contiguous while they are edited.
    if (c.shuffle) plain = shuffle_bytes(plain, c.element_size, true);

    const std::size_t rank = c.dims.size();
    // In rank 2, a row is chunk[1] elements long; in rank 1, a row is one element.
    const std::uint64_t row_len = rank == 2 ? c.chunk[1] : 1;
    // An edge chunk counts only the rows inside the dataset. With dims[0] 10, start 8 and chunk[0]
    // 4, this gives 2 rows.
    const std::uint64_t rows = c.start[0] < c.dims[0] ? std::min(c.chunk[0], c.dims[0] - c.start[0]) : c.chunk[0];
    const std::uint64_t cols = rank == 2 ? std::min(c.chunk[1], c.dims[1]) : 1;
    image.how = c.dataset + " chunk at " + std::to_string(c.address) + ":";
    if (c.kind == ColumnKind::Text) {
        const std::size_t r = below(rng, static_cast<std::size_t>(rows));
        // For text, the row is taken as row_len bytes at byte offset r*row_len.
        image.how += " row " + std::to_string(r) + " " +
                     break_row(&plain[static_cast<std::size_t>(r * row_len)], static_cast<std::size_t>(row_len), rng);
    } else {
        const int count = 1 + static_cast<int>(below(rng, 3));
        for (int i = 0; i < count; ++i) {
            // Usually picks an element inside the dataset's extent, and sometimes any element of
            // the chunk, including the padding past the edge.
            const std::uint64_t e = chance(rng, 90) ? below(rng, static_cast<std::size_t>(rows * cols))
                                                     : below(rng, static_cast<std::size_t>(chunk_bytes / c.element_size));
            // Maps an element number over rows x cols back to the full row width. With cols 3 and
            // row_len 5, e = 7 gives 1*5+1 = 6.
            const std::uint64_t at = rank == 2 ? (e / cols) * row_len + e % cols : e;
            std::string what;
            const std::uint64_t v = extreme_value(c.kind, c.element_size, rng, what);
            const std::size_t off = static_cast<std::size_t>(at * c.element_size);
            // A pick past the end of the buffer is skipped without a note.
            if (off + c.element_size > plain.size()) continue;
            // Stores v little-endian, low byte first, writing at most 8 bytes.
            for (std::size_t k = 0; k < c.element_size && k < 8; ++k) plain[off + k] = static_cast<std::uint8_t>(v >> (8 * k));
            image.how += " element " + std::to_string(at) + " = " + what;
        }
    }
    // Shuffles again so the stored bytes follow the chunk's filter order.
    if (c.shuffle) plain = shuffle_bytes(plain, c.element_size, false);
    Bytes stored;
    if (c.deflate) {
        uLongf len = compressBound(static_cast<uLong>(plain.size()));
        stored.resize(len);
        // The level is random from 1 to 9, so the new stream's size usually differs from the old
        // one.
        const int level = 1 + static_cast<int>(below(rng, 9));
        if (compress2(stored.data(), &len, plain.data(), static_cast<uLong>(plain.size()), level) != Z_OK) return false;
        stored.resize(len);
    } else {
        stored = std::move(plain);
    }
    return place_chunk(seed, c, stored, image, rng);
}

// --- Truncation, splices and whole structures ---------------------------------

bool truncate_at_boundary(const Seed& seed, Image& image, Rng& rng) {
    // Truncates at a located boundary, moved by a small delta. Zero is three of the ten choices,
    // and the last choice ranges from -64 to 64.
    const auto& bounds = seed.map.boundaries;
    if (bounds.empty()) return false;
    const std::size_t b = bounds[below(rng, bounds.size())];
    const long delta = one_of<long>(rng, {0, 0, 0, -1, 1, -4, 4, -8, 8, static_cast<long>(below(rng, 129)) - 64});
    long len = static_cast<long>(b) + delta;
    // Clamps so the image keeps at least one byte and is always shorter than the seed. A boundary
    // at 0 with a delta of -8 gives 1.
    len = std::clamp<long>(len, 1, static_cast<long>(seed.bytes.size()) - 1);
    image.bytes.resize(static_cast<std::size_t>(len));
    image.how = "truncate to " + std::to_string(len) + " (boundary " + std::to_string(b) + ")";
    return true;
}

bool splice(const std::vector<Seed>& seeds, const Seed& seed, Image& image, Rng& rng) {
    // The other seed may be this same seed.
    const Seed& other = seeds[below(rng, seeds.size())];
    switch (rng() % 3) {
        case 0: {
            // This file's head, the other's tail.
            const auto& bounds = seed.map.boundaries;
            // Cuts at one of this file's boundaries, or anywhere if it has none. By default the
            // other file is read from the same offset, and half the time from one of its own
            // boundaries.
            const std::size_t cut = bounds.empty() ? below(rng, seed.bytes.size()) : bounds[below(rng, bounds.size())];
            std::size_t from = cut;
            if (chance(rng, 50) && !other.map.boundaries.empty())
                from = other.map.boundaries[below(rng, other.map.boundaries.size())];
            // An empty head, or a start at or past the other file's end, gives nothing.
            if (cut == 0 || from >= other.bytes.size()) return false;
            image.bytes.resize(cut);
            image.bytes.insert(image.bytes.end(), other.bytes.begin() + static_cast<long>(from), other.bytes.end());
            image.how = "head to " + std::to_string(cut) + ", then " + other.name + " from " + std::to_string(from);
            return true;
        }
        case 1: {
            // A structure of the other file over one of the same kind here.
            if (seed.map.structures.empty()) return false;
            const Structure& mine = seed.map.structures[below(rng, seed.map.structures.size())];
            std::vector<const Structure*> same;
            for (const auto& s : other.map.structures)
                if (s.what == mine.what && (&other != &seed || s.offset != mine.offset)) same.push_back(&s);
            if (same.empty()) return false;
            const Structure& theirs = *same[below(rng, same.size())];
            // Copies the shorter of the two lengths, capped at the end of the image.
            const std::size_t n = std::min({mine.length, theirs.length, image.bytes.size() - mine.offset});
            std::memcpy(&image.bytes[mine.offset], &other.bytes[theirs.offset], n);
            image.how = mine.what + " at " + std::to_string(mine.offset) + " replaced by " + other.name + "'s at " +
                        std::to_string(theirs.offset) + " (" + std::to_string(n) + " bytes)";
            return true;
        }
        default: {
            // The other file's bytes from an offset to the end, over this one's.
            const std::size_t at = below(rng, seed.bytes.size());
            if (at >= other.bytes.size()) return false;
            // Uses the same offset in both files and copies at most 4096 bytes, capped by both
            // files' ends.
            const std::size_t n = std::min(seed.bytes.size() - at, std::min<std::size_t>(other.bytes.size() - at, 4096));
            std::memcpy(&image.bytes[at], &other.bytes[at], n);
            image.how = std::to_string(n) + " bytes of " + other.name + " at " + std::to_string(at);
            return true;
        }
    }
}

bool structure_damage(const Seed& seed, Image& image, Rng& rng) {
    const auto& chunks = seed.map.chunks;
    switch (rng() % 3) {
        case 0: {
            // Two chunk index entries swap their chunks.
            std::vector<std::pair<std::size_t, std::size_t>> entries;  // address field, chunk
            // Adds one entry per index field holding a chunk address, so a chunk with several such
            // fields appears several times.
            for (std::size_t i = 0; i < chunks.size(); ++i)
                for (std::size_t f : chunks[i].address_fields) entries.emplace_back(f, i);
            if (entries.size() < 2) return false;
            const auto a = entries[below(rng, entries.size())];
            const auto b = entries[below(rng, entries.size())];
            // Two entries for the same chunk would change nothing, so this reports failure and
            // mutate picks again.
            if (a.second == b.second) return false;
            wr(image.bytes, a.first, 8, chunks[b.second].address);
            wr(image.bytes, b.first, 8, chunks[a.second].address);
            fix_checksums(image.bytes, seed.map, a.first, 8);
            fix_checksums(image.bytes, seed.map, b.first, 8);
            image.how = "chunks of " + chunks[a.second].dataset + " and " + chunks[b.second].dataset + " swapped";
            return true;
        }
        case 1: {
            // A structure's body zeroed or filled, its signature kept.
            if (seed.map.structures.empty()) return false;
            const Structure& s = seed.map.structures[below(rng, seed.map.structures.size())];
            // Keeps the first four bytes, or the whole structure if it is shorter.
            const std::size_t from = std::min(s.length, std::size_t{4});
            const auto v = static_cast<std::uint8_t>(chance(rng, 50) ? 0 : 0xFF);
            for (std::size_t i = s.offset + from; i < s.offset + s.length && i < image.bytes.size(); ++i) image.bytes[i] = v;
            // In most cases the checksums are recomputed over the filled range.
            if (chance(rng, 80)) fix_checksums(image.bytes, seed.map, s.offset + from, s.length - from);
            image.how = s.what + " at " + std::to_string(s.offset) + " filled with " + std::to_string(v);
            return true;
        }
        default: {
            // One chunk's bytes copied over another's: a valid stream of the wrong size or type.
            if (chunks.size() < 2) return false;
            const Chunk& a = chunks[below(rng, chunks.size())];
            const Chunk& b = chunks[below(rng, chunks.size())];
            // The source bytes come from the seed, and n is the smaller size, so the write stays
            // within a's stored bytes.
            if (&a == &b || a.address + a.size > seed.bytes.size()) return false;
            const std::size_t n = static_cast<std::size_t>(std::min(a.size, b.size));
            std::memmove(&image.bytes[a.address], &seed.bytes[b.address], n);
            image.how = "chunk of " + b.dataset + " copied over " + a.dataset + " (" + std::to_string(n) + " bytes)";
            return true;
        }
    }
}

}  // namespace

namespace {

// A strategy's name and its weight relative to the others.
struct Strategy {
    const char* name;
    unsigned weight;
};

// The weights add up to 129, so with every strategy allowed "bytes" is picked 18 times in 129. The
// names must match the strings mutate dispatches on; a name with no branch of its own falls
// through to structure_damage.
const Strategy kStrategies[] = {
    {"bytes", 18},        {"chunk-index", 14}, {"heap", 10},          {"attribute", 10},
    {"header", 8},        {"fields", 6},       {"chunk-values", 16},  {"truncate-boundary", 6},
    {"splice", 6},        {"structure", 6},    {"string-list", 8},    {"string-bomb", 5},
    {"continuation", 8},  {"chunk-shape", 8},
};

// The strategies a run may pick; empty: all of them.
std::vector<std::string>& chosen_strategies() {
    // A function-local static, written by only_strategies and read by allowed.
    static std::vector<std::string> chosen;
    return chosen;
}

bool allowed(const Strategy& st) {
    const auto& chosen = chosen_strategies();
    return chosen.empty() || std::find(chosen.begin(), chosen.end(), st.name) != chosen.end();
}

}  // namespace

// Parses a comma-separated list and returns the first unknown name, leaving the choice unchanged.
// On success it returns an empty string. Empty items are skipped, and an empty list means all
// strategies.
std::string only_strategies(const std::string& names) {
    std::vector<std::string> chosen;
    std::size_t at = 0;
    // The loop runs while at <= size so the item after the last comma is read. A missing comma
    // becomes the string's end.
    while (at <= names.size()) {
        const std::size_t comma = std::min(names.find(',', at), names.size());
        const std::string name = names.substr(at, comma - at);
        at = comma + 1;
        if (name.empty()) continue;
        bool known = false;
        for (const auto& st : kStrategies) known = known || name == st.name;
        if (!known) return name;
        chosen.push_back(name);
    }
    chosen_strategies() = std::move(chosen);
    return "";
}

std::string strategy_names() {
    std::string out;
    // Joins the names with ", " in table order.
    for (const auto& st : kStrategies) out += std::string(out.empty() ? "" : ", ") + st.name;
    return out;
}

Image mutate(const std::vector<Seed>& seeds, Rng& rng, std::uint64_t n) {
    // n picks the seed in turn, round-robin. seeds must not be empty.
    const std::size_t s = static_cast<std::size_t>(n % seeds.size());
    const Seed& seed = seeds[s];
    unsigned total = 0;
    // Adds up the weights of allowed strategies only. Chosen names are all known, so the total is
    // nonzero.
    for (const auto& st : kStrategies) total += allowed(st) ? st.weight : 0;
    // A strategy that finds nothing to aim at in the seed gives way to
    // another pick; eight misses fall back to byte-level damage.
    for (int attempt = 0; attempt < 8; ++attempt) {
        Image image{s, "", "", seed.bytes, ""};
        // Subtracts weights until the roll falls inside one. With all strategies allowed, a roll
        // of 20 passes "bytes" (18), and the remaining 2 lands in "chunk-index".
        unsigned roll = static_cast<unsigned>(rng() % total);
        const Strategy* pick = nullptr;
        for (const auto& st : kStrategies) {
            if (!allowed(st)) continue;
            // pick is set on each allowed strategy, so the loop can only end on an allowed one.
            pick = &st;
            if (roll < st.weight) break;
            roll -= st.weight;
        }
        image.strategy = pick->name;
        const std::string name = pick->name;
        bool ok = false;
        if (name == "bytes") {
            byte_level(seed.bytes, image, rng);
            ok = true;
        } else if (name == "chunk-index" || name == "heap" || name == "attribute" || name == "header") {
            ok = mutate_fields(seed, image, rng, name, chance(rng, 75) ? 1 : 2);
        } else if (name == "fields") {
            ok = mutate_fields(seed, image, rng, "any", 2 + static_cast<int>(below(rng, 3)));
        } else if (name == "chunk-values") {
            ok = chunk_values(seed, image, rng);
        } else if (name == "truncate-boundary") {
            ok = truncate_at_boundary(seed, image, rng);
        } else if (name == "splice") {
            ok = splice(seeds, seed, image, rng);
        } else if (name == "string-list") {
            ok = string_list_damage(seed, image, rng);
        } else if (name == "string-bomb") {
            ok = string_bomb(seed, image, rng);
        } else if (name == "continuation") {
            ok = continuation_damage(seed, image, rng);
        } else if (name == "chunk-shape") {
            ok = chunk_shape_damage(seed, image, rng);
        } else {
            ok = structure_damage(seed, image, rng);
        }
        // An image is only accepted if it differs from the seed; otherwise another attempt is
        // made.
        if (ok && image.bytes != seed.bytes) return image;
    }
    // This fallback ignores the chosen strategies.
    Image image{s, "bytes", "", seed.bytes, ""};
    byte_level(seed.bytes, image, rng);
    return image;
}

}  // namespace kvdfuzz
