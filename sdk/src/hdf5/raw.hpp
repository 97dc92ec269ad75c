// Structures of a file image that the HDF5 library decodes and acts on
// before the reader can look at any value, looked at first in the image's
// own bytes: object headers and their messages, attribute and link
// messages, a dataset's layout, and the global heap collections behind
// variable-length strings.
//
// Each check holds a structure to what the library writes and refuses only
// what no writer makes and one of the library versions this code builds
// with mishandles: it crashes, hangs or reads past its buffers on it
// (HDF5 1.10 divides by a chunk dimension of zero, loops for good over a
// heap object of size zero, frees table entries it never filled when a
// message of a group fails to decode). Nothing here reads more of a
// structure than its check needs; everything else is left to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvalin::h5::raw {

// Blocks of a file that belong to one structure each: the data of a local
// heap to its heap, the data block of a fixed array to its array. The
// library caches a block by its address, so a block two structures name is
// read by the second as the first one's (HDF5 1.10 and 1.14 then read past
// the cached block, or unpin it through a stale pointer).
class Claims {
public:
    // False when `block` already belongs to another owner.
    bool claim(std::uint64_t block, std::uint64_t owner);

private:
    std::map<std::uint64_t, std::uint64_t> owners_;
};

// The bytes of an open file image and the sizes its superblock sets.
struct Image {
    std::span<const std::uint8_t> bytes;
    std::uint64_t base = 0;        // where address 0 lies in the bytes (after a user block)
    std::size_t offset_size = 8;   // bytes of a file address
    std::size_t length_size = 8;   // bytes of a length
    bool shared_messages = false;  // the file has a table of shared messages
    Claims* claims = nullptr;      // the blocks structures of the file named so far
};

// The superblock as the library finds and reads it when it opens a file.
// The library looks for the signature at offset 0, then 512, 1024, 2048
// and on below the file's length, takes the first it finds, and counts
// every address of the file from there (a user block lies before it);
// bytes past the end of the file read as zeros.
struct Superblock {
    unsigned version = 0;
    std::uint64_t base = 0;        // where the signature lies
    std::size_t offset_size = 8;   // bytes of a file address
    std::size_t length_size = 8;   // bytes of a length
    std::uint64_t root = 0;        // the root group's object header
    std::uint64_t extension = 0;   // the superblock extension's object header; all bits set: none
    bool truncated = false;        // the file ends before the end it declares, which the library refuses
};

// The superblock of `bytes`; absent when no offset the library looks at
// holds the signature, or the superblock there is of a version or has
// sizes of addresses or lengths the library refuses (it opens nothing of
// such a file).
std::optional<Superblock> find_superblock(std::span<const std::uint8_t> bytes);

// Where the root group's object header lies, read from the superblock at
// the image's base: the library loads it as it opens the file, and
// decodes its messages as the group is opened. Absent when the superblock
// is not one the library reads.
std::optional<std::uint64_t> root_header_address(const Image& image);

// One message of an object header, its body as stored.
struct Message {
    std::uint16_t type = 0;
    std::uint8_t flags = 0;
    std::span<const std::uint8_t> body;
};

inline constexpr std::uint16_t kDataspaceMessage = 0x0001;
inline constexpr std::uint16_t kLinkInfoMessage = 0x0002;
inline constexpr std::uint16_t kDatatypeMessage = 0x0003;
inline constexpr std::uint16_t kOldFillValueMessage = 0x0004;
inline constexpr std::uint16_t kFillValueMessage = 0x0005;
inline constexpr std::uint16_t kLinkMessage = 0x0006;
inline constexpr std::uint16_t kLayoutMessage = 0x0008;
inline constexpr std::uint16_t kAttributeMessage = 0x000C;
inline constexpr std::uint16_t kContinuationMessage = 0x0010;
inline constexpr std::uint16_t kSymbolTableMessage = 0x0011;
inline constexpr std::uint16_t kAttributeInfoMessage = 0x0015;

// A message stored in the file's shared message heap instead of the header:
// its body is a reference, not the message.
inline constexpr std::uint8_t kMessageShared = 0x02;

// Every message of the object header at `address`, in the order the library
// keeps them: chunk by chunk, continuation chunks in the order their
// messages name them. The reason text when the header is not one the
// library wrote: outside the file, cut short, a message past its chunk,
// a continuation chunk outside the file, chunks that overlap or lead back
// to each other, or a header of the older format whose first chunk holds
// more messages than the header counts (HDF5 1.14 refuses that only after
// it has set aside the continuation messages it found, and keeps them).
std::expected<std::vector<Message>, std::string> header_messages(const Image& image, std::uint64_t address);

