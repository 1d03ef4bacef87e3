#include "python/py_ids.h"

#include "base/huge_page_block.h"

#include <algorithm>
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

namespace {

// Whether the shared ints are immortal: 3.12 and 3.13 with the interpreter
// lock (a later interpreter keeps its references counted until checked).
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED) && \
    defined(_Py_IMMORTAL_REFCNT)
constexpr bool kSharedIntsImmortal = true;
#else
constexpr bool kSharedIntsImmortal = false;
#endif

// The shared int of each id, null until made; one per process, never freed
// (on interpreters without immortal objects it holds one reference to each
// int). It grows by doubling to cover the highest id met, as a vector from
// the allocator: a long-lived process's heap usually has the room already
// faulted in, where a mapping of its own would fault in a page per 512 ids
// on a process's first long text (benchmarks/results/NOTES.md).
class SharedInts {
public:
    static SharedInts& get() {
        static SharedInts* const ints = new SharedInts();  // never destroyed: it outlives the interpreter
        return *ints;
    }

    // Lists this long (about a 64 KiB text) meet ids from all over a
    // vocabulary: the table is made to cover the ranks of any vocabulary
    // before one is built, instead of doubling and copying itself as the
    // list reaches higher ids (2 MB copied and 2.5 MB cleared in a first
    // 100 kB of English with o200k_base).
    static constexpr size_t kLongList = 16 * 1024;
    static constexpr size_t kVocabularyIds = size_t{1} << 18;

    // The table, for a list of `length` ids.
    PyObject* const* table_for(size_t length) {
        if (length >= kLongList && table_.size() < kVocabularyIds) table_.resize(kVocabularyIds, nullptr);
        return table_.data();
    }
    PyObject* const* table() const { return table_.data(); }
    size_t size() const { return table_.size(); }

    // The int of `id` for one list (a reference the list owns where
    // references are counted); makes and records the shared one. May move
    // the table.
    PyObject* first_int(uint32_t id) {
        if (id >= IntCache::kMaxShared) {
            PyObject* v = PyLong_FromUnsignedLong(id);
            if (v == nullptr) throw py::error_already_set();
            return v;
        }
        if (id >= table_.size())
            table_.resize(std::min<size_t>(IntCache::kMaxShared, std::max<size_t>(id + size_t{1}, 2 * table_.size())),
                          nullptr);
        PyObject* v = PyLong_FromUnsignedLong(id);
        if (v == nullptr) throw py::error_already_set();
        table_[id] = v;
        if constexpr (kSharedIntsImmortal) {
#if PY_VERSION_HEX >= 0x030C0000
            Py_SET_REFCNT(v, _Py_IMMORTAL_REFCNT);
#endif
        } else {
            Py_INCREF(v);  // the table's reference beside the list's
        }
        return v;
    }

private:
    std::vector<PyObject*> table_;
};

}  // namespace

py::list IntCache::to_list(const std::vector<uint32_t>& ids) {
    py::list result(ids.size());
    PyObject** items = reinterpret_cast<PyListObject*>(result.ptr())->ob_item;
    // The item array of a long list is fresh memory the loop fills page by page.
    HugePageBlock::advise(items, ids.size() * sizeof(PyObject*));
    SharedInts& shared = SharedInts::get();
    PyObject* const* table = shared.table_for(ids.size());
    size_t size = shared.size();
    // Pointers held in locals: a store through `items` could otherwise be
    // taken to change the vector's bounds, reloaded every step.
    const uint32_t* id = ids.data();
    const uint32_t* const end = id + ids.size();
    for (; id != end; ++id, ++items) {
        PyObject* v = *id < size ? table[*id] : nullptr;
        if (v == nullptr) {
            v = shared.first_int(*id);  // a list left partly filled holds nulls, which its release skips
            table = shared.table();
            size = shared.size();
        } else if constexpr (!kSharedIntsImmortal) {
            Py_INCREF(v);
        }
        *items = v;
    }
    return result;
}

}  // namespace fennimar
