#include "logging_bridge.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "frame.hpp"
#include "korvalin/log.hpp"

namespace kpy {

namespace {

int python_level(korvalin::LogLevel level) noexcept {
    switch (level) {
        case korvalin::LogLevel::Error: return 40;
        case korvalin::LogLevel::Warning: return 30;
        case korvalin::LogLevel::Info: return 20;
        case korvalin::LogLevel::Debug: return 10;
        case korvalin::LogLevel::Trace: return 5;
        case korvalin::LogLevel::Off: break;
    }
    return 0;
}

std::string logger_name(std::string_view target) {
    std::string name;
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target.compare(i, 2, "::") == 0) {
            name += '.';
            ++i;
        } else {
            name += target[i];
        }
    }
    return name;
}

Ref utf8(std::string_view text) noexcept {
    return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// The text of the current exception, which it clears: "{qualified type
// name}: {str()}".
std::string describe_current_exception() {
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    if (!exc) return "unknown error";
    std::string type_name = "?";
    Ref qualname = Ref::steal(PyType_GetQualName(Py_TYPE(exc.get())));
    if (const char* text = qualname ? PyUnicode_AsUTF8AndSize(qualname.get(), nullptr) : nullptr) {
        type_name = text;
    }
    PyErr_Clear();
    std::string message = "<exception str() failed>";
    Ref str = Ref::steal(PyObject_Str(exc.get()));
    if (const char* text = str ? PyUnicode_AsUTF8AndSize(str.get(), nullptr) : nullptr) message = text;
    PyErr_Clear();
    return type_name + ": " + message;
}

// ---- nested records ---------------------------------------------------------

// The stack of the running thread: its lowest address and its size (0 when
// the platform does not say).
struct StackBounds {
    std::uintptr_t low = 0;
    std::size_t size = 0;
};

StackBounds this_thread_stack() noexcept {
    thread_local const StackBounds bounds = [] {
        StackBounds found;
#if defined(__GLIBC__)
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* addr = nullptr;
            std::size_t size = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
                found.low = reinterpret_cast<std::uintptr_t>(addr);
                found.size = size;
            }
            pthread_attr_destroy(&attr);
        }
#endif
        return found;
    }();
    return bounds;
}

// Records forwarded by this thread that are still in Python's hands.
thread_local int t_forwarding = 0;

// One more level of forwarding, or a RecursionError set. A handler that
// calls the SDK again nests C frames (the handler's call, the SDK's work,
// the next record) that the interpreter's recursion count sees only in
// part: where a thread's stack is small, the stack would run out before
// that count does. So a nested record also needs stack left: half of the
// thread's stack, at most 128 KiB, where one level takes a few KiB. (Code
// running on a stack of its own, outside the thread's, is not checked.)
bool enter_forwarding() noexcept {
    if (t_forwarding > 0) {
        const StackBounds stack = this_thread_stack();
        const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        const std::size_t reserve = std::min<std::size_t>(std::size_t{128} << 10, stack.size / 2);
        if (stack.size != 0 && here >= stack.low && here - stack.low < reserve) {
            PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while forwarding a log record");
            return false;
        }
    }
    if (Py_EnterRecursiveCall(" while forwarding a log record") != 0) return false;
    ++t_forwarding;
    return true;
}

void leave_forwarding() noexcept {
    --t_forwarding;
    Py_LeaveRecursiveCall();
}

// ---- the bridge -------------------------------------------------------------

class Bridge {
public:
    explicit Bridge(Ref logging) noexcept : logging_(std::move(logging)) {}

