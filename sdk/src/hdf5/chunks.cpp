#include "hdf5/chunks.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "hdf5/handle.hpp"
#include "hdf5/scratch.hpp"

namespace korvalin::h5 {

namespace {

using policy::dataset_text;
using policy::kFilterDeflate;
using policy::kFilterFletcher32;
using policy::kFilterShuffle;
using policy::refusal;

// Where a chunk starts, for error texts: its first row, and the other
// coordinates when the dataset has more than one dimension.
std::string chunk_text(const ChunkPlan& plan, const hsize_t* offset) {
    std::string text = "the chunk at row " + std::to_string(offset[0]);
    for (std::size_t d = 1; d < plan.rank; ++d) {
        if (offset[d] == 0) continue;
        text = "the chunk at (";
        for (std::size_t e = 0; e < plan.rank; ++e) text += (e == 0 ? "" : ", ") + std::to_string(offset[e]);
        return text + ")";
    }
    return text;
}

// One stored chunk as the chunk index lists it.
struct ChunkEntry {
    std::uint64_t place = 0;  // the chunk's place in the row-major order of the dataset's chunks
    haddr_t address = HADDR_UNDEF;
    hsize_t size = 0;
    unsigned mask = 0;
};

// The chunk index's entries as they are listed, up to `room` of them.
struct ChunkListing {
    const ChunkPlan* plan = nullptr;
    std::vector<ChunkEntry>* entries = nullptr;
    std::size_t room = 0;
    bool overfull = false;
};

// Adds an entry of the chunk at `offset` (in elements), one on the grid of
// chunks inside the dataset's extent; any other is no chunk of the data
// and is left out. Stops when the listing is full: an index that lists
// more chunks than it counted is refused.
int add_chunk_entry(ChunkListing& listing, const hsize_t* offset, unsigned mask, haddr_t address,
                    hsize_t size) noexcept {
    const ChunkPlan& plan = *listing.plan;
    std::uint64_t place = 0;
    for (std::size_t d = 0; d < plan.rank; ++d) {
        if (offset[d] >= plan.dims[d] || offset[d] % plan.chunk[d] != 0) return H5_ITER_CONT;
        const hsize_t across = plan.dims[d] / plan.chunk[d] + (plan.dims[d] % plan.chunk[d] != 0 ? 1 : 0);
        place = place * across + offset[d] / plan.chunk[d];
    }
    if (listing.entries->size() == listing.room) {
        listing.overfull = true;
        return H5_ITER_STOP;
    }
    listing.entries->push_back(ChunkEntry{place, address, size, mask});  // reserved: never allocates
    return H5_ITER_CONT;
}

#if H5_VERSION_GE(1, 14, 0)
int list_chunk(const hsize_t* offset, unsigned mask, haddr_t address, hsize_t size, void* data) noexcept {
    return add_chunk_entry(*static_cast<ChunkListing*>(data), offset, mask, address, size);
}
#endif

// Every stored chunk of the dataset by its place in row-major order, each
// once: where the index lists one place twice, the entry it lists last
// (the one the library's own lookup finds). One pass over the index, in
// place of a lookup per chunk, each of which walks the index from its
// start. The entries' memory is counted in `scratch`.
std::expected<std::vector<ChunkEntry>, SdkError> list_chunks(hid_t dataset, const ChunkPlan& plan,
                                                             const std::string& name, Scratch& scratch) {
    std::vector<ChunkEntry> entries;
    // HDF5 1.10 takes no H5S_ALL for the dataspace here.
    Handle space = dataspace_handle(H5Dget_space(dataset));
    if (!space) return std::unexpected(hdf5_error("cannot read the dataspace of " + name));
    hsize_t count = 0;
    if (H5Dget_num_chunks(dataset, space.get(), &count) < 0)
        return std::unexpected(refusal(name + ": cannot count its chunks: " + take_error_text("no reason given")));
    if (count == 0) return entries;
    if (auto ok = scratch.count(static_cast<u128>(count) * sizeof(ChunkEntry)); !ok)
        return std::unexpected(ok.error());
    try {
        entries.reserve(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory());
    }
    ChunkListing listing{&plan, &entries, static_cast<std::size_t>(count), false};
#if H5_VERSION_GE(1, 14, 0)
    if (H5Dchunk_iter(dataset, H5P_DEFAULT, list_chunk, &listing) < 0)
        return std::unexpected(refusal(name + ": cannot list its chunks: " + take_error_text("no reason given")));
#else
    // HDF5 1.10 has no iteration over the index: each entry is looked up by
    // its number, a walk of the index from its start (quadratic in the
    // number of chunks).
    std::vector<hsize_t> offset(plan.rank, 0);
    for (hsize_t i = 0; i < count && !listing.overfull; ++i) {
        unsigned mask = 0;
        haddr_t address = HADDR_UNDEF;
        hsize_t size = 0;
        if (H5Dget_chunk_info(dataset, space.get(), i, offset.data(), &mask, &address, &size) < 0)
            return std::unexpected(refusal(name + ": cannot list its chunks: " + take_error_text("no reason given")));
        add_chunk_entry(listing, offset.data(), mask, address, size);
    }
#endif
    if (listing.overfull)
        return std::unexpected(refusal(name + ": its chunk index lists more chunks than the " +
                                       std::to_string(count) + " it counts"));
    const auto by_place = [](const ChunkEntry& a, const ChunkEntry& b) { return a.place < b.place; };
    if (!std::is_sorted(entries.begin(), entries.end(), by_place))
        std::stable_sort(entries.begin(), entries.end(), by_place);
    // The last entry of each place.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i + 1 < entries.size() && entries[i + 1].place == entries[i].place) continue;
        entries[kept++] = entries[i];
    }
    entries.resize(kept);
    return entries;
}

}  // namespace

