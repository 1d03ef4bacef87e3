// Arrow in and out through the Arrow PyCapsule interface: any object with
// __arrow_c_array__ or __arrow_c_stream__ (pyarrow, Polars, DuckDB,
// nanoarrow, ...) hands its text column to encode_arrow and count_arrow in
// place, and the ids come back as a TokenLists object that exports itself
// the same way. The reading and writing of the interface's structs is in
// src/arrow/; this file moves them in and out of capsules.

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "arrow/encode_column.h"
#include "arrow/text_column.h"
#include "arrow/token_lists.h"
#include "python/py_int_args.h"
#include "python/py_interrupt.h"
#include "python/py_text.h"
#include "python/py_tokenizer.h"

namespace fennimar {
namespace {

// The token ids of an encode_arrow call, for Python: an Arrow list array
// through __arrow_c_array__, and numpy views of its buffers.
struct PyTokenLists {
    // Shared rather than copied: each view made by buffer_view takes its own reference, so the
    // buffers outlive this object for as long as a view is in use. They are const because several
    // readers may look at the same memory.
    std::shared_ptr<const TokenLists> lists;
    // Leaves the stored ids alone: it only feeds default_layout on export, so the tokens view is
    // the same for either setting.
    bool signed_ids = false;
};

// Borrows the struct inside a capsule. The capsule still owns it and keeps its destructor, so a
// caller must keep the capsule alive while it uses the pointer.
template <class T>
T* capsule_struct(py::handle capsule, const char* name) {
    // PyCapsule_IsValid answers false, without setting a Python error, for an object that is no
    // capsule at all, so this one test covers both mistakes and the cast below is reached only
    // when the name vouches for the type.
    if (!PyCapsule_IsValid(capsule.ptr(), name))
        throw py::type_error(std::string("fennimar: expected a PyCapsule named \"") + name + "\" from the Arrow producer");
    return static_cast<T*>(PyCapsule_GetPointer(capsule.ptr(), name));
}

std::string column_name(const py::object& column) {
    if (column.is_none()) return "";
    // Checked before the cast so that an int, say, gets a TypeError naming the argument instead of
    // the binding layer's general cast error.
    if (!py::isinstance<py::str>(column))
        throw py::type_error(std::string("column must be a str, not ") + Py_TYPE(column.ptr())->tp_name);
    return column.cast<std::string>();
}

// The texts of an object of the Arrow PyCapsule interface, in place. The
// column owns (and, when destroyed, releases) what the producer exported;
// destroy it with the interpreter lock held, as a producer's release may
// need it.
TextColumn column_from_object(const py::handle& obj, const py::object& column) {
    // Settled before the producer is asked for anything, so a wrong column argument costs no
    // export.
    const std::string name = column_name(column);
    // Tried first: an object that offers both methods is read here as a single chunk and its
    // stream is not asked for.
    if (py::hasattr(obj, "__arrow_c_array__")) {
        // Must stay in scope until both structs are taken over: it holds the capsules, and the
        // pointers below point into memory that belongs to them.
        const py::object pair = obj.attr("__arrow_c_array__")();
        if (!py::isinstance<py::tuple>(pair) || py::len(pair) != 2)
            throw py::type_error("fennimar: __arrow_c_array__ did not return a (schema, array) pair of capsules");
        const py::tuple capsules = pair;
        // Both capsules are checked before either struct is taken over. If the second is wrong,
        // the exception leaves both with their capsules, whose own destructors then release them.
        auto* schema_struct = capsule_struct<ArrowSchema>(capsules[0], "arrow_schema");
        auto* array_struct = capsule_struct<ArrowArray>(capsules[1], "arrow_array");
        OwnedSchema schema(schema_struct);
        OwnedArray array(array_struct);
        TextColumn result(std::move(schema), name);
        result.add_chunk(std::move(array));
        return result;
    }
    if (py::hasattr(obj, "__arrow_c_stream__")) {
        // A named local, so that the struct is still there when OwnedStream is made from it; the
        // stream is then passed on by move.
        const py::object capsule = obj.attr("__arrow_c_stream__")();
        OwnedStream stream(capsule_struct<ArrowArrayStream>(capsule, "arrow_array_stream"));
        return TextColumn::from_stream(std::move(stream), name);
    }
    throw py::type_error(
        std::string("fennimar: expected Arrow texts (an object with __arrow_c_array__ or __arrow_c_stream__: a "
                    "pyarrow Array, ChunkedArray or Table, a Polars Series, a DuckDB relation, ...), got ") +
        Py_TYPE(obj.ptr())->tp_name + " (pyarrow.array(values) makes one)");
}

// The match is exact, so "Int32" or "u32" raises ValueError and cannot silently fall back to
// uint32.
bool signed_ids_arg(const std::string& id_type) {
    if (id_type == "uint32") return false;
    if (id_type == "int32") return true;
    throw py::value_error("id_type must be \"uint32\" or \"int32\", not \"" + id_type + "\"");
}

// nullopt means no limit and is not the same as 0, which is passed on as a real limit.
std::optional<uint64_t> limit_arg(const py::object& limit) {
    if (limit.is_none()) return std::nullopt;
    return int_arg(limit, "limit", 0, UINT64_MAX);
}

template <class T>
void delete_exported(PyObject* capsule, const char* name) {
    auto* s = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
    // A capsule destructor has no caller to raise to, so the error that PyCapsule_GetPointer sets
    // is cleared; left behind, it would surface in unrelated Python code.
    if (s == nullptr) {
        PyErr_Clear();
        return;
    }
    if (s->release != nullptr) s->release(s);  // not taken over by a consumer
    // The struct came from make_unique in arrow_c_array. A consumer moves the contents out and
    // sets release to null, but the emptied struct stays with the capsule, so it is freed in both
    // cases.
    delete s;
}

// A capsule destructor is a plain function pointer that receives only the capsule, hence one
// function per type. The name here must equal the one given in arrow_c_array, or the lookup fails
// and nothing is freed.
void delete_schema_capsule(PyObject* capsule) { delete_exported<ArrowSchema>(capsule, "arrow_schema"); }
void delete_array_capsule(PyObject* capsule) { delete_exported<ArrowArray>(capsule, "arrow_array"); }

// Starts from the layout chosen by id_type and lets the consumer's schema replace it only if
// requested_layout agrees. A request that is turned down is no error: the interface treats it as
// best effort. Each call builds fresh structs over the same lists.
py::tuple arrow_c_array(const PyTokenLists& self, const py::object& requested_schema) {
    ListLayout layout = default_layout(*self.lists, self.signed_ids);
    if (!requested_schema.is_none()) {
        // Kept apart from layout, so a request that is turned down cannot leave the default partly
        // overwritten.
        ListLayout asked;
        if (requested_layout(*capsule_struct<ArrowSchema>(requested_schema, "arrow_schema"), *self.lists, asked))
            layout = asked;
    }
    auto schema = std::make_unique<ArrowSchema>();
    auto array = std::make_unique<ArrowArray>();
    // The shared_ptr goes along so that the exported array can keep the buffers alive after the
    // Python TokenLists is gone.
    export_token_lists(self.lists, layout, schema.get(), array.get());
    // Each capsule owns its struct from here: made one at a time, so that a
    // failure leaves nothing unowned.
    py::capsule array_capsule(array.get(), "arrow_array", delete_array_capsule);
    // The capsule holds the pointer now, so the unique_ptr lets go; if both kept it, the struct
    // would be deleted twice.
    array.release();
    py::capsule schema_capsule(schema.get(), "arrow_schema", delete_schema_capsule);
    schema.release();
    // The interface fixes the order as schema, then array, the reverse of the order in which they
    // are made here.
    return py::make_tuple(schema_capsule, array_capsule);
}

// A read-only numpy view of one of the lists' buffers, keeping them alive.
template <class T>
py::array buffer_view(const PyTokenLists& self, const std::vector<T>& buffer) {
    // A heap copy of the shared_ptr becomes the numpy array's base object; its deleter drops the
    // reference once the last array built on it is gone.
    auto* keep = new std::shared_ptr<const TokenLists>(self.lists);
    py::capsule base(keep, [](void* p) { delete static_cast<std::shared_ptr<const TokenLists>*>(p); });
    // With a base given, array_t wraps buffer.data() in place; without one it would copy. The
    // buffer must therefore belong to self.lists, which the base keeps alive.
    py::array_t<T> view(static_cast<py::ssize_t>(buffer.size()), buffer.data(), base);
    view.attr("setflags")(py::arg("write") = false);
    return view;
}

// Arguments are converted with the interpreter lock held, the encoding runs without it, and the
// result is wrapped once it is back. The input column is declared outside the inner block, so its
// release runs with the lock held.
PyTokenLists encode_arrow(py::handle self_obj, const py::object& texts, const py::object& column,
                          const py::object& threads_obj, bool with_special, const std::string& id_type) {
    const Tokenizer& tok = *built(self_obj).tok;
    const uint32_t threads = thread_count_arg(threads_obj);
    const bool signed_ids = signed_ids_arg(id_type);
    const TextColumn input = column_from_object(texts, column);
    auto lists = std::make_shared<TokenLists>();
    {
        // The braces bound the time without the lock. It is taken back at the closing brace, also
        // when the encoding throws, so the exception is translated with the lock held.
        EncodeWithoutLock release;
        *lists = encode_text_column(tok, input, threads, with_special);
    }
    return PyTokenLists{std::move(lists), signed_ids};
}

// Copies into memory that numpy owns, so unlike buffer_view it needs no base object.
py::array_t<int64_t> counts_array(std::vector<int64_t>&& counts) {
    py::array_t<int64_t> out(static_cast<py::ssize_t>(counts.size()));
    std::copy(counts.begin(), counts.end(), out.mutable_data());
    return out;
}

py::array_t<int64_t> count_arrow(py::handle self_obj, const py::object& texts, const py::object& column,
                                 const py::object& limit_obj, const py::object& threads_obj) {
    const Tokenizer& tok = *built(self_obj).tok;
    const uint32_t threads = thread_count_arg(threads_obj);
    const std::optional<uint64_t> limit = limit_arg(limit_obj);
    const TextColumn input = column_from_object(texts, column);
    std::vector<int64_t> counts;
    {
        EncodeWithoutLock release;
        counts = count_text_column(tok, input, threads, limit);
    }
    return counts_array(std::move(counts));
}

py::array_t<int64_t> count_batch(py::handle self_obj, const py::object& texts_obj, const py::object& limit_obj,
                                 const py::object& threads_obj) {
    const Tokenizer& tok = *built(self_obj).tok;
    const uint32_t threads = thread_count_arg(threads_obj);
    const std::optional<uint64_t> limit = limit_arg(limit_obj);
    PyObject* o = texts_obj.ptr();
    // A str is itself a sequence and would be counted character by character, so it is refused by
    // name. A generator or a set fails the sequence test, as the length is needed up front.
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PySequence_Check(o))
        throw py::type_error(std::string("texts must be a sequence of str, not ") + Py_TYPE(o)->tp_name);
    const py::sequence seq = py::reinterpret_borrow<py::sequence>(texts_obj);
    std::vector<std::string_view> views(seq.size());
    // keep[i] holds the object that views[i] points into. The local item goes at the end of each
    // turn and may be the only reference to a text the sequence made on the fly, so keep has to
    // outlast the counting below.
    std::vector<py::object> keep(seq.size());
    for (size_t i = 0; i < views.size(); ++i) {
        const py::object item = seq[i];
        const std::string what = "texts[" + std::to_string(i) + "]";
        if (!text_view(item, what, views[i], keep[i]))
            throw py::type_error(what + " must be str or bytes, not " + std::string(Py_TYPE(item.ptr())->tp_name));
    }
    std::vector<int64_t> counts;
    {
        EncodeWithoutLock release;
        counts = count_texts(tok, views, threads, limit);
    }
    return counts_array(std::move(counts));
}

}  // namespace

