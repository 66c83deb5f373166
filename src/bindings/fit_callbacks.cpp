#include "bindings/fit_callbacks.hpp"

#include "bindings/without_gil.hpp"

namespace py = pybind11;

namespace quillmere::bindings {

namespace {

// The logs dict callbacks receive: {"loss": ...} plus "val_loss" with validation data. A new
// reference, or null with a Python error set.
PyObject* epoch_logs(const core::EpochLog& log) {
    PyObject* logs = PyDict_New();
    if (logs == nullptr) return nullptr;
    const auto put = [logs](const char* key, float value) {
        PyObject* number = PyFloat_FromDouble(value);
        const int failed = number == nullptr ? -1 : PyDict_SetItemString(logs, key, number);
        Py_XDECREF(number);
        return failed == 0;
    };
    if (!put("loss", log.loss) || (log.validated && !put("val_loss", log.val_loss))) {
        Py_DECREF(logs);
        return nullptr;
    }
    return logs;
}

}  // namespace

// Each progress line through Python's sys.stdout, so that redirect_stdout and notebooks see it in
// order with what Python prints. Without a sys.stdout (pythonw) the line goes nowhere, as print's
// would. Python objects are plain pointers here: see with_gil.
void write_to_sys_stdout(const std::string& line) {
    with_gil([&] {
        PyObject* out = PySys_GetObject("stdout");  // borrowed
        if (out == nullptr || out == Py_None) return;
        const std::string text = line + "\n";
        PyObject* str =
            PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        if (str == nullptr) throw py::error_already_set();
        PyObject* written = PyObject_CallMethod(out, "write", "O", str);
        Py_DECREF(str);
        if (written == nullptr) throw py::error_already_set();
        Py_DECREF(written);
        if (PyObject_HasAttrString(out, "flush") == 0) return;
        PyObject* flushed = PyObject_CallMethod(out, "flush", nullptr);
        if (flushed == nullptr) throw py::error_already_set();
        Py_DECREF(flushed);
    });
}

// callback(epoch, logs) with the lock held; a true result stops training. Python objects are plain
// pointers here: see with_gil.
std::function<bool(const core::EpochLog&)> epoch_callback(py::handle callback) {
    // A handle, not an object: the engine may copy nothing that needs the lock to copy, and the
    // caller's argument keeps the callable alive for the whole fit.
    return [callback](const core::EpochLog& log) {
        return with_gil([&] {
            PyObject* logs = epoch_logs(log);
            if (logs == nullptr) throw py::error_already_set();
            PyObject* result = PyObject_CallFunction(callback.ptr(), "iO", log.epoch, logs);
            Py_DECREF(logs);
            if (result == nullptr) throw py::error_already_set();
            const int stop = PyObject_IsTrue(result);
            Py_DECREF(result);
            if (stop < 0) throw py::error_already_set();
            return stop == 1;
        });
    };
}

}  // namespace quillmere::bindings
