// Piece boundaries of the five scanners, for the Python tests that compare
// them with a regular-expression oracle. Each scanner runs with a recording
// sink instead of the piece encoders.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "scan/cl100k_scanner.h"
#include "scan/o200k_scanner.h"
#include "unicode/uniclass.h"

namespace py = pybind11;
using namespace fennimar;

namespace {

// Tables are loaded once per path: the tests call in many thousand times.
template <class Table>
const Table& cached_table(const std::string& path, Table (*load)(const char*)) {
    static std::map<std::string, std::unique_ptr<Table>> cache;
    auto it = cache.find(path);
    if (it == cache.end()) it = cache.emplace(path, std::make_unique<Table>(load(path.c_str()))).first;
    return *it->second;
}

struct EndRecorder {
    std::vector<uint32_t>& ends;
    void operator()(uint32_t offset, uint32_t length) { ends.push_back(offset + length); }
};

template <bool kFast>
void scan_into(std::string_view scanner, const std::string& uniclass_path, const std::string& uniclass_o200k_path,
               std::string_view data, std::vector<uint32_t>& ends) {
    const uint8_t* text = reinterpret_cast<const uint8_t*>(data.data());
    const uint32_t len = static_cast<uint32_t>(data.size());
    EndRecorder sink{ends};
    if (scanner == "o200k" || scanner == "tekken") {
        const auto& table = cached_table<UniclassO200kTable>(uniclass_o200k_path, load_uniclass_o200k);
        scan_o200k_family<kFast>(table, scanner == "o200k" ? O200kVariant::o200k : O200kVariant::tekken, text,
                                 len, sink);
        return;
    }
    Cl100kVariant v;
    if (scanner == "cl100k") v = Cl100kVariant::cl100k;
    else if (scanner == "llama3") v = Cl100kVariant::llama3;
    else if (scanner == "qwen") v = Cl100kVariant::qwen;
    else throw py::value_error("unknown scanner: " + std::string(scanner));
    const auto& table = cached_table<UniclassTable>(uniclass_path, load_uniclass);
    scan_cl100k_family<kFast>(table, v, text, len, sink);
}

std::vector<uint32_t> piece_ends(const std::string& scanner, std::string_view data,
                                 const std::string& uniclass_path, const std::string& uniclass_o200k_path,
                                 bool general_only) {
    if (data.size() > 0xFFFFFFFFull) throw py::value_error("text too long");
    std::vector<uint32_t> ends;
    if (general_only) scan_into<false>(scanner, uniclass_path, uniclass_o200k_path, data, ends);
    else scan_into<true>(scanner, uniclass_path, uniclass_o200k_path, data, ends);
    return ends;
}

}  // namespace

void register_scan_bindings(py::module_& m) {
    m.def(
        "pieces",
        [](const std::string& scanner, py::bytes data, const std::string& uniclass_path,
           const std::string& uniclass_o200k_path, bool general_only) {
            return piece_ends(scanner, std::string_view(data), uniclass_path, uniclass_o200k_path, general_only);
        },
        py::arg("scanner"), py::arg("data"), py::arg("uniclass_path"), py::arg("uniclass_o200k_path"),
        py::arg("general_only") = false,
        "End offsets (bytes) of the pieces the named scanner cuts `data` into; general_only skips the ASCII "
        "fast paths.");
    m.def(
        "pieces_many",
        [](const std::string& scanner, const std::vector<py::bytes>& texts, const std::string& uniclass_path,
           const std::string& uniclass_o200k_path, bool general_only) {
            std::vector<std::vector<uint32_t>> all;
            all.reserve(texts.size());
            for (const py::bytes& t : texts)
                all.push_back(
                    piece_ends(scanner, std::string_view(t), uniclass_path, uniclass_o200k_path, general_only));
            return all;
        },
        py::arg("scanner"), py::arg("texts"), py::arg("uniclass_path"), py::arg("uniclass_o200k_path"),
        py::arg("general_only") = false, "pieces() for each of several texts.");
}
