// The generic read of a whole dataset into a column: numbers only, data
// kept in the file only; chunked data through the chunk path, with chunks
// never written holding the dataset's fill value, contiguous and compact
// data through the library. A stored type other than the one asked for is
// converted by the library in memory.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "hdf5/chunks.hpp"
#include "hdf5/objects.hpp"
#include "hdf5/scratch.hpp"

namespace korvalin::h5 {

namespace {

using policy::dataset_text;
using policy::refusal;

// The sieve buffer the library reads contiguous data through when the data
// is smaller than it: its default, which the reader does not change.
constexpr u128 kSieveBytes = 64 * 1024;

// The fill value of a dataset in its stored type: what its chunks never
// written hold. Zeros when the dataset defines none.
std::expected<std::vector<std::uint8_t>, SdkError> fill_value(hid_t dcpl, hid_t ftype, std::size_t size,
                                                              const std::string& name) {
    std::vector<std::uint8_t> fill(size, 0);
    H5D_fill_value_t defined = H5D_FILL_VALUE_UNDEFINED;
    if (H5Pfill_value_defined(dcpl, &defined) < 0)
        return std::unexpected(hdf5_error("cannot read the fill value of " + name));
    if (defined == H5D_FILL_VALUE_USER_DEFINED && H5Pget_fill_value(dcpl, ftype, fill.data()) < 0)
        return std::unexpected(hdf5_error("cannot read the fill value of " + name));
    return fill;
}

// Whether a type is, or holds anywhere inside it, a variable-length
// sequence or string: 1, 0, or -1 when the library cannot tell.
int holds_variable_length(hid_t type) {
    switch (H5Tget_class(type)) {
        case H5T_NO_CLASS:
            return -1;
        case H5T_VLEN:
            return 1;
        case H5T_STRING: {
            const htri_t variable = H5Tis_variable_str(type);
            return variable < 0 ? -1 : variable > 0 ? 1 : 0;
        }
        case H5T_ARRAY: {
            Handle base = datatype_handle(H5Tget_super(type));
            return base ? holds_variable_length(base.get()) : -1;
        }
        case H5T_COMPOUND: {
            const int members = H5Tget_nmembers(type);
            if (members < 0) return -1;
            for (int i = 0; i < members; ++i) {
                Handle member = datatype_handle(H5Tget_member_type(type, static_cast<unsigned>(i)));
                const int found = member ? holds_variable_length(member.get()) : -1;
                if (found != 0) return found;
            }
            return 0;
        }
        default:
            return 0;
    }
}

// The whole dataset into `dest` (`count` elements of `mem_size` bytes in
// `memtype`). The library never converts while it reads: a stored type
// other than the one asked for is read as it is stored, into a buffer
// counted against the budget, and converted there in one call. Read
// through the library, the conversion would take a buffer of its own, a
// megabyte or one element when that is larger, that nothing here counts.
std::expected<void, SdkError> read_elements(hid_t dataset, hid_t memtype, std::size_t mem_size, std::size_t count,
                                            const std::string& path, const raw::Image& image, Inflater& inflater,
                                            policy::Budget& budget, void* dest) {
    const std::uint64_t file_len = image.bytes.size();
    const std::string name = dataset_text(path);
    // Only numbers convert to numbers. Variable-length elements point into
    // the global heap, and their fill value is read from it as the fill
    // value is looked up: they are refused before anything of them is read.
    Handle ftype = datatype_handle(H5Dget_type(dataset));
    if (!ftype) return std::unexpected(hdf5_error("cannot read the datatype of " + name));
    {
        const int found = holds_variable_length(ftype.get());
        if (found < 0) return std::unexpected(hdf5_error("cannot read the datatype of " + name));
        if (found > 0) return std::unexpected(refusal(name + " holds variable-length elements, which are not numbers"));
    }
    // Nor are floats made integers: HDF5 1.10 converts each through a
    // buffer of 2^e / 8 bytes for a stored exponent of e bits, which it
    // clears for every element (half a gigabyte each for e = 32, in a file
    // of a few kilobytes).
    if (H5Tget_class(memtype) == H5T_INTEGER && H5Tget_class(ftype.get()) == H5T_FLOAT)
        return std::unexpected(refusal(name + " holds floating-point numbers, which are not read as integers"));
    const std::size_t fsize = H5Tget_size(ftype.get());
    if (fsize == 0) return std::unexpected(hdf5_error("cannot read the element size of " + name));
    const htri_t equal = H5Tequal(ftype.get(), memtype);
    if (equal < 0) return std::unexpected(hdf5_error("cannot compare the datatype of " + name));
    const bool same = equal > 0 && fsize == mem_size;
    const std::size_t width = std::max(fsize, mem_size);
    if (count > std::numeric_limits<std::size_t>::max() / width)
        return std::unexpected(refusal(name + " holds more elements than this process can address"));

    Handle dcpl = plist_handle(H5Dget_create_plist(dataset));
    if (!dcpl) return std::unexpected(hdf5_error("cannot read the creation properties of " + name));
    const H5D_layout_t layout = H5Pget_layout(dcpl.get());
    if (layout < 0) return std::unexpected(hdf5_error("cannot read the layout of " + name));
    // What the library allocates for the read itself, and the fill value.
    Scratch held(budget, name);
    Scratch staging(budget, name + "'s conversion buffer");
    std::uint8_t* buffer = nullptr;
    if (layout != H5D_CHUNKED) {
        // Contiguous and compact data is read by the library, which checks
        // it against the end of the file (compact data against its
        // dataspace is checked before). Contiguous data smaller than the
        // library's sieve buffer (64 KiB) is read through one of its size.
        if (layout == H5D_CONTIGUOUS)
            if (auto ok = held.count(std::min<u128>(static_cast<u128>(count) * fsize, kSieveBytes)); !ok)
                return std::unexpected(ok.error());
        if (same) {
            std::memset(dest, 0, count * mem_size);
            if (H5Dread(dataset, memtype, H5S_ALL, H5S_ALL, H5P_DEFAULT, dest) < 0)
                return std::unexpected(hdf5_error("cannot read " + name));
            return {};
        }
        auto staged = staging.buffer(0, count * width);
        if (!staged) return std::unexpected(staged.error());
        buffer = *staged;
        std::memset(buffer, 0, count * width);
        if (H5Dread(dataset, ftype.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, buffer) < 0)
            return std::unexpected(hdf5_error("cannot read " + name));
    } else {
        Handle space = dataspace_handle(H5Dget_space(dataset));
        if (!space) return std::unexpected(hdf5_error("cannot read the dataspace of " + name));
        auto plan = chunk_plan(dcpl.get(), space.get(), fsize, path, file_len);
        if (!plan) return std::unexpected(plan.error());
        // The fill value here, and the library's conversion of it into the
        // stored type (a buffer and a background buffer of one element).
        if (auto ok = held.count(3 * static_cast<u128>(fsize)); !ok) return std::unexpected(ok.error());
        auto fill = fill_value(dcpl.get(), ftype.get(), fsize, name);
        if (!fill) return std::unexpected(fill.error());
        if (same && std::endian::native == std::endian::little)
            return read_chunks(dataset, *plan, path, image, inflater, budget, fill->data(),
                               static_cast<std::uint8_t*>(dest));
        // Another stored type: the stored elements are gathered here.
        auto staged = staging.buffer(0, count * width);
        if (!staged) return std::unexpected(staged.error());
        buffer = *staged;
        if (auto read = read_chunks(dataset, *plan, path, image, inflater, budget, fill->data(), buffer); !read)
            return std::unexpected(read.error());
    }
    // Converted in place: numbers need no background buffer, and the
    // library's own temporaries are one element each.
    if (H5Tconvert(ftype.get(), memtype, count, buffer, nullptr, H5P_DEFAULT) < 0)
        return std::unexpected(hdf5_error("cannot convert the elements of " + name));
    std::memcpy(dest, buffer, count * mem_size);
    return {};
}

template <class Buffer>
std::expected<Buffer, SdkError> read_whole(hid_t dataset, hid_t memtype, const std::string& path,
                                           const raw::Image& image, Inflater& inflater, policy::Budget& budget) {
    using T = typename Buffer::value_type;
    // Data kept outside the file is refused before the extent is asked for:
    // the library opens a virtual dataset's sources to resolve it.
    {
        Handle dcpl = plist_handle(H5Dget_create_plist(dataset));
        if (!dcpl) return std::unexpected(hdf5_error("cannot read the creation properties of " + dataset_text(path)));
        const H5D_layout_t layout = H5Pget_layout(dcpl.get());
        if (layout < 0) return std::unexpected(hdf5_error("cannot read the layout of " + dataset_text(path)));
        if (auto ok = policy::check_data_place(path, layout == H5D_VIRTUAL, H5Pget_external_count(dcpl.get())); !ok)
            return std::unexpected(ok.error());
    }
    Handle space = dataspace_handle(H5Dget_space(dataset));
    if (!space) return std::unexpected(hdf5_error("cannot read the dataspace of " + dataset_text(path)));
    const hssize_t points = H5Sget_simple_extent_npoints(space.get());
    if (points < 0) return std::unexpected(hdf5_error("cannot count the elements of " + dataset_text(path)));
    const auto count = static_cast<std::uint64_t>(points);
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T))
        return std::unexpected(refusal(dataset_text(path) + " holds more elements than this process can address"));
    if (auto ok = budget.charge(static_cast<u128>(count) * sizeof(T), dataset_text(path)); !ok)
        return std::unexpected(ok.error());
    Buffer out;
    try {
        out.resize(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory());
    }
    if (count == 0) return out;
    if (auto read = read_elements(dataset, memtype, sizeof(T), out.size(), path, image, inflater, budget, out.data());
        !read)
        return std::unexpected(read.error());
    return out;
}

}  // namespace

