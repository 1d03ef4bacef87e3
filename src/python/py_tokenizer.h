#pragma once
// PyTokenizer: the object each Python Tokenizer holds. It owns the built
// fennimar::Tokenizer and carries the Python-facing method bodies: argument
// handling, the interpreter lock, and building Python results.

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/tokenizer.h"
#include "python/py_ids.h"
#include "python/py_text.h"
#include "python/py_token_id.h"

namespace fennimar {

namespace py = pybind11;

struct PyTokenizer {
    std::unique_ptr<Tokenizer> tok;
    IntCache ints;  // result lists reuse one int object per id

    PyTokenizer(const std::string& encoding, const std::string& data_dir);

    // ---- pickling (py_pickle.cpp) ----
    py::tuple get_state() const;
    static std::unique_ptr<PyTokenizer> from_state(const py::tuple& state);

    // ---- encode (bodies in py_encode.cpp) ----
    py::list encode(const TextArg& text, const py::object& allowed_special, const py::object& disallowed_special);
    py::list encode_ordinary(const StreamedTextArg& text);
    py::list encode_with_special(const TextArg& text);
    size_t count(const StreamedTextArg& text, const py::object& limit) const;
    uint32_t encode_single_token(const py::object& text_or_bytes) const;
    py::tuple encode_batch(const py::object& texts, const py::object& threads, bool with_special) const;

    // ---- decode and introspection (bodies in py_decode.cpp) ----
    py::str decode(const py::object& ids, const std::string& errors) const;
    py::bytes decode_bytes(const py::object& ids) const;
    py::list decode_batch(const py::object& batch, const std::string& errors) const;
    py::bytes decode_single_token_bytes(TokenIdArg id) const;
    py::list token_byte_values() const;
    py::set special_tokens_set() const;
    std::string repr() const;

    // ---- accessors ----
    bool is_special_token(TokenIdArg id) const { return tok->is_special_token(id.id); }
    uint32_t eot_token() const { return tok->eot_token(); }
    uint64_t n_vocab() const { return tok->n_vocab(); }
    uint32_t max_token_value() const { return tok->max_token_value(); }
    std::string name() const { return tok->name; }
    std::string tables_origin() const { return tok->built_tables ? "data files" : "compiled file"; }
};

// The PyTokenizer of a Python Tokenizer whose __init__ has run; TypeError for
// any other object (bodies in module.cpp).
PyTokenizer& built(py::handle self);

// The allowed set of an encode call from its allowed_special and
// disallowed_special arguments, after raising ValueError for a disallowed
// special token in text. Needs the interpreter lock.
SpecialSet checked_allowed_special(const Tokenizer& t, std::string_view text, const py::object& allowed_special,
                                   const py::object& disallowed_special);

// Registers encode_with_offsets, chunk, chunk_batch, truncate and
// stream_decoder on the Tokenizer class, and the StreamDecoder class.
void register_budget_members(py::module_& m, py::class_<PyTokenizer>& cls);

// Registers encode_chat, count_chat, render_chat and encode_chat_batch (py_chat.cpp).
void register_chat_members(py::class_<PyTokenizer>& cls);

// Registers encode_arrow, count_arrow and count_batch on the Tokenizer
// class, and the TokenLists class (py_arrow.cpp).
void register_arrow_members(py::module_& m, py::class_<PyTokenizer>& cls);

// Registers tiktoken's encode_to_numpy, encode_ordinary_batch,
// decode_with_offsets, decode_tokens_bytes, decode_bytes_batch and get_vocab
// (py_tiktoken_api.cpp).
void register_tiktoken_members(py::class_<PyTokenizer>& cls);

// The process-wide data directory that construction falls back to when its
// data_dir argument is empty. Serialised by the interpreter lock.
std::string& default_datadir();

}  // namespace fennimar
