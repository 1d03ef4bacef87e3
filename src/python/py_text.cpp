/*
 * Turns Python text arguments into views of their UTF-8 bytes, each paired with the object that
 * keeps those bytes alive. text_view picks the treatment by type; text_bytes and the
 * StreamedTextArg caster build on it. The caster may instead set a long str aside unconverted, and
 * whole_text then converts it once a method needs the text in one stretch. These functions use
 * Python objects, so they need the interpreter lock.
 */
#include "python/py_text.h"

#include <cstdio>

#include "python/py_str_utf8.h"

namespace fennimar {
namespace {

// The pending exception, taken out of the error indicator.
py::object take_raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
#else
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    // PyErr_Fetch may give a value that is not yet an exception instance; normalizing makes it
    // one, which PyUnicodeEncodeError_GetStart needs.
    PyErr_NormalizeException(&type, &value, &traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return py::reinterpret_steal<py::object>(value);
#endif
}

[[noreturn]] void raise_unpaired_surrogate(py::handle str, const std::string& what) {
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();  // out of memory
    // The encoder's error tells where the first surrogate sits.
    py::object error = take_raised_exception();
    Py_ssize_t at = 0;
    if (PyUnicodeEncodeError_GetStart(error.ptr(), &at) != 0) {
        // A failed lookup leaves its own exception pending, which must go before the TypeError is
        // thrown; the message then falls back to index 0.
        PyErr_Clear();
        at = 0;
    }
    char code[16] = "";
    if (at < PyUnicode_GetLength(str.ptr()))
        std::snprintf(code, sizeof code, " (U+%04X)", static_cast<unsigned>(PyUnicode_ReadChar(str.ptr(), at)));
    throw py::type_error(what + " holds an unpaired surrogate at index " + std::to_string(at) + code +
                         ", which has no UTF-8 form; replace such characters first, for example by passing " +
                         what + ".encode(\"utf-8\", \"replace\") (bytes are accepted)");
}

}  // namespace

bool text_view(py::handle obj, const std::string& what, std::string_view& view, py::object& keep) {
    PyObject* o = obj.ptr();
    if (PyUnicode_Check(o)) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
        // This call does not return, so utf8 is non-null below.
        if (utf8 == nullptr) raise_unpaired_surrogate(obj, what);
        keep = py::reinterpret_borrow<py::object>(obj);
        view = std::string_view(utf8, static_cast<size_t>(size));
        return true;
    }
    if (PyByteArray_Check(o)) {
        PyObject* copy = PyBytes_FromStringAndSize(PyByteArray_AS_STRING(o), PyByteArray_GET_SIZE(o));
        if (copy == nullptr) throw py::error_already_set();
        keep = py::reinterpret_steal<py::object>(copy);
        // From here o is the private copy, so the shared view at the end points into it and not
        // into the bytearray.
        o = copy;
    } else if (PyBytes_Check(o)) {
        keep = py::reinterpret_borrow<py::object>(obj);
    } else {
        return false;
    }
    view = std::string_view(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)));
    return true;
}

bool text_bytes(py::handle obj, const std::string& what, std::string& out) {
    std::string_view view;
    py::object keep;
    if (!text_view(obj, what, view, keep)) return false;
    out.assign(view.data(), view.size());
    return true;
}

TextArg whole_text(const StreamedTextArg& arg) {
    if (!arg.str_in_parts) return arg.whole;
    TextArg whole;
    // The result needs no check: str_in_parts is a str, for which text_view returns true or
    // throws.
    text_view(arg.str_in_parts, "text", whole.bytes, whole.keep);
    return whole;
}

}  // namespace fennimar

namespace pybind11::detail {

bool type_caster<fennimar::StreamedTextArg>::load(handle src, bool) {
    if (PyUnicode_Check(src.ptr()) && fennimar::read_str_in_parts(src.ptr())) {
        value.str_in_parts = reinterpret_borrow<object>(src);
        return true;
    }
    return fennimar::text_view(src, "text", value.whole.bytes, value.whole.keep);
}

}  // namespace pybind11::detail