std::expected<Column<std::int64_t>, SdkError> Dataset::read_i64() const {
    return read_whole<Column<std::int64_t>>(handle_.get(), H5T_NATIVE_INT64, path_, *image_, *inflater_, *budget_);
}
std::expected<Column<std::uint64_t>, SdkError> Dataset::read_u64() const {
    return read_whole<Column<std::uint64_t>>(handle_.get(), H5T_NATIVE_UINT64, path_, *image_, *inflater_, *budget_);
}
std::expected<Column<std::uint32_t>, SdkError> Dataset::read_u32() const {
    return read_whole<Column<std::uint32_t>>(handle_.get(), H5T_NATIVE_UINT32, path_, *image_, *inflater_, *budget_);
}
std::expected<Column<std::uint8_t>, SdkError> Dataset::read_u8() const {
    return read_whole<Column<std::uint8_t>>(handle_.get(), H5T_NATIVE_UINT8, path_, *image_, *inflater_, *budget_);
}
std::expected<Column<float>, SdkError> Dataset::read_f32() const {
    return read_whole<Column<float>>(handle_.get(), H5T_NATIVE_FLOAT, path_, *image_, *inflater_, *budget_);
}
std::expected<Column<double>, SdkError> Dataset::read_f64() const {
    return read_whole<Column<double>>(handle_.get(), H5T_NATIVE_DOUBLE, path_, *image_, *inflater_, *budget_);
}
std::expected<std::vector<double>, SdkError> Dataset::read_f64_vector() const {
    return read_whole<std::vector<double>>(handle_.get(), H5T_NATIVE_DOUBLE, path_, *image_, *inflater_, *budget_);
}

}  // namespace korvalin::h5
