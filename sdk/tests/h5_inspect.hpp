// Reading the encoder's bytes back with the HDF5 C API itself, for the
// tests that check what it wrote: the image opened in memory, a group's
// members, an object's attributes with their types and stored bytes.
#pragma once

#include <gtest/gtest.h>
#include <hdf5.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "korvalin/codec.hpp"

namespace korvalin::testing {

// An id of the library, closed by the function that fits its kind.
class Id {
public:
    explicit Id(hid_t id) : id_(id) {}
    ~Id() {
        if (id_ < 0) return;
        switch (H5Iget_type(id_)) {
            case H5I_FILE: H5Fclose(id_); break;
            case H5I_GROUP: H5Gclose(id_); break;
            case H5I_DATASET: H5Dclose(id_); break;
            case H5I_DATATYPE: H5Tclose(id_); break;
            case H5I_DATASPACE: H5Sclose(id_); break;
            case H5I_ATTR: H5Aclose(id_); break;
            case H5I_GENPROP_LST: H5Pclose(id_); break;
            default: break;
        }
    }
    Id(const Id&) = delete;
    Id& operator=(const Id&) = delete;
    hid_t get() const { return id_; }
    bool ok() const { return id_ >= 0; }

private:
    hid_t id_;
};

// The bytes opened read-only in memory by the core driver, which works on a
// copy of its own; a negative id when they are no HDF5 file. Each image gets
// a name of its own: the core driver takes two open files of one name for
// the same file.
inline hid_t open_image(const std::vector<std::uint8_t>& bytes) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    static int opened = 0;
    const std::string name = "read-back-image-" + std::to_string(++opened);
    std::vector<std::uint8_t> copy = bytes;
    const Id fapl(H5Pcreate(H5P_FILE_ACCESS));
    if (!fapl.ok() || H5Pset_fapl_core(fapl.get(), 64 * 1024, false) < 0 ||
        H5Pset_file_image(fapl.get(), copy.data(), copy.size()) < 0)
        return -1;
    return H5Fopen(name.c_str(), H5F_ACC_RDONLY, fapl.get());
}

// An open image, closed when it goes.
class Image : public Id {
public:
    explicit Image(const std::vector<std::uint8_t>& bytes) : Id(open_image(bytes)) {}
    hid_t id() const { return get(); }
};

inline herr_t collect_link(hid_t, const char* name, const H5L_info_t*, void* data) {
    static_cast<std::vector<std::string>*>(data)->push_back(name);
    return 0;
}

// The member names of a group, in name order.
inline std::vector<std::string> members(hid_t file, const std::string& path) {
    std::vector<std::string> names;
    const Id group(H5Oopen(file, path.c_str(), H5P_DEFAULT));
    if (!group.ok()) return {"<cannot open " + path + ">"};
    H5Literate(group.get(), H5_INDEX_NAME, H5_ITER_INC, nullptr, collect_link, &names);
    return names;
}

struct Attr {
    std::string name;
    H5T_class_t cls = H5T_NO_CLASS;
    std::size_t size = 0;
    bool variable = false;
    H5T_str_t pad = H5T_STR_ERROR;
    H5T_cset_t cset = H5T_CSET_ERROR;
    int rank = -1;  // 0 for a scalar
    std::vector<hsize_t> dims;
    std::string raw;  // the stored bytes of a fixed-size value
};

inline herr_t collect_attr(hid_t loc, const char* name, const H5A_info_t*, void* data) {
    Attr a;
    a.name = name;
    const Id attr(H5Aopen(loc, name, H5P_DEFAULT));
    const Id type(H5Aget_type(attr.get()));
    const Id space(H5Aget_space(attr.get()));
    a.cls = H5Tget_class(type.get());
    a.size = H5Tget_size(type.get());
    if (a.cls == H5T_STRING) {
        a.variable = H5Tis_variable_str(type.get()) > 0;
        a.pad = H5Tget_strpad(type.get());
        a.cset = H5Tget_cset(type.get());
    }
    a.rank = H5Sget_simple_extent_ndims(space.get());
    a.dims.resize(static_cast<std::size_t>(std::max(a.rank, 0)));
    if (a.rank > 0) H5Sget_simple_extent_dims(space.get(), a.dims.data(), nullptr);
    const auto points = static_cast<std::size_t>(H5Sget_simple_extent_npoints(space.get()));
    if (!a.variable) {
        a.raw.assign(points * a.size, '\x7f');
        if (!a.raw.empty()) H5Aread(attr.get(), type.get(), a.raw.data());
    }
    static_cast<std::vector<Attr>*>(data)->push_back(std::move(a));
    return 0;
}

// The attributes of an object, in the order they are stored.
inline std::vector<Attr> attributes(hid_t file, const std::string& path) {
    std::vector<Attr> out;
    const Id object(H5Oopen(file, path.c_str(), H5P_DEFAULT));
    if (!object.ok()) return out;
    hsize_t idx = 0;
    H5Aiterate2(object.get(), H5_INDEX_NAME, H5_ITER_NATIVE, &idx, collect_attr, &out);
    return out;
}

// The encoder's bytes for `file`; a failure fails the test and gives none.
inline std::vector<std::uint8_t> encode(const NavFile& file) {
    auto bytes = write_nav_file(file);
    EXPECT_TRUE(bytes.has_value()) << (bytes ? "" : bytes.error().message());
    return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

}  // namespace korvalin::testing