// The reason a shared message (a message flagged kMessageShared, or the
// datatype or dataspace of an attribute marked shared) points nowhere the
// library can follow: into a table of shared messages the file does not
// have, or at an object header outside the file (HDF5 1.10 looks the table
// up at the undefined address and crashes).
std::expected<void, std::string> check_shared_reference(const Image& image, std::span<const std::uint8_t> body);

// The reason a dataspace message cannot be what the library reads: an
// unknown version or kind, more than 32 dimensions, dimensions past the
// message, one larger than its maximum (HDF5 1.10 takes it, and indexes
// chunks past the arrays sized by the maximum). The text starts with "its
// dataspace".
std::expected<void, std::string> check_dataspace(const Image& image, std::span<const std::uint8_t> space);

// The reason a fill value message (`kFillValueMessage`, or the older
// `kOldFillValueMessage`) would be decoded past its bytes: an unknown
// version or flag, or a value larger than what the message has left (HDF5
// 1.10 copies the value of the newest version whatever its size says).
std::expected<void, std::string> check_fill_value_message(std::uint16_t type, std::span<const std::uint8_t> body);

// The reason a datatype (the body of a datatype message) would be decoded
// past its bytes, read strings of another size or not be decoded at all: it
// is cut short, of a version or class the library does not know, an
// enumeration whose member names do not end inside it (HDF5 1.10 copies
// each with `strdup`) or whose values run past it, or a variable-length
// string whose characters are not one-byte integers (the library sizes a
// string's bytes by them). Other classes are left to the library.
std::expected<void, std::string> check_datatype(std::span<const std::uint8_t> type);

// The reason an attribute message would be decoded past its bytes or with
// sizes that do not agree: the name, datatype, dataspace and data must each
// lie inside the message, the name end at its one NUL, the dataspace have
// at most 32 dimensions, none above its maximum, and the data be exactly
// as large as the elements the datatype and dataspace call for need (a
// variable-length element as large as the file stores one). `owner` names
// the object in the text ("the root group").
std::expected<void, std::string> check_attribute_message(const Image& image, std::span<const std::uint8_t> body,
                                                         std::string_view owner);

// The reason a link message would not decode: an unknown version, flag, link
// type or character set, an empty name or target, or a part past the message.
std::expected<void, std::string> check_link_message(const Image& image, std::span<const std::uint8_t> body);

// The reason the dense storage a link info or attribute info message names
// (`kLinkInfoMessage` or `kAttributeInfoMessage`) is not where it says: an
// unknown version or flag, the message cut short, a fractal heap without a
// name index, or a heap or B-tree that the file does not hold at its
// address (HDF5 1.10 reads at any address it is given, the undefined one
// included, and crashes past the end of the address space); a heap that
// names a B-tree of huge objects but counts none (the library fails to
// close it, and then the file); a B-tree whose root holds more records than
// its nodes have room for (the library checksums them past the node).
std::expected<void, std::string> check_storage_info_message(const Image& image, std::uint16_t type,
                                                            std::span<const std::uint8_t> body);

// The reason the B-tree and the local heap a symbol table message names
// (the links of a group of the older format) are not what the library can
// read: a B-tree or heap the file does not hold at its address, heap data
// past the end of the file, or a free list of the heap that leaves its data
// or leads back to itself (HDF5 1.10 copies a data block of the size the
// heap declares, any size, and follows a free list for good), or heap data
// another heap names.
std::expected<void, std::string> check_symbol_table_message(const Image& image, std::span<const std::uint8_t> body);

// The reason a layout message of chunked storage would not be usable: a
// chunk dimension of zero or of more than 32 bits (the library keeps the
// low 32 bits of each, so a dimension of 2^32 is one of zero to it), or
// dimensions past the message; for the chunk index of the older format (a
// version 1 B-tree), a node the file does not hold.
std::expected<void, std::string> check_layout_message(const Image& image, std::span<const std::uint8_t> body);

// The reason the library would refuse to open a dataset with this
// dataspace message (`space`): a dimension of 2^63 or more (the library
// rounds each up to a power of two first). Opening a dataset that fails
// keeps memory of the library's for good, so this is refused before the
// library sees it. The text starts with "its dataspace".
std::expected<void, std::string> check_dataset_extent(const Image& image, std::span<const std::uint8_t> space);

