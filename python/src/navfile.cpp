// The class `NavFile`: one immutable in-memory file, read from a path or
// from bytes, written to a path or to bytes, and read through sequences
// that share it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "classes.hpp"
#include "convert.hpp"
#include "frame.hpp"
#include "korvalin/codec.hpp"
#include "korvalin/navfile.hpp"
#include "korvalin/text.hpp"
#include "payloads.hpp"

namespace kpy {

namespace {

using korvalin::SdkError;
namespace sdk_error = korvalin::sdk_error;

// ---- input/output errors ------------------------------------------------

// The operating system's error `code` as the SDK's input/output error:
// "No such file or directory (os error 2)".
SdkError os_error(int code) {
    char buffer[256];
    // The GNU strerror_r returns its text, which may or may not be `buffer`.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return sdk_error::Io{code, false, std::string(text) + " (os error " + std::to_string(code) + ")"};
}

SdkError out_of_memory() { return sdk_error::Io{0, true, "out of memory"}; }

SdkError io_error(std::string description) { return sdk_error::Io{0, false, std::move(description)}; }

// Closes a descriptor when it goes.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    // Closes now and reports the outcome (0 or an error number). Linux
    // releases the descriptor even when close is interrupted, so EINTR is
    // no failure.
    int close() noexcept {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) == 0 || errno == EINTR) return 0;
        return errno;
    }

private:
    int fd_;
};

// ---- paths --------------------------------------------------------------

// `path` through the path protocol, as the file-system bytes of the text it
// gives. A `bytes` path, or a path-like object whose path is `bytes`, is
// refused.
Fallible<std::string> path_argument(PyObject* obj) {
    auto fspath = checked(PyOS_FSPath(obj));
    if (!fspath) return raised();
    if (!PyUnicode_Check(fspath->get())) {
        return raise_type_error("expected a str or an os.PathLike object whose path is a str, got '" +
                                type_name_of(obj) + "'");
    }
    auto encoded = checked(PyUnicode_EncodeFSDefault(fspath->get()));
    if (!encoded) return raised();
    char* data = nullptr;
    Py_ssize_t size = 0;
    // Given a size pointer, this accepts NUL bytes; `os_path` refuses them.
    if (PyBytes_AsStringAndSize(encoded->get(), &data, &size) < 0) return raised();
    return std::string(data, static_cast<std::size_t>(size));
}

// The path as a C string for the operating system; a NUL inside it is an
// input/output error rather than a shorter path.
std::expected<const char*, SdkError> os_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::unexpected(io_error("file name contained an unexpected NUL byte"));
    return path.c_str();
}

// The byte range of the path's file name: its last component, trailing
// separators ignored. Absent for an empty path, a root, and a path whose
// last component is "." or "..", which name a directory, not a file.
struct FileName {
    std::size_t begin;
    std::size_t end;
};
std::optional<FileName> file_name(std::string_view path) {
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return std::nullopt;
    std::size_t begin = end;
    while (begin > 0 && path[begin - 1] != '/') --begin;
    const std::string_view component = path.substr(begin, end - begin);
    if (component == "." || component == "..") return std::nullopt;
    return FileName{begin, end};
}

// Appends ".kvd" to a file name that has no extension (no "." past its first
// byte); the name then ends the path, trailing separators dropped. A path
// without a file name stays as it is.
std::string with_default_extension(std::string path) {
    const auto name = file_name(path);
    if (!name) return path;
    const std::string_view text = std::string_view(path).substr(name->begin, name->end - name->begin);
    const std::size_t dot = text.rfind('.');
    if (dot != std::string_view::npos && dot > 0) return path;
    path.resize(name->end);
    path += ".kvd";
    return path;
}

// ---- reading and writing whole files --------------------------------------

std::expected<std::vector<std::uint8_t>, SdkError> read_whole_file(const std::string& path) {
    auto c_path = os_path(path);
    if (!c_path) return std::unexpected(c_path.error());
    FileDescriptor fd(::open(*c_path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(os_error(errno));
    std::vector<std::uint8_t> bytes;
    try {
        // The size is a hint only (files such as those under /proc report 0);
        // one spare byte lets the read that finds the end go without growing.
        struct stat info {};
        std::size_t hint = 8192;
        if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
            hint = static_cast<std::size_t>(info.st_size) + 1;
        }
        bytes.resize(hint);
        std::size_t used = 0;
        while (true) {
            if (used == bytes.size()) bytes.resize(bytes.size() * 2);
            const ssize_t got = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
            if (got < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(os_error(errno));
            }
            if (got == 0) break;
            used += static_cast<std::size_t>(got);
        }
        bytes.resize(used);
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory());
    } catch (const std::length_error&) {
        return std::unexpected(out_of_memory());
    }
    if (const int failed = fd.close(); failed != 0) return std::unexpected(os_error(failed));
    return bytes;
}

