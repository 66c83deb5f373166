// The module Python imports. It holds no engine code: it picks the engine build for this
// processor (see cpu_level.hpp), loads that shared library from the vantik-cpu folder beside this
// file and returns the module the build creates, with the chosen level added as cpu_level.
//
// Each build is a separate library whose symbols stay local to it, so Eigen's inline functions
// compiled for one instruction set are never bound to calls from another build.
//
// The package's Python sources (vantik.sklearn and the like) are installed in the vantik folder
// beside this file. The module gets a __path__ naming that folder, so they import as its
// submodules while `import vantik` itself still loads no Python code.
//
// Compiled with VANTIK_VARIANTS (the builds present, comma-separated, lowest level first),
// VANTIK_VARIANT_DIR and VANTIK_MODULE_SUFFIX (the interpreter's extension-module suffix, which
// every build's file name ends in).

#include <Python.h>
#include <dlfcn.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dispatch/cpu_level.hpp"

namespace {

std::vector<std::string> built_variants() {
    std::vector<std::string> names;
    std::string list = VANTIK_VARIANTS;
    std::string::size_type start = 0;
    while (start <= list.size()) {
        const auto end = list.find(',', start);
        const auto stop = end == std::string::npos ? list.size() : end;
        if (stop > start) names.push_back(list.substr(start, stop - start));
        start = stop + 1;
    }
    return names;
}

// This file's folder, as the dynamic loader found it.
std::string own_directory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&own_directory), &info) == 0 || info.dli_fname == nullptr)
        return ".";
    const std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_vantik() {
    using namespace quillmere::dispatch;
    const Choice choice = choose_variant(built_variants(), highest_level(read_cpu_features()),
                                         std::getenv("VANTIK_CPU_LEVEL"));
    if (!choice.error.empty()) {
        // The message quotes the variable's value, whose bytes need not be UTF-8.
        PyObject* message = PyUnicode_DecodeUTF8(
            choice.error.data(), static_cast<Py_ssize_t>(choice.error.size()), "backslashreplace");
        if (message != nullptr) {
            PyErr_SetObject(PyExc_ImportError, message);
            Py_DECREF(message);
        }
        return nullptr;
    }
    if (!choice.warning.empty() &&
        PyErr_WarnEx(PyExc_RuntimeWarning, choice.warning.c_str(), 1) < 0)
        return nullptr;

    const std::string path =
        own_directory() + "/" VANTIK_VARIANT_DIR "/" + choice.variant + VANTIK_MODULE_SUFFIX;
    // RTLD_LOCAL: nothing in the build is visible to later libraries, nor they to it.
    void* build = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (build == nullptr) {
        PyErr_Format(PyExc_ImportError, "cannot load vantik's %s build: %s", choice.variant.c_str(),
                     dlerror());
        return nullptr;
    }
    using Init = PyObject* (*)();
    const auto init = reinterpret_cast<Init>(dlsym(build, "PyInit_vantik"));
    if (init == nullptr) {
        PyErr_Format(PyExc_ImportError, "%s has no module entry", path.c_str());
        dlclose(build);
        return nullptr;
    }
    // From here on the build stays loaded: its types may be registered even if init fails.
    PyObject* module = init();
    if (module == nullptr) return nullptr;
    if (PyModule_AddStringConstant(module, "cpu_level", choice.variant.c_str()) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    PyObject* search_path = Py_BuildValue("[s]", (own_directory() + "/vantik").c_str());
    if (search_path == nullptr || PyModule_AddObject(module, "__path__", search_path) < 0) {
        Py_XDECREF(search_path);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