// The bytes of one element of a dataset of datatype `type` (a datatype
// message's body) as the library sizes it when it opens the dataset: the
// size the datatype states, for a variable-length type the reference to
// the global heap the file stores instead. Absent when the message is too
// short to say.
std::optional<std::uint64_t> element_size(const Image& image, std::span<const std::uint8_t> type);

// The object header a shared message refers to (a committed datatype, say);
// absent for a message kept in the table of shared messages, or one cut
// short.
std::optional<std::uint64_t> shared_header_address(const Image& image, std::span<const std::uint8_t> body);

// The reason HDF5 1.14 would fail to open a dataset of compact storage
// only once it has set the dataset up (and keep memory for good): its data
// is not as many bytes as `dataspace` holds elements of `element` bytes
// (each left unchecked when unknown). HDF5 1.10 opens it, and the reader
// refuses it before reading.
std::expected<void, std::string> check_compact_size(const Image& image, std::span<const std::uint8_t> layout,
                                                    std::span<const std::uint8_t> dataspace,
                                                    std::optional<std::uint64_t> element);

// The reason the library would fail to open a dataset of chunked storage
// as it sets up the dataset's chunk cache and index (HDF5 1.10 and 1.14 then
// keep memory for good): fewer chunk dimensions, the element size included,
// than `dataspace` (the dataset's dataspace message; empty when unknown)
// has dimensions, chunks indexed by an extensible array for a dataspace
// without exactly one unlimited dimension, or chunks of more bytes than
// the library keeps a chunk's size in (2^32 - 1, counted with `element`
// bytes per element, the datatype's; one when unknown).
std::expected<void, std::string> check_chunk_shape(const Image& image, std::span<const std::uint8_t> layout,
                                                   std::span<const std::uint8_t> dataspace,
                                                   std::optional<std::uint64_t> element);

// The reason the fixed array indexing the chunks of a dataset (a layout
// message of the newest version) holds no entry for a chunk of the dataset's
// extent (`dataspace`, the dataset's dataspace message): the library takes a
// chunk's entry by its position without looking at the array's length. A
// fixed array the file does not hold at its address, or whose data block
// another fixed array names, is refused as well. So is an extensible array
// the file does not hold, or one that records more chunk slots set than the
// extent holds and than the reader lets the library walk past it (the
// library walks every slot ever set before it reads a chunk), and a version
// 2 B-tree whose root holds more records than its nodes have room for.
std::expected<void, std::string> check_chunk_index(const Image& image, std::span<const std::uint8_t> layout,
                                                   std::span<const std::uint8_t> dataspace);

// The reason a version 1 B-tree (a symbol table's, `type` 0, or a chunk
// index's, `type` 1, with keys of `key_size` bytes) would lead the library
// outside the file: a node the file does not hold at its address, a node of
// another type, a child that is not inside the file, a node reached twice.
// Symbol table nodes of a symbol table's leaves must be in the file too;
// chunks are data, read with bounds the library checks.
std::expected<void, std::string> check_v1_btree(const Image& image, std::uint64_t address, unsigned type,
                                                std::size_t key_size);

// Checks stored variable-length string elements (a length of 4 bytes, then
// the address of a global heap collection and the index of an object in it,
// 4 bytes) against the collections they point into. Each collection is
// walked once, the way the library walks it when it loads it: it lies
// inside the file, is at least 4096 bytes, has the signature, version 1 and
// objects that tile it without running past its end, and its free-space
// object is not empty. The object an element names must be one of them,
// holding exactly the element's length. An element whose address is 0 is
// the null string and points nowhere.
class HeapCheck {
public:
    explicit HeapCheck(const Image& image) noexcept : image_(image) {}

    // Bytes of one stored element in this file.
    std::size_t element_size() const noexcept { return 4 + image_.offset_size + 4; }

    // The length of the string the element names (0 for the null string),
    // or the reason the element cannot be read; `element` holds
    // element_size() bytes.
    std::expected<std::uint64_t, std::string> check(std::span<const std::uint8_t> element);

private:
    struct Collection {
        std::uint64_t address = 0;
        std::vector<std::pair<std::uint32_t, std::uint64_t>> objects;  // index, size; index order
    };
    std::expected<const Collection*, std::string> collection(std::uint64_t address);

    const Image& image_;
    std::vector<Collection> seen_;
};

}  // namespace korvalin::h5::raw
