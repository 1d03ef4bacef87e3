// The C++ table of built-in encodings, for the test that holds it equal to
// the Python package's catalogue.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "core/builtin_encodings.h"

namespace py = pybind11;

namespace {

// Builds a fresh list on each call, one dict per entry in the order of kBuiltinEncodings. The keys
// are what the Python side compares by, so renaming one changes the contract with the test.
py::list builtin_encoding_table() {
    py::list rows;
    for (const fennimar::BuiltinEncoding& e : fennimar::kBuiltinEncodings) {
        std::vector<std::string> aliases;
        // Unused alias slots are null and must be skipped, as a std::string cannot be built from a
        // null pointer.
        for (const char* a : e.aliases)
            if (a != nullptr) aliases.emplace_back(a);
        // Order matters in a list comparison: vocabulary, special tokens, class table, then the
        // NFC table only when the encoding normalises, giving three or four names.
        std::vector<std::string> files = {e.vocab_file, e.special_file, fennimar::class_table_file(e.scanner)};
        if (e.nfc) files.emplace_back(fennimar::kNfcTableFile);
        py::dict row;
        row["name"] = e.name;
        row["aliases"] = aliases;
        row["files"] = files;
        row["scanner"] = fennimar::scanner_name(e.scanner);
        row["nfc"] = e.nfc;
        row["id_offset"] = e.id_offset;
        rows.append(row);
    }
    return rows;
}

}  // namespace

void register_catalog_bindings(py::module_& m) {
    m.def("builtin_encoding_table", &builtin_encoding_table,
          "The built-in encodings as loading reads them: dicts of name, aliases, files, scanner, nfc, id_offset.");
    m.def("unknown_encoding_message", &fennimar::unknown_encoding_message, py::arg("name"),
          "The text of the error for an encoding name that is neither built in nor defined.");
}
