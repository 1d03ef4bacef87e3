// Pickling a Tokenizer: the state is small (encoding name, data directory and
// the digest of the compiled tables), and unpickling opens the encoding
// again in the receiving process, where its compiled file is shared with
// every other process that maps it. A receiving process whose files give
// other tables refuses, rather than give other ids.

#include <stdexcept>

#include "python/py_tokenizer.h"

namespace fennimar {

py::tuple PyTokenizer::get_state() const {
    return py::make_tuple(tok->name, tok->data_dir, py::int_(tok->tables_digest));
}

std::unique_ptr<PyTokenizer> PyTokenizer::from_state(const py::tuple& state) {
    // The state may come from anywhere pickles come from: every field is
    // checked, with a message that says which is wrong.
    const auto refuse = [](const std::string& why) {
        throw std::runtime_error("fennimar: not a pickled Tokenizer (" + why + ")");
    };
    if (state.size() != 3) refuse("a state of 3 fields was expected");
    if (!PyUnicode_Check(state[0].ptr()) || !PyUnicode_Check(state[1].ptr()))
        refuse("the encoding name and data directory must be str");
    PyObject* digest_obj = state[2].ptr();
    if (!PyLong_Check(digest_obj) || PyBool_Check(digest_obj)) refuse("the digest must be an int");
    const unsigned long long digest = PyLong_AsUnsignedLongLong(digest_obj);
    if (digest == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        refuse("the digest must be in [0, 2**64)");
    }
    const auto name = state[0].cast<std::string>();
    const auto data_dir = state[1].cast<std::string>();
    if (name.find('\0') != std::string::npos || data_dir.find('\0') != std::string::npos)
        refuse("a NUL character in the encoding name or data directory");
    // The pickling process's data directory first; the receiving process's
    // own default when that one is missing here.
    std::unique_ptr<PyTokenizer> t;
    try {
        t = std::make_unique<PyTokenizer>(name, data_dir);
    } catch (const std::runtime_error&) {
        if (default_datadir().empty() || default_datadir() == data_dir) throw;
        t = std::make_unique<PyTokenizer>(name, default_datadir());
    }
    if (t->tok->tables_digest != digest)
        throw std::runtime_error("fennimar: cannot unpickle the " + name + " tokenizer: the data files in " +
                                 t->tok->data_dir +
                                 " give different tables than where it was pickled (it would give other ids)");
    return t;
}

}  // namespace fennimar