std::expected<ChunkPlan, SdkError> chunk_plan(hid_t dcpl, hid_t space, std::size_t element_size,
                                              const std::string& path, std::uint64_t file_len) {
    ChunkPlan plan;
    plan.element_size = element_size;
    const std::string name = dataset_text(path);
    const int rank = H5Sget_simple_extent_ndims(space);
    if (rank < 0) return std::unexpected(hdf5_error("cannot read the rank of " + name));
    const int chunk_rank = H5Pget_chunk(dcpl, 0, nullptr);
    if (chunk_rank < 0) return std::unexpected(hdf5_error("cannot read the chunk rank of " + name));
    if (rank == 0 || chunk_rank != rank)
        return std::unexpected(refusal(name + " has chunks of another rank than its data"));
    plan.rank = static_cast<std::size_t>(rank);
    plan.dims.assign(plan.rank, 0);
    plan.chunk.assign(plan.rank, 0);
    if (H5Sget_simple_extent_dims(space, plan.dims.data(), nullptr) != rank ||
        H5Pget_chunk(dcpl, rank, plan.chunk.data()) != rank)
        return std::unexpected(hdf5_error("cannot read the chunk dimensions of " + name));

    // A chunk is undone whole, in a buffer of the process.
    const std::vector<std::uint64_t> dims(plan.dims.begin(), plan.dims.end());
    const std::vector<std::uint64_t> chunk(plan.chunk.begin(), plan.chunk.end());
    auto chunk_bytes = policy::check_chunks(path, element_size, dims, chunk, file_len, policy::kLargestChunkBytes);
    if (!chunk_bytes) return std::unexpected(chunk_bytes.error());
    plan.chunk_bytes = static_cast<std::size_t>(*chunk_bytes);

    unsigned opts = 0;
    if (H5Pget_chunk_opts(dcpl, &opts) < 0) return std::unexpected(hdf5_error("cannot read the chunk options of " + name));
    plan.unfiltered_edges = (opts & H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS) != 0;

    const int nfilters = H5Pget_nfilters(dcpl);
    if (nfilters < 0) return std::unexpected(hdf5_error("cannot read the filters of " + name));
    for (int i = 0; i < nfilters; ++i) {
        unsigned flags = 0;
        unsigned values[4] = {0, 0, 0, 0};
        std::size_t nvalues = 4;
        const H5Z_filter_t id =
            H5Pget_filter2(dcpl, static_cast<unsigned>(i), &flags, &nvalues, values, 0, nullptr, nullptr);
        if (id < 0) return std::unexpected(hdf5_error("cannot read a filter of " + name));
        Stage stage;
        stage.id = id;
        switch (id) {
            case kFilterDeflate:
                if (nvalues != 1 || values[0] > 9) stage.refusal = "invalid deflate aggression level";
                break;
            case kFilterShuffle:
                if (nvalues != 1 || values[0] == 0) stage.refusal = "invalid shuffle parameters";
                stage.unit = values[0];
                break;
            case kFilterFletcher32:
                break;
            default:
                if (auto ok = policy::check_filter(path, id); !ok) return std::unexpected(ok.error());
        }
        plan.stages.push_back(stage);
    }
    return plan;
}


