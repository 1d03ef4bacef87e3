#pragma once
// One numpy array for many per-item vectors, the layout every batch call
// returns: item i is values[offsets[i]:offsets[i+1]]. A list of numpy arrays
// would cost a Python object per item, which the batch calls exist to avoid.

#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace fennimar {

namespace py = pybind11;

// offsets[0] = 0 and offsets[i + 1] = offsets[i] + lists[i].size().
template <class T>
py::array_t<int64_t> flat_offsets(const std::vector<std::vector<T>>& lists) {
    py::array_t<int64_t> offsets(static_cast<py::ssize_t>(lists.size() + 1));
    int64_t* op = offsets.mutable_data();
    int64_t at = 0;
    op[0] = 0;
    for (size_t i = 0; i < lists.size(); ++i) {
        at += static_cast<int64_t>(lists[i].size());
        op[i + 1] = at;
    }
    return offsets;
}

// The lists' values one after another, in one array.
template <class T>
py::array_t<T> flat_values(const std::vector<std::vector<T>>& lists) {
    size_t total = 0;
    for (const auto& list : lists) total += list.size();
    py::array_t<T> values(static_cast<py::ssize_t>(total));
    T* at = values.mutable_data();
    for (const auto& list : lists) {
        if (!list.empty()) std::memcpy(at, list.data(), list.size() * sizeof(T));
        at += list.size();
    }
    return values;
}

}  // namespace fennimar
