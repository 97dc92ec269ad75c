// The chunk path of the reader: a chunked dataset is never read by the
// library. One pass over its chunk index finds every stored chunk, whose
// bytes are taken from the file's bytes (through the library's raw chunk
// read after a user block), undone here filter by filter and checked on the
// way, then cut to the dataset's extent.
#pragma once

#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "hdf5/filters.hpp"
#include "hdf5/raw.hpp"
#include "korvalin/errors.hpp"
#include "policy.hpp"

namespace korvalin::h5 {

// One filter of a dataset's pipeline, as the reader undoes it.
struct Stage {
    H5Z_filter_t id = 0;
    std::size_t unit = 0;  // shuffle: the element size it shuffles in
    // Parameters the library's own filter refuses: a chunk that needs the
    // filter undone is refused with the library's words for them.
    const char* refusal = nullptr;
};

// How a chunked dataset is laid out and filtered.
struct ChunkPlan {
    std::size_t rank = 0;
    std::vector<hsize_t> dims;
    std::vector<hsize_t> chunk;
    std::size_t element_size = 0;  // stored
    std::size_t chunk_bytes = 0;
    std::vector<Stage> stages;  // in the order the writer applied them
    bool unfiltered_edges = false;  // partial edge chunks are stored as they are
};

// The layout and filters of a chunked dataset (creation properties `dcpl`,
// dataspace `space`, stored elements of `element_size` bytes), held to the
// file's bounds (policy::check_chunks) and its pipeline to the filters the
// reader undoes. `path` names the dataset in texts.
std::expected<ChunkPlan, SdkError> chunk_plan(hid_t dcpl, hid_t space, std::size_t element_size,
                                              const std::string& path, std::uint64_t file_len);

// Reads every chunk of a chunked dataset into `target`, which holds the
// whole dataset in row-major order in the stored element type. One pass
// over the chunk index gives each stored chunk's address, size and filter
// mask; its bytes are taken straight from the file's bytes (which the
// library reads in place too), undone and checked here. Chunks never
// written get `fill` (one stored element).
std::expected<void, SdkError> read_chunks(hid_t dataset, const ChunkPlan& plan, const std::string& path,
                                          const raw::Image& image, Inflater& inflater, policy::Budget& budget,
                                          const std::uint8_t* fill, std::uint8_t* target);

}  // namespace korvalin::h5