void register_arrow_members(py::module_& m, py::class_<PyTokenizer>& cls) {
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            // An exception that matches none of the handlers leaves the lambda again, and pybind11
            // then offers it to the translators registered before this one.
            if (p) std::rethrow_exception(p);
        } catch (const ArrowTypeError& e) {
            PyErr_SetString(PyExc_TypeError, e.what());
        } catch (const ArrowInputError& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const InvalidUtf8Row& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        }
    });

    // Registered before encode_arrow is bound below, so that pybind11 already knows the type's
    // Python name when it writes that method's signature.
    py::class_<PyTokenLists>(m, "TokenLists",
                             "Token ids of many texts: an Arrow list array (list<uint32> by default) that "
                             "pyarrow, Polars, DuckDB and other Arrow libraries import without a copy through "
                             "__arrow_c_array__; row i is tokens[offsets[i]:offsets[i + 1]].")
        .def("__arrow_c_array__", &arrow_c_array, py::arg("requested_schema") = py::none(),
             "The (schema, array) capsules of the Arrow PyCapsule interface.")
        .def("__len__", [](const PyTokenLists& self) { return self.lists->rows(); })
        .def_property_readonly(
            "tokens", [](const PyTokenLists& self) { return buffer_view(self, self.lists->ids); },
            "Every row's ids back to back (uint32, read-only, shared with the lists).")
        .def_property_readonly(
            "offsets", [](const PyTokenLists& self) { return buffer_view(self, self.lists->offsets); },
            "Row boundaries into tokens (int64, one more than the rows).")
        .def_property_readonly("null_count", [](const PyTokenLists& self) { return self.lists->null_count; })
        .def("__repr__", [](const PyTokenLists& self) {
            return "<fennimar.TokenLists rows=" + std::to_string(self.lists->rows()) +
                   " ids=" + std::to_string(self.lists->ids.size()) + ">";
        });

    cls.def("encode_arrow", &encode_arrow, py::arg("texts"), py::kw_only(), py::arg("column") = py::none(),
            py::arg("threads") = 0, py::arg("with_special") = false, py::arg("id_type") = "uint32",
            "Encode every text of an Arrow array (string, binary, their large and view forms, or a dictionary "
            "of them; a chunked array, a stream, or the `column` of a table) -> TokenLists, read in place. "
            "Null rows stay null; a string row that is not valid UTF-8 raises ValueError naming the row. "
            "id_type=\"int32\" exports list<int32> for readers without unsigned types.");
    cls.def("count_arrow", &count_arrow, py::arg("texts"), py::kw_only(), py::arg("column") = py::none(),
            py::arg("limit") = py::none(), py::arg("threads") = 0,
            "Number of ids encode_ordinary gives for each text of an Arrow array -> numpy int64 (0 for a "
            "null row), keeping no ids. With a limit, a count may stop once it passes the limit.");
    cls.def("count_batch", &count_batch, py::arg("texts"), py::kw_only(), py::arg("limit") = py::none(),
            py::arg("threads") = 0,
            "Number of ids encode_ordinary gives for each of many texts -> numpy int64, keeping no ids.");
}

}  // namespace fennimar
