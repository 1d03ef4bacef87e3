#pragma once
// fennimar::Tokenizer: everything one encoding needs to encode and decode,
// loaded once from the data directory and fixed afterwards (apart from the
// vocabulary's pair-validity memo, a cache that never changes a result).

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/scanner_kind.h"
#include "core/special_token.h"
#include "core/special_index.h"
#include "unicode/nfc.h"
#include "unicode/uniclass.h"
#include "vocab/vocabulary.h"

namespace fennimar {

// A set of special-token texts in bytewise order (std::string compares bytes
// as unsigned char).
using SpecialSet = std::set<std::string>;

// Ids to reserve before encoding a text of `len` bytes: len / 3 + 8, which
// most texts stay within. A text beyond the 4 GiB limit of one ordinary
// encode reserves nothing: it is about to be rejected (or, between special
// tokens, cut into stretches), and reserving for it first would ask for
// gigabytes before the size check can answer.
inline size_t id_reservation(size_t len) { return len <= 0xFFFFFFFFull ? len / 3 + 8 : 0; }

struct Tokenizer {
    // Members in declaration order; destruction runs in reverse.
    // The compiled file (or in-memory image) whose sections the tables view,
    // or null when every table owns its elements. Declared first so that it
    // outlives them.
    std::shared_ptr<const void> storage;
    Vocabulary vocab;
    std::string name;
    bool scan_o200k = false;
    bool scan_llama3 = false;
    bool scan_qwen = false;
    bool scan_tekken = false;
    bool normalize_nfc = false;
    uint32_t id_offset = 0;
    UniclassTable uniclass;
    UniclassO200kTable uniclass_o200k;
    NfcTable nfc_table;
    std::vector<SpecialToken> specials;
    // Finds the special tokens in a text in one pass; built from specials
    // at the end of load().
    SpecialIndex special_index;
    // The data files the tables were built from, relative to data_dir.
    std::vector<std::string> source_files;
    std::string data_dir;
    // Digest of the compiled tables (0 until compiled): equal digests mean
    // equal tables, so equal ids for every text.
    uint64_t tables_digest = 0;
    // Whether this process built the tables from the data files; false when
    // it mapped a compiled file an earlier process wrote. Only reported (a
    // worker that builds instead of mapping costs the build's time).
    bool built_tables = true;

    // Builds the tokenizer of `encoding` from the files in `data_dir`.
    // Throws std::runtime_error; a failed load leaves nothing behind.
    static std::unique_ptr<Tokenizer> load(const std::string& data_dir, const std::string& encoding);

    // The tokenizer of `encoding`, mapped from its compiled file when that
    // is present and current; otherwise built by load(), compiled, and the
    // compiled file written for the next process. Defined with the compiled
    // files, in compiled/open_tokenizer.cpp: the core knows nothing of them.
    static std::unique_ptr<Tokenizer> open(const std::string& data_dir, const std::string& encoding);

    ScannerKind scanner_kind() const;

    // ---- accessors ----
    uint64_t n_vocab() const;
    uint32_t max_token_value() const { return static_cast<uint32_t>(n_vocab() - 1); }
    bool is_special_token(uint32_t id) const;
    // Throws KeyError when the encoding has no end-of-text token.
    uint32_t eot_token() const;
    void set_scanner(ScannerKind kind);

    // ---- encoding (src/encode/) ----
    void encode_ordinary(std::string_view text, std::vector<uint32_t>& out) const;
    // The number of ids encode_ordinary would give, without keeping them.
    uint64_t count_ordinary(std::string_view text) const;
    std::vector<uint32_t> encode_with_special(std::string_view text) const;
    std::vector<uint32_t> encode_allowed(std::string_view text, const SpecialSet& allowed) const;
    std::vector<std::vector<uint32_t>> encode_batch(const std::vector<std::string_view>& texts,
                                                    uint32_t threads, bool with_special) const;
};

}  // namespace fennimar
