#pragma once
// Text arguments: a str (encoded as UTF-8), or bytes or a bytearray taken as
// they are. A str holding an unpaired surrogate has no UTF-8 form; it raises a
// TypeError that says so and how to get past it, instead of the binding
// layer's list of accepted argument types.

#include <pybind11/pybind11.h>

#include <string>

namespace fennimar {

namespace py = pybind11;

// Sets `out` to the bytes of `obj` and returns true, or returns false when
// `obj` is neither str, bytes nor bytearray. `what` names the argument in
// the surrogate error ("text", "texts[3]").
bool text_bytes(py::handle obj, const std::string& what, std::string& out);

// A text argument of a bound method.
struct TextArg {
    std::string bytes;
};

}  // namespace fennimar

namespace pybind11::detail {

template <>
struct type_caster<fennimar::TextArg> {
    PYBIND11_TYPE_CASTER(fennimar::TextArg, const_name("str | bytes"));
    bool load(handle src, bool) { return fennimar::text_bytes(src, "text", value.bytes); }
};

}  // namespace pybind11::detail
