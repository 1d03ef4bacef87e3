#pragma once
// Integer arguments (counts, limits, thread numbers) checked with a message
// that names the argument and says what is wrong, instead of the binding
// layer's list of accepted argument types.

#include <pybind11/pybind11.h>

#include <cstdint>

namespace fennimar {

namespace py = pybind11;

// An int (not a bool) from `least` on: TypeError for another type,
// ValueError "NAME must be >= LEAST, got X" below `least`. A value above
// `most` is taken as `most`, the largest the caller can make use of.
uint64_t int_arg(py::handle obj, const char* name, int64_t least, uint64_t most);

// The `threads` argument of the batch methods: 0 (one per core) or more.
inline uint32_t thread_count_arg(py::handle obj) {
    return static_cast<uint32_t>(int_arg(obj, "threads", 0, UINT32_MAX));
}

}  // namespace fennimar