std::expected<void, SdkError> read_chunks(hid_t dataset, const ChunkPlan& plan, const std::string& path,
                                          const raw::Image& image, Inflater& inflater, policy::Budget& budget,
                                          const std::uint8_t* fill, std::uint8_t* target) {
    const std::uint64_t file_len = image.bytes.size();
    const std::string name = dataset_text(path);
    if (!inflater.ready()) return std::unexpected(out_of_memory());
    Scratch scratch(budget, name + "'s chunk buffers");
    const std::size_t es = plan.element_size;
    const std::size_t rank = plan.rank;
    for (std::size_t d = 0; d < rank; ++d)
        if (plan.dims[d] == 0) return {};
    auto entries = list_chunks(dataset, plan, name, scratch);
    if (!entries) return std::unexpected(entries.error());
    std::size_t next_entry = 0;
    std::uint64_t place = 0;  // of the chunk at `offset`

    // Element strides of the dataset and of a chunk.
    std::vector<std::size_t> dims_stride(rank, 1);
    std::vector<std::size_t> chunk_stride(rank, 1);
    for (std::size_t d = rank - 1; d > 0; --d) {
        dims_stride[d - 1] = dims_stride[d] * static_cast<std::size_t>(plan.dims[d]);
        chunk_stride[d - 1] = chunk_stride[d] * static_cast<std::size_t>(plan.chunk[d]);
    }
    // A chunk whose every dimension but the first spans the dataset is one
    // run of the result.
    bool rows_whole = true;
    for (std::size_t d = 1; d < rank; ++d) rows_whole = rows_whole && plan.chunk[d] == plan.dims[d];
    const std::size_t row_elements = rank > 1 ? dims_stride[0] : 1;
    std::vector<hsize_t> offset(rank, 0);
    std::vector<hsize_t> take(rank, 0);
    std::vector<hsize_t> at(rank, 0);
    for (;;) {
        bool partial = false;
        for (std::size_t d = 0; d < rank; ++d) {
            take[d] = std::min(plan.chunk[d], plan.dims[d] - offset[d]);
            partial = partial || take[d] < plan.chunk[d];
        }
        const bool run = rows_whole;
        std::uint8_t* run_at = target + static_cast<std::size_t>(offset[0]) * row_elements * es;
        const std::size_t run_bytes = static_cast<std::size_t>(take[0]) * row_elements * es;

        // Copies the part of a whole chunk (in chunk order) that lies inside
        // the dataset, or the fill value when `chunk` is null.
        const auto place_chunk = [&](const std::uint8_t* chunk) {
            if (run) {
                if (chunk != nullptr) {
                    std::memcpy(run_at, chunk, run_bytes);
                } else {
                    for (std::size_t i = 0; i < run_bytes; i += es) std::memcpy(run_at + i, fill, es);
                }
                return;
            }
            // Row by row along the last dimension, over every position of
            // the others inside the chunk.
            const std::size_t last = rank - 1;
            const std::size_t line_bytes = static_cast<std::size_t>(take[last]) * es;
            std::fill(at.begin(), at.end(), 0);
            for (;;) {
                std::size_t src = 0;
                std::size_t dst = 0;
                for (std::size_t d = 0; d < rank; ++d) {
                    src += static_cast<std::size_t>(at[d]) * chunk_stride[d];
                    dst += static_cast<std::size_t>(offset[d] + at[d]) * dims_stride[d];
                }
                if (chunk != nullptr) {
                    std::memcpy(target + dst * es, chunk + src * es, line_bytes);
                } else {
                    for (std::size_t i = 0; i < line_bytes; i += es) std::memcpy(target + dst * es + i, fill, es);
                }
                std::size_t d = last;
                while (d > 0) {
                    --d;
                    if (++at[d] < take[d]) break;
                    at[d] = 0;
                    if (d == 0) return;
                }
                if (last == 0) return;
            }
        };

        const ChunkEntry* entry = nullptr;
        while (next_entry < entries->size() && (*entries)[next_entry].place < place) ++next_entry;
        if (next_entry < entries->size() && (*entries)[next_entry].place == place) entry = &(*entries)[next_entry];
        ++place;
        if (entry == nullptr || entry->address == HADDR_UNDEF || entry->size == 0) {
            place_chunk(nullptr);
        } else {
            const hsize_t stored = entry->size;
            std::uint32_t mask = entry->mask;
            // A stored chunk lies inside the file.
            if (stored > file_len)
                return std::unexpected(refusal(name + ": " + chunk_text(plan, offset.data()) + " is stored with " +
                                               std::to_string(stored) + " bytes, more than the " +
                                               std::to_string(file_len) + "-byte file holds"));
            // A chunk without filters is the chunk itself; the library's own
            // reads of it would take the recorded size for the chunk's.
            if (plan.stages.empty() && stored != plan.chunk_bytes)
                return std::unexpected(refusal(name + ": " + chunk_text(plan, offset.data()) +
                                               " is stored with another size than its " +
                                               std::to_string(plan.chunk_bytes) + " bytes"));
            const std::uint8_t* raw = nullptr;
            if (image.base == 0) {
                // Without a user block, the address is where the chunk
                // starts in the file's bytes.
                const haddr_t address = entry->address;
                if (address > file_len || stored > file_len - address)
                    return std::unexpected(refusal(name + ": " + chunk_text(plan, offset.data()) +
                                                   " is stored at byte " + std::to_string(address) + " with " +
                                                   std::to_string(stored) + " bytes, past the end of the " +
                                                   std::to_string(file_len) + "-byte file"));
                raw = image.bytes.data() + address;
            } else {
                // After a user block, HDF5 releases before 1.14.4 give
                // addresses counted from the block's end and later ones from
                // the file's start: the library reads the chunk itself, into
                // a buffer as large as the file (it reads nothing past the
                // end the file declares, which is no further than its bytes
                // go, whichever entry of the index its own lookup finds).
                auto buffer = scratch.buffer(0, static_cast<std::size_t>(std::max<std::uint64_t>(file_len, stored)));
                if (!buffer) return std::unexpected(buffer.error());
                if (H5Dread_chunk(dataset, H5P_DEFAULT, offset.data(), &mask, *buffer) < 0)
                    return std::unexpected(refusal(name + ": cannot read " + chunk_text(plan, offset.data()) + ": " +
                                                   take_error_text("no reason given")));
                raw = *buffer;
            }

            // The filters to undo, last applied first. Partial edge chunks
            // may be stored unfiltered by the dataset's own option.
            std::size_t active[32];
            std::size_t nactive = 0;
            if (!(plan.unfiltered_edges && partial)) {
                for (std::size_t i = plan.stages.size(); i > 0; --i)
                    if ((mask & (1u << ((i - 1) % 32))) == 0) active[nactive++] = i - 1;
            }
            // The size of the chunk before each filter was applied, known up
            // to the first deflate; a second one would leave an inflated
            // size to guess.
            std::size_t size_before[32];
            {
                std::size_t size = plan.chunk_bytes;
                bool known = true;
                for (std::size_t k = nactive; k > 0; --k) {
                    const Stage& stage = plan.stages[active[k - 1]];
                    if (stage.id == kFilterDeflate && !known)
                        return std::unexpected(refusal(name + ": " + chunk_text(plan, offset.data()) +
                                                       " is compressed twice, which this reader does not undo"));
                    size_before[k - 1] = size;
                    if (stage.id == kFilterFletcher32) size += 4;
                    if (stage.id == kFilterDeflate) known = false;
                }
            }

            const std::uint8_t* data = raw;
            std::size_t size = static_cast<std::size_t>(stored);
            std::size_t spare = 1;  // the scratch slot the next stage writes to
            const std::string where = name + ": " + chunk_text(plan, offset.data());
            bool placed = false;
            for (std::size_t k = 0; k < nactive; ++k) {
                const Stage& stage = plan.stages[active[k]];
                if (stage.refusal != nullptr) return std::unexpected(refusal(where + ": " + stage.refusal));
                const bool last_stage = k + 1 == nactive;
                if (stage.id == kFilterFletcher32) {
                    if (size < 4 || !fletcher32_matches(data, size))
                        return std::unexpected(refusal(where + " does not match its fletcher32 checksum"));
                    size -= 4;
                    continue;
                }
                if (stage.id == kFilterDeflate) {
                    const std::size_t want = size_before[k];
                    if (static_cast<u128>(want) > static_cast<u128>(size) * policy::kInflateRatio)
                        return std::unexpected(refusal(where + " is not a zlib stream of its " + std::to_string(want) +
                                                       " bytes"));
                    // The format's own chunks inflate straight into the result.
                    std::uint8_t* out = nullptr;
                    if (last_stage && run && !partial && want == plan.chunk_bytes) {
                        out = run_at;
                        placed = true;
                    } else {
                        auto buffer = scratch.buffer(spare, want);
                        if (!buffer) return std::unexpected(buffer.error());
                        out = *buffer;
                    }
                    if (!inflater.inflate_exact(data, size, out, want))
                        return std::unexpected(refusal(where + " is not a zlib stream of its " + std::to_string(want) +
                                                       " bytes"));
                    data = out;
                    size = want;
                    spare = spare == 1 ? 2 : 1;
                    continue;
                }
                // Shuffle. Unshuffled in the element size, the leading rows
                // of the chunk go straight into the result.
                if (last_stage && run && stage.unit == es && size == plan.chunk_bytes && es > 1) {
                    const std::size_t count = plan.chunk_bytes / es;
                    unshuffle(data, count, run_bytes / es, es, run_at);
                    placed = true;
                    break;
                }
                auto buffer = scratch.buffer(spare, size);
                if (!buffer) return std::unexpected(buffer.error());
                unshuffle_chunk(data, size, stage.unit, *buffer);
                data = *buffer;
                spare = spare == 1 ? 2 : 1;
            }
            if (!placed) {
                if (size != plan.chunk_bytes)
                    return std::unexpected(refusal(where + " holds " + std::to_string(size) + " bytes, not its " +
                                                   std::to_string(plan.chunk_bytes)));
                place_chunk(data);
            }
        }

        // The next chunk in row-major order.
        std::size_t d = rank;
        for (;;) {
            if (d == 0) return {};
            --d;
            offset[d] += plan.chunk[d];
            if (offset[d] < plan.dims[d]) break;
            offset[d] = 0;
        }
    }
}

}  // namespace korvalin::h5
