#include "hdf5/objects.hpp"

#include <cstring>
#include <optional>
#include <utility>

#include "hdf5/headers.hpp"
#include "korvalin/text.hpp"

namespace korvalin::h5 {

namespace {

using policy::dataset_text;
using policy::refusal;

LinkKind kind_of(H5L_type_t type) noexcept {
    switch (type) {
        case H5L_TYPE_HARD:
            return LinkKind::Hard;
        case H5L_TYPE_SOFT:
            return LinkKind::Soft;
        case H5L_TYPE_EXTERNAL:
            return LinkKind::External;
        default:
            return LinkKind::UserDefined;
    }
}

std::string name_text(std::string_view name) { return std::string(name); }

struct MemberWalk {
    std::vector<Member>* out;
    policy::Budget* budget;
    std::optional<SdkError> error;
};

#if H5_VERSION_GE(1, 12, 0)
herr_t collect_member(hid_t, const char* name, const H5L_info2_t* info, void* data) {
#else
herr_t collect_member(hid_t, const char* name, const H5L_info_t* info, void* data) {
#endif
    auto* walk = static_cast<MemberWalk*>(data);
    if (name == nullptr || info == nullptr) return -1;
    try {
        const std::size_t len = std::strlen(name);
        if (auto ok = walk->budget->charge(sizeof(Member) + len + 1, "the member list of a group"); !ok) {
            walk->error = ok.error();
            return -1;
        }
        Member member;
        member.name.assign(name, len);
        member.kind = kind_of(info->type);
        if (info->type == H5L_TYPE_HARD) {
#if H5_VERSION_GE(1, 12, 0)
            member.target = info->u.token;
#else
            member.target = info->u.address;
#endif
        }
        walk->out->push_back(std::move(member));
        return 0;
    } catch (...) {
        walk->error = out_of_memory();
        return -1;
    }
}

}  // namespace

// --- Dataset -----------------------------------------------------------------

std::expected<std::size_t, SdkError> Dataset::element_size() const {
    Handle type = datatype_handle(H5Dget_type(handle_.get()));
    if (!type) return std::unexpected(hdf5_error("cannot read the datatype of a dataset"));
    const std::size_t size = H5Tget_size(type.get());
    if (size == 0) return std::unexpected(hdf5_error("cannot read the element size of a dataset"));
    return size;
}

std::expected<std::vector<std::uint64_t>, SdkError> Dataset::dims() const {
    Handle dcpl = plist_handle(H5Dget_create_plist(handle_.get()));
    if (!dcpl) return std::unexpected(hdf5_error("cannot read the creation properties of a dataset"));
    const H5D_layout_t layout = H5Pget_layout(dcpl.get());
    if (layout < 0) return std::unexpected(hdf5_error("cannot read the layout of a dataset"));
    std::size_t mappings = 0;
    if (layout == H5D_VIRTUAL && H5Pget_virtual_count(dcpl.get(), &mappings) < 0)
        return std::unexpected(hdf5_error("cannot read the mappings of a virtual dataset"));
    // Asked for a virtual dataset's extent, the library opens the source
    // files of its unlimited mappings to resolve it; every mapping's
    // virtual dataspace holds the extent the file declares.
    Handle space = dataspace_handle(mappings > 0 ? H5Pget_virtual_vspace(dcpl.get(), 0) : H5Dget_space(handle_.get()));
    if (!space) return std::unexpected(hdf5_error("cannot read the dataspace of a dataset"));
    const int rank = H5Sget_simple_extent_ndims(space.get());
    if (rank < 0) return std::unexpected(hdf5_error("cannot read the rank of a dataset"));
    std::vector<hsize_t> dims(static_cast<std::size_t>(rank), 0);
    if (rank > 0 && H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr) < 0)
        return std::unexpected(hdf5_error("cannot read the dimensions of a dataset"));
    return std::vector<std::uint64_t>(dims.begin(), dims.end());
}

std::expected<StorageInfo, SdkError> Dataset::storage() const {
    Handle dcpl = plist_handle(H5Dget_create_plist(handle_.get()));
    if (!dcpl) return std::unexpected(hdf5_error("cannot read the creation properties of a dataset"));
    StorageInfo info;
    const H5D_layout_t layout = H5Pget_layout(dcpl.get());
    switch (layout) {
        case H5D_COMPACT:
            info.layout = StorageInfo::Layout::Compact;
            info.compact_bytes = H5Dget_storage_size(handle_.get());
            break;
        case H5D_CONTIGUOUS:
            info.layout = StorageInfo::Layout::Contiguous;
            break;
        case H5D_CHUNKED: {
            info.layout = StorageInfo::Layout::Chunked;
            const int rank = H5Pget_chunk(dcpl.get(), 0, nullptr);
            if (rank < 0) return std::unexpected(hdf5_error("cannot read the chunk rank of a dataset"));
            std::vector<hsize_t> chunk(static_cast<std::size_t>(rank), 0);
            if (rank > 0 && H5Pget_chunk(dcpl.get(), rank, chunk.data()) < 0)
                return std::unexpected(hdf5_error("cannot read the chunk dimensions of a dataset"));
            info.chunk.assign(chunk.begin(), chunk.end());
            break;
        }
        case H5D_VIRTUAL:
            info.layout = StorageInfo::Layout::Virtual;
            break;
        default:
            return std::unexpected(hdf5_error("cannot read the layout of a dataset"));
    }
    info.external_files = H5Pget_external_count(dcpl.get());
    if (info.external_files < 0) return std::unexpected(hdf5_error("cannot read the external storage of a dataset"));
    const int nfilters = H5Pget_nfilters(dcpl.get());
    if (nfilters < 0) return std::unexpected(hdf5_error("cannot read the filters of a dataset"));
    for (int i = 0; i < nfilters; ++i) {
        unsigned flags = 0;
        std::size_t nvalues = 0;
        const H5Z_filter_t id =
            H5Pget_filter2(dcpl.get(), static_cast<unsigned>(i), &flags, &nvalues, nullptr, 0, nullptr, nullptr);
        if (id < 0) return std::unexpected(hdf5_error("cannot read a filter of a dataset"));
        info.filters.push_back(static_cast<int>(id));
    }
    return info;
}

// --- Group -------------------------------------------------------------------

std::expected<LinkKind, SdkError> Group::link_kind(std::string_view name) const {
    const std::string n = name_text(name);
    const htri_t exists = H5Lexists(handle_.get(), n.c_str(), lapl_);
    if (exists < 0) return std::unexpected(hdf5_error("cannot look up a link"));
    if (exists == 0) return LinkKind::Missing;
    H5L_info_t info;
    if (H5Lget_info(handle_.get(), n.c_str(), &info, lapl_) < 0)
        return std::unexpected(hdf5_error("cannot read a link"));
    return kind_of(info.type);
}

std::expected<Group, SdkError> Group::open_group(std::string_view name) const {
    const std::string n = name_text(name);
    const std::string path = path_.empty() ? n : path_ + "/" + n;
    // The header is walked before the library loads it (HDF5 1.10 takes the
    // checksum of a continuation chunk too short to hold one over most of
    // the address space).
    const auto address = link_target(handle_.get(), n, lapl_);
    if (address) {
        if (auto ok = check_group(*image_, address, H5I_INVALID_HID, group_text(path)); !ok)
            return std::unexpected(ok.error());
    }
    Handle group = group_handle(H5Gopen2(handle_.get(), n.c_str(), gapl_));
    if (!group) return std::unexpected(hdf5_error("cannot open a group"));
    if (!address) {
        if (auto ok = check_group(*image_, std::nullopt, group.get(), group_text(path)); !ok)
            return std::unexpected(ok.error());
    }
    return child(std::move(group), path);
}

std::expected<Dataset, SdkError> Group::open_dataset(std::string_view name, std::string_view display_path) const {
    const std::string n = name_text(name);
    // The library decodes the header's messages as it opens the dataset
    // (HDF5 1.10 divides by every chunk dimension of the layout). A hard
    // link's header is walked before the library loads it.
    auto address = link_target(handle_.get(), n, lapl_);
    if (!address) address = dataset_address(handle_.get(), n, lapl_);
    if (address) {
        const std::string shown = dataset_text(display_path.empty() ? name : display_path);
        if (auto ok = check_dataset(*image_, *address, shown); !ok) return std::unexpected(ok.error());
    }
    Handle dataset = dataset_handle(H5Dopen2(handle_.get(), n.c_str(), dapl_));
    if (!dataset) return std::unexpected(hdf5_error("cannot open a dataset"));
    return Dataset(std::move(dataset), std::string(display_path.empty() ? name : display_path), image_, inflater_,
                   budget_, file_len_);
}

std::string Group::text() const { return group_text(path_); }

std::expected<AttributeMap, SdkError> Group::read_attributes() const {
    return attributes_of(handle_.get(), *image_, text(), *budget_, {});
}

std::expected<AttributeMap, SdkError> Group::read_attributes(std::span<const Wanted> wanted) const {
    if (wanted.empty()) return AttributeMap();
    return attributes_of(handle_.get(), *image_, text(), *budget_, wanted);
}

std::expected<std::vector<Member>, SdkError> Group::members() const {
    // Before the library decodes them into a table of its own.
    if (auto ok = check_link_messages(handle_.get(), *image_, text()); !ok) return std::unexpected(ok.error());
    std::vector<Member> out;
    MemberWalk walk{&out, budget_, std::nullopt};
    hsize_t index = 0;
    // In the order the library keeps the links: for a group whose links
    // are stored densely, any other order is also a table the library
    // builds and frees.
    const herr_t status = H5Literate(handle_.get(), H5_INDEX_NAME, H5_ITER_NATIVE, &index, collect_member, &walk);
    if (walk.error) return std::unexpected(*walk.error);
    if (status < 0) return std::unexpected(hdf5_error("cannot list the members of a group"));
    return out;
}

std::expected<Group, SdkError> Group::open_member_group(const Member& member, std::string_view display_name) const {
    const std::string text = group_text(std::string(display_name));
    std::optional<std::uint64_t> address;
    if (member.kind == LinkKind::Hard) {
#if H5_VERSION_GE(1, 12, 0)
        haddr_t target = HADDR_UNDEF;
        if (H5VLnative_token_to_addr(handle_.get(), member.target, &target) >= 0) address = target;
        H5Eclear2(H5E_DEFAULT);
#else
        address = member.target;
#endif
        if (address)
            if (auto ok = check_group(*image_, address, H5I_INVALID_HID, text); !ok) return std::unexpected(ok.error());
    }
    Handle object;
    if (member.kind == LinkKind::Hard) {
        // Straight to the object: a lookup by name would search the group
        // again for every member.
#if H5_VERSION_GE(1, 12, 0)
        object = Handle(H5Oopen_by_token(handle_.get(), member.target), H5Oclose);
#else
        object = Handle(H5Oopen_by_addr(handle_.get(), member.target), H5Oclose);
#endif
    } else {
        object = Handle(H5Oopen(handle_.get(), member.name.c_str(), lapl_), H5Oclose);
    }
    if (!object) return std::unexpected(hdf5_error("cannot open a group member"));
    const H5I_type_t type = H5Iget_type(object.get());
    if (type != H5I_GROUP) {
        H5Eclear2(H5E_DEFAULT);
        return std::unexpected(refusal("object " + quoted(display_name) + " is not a group"));
    }
    if (!address)
        if (auto ok = check_group(*image_, std::nullopt, object.get(), text); !ok) return std::unexpected(ok.error());
    return child(std::move(object), std::string(display_name));
}

}  // namespace korvalin::h5