std::expected<void, SdkError> write_whole_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    auto c_path = os_path(path);
    if (!c_path) return std::unexpected(c_path.error());
    FileDescriptor fd(::open(*c_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return std::unexpected(os_error(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (put == 0) return std::unexpected(io_error("failed to write whole buffer"));
        done += static_cast<std::size_t>(put);
    }
    // A failed close can mean the data never reached the file (a full disk
    // on a network file system), so it is reported, not dropped.
    if (const int failed = fd.close(); failed != 0) return std::unexpected(os_error(failed));
    return {};
}

// ---- methods ----------------------------------------------------------------

Fallible<Ref> decoded(std::vector<std::uint8_t> bytes) {
    auto file = korvalin::read_nav_file(std::move(bytes));
    if (!file) return raise_sdk_error(file.error());
    return nav_file_to_py(std::make_shared<const korvalin::NavFile>(std::move(*file)));
}

constinit Signature open_sig{"NavFile.open", {"path"}, 1, 1};
constinit Signature from_bytes_sig{"NavFile.from_bytes", {"data"}, 1, 1};
constinit Signature write_to_file_sig{"NavFile.write_to_file", {"path"}, 1, 1};

Fallible<Ref> nav_file_open(PyObject* /*cls*/, const Bound& args) {
    auto path = convert_arg("path", [&] { return path_argument(args[0]); });
    if (!path) return raised();
    auto bytes = read_whole_file(*path);
    if (!bytes) return raise_sdk_error(bytes.error());
    return decoded(std::move(*bytes));
}

Fallible<Ref> nav_file_from_bytes(PyObject* /*cls*/, const Bound& args) {
    PyObject* data = args[0];
    if (!PyBytes_Check(data)) {
        raise_type_error("'" + type_name_of(data) + "' object cannot be converted to 'PyBytes'");
        add_argument_note("data");
        return raised();
    }
    char* start = nullptr;
    Py_ssize_t size = 0;
    // A bytes object may hold NUL bytes, which this call does not mind when
    // given a size pointer.
    if (PyBytes_AsStringAndSize(data, &start, &size) < 0) return raised();
    std::vector<std::uint8_t> copy;
    try {
        copy.assign(reinterpret_cast<const std::uint8_t*>(start), reinterpret_cast<const std::uint8_t*>(start) + size);
    } catch (const std::bad_alloc&) {
        return raise_sdk_error(out_of_memory());
    } catch (const std::length_error&) {
        return raise_sdk_error(out_of_memory());
    }
    return decoded(std::move(copy));
}

Fallible<Ref> nav_file_to_bytes(const SharedNavFile& file) {
    auto bytes = korvalin::write_nav_file(*file);
    if (!bytes) return raise_sdk_error(bytes.error());
    return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                             static_cast<Py_ssize_t>(bytes->size())));
}

Fallible<Ref> nav_file_write_to_file(PyObject* self, const Bound& args) {
    auto borrow = SharedBorrow::take(self);
    if (!borrow) return raised();
    auto path = convert_arg("path", [&] { return path_argument(args[0]); });
    if (!path) return raised();
    const std::string target = with_default_extension(std::move(*path));
    // Encoded whole before the file system is touched: a file that cannot be
    // encoded leaves an existing file as it was.
    auto bytes = korvalin::write_nav_file(*payload<SharedNavFile>(self));
    if (!bytes) return raise_sdk_error(bytes.error());
    if (auto written = write_whole_file(target, *bytes); !written) return raise_sdk_error(written.error());
    return none();
}

// ---- properties ---------------------------------------------------------------

Fallible<Ref> nav_file_meta(const SharedNavFile& file) { return new_instance(ClassId::Meta, korvalin::Meta(file->meta)); }
Fallible<Ref> nav_file_points(const SharedNavFile& file) { return nav_point_sequence(file); }
Fallible<Ref> nav_file_event_markers(const SharedNavFile& file) { return event_marker_point_sequence(file); }
Fallible<Ref> nav_file_channels(const SharedNavFile& file) { return channel_sequence(file); }

