// The module `_korvalin_sdk`: its definition for multi-phase initialisation
// and the execution slot that installs the logging bridge and registers the
// classes and functions.
#include <string>

#include "classes.hpp"
#include "frame.hpp"
#include "functions.hpp"
#include "korvalin/log.hpp"
#include "logging_bridge.hpp"

namespace kpy {

namespace {

// Appends `name` to the module's `__all__` (made on first use), then sets
// the attribute.
Fallible<void> add_to_module(PyObject* module, PyObject* name, PyObject* value) noexcept {
    PyObject* dict = PyModule_GetDict(module);  // borrowed
    if (dict == nullptr) return raised();
    // Borrowed reference; a null result means the key is absent, since this lookup reports no
    // error of its own.
    PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
    if (all == nullptr) {
        Ref list = Ref::steal(PyList_New(0));
        if (!list) return raised();
        if (PyDict_SetItemString(dict, "__all__", list.get()) < 0) return raised();
        // Fetched again as a borrowed reference, because `list` drops its own reference when this
        // block ends and the dict's reference keeps the list alive.
        all = PyDict_GetItemString(dict, "__all__");
        if (all == nullptr) return raised();
    }
    // If an existing `__all__` is not a list, this append fails and the error propagates.
    if (PyList_Append(all, name) < 0) return raised();
    if (PyObject_SetAttr(module, name, value) < 0) return raised();
    return {};
}

Fallible<int> exec_module(PyObject* module) {
    // A bridge that fails to install only logs a warning, and the import still goes on.
    if (auto bridge = install_logging_bridge(); !bridge) {
        KORVALIN_LOG(kModuleLogTarget, korvalin::LogLevel::Warning,
                     "the sdk's log records stay off python's logging: " + bridge.error());
    }

    for (const ClassEntry& entry : class_table()) {
        if (entry.make == nullptr) continue;  // not part of this build yet
        auto type = class_type(entry.id);
        if (!type) return raised();
        Ref name = Ref::steal(PyUnicode_FromString(entry.name));
        if (!name) return raised();
        if (!add_to_module(module, name.get(), reinterpret_cast<PyObject*>(*type))) return raised();
    }

    // The module's name becomes each function's `__module__`, and the module itself is bound as
    // the function's `self`.
    Ref module_name = Ref::steal(PyModule_GetNameObject(module));
    if (!module_name) return raised();
    for (PyMethodDef& def : module_function_defs()) {
        auto function = checked(PyCMethod_New(&def, module, module_name.get(), nullptr));
        if (!function) return raised();
        // The name is read back from the function object, so `__all__` and the attribute use the
        // same str.
        auto name = checked(PyObject_GetAttrString(function->get(), "__name__"));
        if (!name) return raised();
        if (!PyUnicode_Check(name->get())) {
            return raise(PyExc_TypeError, "a module function's __name__ is not a str");
        }
        if (!add_to_module(module, name->get(), function->get())) return raised();
    }
    return 0;
}

// A `Py_mod_exec` slot must return 0, or -1 with an exception set.
int module_exec(PyObject* module) noexcept {
    return run_size<int>([&] { return exec_module(module); });
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

// Size 0 means no per-module state; the functions come from the exec slot, not from this
// definition's method table.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_korvalin_sdk",
    "",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace kpy

// Returning the initialised definition lets Python create the module itself and then run the exec
// slot on it.
PyMODINIT_FUNC PyInit__korvalin_sdk(void) {
    return PyModuleDef_Init(&kpy::g_module_def);
}
