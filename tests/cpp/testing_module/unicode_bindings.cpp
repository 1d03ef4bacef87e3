// Test-only access to the Unicode tables: the class lookups and the NFC
// quick check and normalizer, each on a table loaded from a given file.
//
// The tables are wrapped in local types so that these bindings never clash
// with another part of the testing module that registers the table types.

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "unicode/nfc.h"
#include "../support/uniclass_queries.h"
#include "unicode/uniclass.h"

namespace py = pybind11;

namespace {

struct NfcHandle {
    fennimar::NfcTable table;
};

struct ClassHandle {
    bool five;
    fennimar::UniclassTable three_table;
    fennimar::UniclassO200kTable five_table;

    uint8_t bits(uint32_t c) const {
        return five ? fennimar::class_bits(five_table, c) : fennimar::class_bits(three_table, c);
    }
};

}  // namespace

void register_unicode_bindings(py::module_& m) {
    py::class_<NfcHandle>(m, "UnicodeNfcTable", "An NFC table loaded with load_nfc_table.")
        .def(py::init([](const std::string& path) {
                 return std::make_unique<NfcHandle>(NfcHandle{fennimar::load_nfc_table(path.c_str())});
             }),
             py::arg("path"))
        .def(
            "quick_check",
            [](const NfcHandle& h, const py::bytes& text) {
                std::string s = text;
                return fennimar::nfc_quick_check(h.table, s.data(), s.size());
            },
            py::arg("text"), "True when the text holds an unstable code point.")
        .def(
            "normalize",
            [](const NfcHandle& h, const py::bytes& text) {
                std::string s = text;
                std::string out;
                out.reserve(s.size() + 16);
                fennimar::nfc_normalize(h.table, s.data(), s.size(), out);
                return py::bytes(out);
            },
            py::arg("text"), "The NFC form of the text, as bytes.");

    py::class_<ClassHandle>(m, "UnicodeClassTable",
                            "A character class table: three classes, or five when five=True.")
        .def(py::init([](const std::string& path, bool five) {
                 auto h = std::make_unique<ClassHandle>();
                 h->five = five;
                 if (five) h->five_table = fennimar::load_uniclass_o200k(path.c_str());
                 else h->three_table = fennimar::load_uniclass(path.c_str());
                 return h;
             }),
             py::arg("path"), py::arg("five") = false)
        .def("class_bits", &ClassHandle::bits, py::arg("c"), "The CLASS_* bits of code point c.")
        .def(
            "all_class_bits",
            [](const ClassHandle& h) {
                // One byte per code point 0..0x10FFFF, for whole-table comparisons.
                std::string out(0x110000, '\0');
                for (uint32_t c = 0; c <= 0x10FFFF; ++c) out[c] = static_cast<char>(h.bits(c));
                return py::bytes(out);
            },
            "The class bits of every code point, one byte each.");
}
