// The extension module _fennimar: version, the default data directory and the
// Tokenizer class with every member registered in order.

#include <pybind11/stl.h>

#include "compiled/compiled_store.h"
#include "core/errors.h"
#include "python/py_built.h"
#include "python/py_interrupt.h"
#include "python/py_tokenizer.h"

namespace fennimar {

// The function-local static is created on first use and returned by reference, so the assignment
// in _set_datadir changes the string that later PyTokenizer constructions read. It starts empty
// and is shared by the whole process.
std::string& default_datadir() {
    static std::string dir;
    return dir;
}

// An empty data_dir selects the default directory, read at the moment of construction: setting
// another default later matters only to tokenizers built after that.
PyTokenizer::PyTokenizer(const std::string& encoding, const std::string& data_dir)
    : tok(Tokenizer::open(data_dir.empty() ? default_datadir() : data_dir, encoding)) {}

// Every member is bound through `initialized`, which takes self as a plain
// object and reaches the PyTokenizer only once __init__ has built it.
PyTokenizer& built(py::handle self) {
    return built_instance<PyTokenizer>(
        self, "fennimar.Tokenizer",
        "create one with fennimar.get_encoding(name) or fennimar.Tokenizer(encoding)");
}

}  // namespace fennimar

namespace py = pybind11;
using fennimar::built;
using fennimar::PyTokenizer;

namespace {

// R and Args are deduced from the member pointer, so a bound member must not be overloaded. The
// lambda has the member's own parameters with self in front; pybind11 accounts for self, and the
// py::arg entries at each binding must match the remaining parameters in number and order.
template <class R, class... Args>
auto initialized(R (PyTokenizer::*member)(Args...)) {
    // The explicit -> R keeps a reference return type a reference, where plain deduction would
    // drop it. std::forward moves arguments the member takes by value and passes references
    // through unchanged.
    return [member](py::handle self, Args... args) -> R { return (built(self).*member)(std::forward<Args>(args)...); };
}

// Const members have a different pointer type, so they need this second overload; the right one is
// picked by the member's constness.
template <class R, class... Args>
auto initialized(R (PyTokenizer::*member)(Args...) const) {
    return [member](py::handle self, Args... args) -> R { return (built(self).*member)(std::forward<Args>(args)...); };
}

}  // namespace

