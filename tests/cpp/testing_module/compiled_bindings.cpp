// Compiled files: the tokenizer built straight from the data files (never
// compiled), to compare with the one mapped from a compiled file.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "compiled/checksum.h"
#include "core/tokenizer.h"

namespace py = pybind11;

void register_compiled_bindings(py::module_& m) {
    m.def(
        "encode_uncompiled",
        [](const std::string& name, const std::string& data_dir, const std::vector<std::string>& texts) {
            const auto t = fennimar::Tokenizer::load(data_dir, name);
            std::vector<std::vector<uint32_t>> out;
            for (const std::string& text : texts) out.push_back(t->encode_with_special(text));
            return out;
        },
        py::arg("name"), py::arg("data_dir"), py::arg("texts"),
        "Ids of each text (special tokens recognised) from a tokenizer built from the data files.");
    m.def(
        "xxh64",
        [](const py::bytes& data, uint64_t seed) {
            const std::string s = data;
            return fennimar::xxh64(s.data(), s.size(), seed);
        },
        py::arg("data"), py::arg("seed") = 0, "The compiled files' checksum function.");
}
