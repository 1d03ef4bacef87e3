#pragma once
// Fast conversions between Python objects and token id vectors.
//
// The binding layer's generic sequence conversion costs tens of nanoseconds
// per item, which dominated decoding (about 100 MB/s of output); building a
// fresh int object per id dominated encoding. Lists, tuples and integer numpy
// arrays are read directly here, and result lists reuse one cached int
// object per id.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace fennimar {

namespace py = pybind11;

// Token ids from a list, tuple, integer numpy array or any other iterable of
// ints (not str, bytes or bytearray). Raises TypeError for anything that is
// not an int from 0 to 4294967295.
std::vector<uint32_t> ids_from_object(py::handle obj);

// Python int objects for small ids, created on first use and kept for the
// life of the owner. Used only with the interpreter lock held.
class IntCache {
public:
    IntCache() = default;
    IntCache(const IntCache&) = delete;
    IntCache& operator=(const IntCache&) = delete;
    ~IntCache();

    // A new list holding the ids as Python ints.
    py::list to_list(const std::vector<uint32_t>& ids);

private:
    static constexpr uint32_t kMaxCached = 1u << 20;
    std::vector<PyObject*> ints_;
};

}  // namespace fennimar
