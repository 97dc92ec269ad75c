// Shared pieces of the mutation loop: seed files, the map of an HDF5
// file's structures that the structure-aware mutations aim at, and the
// mutations themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kvdfuzz {

using Bytes = std::vector<std::uint8_t>;
using Rng = std::mt19937_64;

// What a located field holds, which decides the values a mutation tries.
enum class FieldKind : std::uint8_t {
    Address,         // an address of another structure
    Length,          // a length or size of a structure, message or heap
    Count,           // a count of entries, messages, filters, dimensions
    Small,           // a version, flags, class or type byte
    ChunkAddress,    // where a chunk index entry says a chunk is
    ChunkSize,       // the stored size of a filtered chunk
    FilterMask,      // the filters skipped for a chunk
    ChunkOffset,     // a chunk's offset or scaled offset
    Dimension,       // a dataspace or chunk dimension
    HeapLength,      // a local heap's data size or a global heap object's size
    HeapIndex,       // a global heap object's index or a reference to one
    Text,            // names and string bytes
    Data,            // raw bytes of a message body or an attribute value
    Kinds
};

const char* field_kind_name(FieldKind kind);

struct Field {
    FieldKind kind;
    std::size_t offset;
    std::size_t width;  // 1, 2, 4 or 8 for numbers; any for Text and Data
    std::string where;  // the structure it belongs to, for the mutation's description
};

// A structure of the file: a signature block, an object header, a heap's
// data, a chunk's bytes. `checksum` is where its checksum sits (the sum
// covers [offset, checksum)), or npos when it has none.
struct Structure {
    std::string what;
    std::size_t offset = 0;
    std::size_t length = 0;
    std::size_t checksum = static_cast<std::size_t>(-1);
};

// What a column holds, for values that mean something to the decoder.
enum class ColumnKind : std::uint8_t { Time, TimeBits, Index, Float64, Float32, Code, Prn, Text, Other };

// One stored chunk (or the contiguous data) of a dataset.
struct Chunk {
    std::string dataset;
    ColumnKind kind = ColumnKind::Other;
    std::size_t element_size = 1;
    std::vector<std::uint64_t> dims;   // the dataset's dimensions
    std::vector<std::uint64_t> chunk;  // the chunk's dimensions (the dims for contiguous data)
    std::vector<std::uint64_t> start;  // the chunk's first element
    bool deflate = false;
    bool shuffle = false;
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    unsigned mask = 0;
    // Where the chunk index holds this chunk's address and size.
    std::vector<std::size_t> address_fields;
    std::size_t size_field = static_cast<std::size_t>(-1);
    std::size_t size_width = 0;
};

inline constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// An object header: where its messages lie and what they say about the object.
struct Header {
    std::size_t address = 0;
    int version = 0;                  // 1 or 2
    std::size_t count_field = kNone;  // version 1: the message count (2 bytes)
    std::size_t size_field = kNone;   // the first chunk's size
    std::size_t size_width = 0;
    std::uint64_t messages = 0;       // the messages its chunks hold, as counted here
    // Each chunk: where its messages start and how many bytes they take;
    // the first is the header's own.
    std::vector<std::pair<std::size_t, std::size_t>> chunks;
    std::vector<std::uint64_t> space;      // a dataset's dataspace dimensions
    std::vector<std::size_t> space_fields; // their fields (8 bytes), then the maxima's
    std::uint64_t element_size = 0;    // a dataset's datatype size
};

// A continuation message: where its header goes on.
struct Continuation {
    std::size_t header = 0;  // in FileMap::headers
    std::size_t field = 0;   // the chunk's address (8 bytes), then its length (8 bytes)
    std::uint64_t address = 0;
    std::uint64_t length = 0;
};

