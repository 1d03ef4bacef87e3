/*
 * Turns an encoding name into a ready Tokenizer and answers questions about its ids. Loading first
 * settles which paths and settings apply, from the built-in table or a parsed .enc definition, and
 * both routes then share the same steps for class tables, NFC and special tokens. The scanner
 * choice is kept on the tokenizer as four flags, written by one method and matched back to a kind
 * by another. The id queries work from the base range, which starts at id_offset, and the list of
 * specials.
 */
#include "core/tokenizer.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "core/builtin_encodings.h"
#include "core/encoding_definition.h"
#include "core/errors.h"
#include "core/special_tokens_file.h"

namespace fennimar {
namespace {

// What one encoding reads, from the built-in table or a definition file.
struct EncodingFiles {
    // The paths carry the data directory prefix, which load() cuts off again when it fills
    // source_files.
    std::string vocab;
    std::string special;
    std::string definition;  // empty for a built-in
    ScannerKind scanner = ScannerKind::cl100k;
    bool nfc = false;
    uint32_t id_offset = 0;
};

}  // namespace

void Tokenizer::set_scanner(ScannerKind kind) {
    ScannerFlags f = flags_of(kind);
    scan_o200k = f.scan_o200k;
    scan_llama3 = f.scan_llama3;
    scan_qwen = f.scan_qwen;
    scan_tekken = f.scan_tekken;
}

std::unique_ptr<Tokenizer> Tokenizer::load(const std::string& data_dir, const std::string& encoding) {
    auto t = std::make_unique<Tokenizer>();
    const std::string dir = data_dir + "/";
    EncodingFiles files;
    if (const BuiltinEncoding* builtin = find_builtin_encoding(encoding)) {
        files.vocab = dir + builtin->vocab_file;
        files.special = dir + builtin->special_file;
        files.scanner = builtin->scanner;
        files.nfc = builtin->nfc;
        files.id_offset = builtin->id_offset;
        t->vocab = load_vocabulary(files.vocab.c_str());
    } else {
        // The name is checked before it becomes part of a path; a refused name and a definition
        // that cannot be opened give the same message.
        if (!is_safe_encoding_name(encoding)) throw std::runtime_error(unknown_encoding_message(encoding));
        files.definition = dir + encoding + ".enc";
        FILE* f = std::fopen(files.definition.c_str(), "r");
        if (!f) throw std::runtime_error(unknown_encoding_message(encoding));
        const EncodingDefinition def = parse_encoding_definition(f, files.definition);
        files.vocab = dir + encoding + ".vocab";
        files.special = dir + encoding + ".special";
        files.nfc = def.nfc;
        files.id_offset = def.id_offset;
        t->vocab = load_vocabulary(files.vocab.c_str());
        const auto kind = scanner_from_name(def.scanner);
        if (!kind)
            throw std::runtime_error("fennimar: bad scanner in " + files.definition + ": '" + def.scanner +
                                     "' (cl100k | o200k | llama3 | qwen | tekken | gpt2)");
        files.scanner = *kind;
        // Summed in 64 bits, since a 32-bit sum would wrap. With id_offset 4294967290, a
        // base_count of 6 passes (last id 4294967295) and 7 is refused.
        if (uint64_t{files.id_offset} + t->vocab.base_count > uint64_t{1} << 32)
            throw std::runtime_error("fennimar: bad id_offset in " + files.definition + ": '" +
                                     std::to_string(files.id_offset) + "' (base ids would pass 4294967295)");
    }
    // Every byte must have a token, or the piece encoder could not spell
    // every text.
    const int missing = first_byte_without_token(t->vocab);
    if (missing >= 0) {
        const char* digits = "0123456789abcdef";
        // High half of the byte first: 10 gives digits[0] and digits[10], so "0x0a".
        const std::string hex = {'0', 'x', digits[missing >> 4], digits[missing & 15]};
        throw std::runtime_error(std::string("fennimar: bad vocab file (no token for the byte ") + hex +
                                 "): " + files.vocab);
    }
    t->id_offset = files.id_offset;
    // Just one of the two class tables is loaded; the other stays as constructed.
    if (uses_five_class_table(files.scanner))
        t->uniclass_o200k = load_uniclass_o200k((dir + class_table_file(files.scanner)).c_str());
    else
        t->uniclass = load_uniclass((dir + class_table_file(files.scanner)).c_str());
    t->set_scanner(files.scanner);
    if (files.nfc) {
        t->nfc_table = load_nfc_table((dir + kNfcTableFile).c_str());
        t->normalize_nfc = true;
    }
    read_special_tokens(files.special.c_str(), t->specials);
    // Needs id_offset and the vocabulary already in place, and runs before the index is built so
    // that clashing specials never reach it.
    check_special_tokens(t->specials, t->id_offset, t->vocab.base_count, files.special);
    t->special_index.build(t->specials);
    t->name = encoding;
    t->data_dir = data_dir;
    // The files read, relative to the data directory: a compiled file
    // records them to tell when it is stale.
    if (!files.definition.empty()) t->source_files.push_back(files.definition.substr(dir.size()));
    t->source_files.push_back(files.vocab.substr(dir.size()));
    t->source_files.push_back(class_table_file(files.scanner));
    if (files.nfc) t->source_files.push_back(kNfcTableFile);
    t->source_files.push_back(files.special.substr(dir.size()));
    return t;
}

// The first listed kind whose four flags all match wins; cl100k is the answer when none does.
ScannerKind Tokenizer::scanner_kind() const {
    for (ScannerKind k :
         {ScannerKind::o200k, ScannerKind::llama3, ScannerKind::qwen, ScannerKind::tekken, ScannerKind::gpt2}) {
        const ScannerFlags f = flags_of(k);
        if (f.scan_o200k == scan_o200k && f.scan_llama3 == scan_llama3 && f.scan_qwen == scan_qwen &&
            f.scan_tekken == scan_tekken)
            return k;
    }
    return ScannerKind::cl100k;
}

uint64_t Tokenizer::n_vocab() const {
    // One past the highest id, not a count of tokens, so gaps are included: 100 base ids from 0
    // and a special 105 give 106. The result is 64-bit because id 4294967295 gives 4294967296.
    uint64_t n = static_cast<uint64_t>(id_offset) + vocab.base_count;
    for (const auto& s : specials) n = std::max<uint64_t>(n, static_cast<uint64_t>(s.id) + 1);
    return n;
}

bool Tokenizer::is_special_token(uint32_t id) const {
    for (const auto& s : specials)
        if (s.id == id) return true;
    return false;
}

uint32_t Tokenizer::eot_token() const {
    // Candidates form the outer loop, so their order decides, not the order of specials: with both
    // "</s>" and "<|endoftext|>" present, the latter's id is returned.
    for (const char* candidate : {"<|endoftext|>", "<|end_of_text|>", "</s>"})
        for (const auto& s : specials)
            if (s.text == candidate) return s.id;
    throw KeyError("this encoding has no end-of-text special token");
}

}  // namespace fennimar
