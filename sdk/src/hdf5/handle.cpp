#include "hdf5/handle.hpp"

#include <string>

namespace korvalin::h5 {

void ensure_library() noexcept {
    static const bool done = [] {
        H5open();
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        return true;
    }();
    (void)done;
}

namespace {

herr_t collect(unsigned /*n*/, const H5E_error2_t* err, void* data) {
    auto* out = static_cast<std::string*>(data);
    if (err == nullptr || err->desc == nullptr) return 0;
    std::string piece;
    if (err->func_name != nullptr && err->func_name[0] != '\0') {
        piece += err->func_name;
        piece += "(): ";
    }
    piece += err->desc;
    if (!out->empty()) *out += "; ";
    *out += piece;
    return 0;
}

}  // namespace

std::string take_error_text(std::string_view fallback) {
    std::string text;
    // Outermost call first, the innermost cause last.
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, collect, &text);
    H5Eclear2(H5E_DEFAULT);
    if (text.empty()) text = std::string(fallback);
    return text;
}

SdkError hdf5_error(std::string_view fallback) { return sdk_error::Hdf5{take_error_text(fallback)}; }

}  // namespace korvalin::h5
