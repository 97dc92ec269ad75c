// Mutations aimed at structures whose damage the library acts on before
// any of our checks could look at a value: lists of variable-length
// strings (the library converts every element in one call), continuation
// messages (the library follows them while it loads a header) and the
// chunk dimensions of a layout message (checked against the dataspace and
// the element size only once the dataset is open).
//
// Each changes fields the map located, keeps the checksums around them
// right (mostly) and names the field it changed in the image's `aim`.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "fuzz.hpp"
#include "pick.hpp"

namespace kvdfuzz {

namespace {

constexpr std::uint64_t kMax64 = ~std::uint64_t{0};

std::uint64_t width_max(std::size_t width) {
    return width >= 8 ? kMax64 : (std::uint64_t{1} << (8 * width)) - 1;
}

// Whether a checksum covers any byte of the field.
bool summed(const FileMap& map, std::size_t at, std::size_t width) {
    for (const auto& s : map.structures)
        if (s.checksum != kNone && at < s.checksum && at + width > s.offset) return true;
    return false;
}

// Sets a field and the checksums that cover it (nine times in ten); false
// when the value it had was the one asked for.
bool set(const Seed& seed, Image& image, std::size_t at, std::size_t width, std::uint64_t value, Rng& rng,
         const std::string& what) {
    if (at == kNone || at + width > image.bytes.size()) return false;
    value &= width_max(width);
    const std::uint64_t old = rd(image.bytes, at, width);
    if (old == value) return false;
    wr(image.bytes, at, width, value);
    if (!image.how.empty()) image.how += "; ";
    image.how += what + " at " + std::to_string(at) + ": " + hex(old) + " -> " + hex(value);
    if (chance(rng, 90) || !summed(seed.map, at, width)) fix_checksums(image.bytes, seed.map, at, width);
    else image.how += " (checksum left)";
    return true;
}

// The same change to many fields, told once.
std::size_t set_all(const Seed& seed, Image& image, const std::vector<std::size_t>& at, std::size_t width,
                    std::uint64_t value, const std::string& what) {
    std::size_t changed = 0;
    for (std::size_t a : at) {
        if (a + width > image.bytes.size() || rd(image.bytes, a, width) == (value & width_max(width))) continue;
        wr(image.bytes, a, width, value);
        fix_checksums(image.bytes, seed.map, a, width);
        ++changed;
    }
    if (changed > 0) {
        if (!image.how.empty()) image.how += "; ";
        image.how += what + " of " + std::to_string(changed) + " fields set to " + hex(value & width_max(width));
    }
    return changed;
}

// --- Lists of variable-length strings -------------------------------------------

const HeapObject* object_named(const Seed& seed, std::size_t element) {
    const std::uint64_t collection = rd(seed.bytes, element + 4, 8);
    const std::uint64_t index = rd(seed.bytes, element + 12, 4);
    for (const auto& o : seed.map.heap_objects)
        if (o.collection == collection && o.index == index) return &o;
    return nullptr;
}

std::size_t collection_size(const Seed& seed, std::uint64_t address) {
    for (const auto& [at, size] : seed.map.collections)
        if (at == address) return size;
    return 0;
}

// Some of the list's elements: one, a few, or all of them.
std::vector<std::size_t> some_elements(const StringList& list, Rng& rng) {
    const auto& e = list.elements;
    switch (rng() % 4) {
        case 0: return {e[below(rng, e.size())]};
        case 1: return {e.front()};
        case 2: {
            std::vector<std::size_t> out;
            const std::size_t step = 1 + below(rng, 7);
            for (std::size_t i = below(rng, step); i < e.size(); i += step) out.push_back(e[i]);
            return out.empty() ? std::vector<std::size_t>{e.front()} : out;
        }
        default: return e;
    }
}

std::vector<std::size_t> offsets(const std::vector<std::size_t>& elements, std::size_t plus) {
    std::vector<std::size_t> out;
    for (std::size_t e : elements) out.push_back(e + plus);
    return out;
}

}  // namespace

bool string_list_damage(const Seed& seed, Image& image, Rng& rng) {
    const auto& lists = seed.map.string_lists;
    if (lists.empty()) return false;
    const StringList& list = lists[below(rng, lists.size())];
    const std::uint64_t n = list.elements.size();
    const std::uint64_t size = seed.bytes.size();
    const std::string where = "`" + list.name + "`" + (list.dense ? " (dense)" : "");
    const std::size_t element = list.elements[below(rng, list.elements.size())];
    const HeapObject* named = object_named(seed, element);
    const std::uint64_t object_size = named != nullptr ? named->size : rd(seed.bytes, element, 4);
    bool ok = false;
    switch (rng() % 8) {
        case 0: {
            // The element count of the dataspace: the message still holds
            // `n` elements.
            if (list.dims.empty()) return false;
            const std::uint64_t v = one_of<std::uint64_t>(
                rng, {0, 1, 2, n - 1, n + 1, n * 2, n + 1000, 65536, std::uint64_t{1} << 20, std::uint64_t{1} << 32,
                      std::uint64_t{1} << 62, kMax64, kMax64 / 16});
            ok = set(seed, image, list.dims[0], 8, v, rng, "element count");
            // The maximum follows the size, or the library refuses the
            // dataspace before it reads an element.
            if (ok && list.dims.size() > 1 && chance(rng, 70)) set(seed, image, list.dims[1], 8, v, rng, "its maximum");
            image.aim = "element count";
            break;
        }
        case 1:
            ok = set(seed, image, list.rank_field, 1, one_of<std::uint64_t>(rng, {0, 2, 3, 32, 33, 255}), rng, "rank");
            image.aim = "rank of the dataspace";
            break;
        case 2: {
            const std::uint64_t csize = named != nullptr ? collection_size(seed, named->collection) : 4096;
            const std::uint64_t v = one_of<std::uint64_t>(
                rng, {0, 1, object_size - 1, object_size + 1, object_size + 8, object_size * 2, csize, csize + 1,
                      65536, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF});
            ok = set_all(seed, image, some_elements(list, rng), 4, v, "element length") > 0;
            image.aim = "element length";
            break;
        }
        case 3: {
            const auto& cs = seed.map.collections;
            const auto& st = seed.map.structures;
            const std::uint64_t own = rd(seed.bytes, element + 4, 8);
            std::uint64_t v = 0;
            switch (rng() % 4) {
                case 0: v = cs.empty() ? 0 : cs[below(rng, cs.size())].first; break;
                case 1: v = st.empty() ? 0 : st[below(rng, st.size())].offset; break;
                case 2: v = own + one_of<std::uint64_t>(rng, {1, 8, 16, 4096, kMax64 - 7}); break;
                default:
                    v = one_of<std::uint64_t>(rng, {0, kMax64, kMax64 - 15, size, size - 8, size + 4096,
                                                    std::uint64_t{1} << 40});
                    break;
            }
            ok = set_all(seed, image, offsets(some_elements(list, rng), 4), 8, v, "collection address") > 0;
            image.aim = "collection address";
            break;
        }
        case 4: {
            std::uint64_t v = 0;
            std::uint64_t largest = 0;
            std::vector<std::uint64_t> same;
            for (const auto& o : seed.map.heap_objects)
                if (named != nullptr && o.collection == named->collection) {
                    largest = std::max(largest, o.index);
                    same.push_back(o.index);
                }
            switch (rng() % 3) {
                case 0: v = same.empty() ? 1 : same[below(rng, same.size())]; break;
                case 1: v = largest + one_of<std::uint64_t>(rng, {1, 2, 100}); break;
                default: v = one_of<std::uint64_t>(rng, {0, 65535, 65536, 0xFFFFFFFF, 0x80000000}); break;
            }
            ok = set_all(seed, image, offsets(some_elements(list, rng), 12), 4, v, "object index") > 0;
            image.aim = "object index";
            break;
        }
        case 5: {
            // Every element names one object of the file, with its true length.
            const auto& objs = seed.map.heap_objects;
            if (objs.empty()) return false;
            const HeapObject* o = &objs[below(rng, objs.size())];
            if (chance(rng, 50))
                for (const auto& c : objs)
                    if (c.size > o->size) o = &c;
            const std::vector<std::size_t> chosen = chance(rng, 70) ? list.elements : some_elements(list, rng);
            std::size_t changed = set_all(seed, image, chosen, 4, o->size, "element length");
            changed += set_all(seed, image, offsets(chosen, 4), 8, o->collection, "collection address");
            changed += set_all(seed, image, offsets(chosen, 12), 4, o->index, "object index");
            ok = changed > 0;
            image.aim = "elements naming one object";
            break;
        }
        case 6: {
            // The heap object's own size, against the elements' lengths.
            if (named == nullptr) return false;
            const std::uint64_t csize = collection_size(seed, named->collection);
            const std::uint64_t v = one_of<std::uint64_t>(
                rng, {0, 1, object_size - 1, object_size + 1, object_size + 8, object_size * 2, csize, csize - 16,
                      std::uint64_t{1} << 32, kMax64});
            ok = set(seed, image, named->at + 8, 8, v, rng, "size of the heap object it names");
            image.aim = "heap object size";
            break;
        }
        default: {
            const std::uint64_t v =
                one_of<std::uint64_t>(rng, {0, 1, 4096, 65535, 0x7FFFFFFF, 0xFFFFFFFF, object_size + 1});
            ok = set_all(seed, image, list.elements, 4, v, "element length") > 0;
            image.aim = "every element's length";
            break;
        }
    }
    image.how = where + ": " + image.how;
    return ok;
}

namespace {

// Appends a global heap collection holding one object of `length` bytes of
// text (the rest of the collection its free space); returns its address.
std::size_t append_collection(Bytes& b, std::size_t length, std::size_t references, Rng& rng) {
    const std::size_t at = (b.size() + 7) & ~std::size_t{7};
    const std::size_t object = 16 + ((length + 7) & ~std::size_t{7});
    const std::size_t total = std::max<std::size_t>(4096, 16 + object);
    b.resize(at + total, 0);
    std::memcpy(&b[at], "GCOL", 4);
    b[at + 4] = 1;
    wr(b, at + 8, 8, total);
    wr(b, at + 16, 2, 1);
    wr(b, at + 18, 2, std::min<std::size_t>(references, 65535));
    wr(b, at + 24, 8, length);
    const char* fill = "n";
    switch (rng() % 4) {
        case 0: fill = "\xc3\xa9"; break;  // two bytes each
        case 1: fill = "note "; break;
        default: break;
    }
    const std::size_t step = std::strlen(fill);
    for (std::size_t i = 0; i < length; ++i) b[at + 32 + i] = static_cast<std::uint8_t>(fill[i % step]);
    if (16 + object + 16 <= total) wr(b, at + 16 + object + 8, 8, total - 16 - object);
    return at;
}

void write_element(Bytes& b, std::size_t at, std::size_t length, std::size_t collection) {
    wr(b, at, 4, length);
    wr(b, at + 4, 8, collection);
    wr(b, at + 12, 4, 1);
}

}  // namespace

bool string_bomb(const Seed& seed, Image& image, Rng& rng) {
    std::vector<const StringList*> pool;
    for (const auto& l : seed.map.string_lists)
        if (l.elements.size() >= 2 || l.huge_record != kNone) pool.push_back(&l);
    if (pool.empty() || seed.map.eof_field == kNone) return false;
    // A list kept as a huge object can be moved and grown: picked more often.
    std::vector<const StringList*> huge;
    for (const StringList* l : pool)
        if (l->huge_record != kNone && l->dims.size() <= 2) huge.push_back(l);
    const StringList& list =
        !huge.empty() && chance(rng, 70) ? *huge[below(rng, huge.size())] : *pool[below(rng, pool.size())];
    Bytes& b = image.bytes;
    const std::string where = "`" + list.name + "`" + (list.dense ? " (dense)" : "");
    if (list.huge_record != kNone && list.dims.size() <= 2 && chance(rng, 80)) {
        // A copy of the list's message with many more elements at the end
        // of the file, where the heap's record of it now points; every
        // element names one object appended after it. The strings come to
        // a few times the decoder's budget for the file (4,096 bytes per
        // byte), or to little: the library would have to convert them all
        // for the decoder to add their lengths up.
        static const std::pair<std::size_t, std::size_t> shapes[] = {
            {4097, 4096},      {14000, 16384},     {14000, 1 << 20},    {50000, 220000},
            {50000, 1 << 20},  {200000, 220000},   {200000, 4 << 20}};
        const auto [count, length] = shapes[below(rng, std::size(shapes))];
        const std::size_t head = list.data - list.message;
        const std::size_t message = (b.size() + 7) & ~std::size_t{7};
        const std::size_t size = head + 16 * count;
        b.resize(message + size, 0);
        std::memcpy(&b[message], &seed.bytes[list.message], head);
        for (std::size_t d : list.dims) wr(b, message + (d - list.message), 8, count);
        const std::size_t collection = append_collection(b, length, count, rng);
        for (std::size_t i = 0; i < count; ++i) write_element(b, message + head + 16 * i, length, collection);
        wr(b, list.huge_record, 8, message);
        wr(b, list.huge_record + 8, 8, size);
        fix_checksums(b, seed.map, list.huge_record, 16);
        wr(b, seed.map.eof_field, 8, b.size());
        fix_checksums(b, seed.map, seed.map.eof_field, 8);
        image.how = where + ": moved to " + std::to_string(message) + " with " + std::to_string(count) +
                    " elements, each naming one " + std::to_string(length) + "-byte object of a collection at " +
                    std::to_string(collection);
        image.aim = "many more elements naming one large object";
        return true;
    }
    if (list.elements.size() < 2) return false;
    // One object in a collection of its own at the end of the file; the
    // end-of-file address follows. The elements a header can hold (4,095
    // at most) never name more than the budget for the file: the strings
    // stay under 256 MB, which a decode may take in any build the
    // campaigns run.
    const std::vector<std::size_t> chosen = chance(rng, 70) ? list.elements : some_elements(list, rng);
    if (chosen.size() < 2) return false;
    const std::size_t length =
        std::min(one_of<std::size_t>(rng, {4096, 65536, 220000, 220000, 1 << 20, 1 << 20, 4 << 20}),
                 (std::size_t{256} << 20) / chosen.size() & ~std::size_t{7});
    const std::size_t collection = append_collection(b, length, chosen.size(), rng);
    wr(b, seed.map.eof_field, 8, b.size());
    fix_checksums(b, seed.map, seed.map.eof_field, 8);
    for (std::size_t e : chosen) {
        write_element(b, e, length, collection);
        fix_checksums(b, seed.map, e, 16);
    }
    image.how = where + ": " + std::to_string(chosen.size()) + " of " + std::to_string(list.elements.size()) +
                " elements name one " + std::to_string(length) + "-byte object of a collection at " +
                std::to_string(collection);
    image.aim = chosen.size() == list.elements.size() ? "every element naming one large object"
                                                      : "some elements naming one large object";
    return true;
}

// --- Continuation messages and the headers they continue ------------------------

namespace {

// The chunk of `header` that holds the byte at `at`, or kNone.
std::size_t chunk_holding(const Header& h, std::size_t at) {
    for (std::size_t i = 0; i < h.chunks.size(); ++i)
        if (at >= h.chunks[i].first && at < h.chunks[i].first + h.chunks[i].second) return i;
    return kNone;
}

// Where a continuation message would point to reach chunk `i` of `h`, and
// the length it would give.
std::pair<std::uint64_t, std::uint64_t> chunk_target(const Header& h, std::size_t i) {
    const auto [start, length] = h.chunks[i];
    if (i == 0) return {h.address, start + length - h.address + (h.version == 2 ? 4 : 0)};
    return h.version == 2 ? std::pair<std::uint64_t, std::uint64_t>{start - 4, length + 8}
                          : std::pair<std::uint64_t, std::uint64_t>{start, length};
}

}  // namespace

bool continuation_damage(const Seed& seed, Image& image, Rng& rng) {
    const auto& conts = seed.map.continuations;
    const auto& headers = seed.map.headers;
    if (conts.empty()) return false;
    // The root group's header is loaded while the file opens, before any
    // of the decoder's own checks could run: aimed at more often.
    std::vector<const Continuation*> root;
    for (const auto& c : conts)
        if (c.header < headers.size() && headers[c.header].address == seed.map.root_header) root.push_back(&c);
    const Continuation& c = !root.empty() && chance(rng, 30) ? *root[below(rng, root.size())]
                                                              : conts[below(rng, conts.size())];
    if (c.header >= headers.size()) return false;
    const Header& h = headers[c.header];
    const std::uint64_t size = seed.bytes.size();
    const std::uint64_t a = c.address;
    const std::uint64_t len = c.length;
    const std::string where = "continuation of the v" + std::to_string(h.version) + " header at " +
                              std::to_string(h.address);
    bool ok = false;
    switch (rng() % 10) {
        case 0:
        case 1: {
            std::uint64_t v = 0;
            switch (rng() % 3) {
                case 0:
                    v = one_of<std::uint64_t>(rng, {kMax64, kMax64, kMax64 - 1, kMax64 - 7, std::uint64_t{1} << 63, size,
                                                    size - 1, size - 8, size + 8, size + 4096, std::uint64_t{1} << 40,
                                                    0});
                    break;
                case 1: v = a + one_of<std::uint64_t>(rng, {1, 4, 8, 16, kMax64, kMax64 - 3, kMax64 - 7}); break;
                default: v = one_of<std::uint64_t>(rng, {h.address, h.address + 16, c.field - 8, c.field}); break;
            }
            ok = set(seed, image, c.field, 8, v, rng, "chunk address");
            image.aim = "continuation address";
            break;
        }
        case 2:
        case 3: {
            const std::uint64_t v = one_of<std::uint64_t>(
                rng, {0, 1, 4, 7, 8, 15, 16, len - 1, len + 1, len - 8, len + 8, len * 2, len / 2, size - a,
                      size - a + 1, size - a + 8, 0xFFFFFFFF, std::uint64_t{1} << 32, std::uint64_t{1} << 63, kMax64,
                      0 - a});
            ok = set(seed, image, c.field + 8, 8, v, rng, "chunk length");
            image.aim = "continuation length";
            break;
        }
        case 4: {
            // Into another chunk: of this header, or of another one, at its
            // start or a little past it.
            std::vector<std::pair<std::uint64_t, std::uint64_t>> targets;
            for (const auto& o : conts)
                if (o.field != c.field) targets.emplace_back(o.address, o.length);
            for (const auto& o : headers)
                if (chance(rng, 10)) targets.push_back(chunk_target(o, 0));
            if (targets.empty()) return false;
            auto [ta, tl] = targets[below(rng, targets.size())];
            if (chance(rng, 40)) {
                const std::uint64_t skip = one_of<std::uint64_t>(rng, {4, 8, 16});
                ta += skip;
                tl = tl > skip ? tl - skip : tl;
            }
            ok = set(seed, image, c.field, 8, ta, rng, "chunk address");
            ok = set(seed, image, c.field + 8, 8, tl, rng, "chunk length") || ok;
            image.aim = "continuation into another chunk";
            break;
        }
        case 5: {
            // Back at a chunk of its own header: the chunk that holds this
            // message, an earlier one, or the header's start.
            const std::size_t own = chunk_holding(h, c.field);
            if (own == kNone) return false;
            const std::size_t i = chance(rng, 50) ? own : below(rng, own + 1);
            const auto [ta, tl] = chunk_target(h, i);
            ok = set(seed, image, c.field, 8, ta, rng, "chunk address");
            ok = set(seed, image, c.field + 8, 8, tl, rng, "chunk length") || ok;
            image.aim = i == 0 ? "continuation back at its header" : "continuation in a loop of chunks";
            break;
        }
        case 6: {
            // Past the end of the file by a few bytes, or wrapping around.
            const std::uint64_t over = one_of<std::uint64_t>(rng, {1, 8, 4096});
            const std::uint64_t ta = chance(rng, 70) ? size - len + over : kMax64 - len + over;
            ok = set(seed, image, c.field, 8, ta, rng, "chunk address");
            image.aim = "continuation chunk past the end";
            break;
        }
        case 7: {
            // The first message of the chunk this one points at overruns it.
            std::size_t i = kNone;
            for (std::size_t k = 1; k < h.chunks.size(); ++k)
                if (chunk_target(h, k).first == a) i = k;
            if (i == kNone) return false;
            const auto [start, length] = h.chunks[i];
            const std::size_t field = h.version == 2 ? start + 1 : start + 2;
            const std::uint64_t header_bytes = h.version == 2 ? 4 : 8;
            const std::uint64_t room = length - header_bytes;
            const std::uint64_t v = one_of<std::uint64_t>(rng, {room + 1, room + 8, room + 16, 0xFFFF, room - 1});
            ok = set(seed, image, field, 2, v, rng, "size of the chunk's first message");
            image.aim = "message size in a continuation chunk";
            break;
        }
        case 8: {
            if (h.version != 1 || h.count_field == kNone) {
                // A version 2 header has no count: its first chunk's size instead.
                const std::uint64_t s0 = rd(seed.bytes, h.size_field, h.size_width);
                const std::uint64_t v = one_of<std::uint64_t>(rng, {s0 - 1, s0 + 1, s0 - 8, s0 + 8, 0, s0 * 2});
                ok = set(seed, image, h.size_field, h.size_width, v, rng, "first chunk's size");
                image.aim = "size of a continued header's first chunk";
                break;
            }
            const std::uint64_t m = h.messages;
            const std::uint64_t v = one_of<std::uint64_t>(
                rng, {m - 1, m + 1, m - 2, m + 2, m + 256, m - 256, 0, 1, m * 2, 0x8000, 0xFFFF});
            ok = set(seed, image, h.count_field, 2, v, rng, "message count");
            image.aim = "v1 message count";
            break;
        }
        default: {
            if (h.version != 1 || h.size_field == kNone) return false;
            const std::uint64_t s0 = rd(seed.bytes, h.size_field, 4);
            const std::uint64_t v = one_of<std::uint64_t>(rng, {s0 - 1, s0 + 1, s0 - 8, s0 + 8, 0, s0 + 4096});
            ok = set(seed, image, h.size_field, 4, v, rng, "first chunk's size");
            image.aim = "size of a continued header's first chunk";
            break;
        }
    }
    image.how = where + ": " + image.how;
    return ok;
}

// --- Chunk dimensions against the dataspace and the element size ---------------

bool chunk_shape_damage(const Seed& seed, Image& image, Rng& rng) {
    const auto& shapes = seed.map.chunk_shapes;
    if (shapes.empty()) return false;
    const ChunkShape& s = shapes[below(rng, shapes.size())];
    const Header* h = s.header < seed.map.headers.size() ? &seed.map.headers[s.header] : nullptr;
    const std::size_t ndims = s.dims.size();
    const std::uint64_t max = width_max(s.width);
    const std::string where = "layout of " + (s.dataset.empty() ? std::string("a dataset") : s.dataset) + " (v" +
                              std::to_string(s.version) + ")";
    bool ok = false;
    switch (rng() % 7) {
        case 0:
        case 1: {
            if (ndims < 2) return false;
            const std::size_t d = below(rng, ndims - 1);
            const std::uint64_t cur = rd(seed.bytes, s.dims[d], s.width);
            const std::uint64_t space = h != nullptr && d < h->space.size() ? h->space[d] : cur;
            const std::uint64_t v = one_of<std::uint64_t>(
                rng, {0, 1, space, space + 1, space - 1, space * 2, cur + 1, cur - 1, 65536, 0x80000000, 0x80000001,
                      0xFFFFFFFF, std::uint64_t{1} << 40, max, cur ^ (std::uint64_t{1} << below(rng, 8 * s.width)),
                      cur ^ (std::uint64_t{1} << below(rng, 8 * s.width))});
            ok = set(seed, image, s.dims[d], s.width, v, rng, "chunk dimension " + std::to_string(d));
            image.aim = "chunk dimension";
            break;
        }
        case 2: {
            const std::uint64_t es = h != nullptr && h->element_size > 0 ? h->element_size
                                                                         : rd(seed.bytes, s.dims.back(), s.width);
            const std::uint64_t v = one_of<std::uint64_t>(rng, {0, 1, 3, es - 1, es + 1, es * 2, 255, 65536, max});
            ok = set(seed, image, s.dims.back(), s.width, v, rng, "element size dimension");
            image.aim = "element size dimension";
            break;
        }
        case 3: {
            // Every dimension large: the chunk's bytes pass 2^32 (or 2^64).
            if (ndims < 2) return false;
            const std::uint64_t v = one_of<std::uint64_t>(rng, {65536, 0x10000001, 0x80000000, 0xFFFFFFFF});
            for (std::size_t d = 0; d + 1 < ndims; ++d)
                ok = set(seed, image, s.dims[d], s.width, v, rng, "chunk dimension " + std::to_string(d)) || ok;
            image.aim = "chunk of more than 4 GiB";
            break;
        }
        case 4: {
            const std::uint64_t v =
                one_of<std::uint64_t>(rng, {ndims - 1, ndims + 1, 0, 1, 2, 32, 33, 34, 255});
            ok = set(seed, image, s.rank_field, 1, v, rng, "number of chunk dimensions");
            image.aim = "number of chunk dimensions";
            break;
        }
        case 5: {
            // The dataspace against unchanged chunk dimensions.
            if (h == nullptr || h->space_fields.empty()) return false;
            const std::size_t d = below(rng, h->space_fields.size());
            const std::uint64_t cur = rd(seed.bytes, h->space_fields[d], 8);
            const std::size_t dim = d % std::max<std::size_t>(1, h->space.size());
            const std::uint64_t chunk = dim + 1 < ndims ? rd(seed.bytes, s.dims[dim], s.width) : cur;
            const std::uint64_t v = one_of<std::uint64_t>(
                rng, {0, 1, chunk - 1, chunk + 1, chunk * 65536 + 1, cur + 1, cur * 2, std::uint64_t{1} << 32,
                      std::uint64_t{1} << 62, kMax64});
            ok = set(seed, image, h->space_fields[d], 8, v, rng,
                     d < h->space.size() ? "dataspace dimension " + std::to_string(d)
                                         : "dataspace maximum " + std::to_string(d - h->space.size()));
            image.aim = "dataspace dimension against the chunk";
            break;
        }
        default: {
            if (s.width_field == kNone) return false;
            const std::uint64_t v = one_of<std::uint64_t>(rng, {0, 1, 2, 3, 7, 8, 9, 255});
            ok = set(seed, image, s.width_field, 1, v, rng, "bytes of each chunk dimension");
            image.aim = "bytes of each chunk dimension";
            break;
        }
    }
    image.how = where + ": " + image.how;
    return ok;
}

}  // namespace kvdfuzz
