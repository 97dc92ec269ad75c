#include "hdf5/handle.hpp"

#include <atomic>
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

std::string in_memory_file_name(std::string_view kind) {
    static std::atomic<std::uint64_t> counter{0};
    // Linux and the BSDs refuse a path of 4096 bytes or more outright, and
    // so does every other system with a shorter limit.
    constexpr std::size_t kLongerThanAnyPath = 4352;
    std::string name = "korvalin-" + std::string(kind) + "-" +
                       std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) + "-";
    name.resize(kLongerThanAnyPath, 'x');
    return name;
}

namespace {

// Cuts every `start`...`end` span out of `text` (`end` included; to the end
// of the text when it does not follow).
void cut_spans(std::string& text, std::string_view start, std::string_view end) {
    std::size_t at = 0;
    while ((at = text.find(start, at)) != std::string::npos) {
        const std::size_t stop = text.find(end, at + start.size());
        text.erase(at, stop == std::string::npos ? std::string::npos : stop + end.size() - at);
    }
}

}  // namespace

std::string clean_message(std::string_view desc) {
    std::string text(desc);
    // "unable to open file: time = <the clock, with a line break>, name =
    // '<the file name>', tent_flags = 0"
    cut_spans(text, "time = ", ", ");
    cut_spans(text, "name = '", "', ");
    cut_spans(text, "name = '", "'");
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

namespace {

// The library calls these from its own C frames, which no C++ exception
// may cross: running out of memory stops the walk with what was gathered.
herr_t collect(unsigned /*n*/, const H5E_error2_t* err, void* data) noexcept {
    try {
        auto* out = static_cast<std::string*>(data);
        if (err == nullptr || err->desc == nullptr) return 0;
        std::string piece;
        if (err->func_name != nullptr && err->func_name[0] != '\0') {
            piece += err->func_name;
            piece += "(): ";
        }
        piece += clean_message(err->desc);
        if (!out->empty()) *out += "; ";
        *out += piece;
        return 0;
    } catch (...) {
        return -1;
    }
}

}  // namespace

namespace {

herr_t keep_innermost(unsigned /*n*/, const H5E_error2_t* err, void* data) noexcept {
    try {
        auto* out = static_cast<std::string*>(data);
        if (err != nullptr && err->desc != nullptr) *out = err->desc;
        return 0;
    } catch (...) {
        return -1;
    }
}

}  // namespace

bool innermost_error_is(std::string_view desc) {
    std::string innermost;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, keep_innermost, &innermost);
    return innermost == desc;
}

std::string take_error_text(std::string_view fallback) {
    std::string text;
    // Outermost call first, the innermost cause last.
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, collect, &text);
    H5Eclear2(H5E_DEFAULT);
    if (text.empty()) text = std::string(fallback);
    return text;
}

SdkError hdf5_error(std::string_view fallback) { return sdk_error::Hdf5{take_error_text(fallback)}; }

SdkError out_of_memory() { return sdk_error::Io{0, true, "out of memory"}; }

}  // namespace korvalin::h5
