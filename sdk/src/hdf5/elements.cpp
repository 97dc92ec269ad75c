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
// `memtype`).
std::expected<void, SdkError> read_elements(hid_t dataset, hid_t memtype, std::size_t mem_size, std::size_t count,
                                            const std::string& path, const raw::Image& image, Inflater& inflater,
                                            policy::Budget& budget, void* dest) {
    const std::uint64_t file_len = image.bytes.size();
    const std::string name = dataset_text(path);
    // Only numbers convert to numbers. Variable-length elements point into
    // the global heap, and their fill value is read from it as the fill
    // value is looked up: they are refused before anything of them is read.
    {
        Handle stored = datatype_handle(H5Dget_type(dataset));
        if (!stored) return std::unexpected(hdf5_error("cannot read the datatype of " + name));
        const int found = holds_variable_length(stored.get());
        if (found < 0) return std::unexpected(hdf5_error("cannot read the datatype of " + name));
        if (found > 0) return std::unexpected(refusal(name + " holds variable-length elements, which are not numbers"));
    }
    Handle dcpl = plist_handle(H5Dget_create_plist(dataset));
    if (!dcpl) return std::unexpected(hdf5_error("cannot read the creation properties of " + name));
    const H5D_layout_t layout = H5Pget_layout(dcpl.get());
    if (layout < 0) return std::unexpected(hdf5_error("cannot read the layout of " + name));
    if (layout != H5D_CHUNKED) {
        // Contiguous and compact data is read by the library, which checks
        // it against the end of the file (compact data against its
        // dataspace is checked before).
        std::memset(dest, 0, count * mem_size);
        if (H5Dread(dataset, memtype, H5S_ALL, H5S_ALL, H5P_DEFAULT, dest) < 0)
            return std::unexpected(hdf5_error("cannot read " + name));
        return {};
    }

    Handle ftype = datatype_handle(H5Dget_type(dataset));
    if (!ftype) return std::unexpected(hdf5_error("cannot read the datatype of " + name));
    const std::size_t fsize = H5Tget_size(ftype.get());
    if (fsize == 0) return std::unexpected(hdf5_error("cannot read the element size of " + name));
    Handle space = dataspace_handle(H5Dget_space(dataset));
    if (!space) return std::unexpected(hdf5_error("cannot read the dataspace of " + name));
    auto plan = chunk_plan(dcpl.get(), space.get(), fsize, path, file_len);
    if (!plan) return std::unexpected(plan.error());
    auto fill = fill_value(dcpl.get(), ftype.get(), fsize, name);
    if (!fill) return std::unexpected(fill.error());

    const htri_t same = H5Tequal(ftype.get(), memtype);
    if (same < 0) return std::unexpected(hdf5_error("cannot compare the datatype of " + name));
    if (same > 0 && fsize == mem_size && std::endian::native == std::endian::little)
        return read_chunks(dataset, *plan, path, image, inflater, budget, fill->data(),
                           static_cast<std::uint8_t*>(dest));

    // Another stored type: the stored elements are gathered here and
    // converted by the library in memory, in place.
    const std::size_t width = std::max(fsize, mem_size);
    if (count > std::numeric_limits<std::size_t>::max() / width)
        return std::unexpected(refusal(name + " holds more elements than this process can address"));
    Scratch staging(budget, name + "'s conversion buffer");
    auto buffer = staging.buffer(0, count * width);
    if (!buffer) return std::unexpected(buffer.error());
    if (auto read = read_chunks(dataset, *plan, path, image, inflater, budget, fill->data(), *buffer); !read)
        return std::unexpected(read.error());
    if (H5Tconvert(ftype.get(), memtype, count, *buffer, nullptr, H5P_DEFAULT) < 0)
        return std::unexpected(hdf5_error("cannot convert the elements of " + name));
    std::memcpy(dest, *buffer, count * mem_size);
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
