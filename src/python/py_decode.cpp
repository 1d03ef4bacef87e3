// Bodies of the decode family and the introspection members of the Python
// Tokenizer class.

#include <pybind11/stl.h>

#include <algorithm>
#include <memory>

#include "encode/decode.h"
#include "python/py_tokenizer.h"

namespace fennimar {
namespace {

// Turns token ids back into Python bytes or str and answers questions about the vocabulary.
// Decoding takes two passes over the ids, one to size the output and one to fill it, both with the
// interpreter lock released. The lock is held again whenever a Python object is created. Text
// results then go through CPython's UTF-8 decoder with the caller's error mode, and a failure
// there surfaces as the Python exception already set.
py::str decode_utf8(const char* bytes, size_t size, const std::string& errors) {
    PyObject* s = PyUnicode_DecodeUTF8(bytes, static_cast<Py_ssize_t>(size), errors.c_str());
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

py::str decode_utf8(const std::string& bytes, const std::string& errors) {
    return decode_utf8(bytes.data(), bytes.size(), errors);
}

// The bytes of ids, checked (KeyError for an unknown id) and assembled
// without the interpreter lock, in a buffer that is not zeroed first.
struct DecodedBytes {
    std::unique_ptr<char[]> data;
    size_t size = 0;
};

DecodedBytes decode_to_buffer(const Tokenizer& t, const std::vector<uint32_t>& ids) {
    DecodedBytes out;
    // Nothing below may touch a Python object. If either call throws, unwinding retakes the lock
    // before the exception leaves.
    py::gil_scoped_release release;
    out.size = decoded_size(t, ids.data(), ids.size());
    out.data.reset(new char[std::max<size_t>(out.size, 1)]);
    write_decoded(t, ids.data(), ids.size(), out.data.get(), out.size);
    return out;
}

}  // namespace

py::bytes PyTokenizer::decode_bytes(const py::object& ids_obj) const {
    // The ids are a C++ copy, so another thread changing the caller's list while the lock is
    // released cannot make the two passes disagree on the size.
    const std::vector<uint32_t> ids = ids_from_object(ids_obj);
    size_t size;
    {
        py::gil_scoped_release release;
        size = decoded_size(*tok, ids.data(), ids.size());
    }
    // Written straight into the bytes object, which nothing else can see yet.
    PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (!raw) throw py::error_already_set();
    // Takes ownership before the fill, so the object is freed if the fill throws.
    py::bytes result = py::reinterpret_steal<py::bytes>(raw);
    {
        py::gil_scoped_release release;
        write_decoded(*tok, ids.data(), ids.size(), PyBytes_AS_STRING(raw), size);
    }
    return result;
}

py::str PyTokenizer::decode(const py::object& ids_obj, const std::string& errors) const {
    const std::vector<uint32_t> ids = ids_from_object(ids_obj);
    const DecodedBytes bytes = decode_to_buffer(*tok, ids);
    // The error mode applies to the joined bytes, not to each token: ids yielding C3 and A9
    // separately still decode to one character, U+00E9.
    return decode_utf8(bytes.data.get(), bytes.size, errors);
}

py::list PyTokenizer::decode_batch(const py::object& batch_obj, const std::string& errors) const {
    // The whole batch is converted before anything is decoded.
    std::vector<std::vector<uint32_t>> batch;
    // Both are iterable, so an empty one would otherwise pass as an empty batch.
    if (PyUnicode_Check(batch_obj.ptr()) || PyBytes_Check(batch_obj.ptr()))
        throw py::type_error("batch must be a sequence of id sequences");
    for (py::handle inner : py::iter(batch_obj)) batch.push_back(ids_from_object(inner));
    py::list result;
    for (const auto& ids : batch) {
        const DecodedBytes bytes = decode_to_buffer(*tok, ids);
        result.append(decode_utf8(bytes.data.get(), bytes.size, errors));
    }
    return result;
}

uint32_t token_id_arg(py::handle obj) {
    // A bool is an int to Python, so True would otherwise be taken as id 1.
    if (PyBool_Check(obj.ptr()) || !PyIndex_Check(obj.ptr()))
        throw py::type_error(std::string("id must be an int, not ") + Py_TYPE(obj.ptr())->tp_name);
    int overflow = 0;
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(obj.ptr()));
    if (!index) throw py::error_already_set();
    const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // 4294967296 fits a long long and fails the range test, while 2**64 does not fit and is caught
    // by the overflow flag.
    if (overflow != 0 || value < 0 || value > UINT32_MAX)
        throw py::type_error("id must be an int from 0 to 4294967295, got " + std::string(py::repr(index)));
    return static_cast<uint32_t>(value);
}

py::bytes PyTokenizer::decode_single_token_bytes(TokenIdArg id_arg) const {
    const uint32_t id = id_arg.id;
    check_ids(*tok, std::vector<uint32_t>{id});
    std::string bytes;
    append_token_bytes(*tok, id, bytes);
    return py::bytes(bytes);
}

py::list PyTokenizer::token_byte_values() const {
    const Vocabulary& v = tok->vocab;
    std::vector<std::string> values(v.base_count);
    for (uint32_t r = 0; r < v.base_count; ++r)
        values[r].assign(reinterpret_cast<const char*>(v.bytes_of(r)), v.length_of(r));
    // Compares bytes as unsigned, so 7F sorts before 80; rank order is lost.
    std::sort(values.begin(), values.end());
    py::list result;
    for (const auto& b : values) result.append(py::bytes(b));
    return result;
}

py::set PyTokenizer::special_tokens_set() const {
    py::set result;
    for (const auto& s : tok->specials) result.add(decode_utf8(s.text, "strict"));
    return result;
}

std::string PyTokenizer::repr() const { return "<fennimar.Tokenizer '" + tok->name + "'>"; }

}  // namespace fennimar
