#include "core/tokenizer.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "compiled/compiled_store.h"
#include "core/encoding_definition.h"
#include "core/errors.h"
#include "core/special_tokens_file.h"

namespace fennimar {
namespace {

struct BuiltinEncoding {
    const char* name;
    const char* vocab_file;
    ScannerKind scanner;
    bool nfc;
    const char* special_file;
};

// Compared in this order; the first equal name wins. The class table follows
// from the scanner, and the qwen rows are aliases that load the same files.
constexpr BuiltinEncoding kBuiltins[] = {
    {"cl100k_base", "/cl100k.vocab", ScannerKind::cl100k, false, "/cl100k.special"},
    {"o200k_base", "/o200k.vocab", ScannerKind::o200k, false, "/o200k.special"},
    {"o200k_harmony", "/o200k.vocab", ScannerKind::o200k, false, "/o200k_harmony.special"},
    {"llama4", "/llama4.vocab", ScannerKind::o200k, false, "/llama4.special"},
    {"llama3", "/llama3.vocab", ScannerKind::llama3, false, "/llama3.special"},
    {"qwen3", "/qwen3.vocab", ScannerKind::qwen, true, "/qwen3.special"},
    {"qwen2.5", "/qwen3.vocab", ScannerKind::qwen, true, "/qwen3.special"},
    {"qwen", "/qwen3.vocab", ScannerKind::qwen, true, "/qwen3.special"},
};

const char* const kUnknownEncodingTail =
    " (built-in: cl100k_base, o200k_base, o200k_harmony, llama3, llama4, qwen3; or import one: "
    "fennimar.import_tokenizer() from Python, tools/import_tokenizer from a checkout)";

std::runtime_error unknown_encoding(const std::string& encoding) {
    return std::runtime_error("fennimar: unknown encoding: " + encoding + kUnknownEncodingTail);
}

// The encoding name is joined into file paths. A name that could leave the
// data directory or be cut short never reaches the file system.
bool is_safe_file_stem(const std::string& name) {
    if (name.empty() || name[0] == '.') return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0') return false;
    return true;
}

void load_class_table(Tokenizer& t, const std::string& data_dir, ScannerKind kind) {
    if (uses_five_class_table(kind)) {
        t.uniclass_o200k = load_uniclass_o200k((data_dir + "/uniclass_o200k.bin").c_str());
        t.source_files.push_back("uniclass_o200k.bin");
    } else {
        t.uniclass = load_uniclass((data_dir + "/uniclass.bin").c_str());
        t.source_files.push_back("uniclass.bin");
    }
}

void load_nfc(Tokenizer& t, const std::string& data_dir) {
    t.nfc_table = load_nfc_table((data_dir + "/nfc.bin").c_str());
    t.normalize_nfc = true;
    t.source_files.push_back("nfc.bin");
}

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
    const BuiltinEncoding* builtin = nullptr;
    for (const auto& row : kBuiltins)
        if (encoding == row.name) {
            builtin = &row;
            break;
        }
    if (builtin) {
        t->vocab = load_vocabulary((data_dir + builtin->vocab_file).c_str());
        t->source_files.push_back(builtin->vocab_file + 1);
        load_class_table(*t, data_dir, builtin->scanner);
        t->set_scanner(builtin->scanner);
        if (builtin->nfc) load_nfc(*t, data_dir);
        read_special_tokens((data_dir + builtin->special_file).c_str(), t->specials);
        t->source_files.push_back(builtin->special_file + 1);
    } else {
        if (!is_safe_file_stem(encoding)) throw unknown_encoding(encoding);
        const std::string def_path = data_dir + "/" + encoding + ".enc";
        FILE* f = std::fopen(def_path.c_str(), "r");
        if (!f) throw unknown_encoding(encoding);
        EncodingDefinition def = parse_encoding_definition(f, def_path);
        t->id_offset = def.id_offset;
        t->source_files.push_back(encoding + ".enc");
        t->vocab = load_vocabulary((data_dir + "/" + encoding + ".vocab").c_str());
        t->source_files.push_back(encoding + ".vocab");
        auto kind = scanner_from_name(def.scanner);
        if (!kind)
            throw std::runtime_error("fennimar: bad scanner in " + def_path + ": '" + def.scanner +
                                     "' (cl100k | o200k | llama3 | qwen | tekken)");
        load_class_table(*t, data_dir, *kind);
        t->set_scanner(*kind);
        if (def.nfc) load_nfc(*t, data_dir);
        read_special_tokens((data_dir + "/" + encoding + ".special").c_str(), t->specials);
        t->source_files.push_back(encoding + ".special");
    }
    t->special_index.build(t->specials);
    t->name = encoding;
    t->data_dir = data_dir;
    return t;
}

std::unique_ptr<Tokenizer> Tokenizer::open(const std::string& data_dir, const std::string& encoding) {
    if (!is_safe_file_stem(encoding)) throw unknown_encoding(encoding);
    return open_compiled_or_build(data_dir, encoding);
}

ScannerKind Tokenizer::scanner_kind() const {
    for (ScannerKind k : {ScannerKind::o200k, ScannerKind::llama3, ScannerKind::qwen, ScannerKind::tekken}) {
        const ScannerFlags f = flags_of(k);
        if (f.scan_o200k == scan_o200k && f.scan_llama3 == scan_llama3 && f.scan_qwen == scan_qwen &&
            f.scan_tekken == scan_tekken)
            return k;
    }
    return ScannerKind::cl100k;
}

uint64_t Tokenizer::n_vocab() const {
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
    for (const char* candidate : {"<|endoftext|>", "<|end_of_text|>", "</s>"})
        for (const auto& s : specials)
            if (s.text == candidate) return s.id;
    throw KeyError("this encoding has no end-of-text special token");
}

}  // namespace fennimar
