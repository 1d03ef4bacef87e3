// The vocabulary, the piece index and the piece encoders, exposed to the
// Python tests so they can compare them with a Python reference. Ranks are
// Python ints; "no rank" is None.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bpe/piece_encoder.h"
#include "vocab/vocabulary.h"

namespace py = pybind11;
using fennimar::Vocabulary;

namespace {

// Ranks cross into Python through this wherever the sentinel may turn up: kNoRank becomes an empty
// optional, which pybind11 hands over as None, so a test cannot mistake the sentinel for a real
// rank.
std::optional<uint32_t> rank_or_none(uint32_t r) {
    if (r == fennimar::kNoRank) return std::nullopt;
    return r;
}

const uint8_t* bytes_ptr(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
// The lookups and encoders below are given 32-bit lengths. Without the check, a piece of exactly
// 2^32 bytes would wrap to length 0; 0xFFFFFFFF bytes is the longest accepted. pybind11 turns the
// exception into ValueError.
uint32_t size32(const std::string& s) {
    if (s.size() > 0xFFFFFFFFu) throw std::invalid_argument("piece longer than 4 GiB");
    return static_cast<uint32_t>(s.size());
}

// Guards the methods that index tables by a rank taken straight from Python, since operator[] and
// pointer arithmetic do no checking of their own. base_count is an exclusive bound: with 256
// ranks, 255 passes and 256 raises IndexError.
void check_rank(const Vocabulary& v, uint32_t r) {
    if (r >= v.base_count) throw py::index_error("rank out of range");
}

// encode_piece expects the caller to have found the first token already, so longest_prefix runs
// first on the same bytes and length, and its result is passed in unchanged, even if it is
// kNoRank.
std::vector<uint32_t> encode(const Vocabulary& v, const std::string& piece) {
    std::vector<uint32_t> out;
    const uint32_t n = size32(piece);
    fennimar::encode_piece(v, bytes_ptr(piece), n, v.longest_prefix(bytes_ptr(piece), n), out);
    return out;
}

// Unlike encode, this passes no first token: encode_piece_utf8 gets only the bytes and the length.
std::vector<uint32_t> encode_utf8(const Vocabulary& v, const std::string& piece) {
    std::vector<uint32_t> out;
    fennimar::encode_piece_utf8(v, bytes_ptr(piece), size32(piece), out);
    return out;
}

}  // namespace

void register_bpe_bindings(py::module_& m) {
    py::class_<Vocabulary>(m, "Vocabulary", "A loaded base vocabulary with its piece index and merge tables.")
        .def_readonly("base_count", &Vocabulary::base_count)
        .def_property_readonly("memo_bytes", [](const Vocabulary& v) { return v.merges.pair_memo.size() * 8; })
        .def("token_bytes",
             [](const Vocabulary& v, uint32_t r) {
                 check_rank(v, r);
                 // Built from pointer and length, so a token containing a zero byte keeps its full
                 // length, and one that is not valid UTF-8 still comes back intact as bytes.
                 return py::bytes(reinterpret_cast<const char*>(v.bytes_of(r)), v.length_of(r));
             })
        .def("rank_of",
             [](const Vocabulary& v, const std::string& s) -> std::optional<uint32_t> {
                 // Looks the whole string up in the rank_of_bytes map, so this is an exact match,
                 // independent of the prefix search used by longest_prefix.
                 auto it = v.rank_of_bytes.find(s);
                 if (it == v.rank_of_bytes.end()) return std::nullopt;
                 return it->second;
             })
        .def("longest_prefix",
             [](const Vocabulary& v, const std::string& s) {
                 return rank_or_none(v.longest_prefix(bytes_ptr(s), size32(s)));
             })
        .def("longest_prefix_utf8",
             [](const Vocabulary& v, const std::string& s) {
                 // The two-byte minimum is enforced before the lookup is called; an empty or
                 // one-byte argument raises ValueError instead of reaching it.
                 if (s.size() < 2) throw std::invalid_argument("longest_prefix_utf8 needs at least 2 bytes");
                 return rank_or_none(v.longest_prefix_utf8(bytes_ptr(s), size32(s)));
             })
        .def("encode_piece", &encode, "Ranks of one piece (first token from longest_prefix).")
        .def("encode_piece_utf8", &encode_utf8, "Ranks of one piece through the UTF-8 lookups.")
        .def(
            "encode_pieces",
            [](const Vocabulary& v, const std::vector<std::string>& pieces, bool utf8) {
                std::vector<std::vector<uint32_t>> out;
                {
                    // The arguments are already C++ strings and the results are C++ vectors, so no
                    // Python object is touched in this block and other threads may run. The inner
                    // scope ends before the return because converting `out` to Python lists needs
                    // the GIL again.
                    py::gil_scoped_release release;
                    out.reserve(pieces.size());
                    // Results keep the input order: out[i] belongs to pieces[i]. An oversized
                    // piece throws out of the loop, and the release guard takes the GIL back while
                    // unwinding.
                    for (const std::string& p : pieces) out.push_back(utf8 ? encode_utf8(v, p) : encode(v, p));
                }
                return out;
            },
            py::arg("pieces"), py::arg("utf8") = false)
        .def("is_valid_pair",
             [](const Vocabulary& v, uint32_t a, uint32_t b) {
                 check_rank(v, a);
                 check_rank(v, b);
                 return v.is_valid_pair(a, b);
             })
        .def("split",
             [](const Vocabulary& v, uint32_t r) {
                 check_rank(v, r);
                 // Both halves are returned as stored, without the None translation used by the
                 // rank lookups.
                 const auto s = v.merges.split_table[r];
                 return py::make_tuple(s.left, s.right);
             })
        .def("prefix_rank", [](const Vocabulary& v, uint32_t r) {
            check_rank(v, r);
            return rank_or_none(v.merges.prefix_rank[r]);
        });

    // The class binds no constructor, so Python obtains a Vocabulary through this function, which
    // passes ownership of the heap object to the Python wrapper.
    m.def(
        "load_vocabulary",
        [](const std::string& path) { return std::make_unique<Vocabulary>(fennimar::load_vocabulary(path.c_str())); },
        py::arg("path"), "Loads a vocabulary file (RuntimeError with the loader's message on failure).");
}