// Warned on every read, through the warnings machinery, so that a filter
// can silence them or turn them into errors.
Fallible<Ref> nav_file_markers(const SharedNavFile& file) {
    for (const korvalin::Marker& marker : file->markers) {
        const korvalin::AnnotationIcon icon = marker.annotation.icon;
        if (icon.is_known()) continue;
        const std::string message = "map marker " + korvalin::quoted(marker.annotation.label.value_or("")) +
                                    " holds the icon code " + std::to_string(icon.code()) +
                                    ", which this build does not have: icon reads as None, icon_code holds the code";
        if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) return raised();
    }
    return marker_sequence(file);
}

Fallible<Ref> nav_file_event_marker_styles(const SharedNavFile& file) {
    for (const korvalin::EventMarkerStyle& style : file->event_marker_styles) {
        const auto* unknown = style.icon.unrecognized_name();
        if (unknown == nullptr) continue;
        const std::string message = "event marker style " + korvalin::quoted(style.variant_path) +
                                    " names the icon " + korvalin::quoted(unknown->name) +
                                    ", which this build does not have: icon reads as None, icon_name holds the name";
        if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) return raised();
    }
    return event_marker_style_sequence(file);
}

Fallible<Ref> nav_file_repr(const SharedNavFile& file) {
    return text_to_py("NavFile(points=" + std::to_string(file->points.size()) +
                      ", markers=" + std::to_string(file->markers.size()) +
                      ", event_markers=" + std::to_string(file->event_markers.size()) + ")");
}

PyMethodDef g_nav_file_methods[] = {
    {"open", method_fn(&fastcall_entry<open_sig, nav_file_open>), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "open(path)\n--\n\nOpen and parse a `.kvd` file at `path`.\n\nAccepts any path-like value: `str`, `bytes`, or "
     "a `pathlib.Path` object."},
    {"from_bytes", method_fn(&fastcall_entry<from_bytes_sig, nav_file_from_bytes>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "from_bytes(data)\n--\n\nParse a `.kvd` file from raw bytes."},
    {"write_to_file", method_fn(&fastcall_entry<write_to_file_sig, nav_file_write_to_file>),
     METH_FASTCALL | METH_KEYWORDS,
     "write_to_file($self, path)\n--\n\nWrite this file to `path`.\n\nAccepts any path-like value: `str`, `bytes`, "
     "or a `pathlib.Path` object.\nAppends `.kvd` if `path` has no extension."},
    {"to_bytes", method_fn(&noargs_entry<with_shared<SharedNavFile, nav_file_to_bytes>>), METH_NOARGS,
     "to_bytes($self)\n--\n\nSerialise the file to a `bytes` object."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_nav_file_getset[] = {
    {"meta", getter_entry<with_shared<SharedNavFile, nav_file_meta>>, nullptr, "File-level metadata.", nullptr},
    {"points", getter_entry<with_shared<SharedNavFile, nav_file_points>>, nullptr,
     "All nav points in chronological order.", nullptr},
    {"markers", getter_entry<with_shared<SharedNavFile, nav_file_markers>>, nullptr,
     "All map markers with their interpolated positions.\n\nReading this attribute raises a ``UserWarning`` for a "
     "marker with an\nicon code unknown to this build. Its ``icon`` reads as ``None``. Its\n``icon_code`` contains "
     "the code.",
     nullptr},
    {"event_markers", getter_entry<with_shared<SharedNavFile, nav_file_event_markers>>, nullptr,
     "All event markers with their interpolated positions.", nullptr},
    {"channels", getter_entry<with_shared<SharedNavFile, nav_file_channels>>, nullptr,
     "All ad-hoc sensor channels, sorted by name.", nullptr},
    {"event_marker_styles", getter_entry<with_shared<SharedNavFile, nav_file_event_marker_styles>>, nullptr,
     "Per-variant style overrides stored in the file.\n\nReading this attribute raises a ``UserWarning`` for a style "
     "with an icon\nunknown to this build. Its ``icon`` reads as ``None``. Its\n``icon_name`` contains the name.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char kNavFileDoc[] =
    "A parsed `.kvd` navigation data file.\n\nConstruct via `NavFileBuilder.finish()` to write, or "
    "`NavFile.open(path)`\nto read.";

}  // namespace

Fallible<Ref> make_nav_file_type() {
    return build_type<SharedNavFile>("builtins.NavFile", kNavFileDoc, Py_TPFLAGS_DISALLOW_INSTANTIATION,
                                     {
                                         {Py_tp_repr, slot_fn(&unary_entry<with_shared<SharedNavFile, nav_file_repr>>)},
                                         {Py_tp_methods, g_nav_file_methods},
                                         {Py_tp_getset, g_nav_file_getset},
                                     });
}

Fallible<Ref> nav_file_to_py(SharedNavFile file) { return new_instance(ClassId::NavFile, std::move(file)); }

}  // namespace kpy
