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
    if (state.size() != 3) throw std::runtime_error("fennimar: not a pickled Tokenizer");
    const auto name = state[0].cast<std::string>();
    const auto data_dir = state[1].cast<std::string>();
    const auto digest = state[2].cast<uint64_t>();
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
