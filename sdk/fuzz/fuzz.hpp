// Shared pieces of the mutation loop: seed files, the map of an HDF5
// file's structures that the structure-aware mutations aim at, and the
// mutations themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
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

struct FileMap {
    int superblock_version = -1;
    std::size_t eof_field = static_cast<std::size_t>(-1);  // the superblock's end-of-file address
    std::vector<Field> fields;
    std::vector<Structure> structures;
    std::vector<Chunk> chunks;
    std::vector<std::size_t> boundaries;  // offsets where a structure starts or ends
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
};

// A damaged image derived from the seeds. The same rng state gives the same image.
Image mutate(const std::vector<Seed>& seeds, Rng& rng, std::uint64_t n);

}  // namespace kvdfuzz