// default_datadir() is one string per process, which separate interpreters would share, so the
// module declares that it does not support them.
PYBIND11_MODULE(_fennimar, m, py::multiple_interpreters::not_supported()) {
    // Only fennimar::KeyError is caught here. Any other exception leaves the lambda again, and
    // pybind11 then offers it to the next translator, down to its built-in ones.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const fennimar::KeyError& e) {
            PyErr_SetString(PyExc_KeyError, e.what());
        }
    });

    // Module initialization runs on the importing thread, so that is the thread this call sees.
    fennimar::remember_main_thread();
    m.attr("__version__") = FENNIMAR_VERSION;  // from pyproject.toml, through CMake
    // The unnamed py::arg() makes the path positional only.
    m.def("_set_datadir", [](const std::string& path) { fennimar::default_datadir() = path; }, py::arg());
    // How this build's compiled files end, for `fennimar clean` to tell them from other builds'.
    m.attr("_compiled_file_suffix") = fennimar::compiled_file_suffix();
    // The file name this build gives an encoding's compiled file, for shipping it to other machines.
    m.def("_compiled_file_name", &fennimar::compiled_file_name, py::arg("encoding"));

    py::class_<PyTokenizer> cls(m, "Tokenizer");
    // Leaving out data_dir passes "", which the constructor replaces with the default directory.
    cls.def(py::init<const std::string&, const std::string&>(), py::arg("encoding"), py::arg("data_dir") = "");
    // Default values are converted to Python objects once, at registration, so every call that
    // omits allowed_special receives the same set object; encode must not modify it.
    cls.def("encode", initialized(&PyTokenizer::encode), py::arg("text"), py::kw_only(),
            py::arg("allowed_special") = py::set(), py::arg("disallowed_special") = "all",
            "Encode text to token ids. By default a special-token string in the input raises ValueError; "
            "pass allowed_special=\"all\" (or a set of tokens) to encode specials as their ids, or use "
            "encode_ordinary() to treat them as text. disallowed_special=() disables the check.");
    cls.def("encode_ordinary", initialized(&PyTokenizer::encode_ordinary), py::arg("text"),
            "Encode text to token ids, treating special-token strings as plain text (never raises).");
    cls.def("encode_with_special", initialized(&PyTokenizer::encode_with_special), py::arg("text"),
            "Encode, turning every known special-token string into its id (== encode(text, "
            "allowed_special=\"all\")).");
    // Bound to the same member as encode_with_special, so the two names cannot drift apart.
    cls.def("encode_with_special_tokens", initialized(&PyTokenizer::encode_with_special), py::arg("text"),
            "Alias of encode_with_special().");
    cls.def("encode_single_token", initialized(&PyTokenizer::encode_single_token), py::arg("text_or_bytes"),
            "Id of a piece that is exactly one token (str or bytes); KeyError otherwise.");
    cls.def("is_special_token", initialized(&PyTokenizer::is_special_token), py::arg("id"),
            "True iff the id is one of this encoding's special tokens.");
    cls.def("decode_batch", initialized(&PyTokenizer::decode_batch), py::arg("batch"), py::arg("errors") = "replace",
            "Decode many id lists -> list[str].");
    cls.def("token_byte_values", initialized(&PyTokenizer::token_byte_values),
            "List of the base vocabulary's token byte-strings, indexed by rank.");
    // Texts that give 3, 0 and 2 tokens have offsets [0, 3, 3, 5]: one entry more than there are
    // texts, and the empty document is tokens[3:3].
    cls.def("encode_batch", initialized(&PyTokenizer::encode_batch), py::arg("texts"), py::arg("threads") = 0,
            py::arg("with_special") = false,
            "Encode many texts in parallel -> (tokens uint32[], offsets int64[]); doc i is "
            "tokens[offsets[i]:offsets[i+1]]. with_special=True parses special-token strings "
            "(chat-templated data).");
    cls.def("count", initialized(&PyTokenizer::count), py::arg("text"), py::arg("limit") = py::none());
    cls.def("decode", initialized(&PyTokenizer::decode), py::arg("ids"), py::arg("errors") = "replace",
            "Decode ids to str. Unknown ids raise KeyError; tokens that split a UTF-8 character decode "
            "per `errors` (default 'replace').");
    cls.def("decode_bytes", initialized(&PyTokenizer::decode_bytes), py::arg("ids"),
            "Decode ids -> exact bytes (lossless). Unknown ids raise KeyError.");
    cls.def("decode_single_token_bytes", initialized(&PyTokenizer::decode_single_token_bytes), py::arg("id"),
            "Bytes of one token id (KeyError if unknown).");
    // The getter runs on each access, so a missing token raises KeyError from the attribute read
    // itself; hasattr() does not swallow that, as it handles only AttributeError.
    cls.def_property_readonly("eot_token", initialized(&PyTokenizer::eot_token),
                              "Id of the end-of-text special token (KeyError if the encoding has none).");
    cls.def_property_readonly("special_tokens_set", initialized(&PyTokenizer::special_tokens_set),
                              "The special-token strings of this encoding, as a set.");
    cls.def_property_readonly("name", initialized(&PyTokenizer::name));
    cls.def_property_readonly("_tables_origin", initialized(&PyTokenizer::tables_origin),
                              "\"compiled file\" when the tables were mapped from a compiled file written "
                              "before, \"data files\" when this process built them.");
    // This is a bound on ids and not a count of tokens, since unused ids below the maximum are
    // included. For cl100k the highest id is 100276.
    cls.def_property_readonly("n_vocab", initialized(&PyTokenizer::n_vocab),
                              "Max token id + 1, specials included (cl100k -> 100277).");
    cls.def_property_readonly("max_token_value", initialized(&PyTokenizer::max_token_value),
                              "Highest token id, specials included (== n_vocab - 1).");
    cls.def("__repr__", initialized(&PyTokenizer::repr));
    // Unpickling skips __init__: from_state supplies the PyTokenizer for the new object. pybind11
    // requires get_state's return type to match the tuple taken here, so the two must change
    // together.
    cls.def(py::pickle([](py::handle self) { return built(self).get_state(); },
                       [](const py::tuple& state) { return PyTokenizer::from_state(state); }));
    // These calls add further members to the class, so cls must already exist; those given m can
    // also add names to the module.
    fennimar::register_budget_members(m, cls);
    fennimar::register_chat_members(cls);
    fennimar::register_arrow_members(m, cls);
    fennimar::register_tiktoken_members(cls);
}
