#pragma once
// Fast conversions between Python objects and token id vectors.
//
// The binding layer's generic sequence conversion costs tens of nanoseconds
// per item, which dominated decoding (about 100 MB/s of output); building a
// fresh int object per id dominated encoding. Lists, tuples and integer numpy
// arrays are read directly here, and result lists share one int object per
// id.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace fennimar {

namespace py = pybind11;

// Token ids from a list, tuple, integer numpy array or any other iterable of
// ints (not str, bytes or bytearray). Raises TypeError for anything that is
// not an int from 0 to 4294967295.
std::vector<uint32_t> ids_from_object(py::handle obj);

// Result lists of Python ints. The int object of each id below kMaxShared is
// created the first time any list needs it and then shared by every list of
// every tokenizer in the process: building a list is one table load and one
// store per id. Where the interpreter has immortal objects (3.12 and 3.13)
// the shared ints are made immortal, so a list takes them without touching
// them and releasing it writes nothing to them; on older interpreters each
// list holds its own reference, as reference counting asks. Used only with
// the interpreter lock held.
class IntCache {
public:
    // Ids from this one on get a new int object in each list.
    static constexpr uint32_t kMaxShared = 1u << 20;

    // A new list holding the ids as Python ints.
    py::list to_list(const std::vector<uint32_t>& ids);
};

}  // namespace fennimar
