#include "python/py_ids.h"

#include "base/huge_page_block.h"

#include <cstring>
#include <string>
#include <type_traits>

namespace fennimar {
namespace {

constexpr bool kHostIsBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

[[noreturn]] void bad_id(py::handle item) {
    std::string what = py::repr(item).cast<std::string>();
    if (what.size() > 60) what = what.substr(0, 57) + "...";
    throw py::type_error("token ids must be ints from 0 to 4294967295, got " + what);
}

inline uint32_t id_from_item(PyObject* item) {
#if PY_VERSION_HEX >= 0x030C0000
    // Small ints read in place (3.12+); older interpreters take the general path below.
    if (PyLong_CheckExact(item) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(item))) {
        const Py_ssize_t v = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(item));
        if (v >= 0 && static_cast<uint64_t>(v) <= 0xFFFFFFFFull) return static_cast<uint32_t>(v);
        bad_id(item);
    }
#endif
    if (!PyLong_Check(item)) {
        // numpy integer scalars and other objects with __index__.
        if (PyFloat_Check(item) || !PyIndex_Check(item)) bad_id(item);
        PyObject* as_int = PyNumber_Index(item);
        if (!as_int) {
            PyErr_Clear();
            bad_id(item);
        }
        py::object owned = py::reinterpret_steal<py::object>(as_int);
        return id_from_item(as_int);
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (overflow != 0 || v < 0 || v > 0xFFFFFFFFLL) {
        PyErr_Clear();
        bad_id(item);
    }
    return static_cast<uint32_t>(v);
}

// One item of an array, in the array's byte order (strides may be negative
// or leave gaps).
template <class T>
T read_item(const char* at, bool swap) {
    T v;
    std::memcpy(&v, at, sizeof v);
    if (!swap) return v;
    using U = std::make_unsigned_t<T>;
    U u = static_cast<U>(v), r = 0;
    for (size_t b = 0; b < sizeof(U); ++b, u >>= 8) r = static_cast<U>(r << 8 | (u & 0xFF));
    return static_cast<T>(r);
}

template <class T>
bool copy_array(const py::buffer_info& info, bool swap, std::vector<uint32_t>& out) {
    const auto* data = static_cast<const char*>(info.ptr);
    const py::ssize_t n = info.shape[0], stride = info.strides[0];
    out.resize(static_cast<size_t>(n));
    for (py::ssize_t i = 0; i < n; ++i) {
        const T v = read_item<T>(data + i * stride, swap);
        if constexpr (std::is_signed_v<T>) {
            if (v < 0 || static_cast<long long>(v) > 0xFFFFFFFFLL) return false;
        } else {
            if (static_cast<unsigned long long>(v) > 0xFFFFFFFFULL) return false;
        }
        out[static_cast<size_t>(i)] = static_cast<uint32_t>(v);
    }
    return true;
}

// One-dimensional integer arrays (numpy and the buffer protocol).
bool ids_from_buffer(py::handle obj, std::vector<uint32_t>& out) {
    if (!PyObject_CheckBuffer(obj.ptr()) || PyBytes_Check(obj.ptr()) || PyByteArray_Check(obj.ptr())) return false;
    py::buffer_info info;
    try {
        info = py::reinterpret_borrow<py::buffer>(obj).request();
    } catch (const py::error_already_set&) {
        return false;
    }
    if (info.ndim != 1 || info.format.empty()) return false;
    const char f = info.format.back();
    // The format's first character gives the byte order: '>' and '!' big
    // endian, '<' little endian, anything else the machine's own.
    const char order = info.format.size() > 1 ? info.format[0] : '@';
    const bool big = order == '>' || order == '!';
    const bool little = order == '<';
    const bool swap = (big && !kHostIsBigEndian) || (little && kHostIsBigEndian);
    bool ok;
    switch (info.itemsize) {
        case 1:
            ok = f == 'B' ? copy_array<uint8_t>(info, swap, out) : f == 'b' ? copy_array<int8_t>(info, swap, out) : false;
            break;
        case 2:
            ok = f == 'H' ? copy_array<uint16_t>(info, swap, out) : f == 'h' ? copy_array<int16_t>(info, swap, out) : false;
            break;
        case 4:
            ok = (f == 'I' || f == 'L') ? copy_array<uint32_t>(info, swap, out)
                 : (f == 'i' || f == 'l') ? copy_array<int32_t>(info, swap, out) : false;
            break;
        case 8:
            ok = (f == 'Q' || f == 'L') ? copy_array<uint64_t>(info, swap, out)
                 : (f == 'q' || f == 'l') ? copy_array<int64_t>(info, swap, out) : false;
            break;
        default: return false;
    }
    if (!ok) {
        if (f == 'f' || f == 'd' || f == 'e' || f == '?') return false;  // let the item check explain
        throw py::type_error("token ids must be ints from 0 to 4294967295 (array holds a value out of range)");
    }
    return true;
}

}  // namespace

std::vector<uint32_t> ids_from_object(py::handle obj) {
    PyObject* o = obj.ptr();
    std::vector<uint32_t> ids;
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o))
        throw py::type_error("token ids must be a sequence of ints, not " + std::string(Py_TYPE(o)->tp_name));
    if (PyList_Check(o) || PyTuple_Check(o)) {
        const bool is_list = PyList_Check(o);
        const Py_ssize_t n = is_list ? PyList_GET_SIZE(o) : PyTuple_GET_SIZE(o);
        ids.resize(static_cast<size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            // Re-read the size: converting an item may run code that shrinks a list.
            if (is_list && i >= PyList_GET_SIZE(o)) {
                ids.resize(static_cast<size_t>(i));
                break;
            }
            ids[static_cast<size_t>(i)] = id_from_item(is_list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i));
        }
        return ids;
    }
    if (ids_from_buffer(obj, ids)) return ids;
    PyObject* it = PyObject_GetIter(o);
    if (!it) {
        PyErr_Clear();
        throw py::type_error("token ids must be a sequence of ints, not " + std::string(Py_TYPE(o)->tp_name));
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    while (PyObject* item = PyIter_Next(it)) {
        py::object owned = py::reinterpret_steal<py::object>(item);
        ids.push_back(id_from_item(item));
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return ids;
}

IntCache::~IntCache() {
    for (PyObject* o : ints_) Py_XDECREF(o);
}

py::list IntCache::to_list(const std::vector<uint32_t>& ids) {
    py::list result(ids.size());
    PyObject* list = result.ptr();
    // The item array of a long list is fresh memory the loop fills page by page.
    HugePageBlock::advise(reinterpret_cast<PyListObject*>(list)->ob_item, ids.size() * sizeof(PyObject*));
    for (size_t i = 0; i < ids.size(); ++i) {
        const uint32_t id = ids[i];
        PyObject* v;
        if (id < kMaxCached) {
            if (id >= ints_.size()) ints_.resize(std::min<size_t>(kMaxCached, std::max<size_t>(id + 1, ints_.size() * 2)), nullptr);
            PyObject*& slot = ints_[id];
            if (!slot) {
                slot = PyLong_FromUnsignedLong(id);
                if (!slot) throw py::error_already_set();
            }
            Py_INCREF(slot);
            v = slot;
        } else {
            v = PyLong_FromUnsignedLong(id);
            if (!v) throw py::error_already_set();
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
    }
    return result;
}

}  // namespace fennimar