    void emit(const korvalin::LogRecord& record) noexcept {
        const bool take_lock = entry_depth() == 0;
        PyGILState_STATE lock{};
        if (take_lock) lock = PyGILState_Ensure();
        // Once a handler has been interrupted, the running call owes the
        // interruption to its caller and runs no more of the program's code.
        if (!interruption_pending()) {
            // The record must not disturb an exception the caller has set.
            PyObject* pending = PyErr_GetRaisedException();
            // A handler may call the SDK again, and that call's records come
            // back here like any other: a handler that does so without end
            // meets the interpreter's recursion limit, as Python code would.
            if (enter_forwarding()) {
                try {
                    forward(record);
                } catch (...) {
                    // A record that cannot be built is dropped.
                }
                leave_forwarding();
            }
            if (PyErr_Occurred()) defer_or_report_current_exception();
            PyErr_SetRaisedException(pending);
        }
        if (take_lock) PyGILState_Release(lock);
    }

private:
    Fallible<PyObject*> logger_for(std::string_view target) {
        for (const auto& [cached_target, logger] : loggers_) {
            if (cached_target == target) return logger.get();
        }
        const std::string name = logger_name(target);
        static constinit Name get_logger{"getLogger"};
        auto method = get_logger.get();
        if (!method) return raised();
        Ref text = utf8(name);
        if (!text) return raised();
        PyObject* args[] = {logging_.get(), text.get()};
        auto logger = checked(PyObject_VectorcallMethod(*method, args, 2, nullptr));
        if (!logger) return raised();
        loggers_.emplace_back(std::string(target), std::move(*logger));
        return loggers_.back().second.get();
    }

    Fallible<void> forward(const korvalin::LogRecord& record) {
        auto logger = logger_for(record.target);
        if (!logger) return raised();
        const int level = python_level(record.level);
        Ref level_obj = Ref::steal(PyLong_FromLong(level));
        if (!level_obj) return raised();

        static constinit Name is_enabled_for{"isEnabledFor"};
        auto method = is_enabled_for.get();
        if (!method) return raised();
        PyObject* enabled_args[] = {*logger, level_obj.get()};
        auto enabled = checked(PyObject_VectorcallMethod(*method, enabled_args, 2, nullptr));
        if (!enabled) return raised();
        const int truth = PyObject_IsTrue(enabled->get());
        if (truth < 0) return raised();
        if (truth == 0) return {};

        Ref name = utf8(logger_name(record.target));
        Ref file = record.file ? utf8(*record.file) : Ref::borrow(Py_None);
        Ref line = Ref::steal(PyLong_FromUnsignedLong(record.line ? *record.line : 0));
        Ref message = utf8(record.message);
        Ref no_args = Ref::steal(PyTuple_New(0));
        if (!name || !file || !line || !message || !no_args) return raised();
        static constinit Name make_record{"makeRecord"};
        auto make = make_record.get();
        if (!make) return raised();
        PyObject* record_args[] = {*logger,      name.get(), level_obj.get(), file.get(), line.get(),
                                   message.get(), no_args.get(), Py_None,     Py_None,    Py_None};
        auto py_record = checked(PyObject_VectorcallMethod(*make, record_args, 10, nullptr));
        if (!py_record) return raised();

        static constinit Name handle_name{"handle"};
        auto handle = handle_name.get();
        if (!handle) return raised();
        PyObject* handle_args[] = {*logger, py_record->get()};
        auto handled = checked(PyObject_VectorcallMethod(*handle, handle_args, 2, nullptr));
        if (!handled) return raised();
        return {};
    }

    Ref logging_;
    std::vector<std::pair<std::string, Ref>> loggers_;
};

}  // namespace

std::expected<void, std::string> install_logging_bridge() noexcept {
    try {
        Ref name = Ref::steal(PyUnicode_FromString("logging"));
        Ref logging = name ? Ref::steal(PyImport_Import(name.get())) : Ref();
        if (!logging) return std::unexpected(describe_current_exception());
        // The bridge lives as long as the process: the facade keeps calling it.
        auto* bridge = new Bridge(std::move(logging));
        const bool installed = korvalin::install_log_sink(
            [bridge](const korvalin::LogRecord& record) noexcept { bridge->emit(record); }, korvalin::LogLevel::Debug);
        if (!installed) {
            delete bridge;
            return std::unexpected(std::string("attempted to set a logger after the logging system was already initialized"));
        }
        return {};
    } catch (const std::exception& e) {
        PyErr_Clear();
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace kpy
