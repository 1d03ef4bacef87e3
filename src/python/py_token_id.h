#pragma once
// A token id argument (decode_single_token_bytes, is_special_token): an int
// from 0 to 4294967295. Anything else is a one-line TypeError that names the
// value, instead of the binding layer's multi-line list of signatures; the
// signature still shows `id: int`.

#include <pybind11/pybind11.h>

#include <cstdint>

namespace fennimar {

namespace py = pybind11;

struct TokenIdArg {
    uint32_t id = 0;
};

// The id `obj` holds (an int or an object with __index__, not a bool).
uint32_t token_id_arg(py::handle obj);

}  // namespace fennimar

namespace pybind11::detail {

template <>
struct type_caster<fennimar::TokenIdArg> {
    PYBIND11_TYPE_CASTER(fennimar::TokenIdArg, const_name("int"));
    bool load(handle src, bool) {
        value.id = fennimar::token_id_arg(src);
        return true;
    }
};

}  // namespace pybind11::detail
