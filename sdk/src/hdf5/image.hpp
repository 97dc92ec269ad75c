// A file image opened for reading in place from the caller's bytes, with
// the library's settings for it: external links are never traversed, and
// while any image is open the library loads no plugin (neither a filter nor
// a file connector).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "hdf5/objects.hpp"
#include "korvalin/errors.hpp"

namespace korvalin::h5 {

// An HDF5 file opened read-only from bytes held in memory. The bytes are
// used in place (never copied) and owned by the file, which closes every
// object of the library before it lets go of them.
class ImageFile {
public:
    static std::expected<ImageFile, SdkError> open(std::vector<std::uint8_t> bytes);

    ImageFile(ImageFile&&) noexcept;
    ImageFile& operator=(ImageFile&&) noexcept;
    ~ImageFile();

    std::uint64_t length() const noexcept;
    std::expected<Group, SdkError> root() const;
    // True when the library reads the caller's bytes themselves, not a copy.
    bool reads_in_place() const noexcept;

    struct State;

private:
    explicit ImageFile(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> state_;
};

}  // namespace korvalin::h5
