// _fennimar_testing: internals exposed to the Python tests only (piece
// boundaries, piece encoders, NFC, the built-in encodings table). Built in developer mode, never installed.

#include <pybind11/pybind11.h>

namespace py = pybind11;

void register_scan_bindings(py::module_& m);
void register_bpe_bindings(py::module_& m);
void register_unicode_bindings(py::module_& m);
void register_catalog_bindings(py::module_& m);

PYBIND11_MODULE(_fennimar_testing, m) {
    register_scan_bindings(m);
    register_bpe_bindings(m);
    register_unicode_bindings(m);
    register_catalog_bindings(m);
}