// The chunk dimensions of a chunked dataset's layout message; the last is
// the element size.
struct ChunkShape {
    std::size_t header = 0;
    int version = 0;
    std::size_t rank_field = kNone;    // the number of dimensions (1 byte)
    std::size_t width_field = kNone;   // version 4: the bytes of each dimension (1 byte)
    std::vector<std::size_t> dims;     // each dimension's field
    std::size_t width = 4;
    std::string dataset;               // the dataset's path, when known
};

// An attribute whose value is a list of variable-length strings, each
// element a reference into a global heap.
struct StringList {
    std::string name;
    std::size_t message = 0;           // the attribute message's body
    std::size_t size = 0;              // its bytes
    std::size_t data = 0;              // where its value (the elements) starts
    std::size_t rank_field = kNone;    // the dataspace's rank (1 byte)
    std::vector<std::size_t> dims;     // the dataspace's dimensions (8 bytes), then its maxima
    std::vector<std::size_t> elements; // each element: length (4), collection address (8), object index (4)
    bool dense = false;                // kept outside the header, in the object's fractal heap
    // A dense message too large for the heap's blocks is a "huge" object of
    // its own: where the heap's v2 B-tree record holds its address (8
    // bytes) and length (8 bytes).
    std::size_t huge_record = kNone;
};

// An object of a global heap collection.
struct HeapObject {
    std::size_t collection = 0;  // the collection's address
    std::uint64_t index = 0;
    std::size_t at = 0;          // the object's header: index (2), references (2), reserved (4), size (8)
    std::uint64_t size = 0;
};

struct FileMap {
    int superblock_version = -1;
    std::size_t eof_field = kNone;  // the superblock's end-of-file address
    std::size_t root_header = kNone;  // the root group's object header, which opening the file loads
    std::vector<Field> fields;
    std::vector<Structure> structures;
    std::vector<Chunk> chunks;
    std::vector<std::size_t> boundaries;  // offsets where a structure starts or ends
    std::vector<Header> headers;
    std::vector<Continuation> continuations;
    std::vector<ChunkShape> chunk_shapes;
    std::vector<StringList> string_lists;
    std::vector<HeapObject> heap_objects;
    std::vector<std::pair<std::size_t, std::size_t>> collections;  // each global heap collection: address, size
};

struct Seed {
    std::string name;
    Bytes bytes;
    FileMap map;
};

// Valid files of many layouts, each mapped.
std::vector<Seed> make_seeds(bool verbose);

// The map of one file's structures, from its bytes and the library's view
// of its datasets.
FileMap map_file(const Bytes& bytes);

// Recomputes the checksum of every checksummed structure that holds a byte
// of [offset, offset + length).
void fix_checksums(Bytes& bytes, const FileMap& map, std::size_t offset, std::size_t length);

struct Image {
    std::size_t seed = 0;
    std::string strategy;  // the family of mutation, for the tables
    std::string how;       // what was done, for the reproducer notes
    Bytes bytes;
    std::string aim;       // the field an aimed strategy changed, for the tables ("" for the others)
};

// A damaged image derived from the seeds. The same rng state gives the same image.
Image mutate(const std::vector<Seed>& seeds, Rng& rng, std::uint64_t n);

// Restricts mutate() to the strategies named, comma-separated; returns a
// name it does not know (nothing restricted then), or "".
std::string only_strategies(const std::string& names);
// Every strategy's name, comma-separated.
std::string strategy_names();

// Mutations aimed at one kind of structure the map located (aimed.cpp).
// Each sets the image's `aim` to the field it changed and returns false
// when the seed has no such structure or nothing changed.
bool string_list_damage(const Seed& seed, Image& image, Rng& rng);  // counts, lengths, collections, indexes
bool string_bomb(const Seed& seed, Image& image, Rng& rng);         // many elements naming one large object
bool continuation_damage(const Seed& seed, Image& image, Rng& rng); // continuation messages, message counts
bool chunk_shape_damage(const Seed& seed, Image& image, Rng& rng);  // chunk dimensions vs dataspace and element size

}  // namespace kvdfuzz
