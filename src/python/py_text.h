#pragma once
// Text arguments: a str (encoded as UTF-8), or bytes or a bytearray taken as
// they are. A str holding an unpaired surrogate has no UTF-8 form; it raises a
// TypeError that says so and how to get past it, instead of the binding
// layer's list of accepted argument types.

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace fennimar {

namespace py = pybind11;

// Sets `out` to the bytes of `obj` and returns true, or returns false when
// `obj` is neither str, bytes nor bytearray. `what` names the argument in
// the surrogate error ("text", "texts[3]").
bool text_bytes(py::handle obj, const std::string& what, std::string& out);

// The same bytes viewed in place where that is safe: a str's UTF-8 form
// (kept by the str) and a bytes object's buffer do not change while the
// object lives, which `keep` ensures; a bytearray, which another thread may
// change while the encoder runs without the interpreter lock, is copied into
// a bytes object first. Saves copying every text once more per call.
bool text_view(py::handle obj, const std::string& what, std::string_view& view, py::object& keep);

// A text argument of a bound method.
struct TextArg {
    std::string_view bytes;
    py::object keep;  // the object `bytes` views
};

// A text argument of the methods that read their text once from start to
// end (count, encode_ordinary). A long str with no UTF-8 form yet is kept as
// it is in `str_in_parts`, for the method to read in parts (see
// py_str_utf8.h); any other text is viewed in `whole` as TextArg views it.
struct StreamedTextArg {
    TextArg whole;
    py::object str_in_parts;  // a str, or null
};

// The whole text of `arg` (converting a str kept for reading in parts).
TextArg whole_text(const StreamedTextArg& arg);

}  // namespace fennimar

namespace pybind11::detail {

template <>
struct type_caster<fennimar::TextArg> {
    PYBIND11_TYPE_CASTER(fennimar::TextArg, const_name("str | bytes"));
    bool load(handle src, bool) { return fennimar::text_view(src, "text", value.bytes, value.keep); }
};

template <>
struct type_caster<fennimar::StreamedTextArg> {
    PYBIND11_TYPE_CASTER(fennimar::StreamedTextArg, const_name("str | bytes"));
    bool load(handle src, bool);
};

}  // namespace pybind11::detail
