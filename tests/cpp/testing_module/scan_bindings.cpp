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

#include "core/scanner_kind.h"
#include "scan/scan_pieces.h"
#include "unicode/uniclass.h"

namespace py = pybind11;
using namespace fennimar;

namespace {

// Tables are loaded once per path: the tests call in many thousand times.
template <class Table>
const Table& cached_table(const std::string& path, Table (*load)(const char*)) {
    // Each Table type gets its own map, as the static belongs to the template instantiation.
    // Entries are never evicted, so returned references stay valid, and a file changed later under
    // the same path is not read again. The map has no lock: callers here reach it with the GIL
    // held.
    static std::map<std::string, std::unique_ptr<Table>> cache;
    auto it = cache.find(path);
    // The load runs before emplace, so if it throws nothing is stored and the next call for that
    // path tries again.
    if (it == cache.end()) it = cache.emplace(path, std::make_unique<Table>(load(path.c_str()))).first;
    return *it->second;
}

// Sink called by the scanner once per piece. It keeps just the end: a piece at offset 3 with
// length 4 records 7. The vector is held by reference and must outlive the recorder.
struct EndRecorder {
    std::vector<uint32_t>& ends;
    void operator()(uint32_t offset, uint32_t length) { ends.push_back(offset + length); }
};

// Runs the scanner that production selects for the encoding's scanner name
// (through the same flags), loading only the table that scanner reads.
template <bool kFast>
void scan_into(const std::string& scanner, const std::string& uniclass_path, const std::string& uniclass_o200k_path,
               std::string_view data, std::vector<uint32_t>& ends) {
    const auto kind = scanner_from_name(scanner);
    // Rejected before any table is touched, so a misspelt scanner name gives ValueError rather
    // than a file error.
    if (!kind) throw py::value_error("unknown scanner: " + scanner);
    const ScannerFlags f = flags_of(*kind);
    // scan_pieces takes both tables by reference whichever scanner runs. These default-constructed
    // ones fill the slot of the table not in use, so the path for that table is never opened.
    static const UniclassTable no_uniclass;
    static const UniclassO200kTable no_uniclass_o200k;
    const bool five = uses_five_class_table(*kind);
    const UniclassTable& uniclass = five ? no_uniclass : cached_table<UniclassTable>(uniclass_path, load_uniclass);
    const UniclassO200kTable& uniclass_o200k =
        five ? cached_table<UniclassO200kTable>(uniclass_o200k_path, load_uniclass_o200k) : no_uniclass_o200k;
    EndRecorder sink{ends};
    // kFast is fixed at compile time while the scanner is picked by run-time flags. The narrowing
    // of the size relies on the length check in piece_ends.
    scan_pieces<kFast>(uniclass, uniclass_o200k, f.scan_o200k, f.scan_llama3, f.scan_qwen, f.scan_tekken,
                       reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()), sink);
}

std::vector<uint32_t> piece_ends(const std::string& scanner, std::string_view data,
                                 const std::string& uniclass_path, const std::string& uniclass_o200k_path,
                                 bool general_only) {
    // Offsets are recorded as 32-bit values, so a text of 2^32 bytes or more is refused here,
    // before the size is cast down.
    if (data.size() > 0xFFFFFFFFull) throw py::value_error("text too long");
    std::vector<uint32_t> ends;
    // Turns the run-time flag into the template argument: general_only=True selects kFast=false.
    // Running both on one text lets a test check that the fast paths cut the same pieces.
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
            // The view points into the Python bytes object without copying; `data` holds a
            // reference to it for the whole call, which keeps the view valid.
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
            // Results line up with `texts` by index. An error in one text ends the whole call, so
            // no partial list is returned.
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
