// The writing side of the HDF5 layer: a file built wholly in memory and
// serialised once into bytes.
//
// Building never reports a failure to its caller. The first library failure
// (or a buffer that does not match the shape it is written with) is kept,
// every later building step is skipped, and `serialise` reports it. That
// keeps the encoder a plain sequence of steps whose only fallible point is
// the end.
//
// Objects are written with the library's default format bounds, and without
// object modification times, so that one input always gives the same bytes.
#pragma once

#include <hdf5.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hdf5/handle.hpp"
#include "korvalin/errors.hpp"

namespace korvalin::h5 {

// The little-endian element types datasets are stored with.
enum class ElementType : std::uint8_t { I64, U64, U32, U8, F64, F32 };

// Shape, chunk shape and filters of a chunked dataset of rank 1 or 2: the
// byte shuffle when `shuffle` is set, then deflate at `deflate_level`. The
// maximum dimensions are the dimensions, except that the first is
// unlimited when `extensible` is set (the library refuses a chunk larger
// than a fixed dimension). When a chunk spans whole rows (always, for the
// layouts of the format) the chunks are filtered here and written as they
// are stored, in one pass over the caller's buffer; otherwise the library's
// own pipeline runs.
struct Layout {
    int rank = 1;
    std::array<hsize_t, 2> dims{0, 0};
    std::array<hsize_t, 2> chunk{1, 1};
    bool shuffle = true;
    unsigned deflate_level = 6;
    bool extensible = false;
};

// Attribute values at least this long are stored as variable-length
// strings, whose bytes live in the file's global heap: a header message
// holds at most 64 KiB, and the library of Debian 12 keeps every attribute
// of a group created with default settings in its header.
inline constexpr std::size_t kHeapTextBytes = 16 * 1024;

// The longest text an attribute holds, in bytes: the size of a string
// type and the length of a variable-length string are both stored in 4
// bytes. A string list's longest element is held to it too.
inline constexpr std::uint64_t kLongestAttributeText = 0xFFFFFFFF;

// A string list attribute of at least this many bytes (elements times the
// longest) goes into a group whose object header can move attributes to the
// file's dense attribute storage, which keeps one of any size: a message of
// the older headers the library makes by default holds at most 64 KiB. The
// library makes the newer header for a group that tracks the creation order
// of its attributes.
inline constexpr std::uint64_t kDenseListBytes = 32 * 1024;

// The bytes a string list attribute of `items` stores.
u128 string_list_bytes(std::span<const std::string> items) noexcept;

// The largest chunk of a dataset in bytes: the library keeps a chunk's
// size, and that of its compressed bytes, in 4 bytes, and a chunk is
// compressed into a buffer of libdeflate's bound for its size at
// `deflate_level`, which is a little larger than the chunk.
std::uint64_t largest_chunk_bytes(unsigned deflate_level) noexcept;

// A text attribute of a dataset.
struct TextAttribute {
    std::string_view name;
    std::string_view text;
};

// Failure state and scratch buffers shared by a file and every group made
// from it.
struct WriteState;

class GroupWriter;

// An HDF5 file held in memory, with no backing store.
class FileWriter {
public:
    FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;
    FileWriter(FileWriter&&) noexcept;
    FileWriter& operator=(FileWriter&&) noexcept;
    ~FileWriter();

    // Scalar text attribute on the root group.
    void add_text_attribute(std::string_view name, std::string_view text);

    // A group directly under the root.
    GroupWriter create_group(std::string_view name);

    // The bytes of the whole file, or the first failure met while building.
    std::expected<std::vector<std::uint8_t>, SdkError> serialise();

private:
    std::unique_ptr<WriteState> state_;
    Handle file_;
};

// A group of a file under construction. It refers to its file's state, so
// it must not outlive the FileWriter it came from.
class GroupWriter {
public:
    GroupWriter(const GroupWriter&) = delete;
    GroupWriter& operator=(const GroupWriter&) = delete;
    GroupWriter(GroupWriter&&) noexcept = default;
    GroupWriter& operator=(GroupWriter&&) noexcept = default;
    ~GroupWriter() = default;

    // Scalar fixed-length UTF-8 string of the text's byte length (at least
    // one byte: the empty text is one NUL), null-padded; a text of
    // kHeapTextBytes or more is a variable-length UTF-8 string (it holds no
    // NUL byte: the caller checks).
    void add_text_attribute(std::string_view name, std::string_view text);
    // One-dimensional list of fixed-length UTF-8 strings as long as the
    // longest element (at least one byte), shorter ones null-padded.
    void add_string_list_attribute(std::string_view name, std::span<const std::string> items);
    // Scalar 64-bit float.
    void add_float_attribute(std::string_view name, double value);

    // A subgroup of this group. `list_bytes` is the size of the largest
    // string list it will get: from kDenseListBytes on, the group's header
    // can keep attributes in dense storage.
    GroupWriter create_group(std::string_view name, u128 list_bytes = 0);

    // Creates the dataset `name` and writes the whole buffer in one call.
    // The buffer must hold exactly the elements the layout's dimensions
    // call for; a mismatch is kept as the file's failure and nothing is
    // read from the buffer.
    void write_dataset(std::string_view name, std::span<const std::int64_t> data, const Layout& layout,
                       std::span<const TextAttribute> attributes = {});
    void write_dataset(std::string_view name, std::span<const std::uint64_t> data, const Layout& layout,
                       std::span<const TextAttribute> attributes = {});
    void write_dataset(std::string_view name, std::span<const std::uint32_t> data, const Layout& layout,
                       std::span<const TextAttribute> attributes = {});
    void write_dataset(std::string_view name, std::span<const std::uint8_t> data, const Layout& layout,
                       std::span<const TextAttribute> attributes = {});
    void write_dataset(std::string_view name, std::span<const double> data, const Layout& layout,
                       std::span<const TextAttribute> attributes = {});
    void write_dataset(std::string_view name, std::span<const float> data, const Layout& layout,
                       std::span<const TextAttribute> attributes = {});

private:
    friend class FileWriter;
    GroupWriter(WriteState* state, Handle group, std::string path) noexcept
        : state_(state), group_(std::move(group)), path_(std::move(path)) {}

    void write_raw(std::string_view name, ElementType type, const void* data, std::size_t count,
                   const Layout& layout, std::span<const TextAttribute> attributes);

    WriteState* state_;
    Handle group_;
    std::string path_;  // "nav_points", "channels/speed": names objects in failure texts
};

}  // namespace korvalin::h5
