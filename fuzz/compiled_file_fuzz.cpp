// The compiled-file reader on crafted files. Every input is given a valid
// checksum before it is read, as an attacker would, so that the mutations
// reach the checks of the header, the section table and every table. A file
// the reader accepts must then encode and decode any text without reading
// out of bounds (the sanitizers watch), giving ids within the vocabulary or
// the encoder's own error for a piece it cannot spell. Its ids must spell
// exactly as many bytes as were encoded, so that token offsets, chunks and
// truncation, which walk the text by token lengths, stay inside the text.
//
// Input: the first byte picks the form.
//  - even: the rest is a whole compiled file.
//  - odd: the rest is a list of 10-byte patches to a valid compiled file of a
//    small encoding built at start-up: u8 where (bit 7 set: relative to the
//    start of section (where & 63) in table order; else to the file), u32
//    offset, u32 value, u8 width (1, 2 or 4 bytes, by width % 3). Small
//    inputs thus reach deep into a large file.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "compiled/checksum.h"
#include "compiled/compiled_image.h"
#include "compiled/warm_piece_cache.h"
#include "core/tokenizer.h"
#include "encode/chunk.h"
#include "encode/decode.h"
#include "encode/token_offsets.h"
#include "fuzz_support.h"
#include "unicode/nfc.h"

using namespace fennimar_fuzz;
namespace fs = std::filesystem;

namespace {

void write_file(const fs::path& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

void put_u32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// A small encoding with every table in use: NFC, the five-class scanner,
// special tokens, a byte string stored under two ranks and a seeded piece
// cache.
fennimar::CompiledImage build_base_image() {
    const fs::path dir = fs::temp_directory_path() / ("fennimar-fuzz-compiled-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path tables = fs::path(FENNIMAR_SOURCE_DIR) / "python" / "fennimar" / "tables";
    for (const char* t : {"uniclass_o200k.bin", "nfc.bin"}) fs::copy_file(tables / t, dir / t, fs::copy_options::overwrite_existing);
    std::vector<std::string> tokens;
    for (int b = 0; b < 256; ++b) tokens.push_back(std::string(1, static_cast<char>(b)));
    for (const char* t : {"th", "he", "the", " t", " the", "in", "ing", " th", "er", "re", "\xe4\xb8", "\xe4\xb8\xad",
                          "\xc3\xa9", "caf", "caf\xc3\xa9", "he"})
        tokens.push_back(t);
    std::string vocab;
    put_u32(vocab, static_cast<uint32_t>(tokens.size()));
    for (uint32_t r = 0; r < tokens.size(); ++r) {
        vocab.push_back(static_cast<char>(tokens[r].size()));
        vocab.push_back(0);
        vocab += tokens[r];
        put_u32(vocab, r);
    }
    write_file(dir / "fuzz.vocab", vocab);
    std::string special;
    put_u32(special, 2);
    for (auto [id, text] : {std::pair<uint32_t, std::string>{300, "<|endoftext|>"}, {301, "<|x|>"}}) {
        put_u32(special, id);
        special.push_back(static_cast<char>(text.size()));
        special.push_back(0);
        special += text;
    }
    write_file(dir / "fuzz.special", special);
    write_file(dir / "fuzz.enc", "scanner=o200k\nid_offset=0\nnfc=1\n");
    const auto t = fennimar::Tokenizer::load(dir.string(), "fuzz");
    fennimar::warm_piece_cache(*t);  // so that patches reach the piece caches' seed too
    fs::remove_all(dir);
    return fennimar::write_compiled_image(*t, {});
}

const std::vector<uint8_t>& base_image() {
    static const std::vector<uint8_t> image = [] {
        const fennimar::CompiledImage words = build_base_image();
        const uint8_t* p = reinterpret_cast<const uint8_t*>(words.data());
        return std::vector<uint8_t>(p, p + words.size() * 8);
    }();
    return image;
}

uint64_t load_le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

void apply_patches(std::vector<uint8_t>& file, const uint8_t* p, size_t n) {
    const uint32_t sections = file.size() >= 80 ? static_cast<uint32_t>(load_le64(file.data() + 72) & 0xFFFFFFFF) : 0;
    for (; n >= 10; p += 10, n -= 10) {
        uint64_t base = 0;
        if ((p[0] & 0x80) && sections) {
            const size_t entry = 80 + 24 * ((p[0] & 63) % sections);
            if (entry + 24 <= file.size()) base = load_le64(file.data() + entry + 8);
        }
        uint32_t off, value;
        std::memcpy(&off, p + 1, 4);
        std::memcpy(&value, p + 5, 4);
        const size_t width = size_t{1} << (p[9] % 3);
        if (file.size() < width) return;
        const size_t at = static_cast<size_t>((base + off) % (file.size() - width + 1));
        for (size_t i = 0; i < width; ++i) file[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::vector<uint64_t> words;  // 8-byte aligned, as a mapping is
    std::vector<uint8_t> file;
    if (data[0] % 2 == 0) {
        file.assign(data + 1, data + size);
    } else {
        file = base_image();
        apply_patches(file, data + 1, size - 1);
    }
    if (file.size() >= 16) {
        const uint64_t sum = fennimar::xxh64(file.data() + 16, file.size() - 16);
        for (int i = 0; i < 8; ++i) file[8 + i] = static_cast<uint8_t>(sum >> (8 * i));
    }
    words.assign((file.size() + 7) / 8, 0);
    if (!file.empty()) std::memcpy(words.data(), file.data(), file.size());

    fennimar::CompiledContents c;
    try {
        c = fennimar::read_compiled_image(reinterpret_cast<const uint8_t*>(words.data()), file.size(), nullptr);
    } catch (const fennimar::CompiledFileError&) {
        return 0;
    }
    const fennimar::Tokenizer& t = *c.tokenizer;
    const std::string texts[] = {
        std::string(reinterpret_cast<const char*>(data), size),
        "the thing in the caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 <|endoftext|> there",
        "  \n\n theeee 123 ingg\xcc\x81",
    };
    for (const std::string& text : texts) {
        std::vector<uint32_t> with_special, ordinary;
        try {
            with_special = t.encode_with_special(text);
            t.encode_ordinary(text, ordinary);
        } catch (const std::runtime_error& e) {
            // The reader checks what the encoder needs to stay in bounds and
            // to end, not that every table agrees with the token bytes: a
            // prefix entry may name a token of the right length but other
            // bytes. The search then finds no spelling and says so; anything
            // else escaping the encoder is a fault.
            if (std::string(e.what()).find("no tokens spell the piece") == std::string::npos)
                fail(std::string("unexpected error: ") + e.what(), data, size);
            continue;
        }
        for (const auto& ids : {with_special, ordinary}) {
            for (uint32_t id : ids)
                if (id >= t.n_vocab()) fail("id beyond the vocabulary", data, size);
            const size_t n = fennimar::decoded_size(t, ids.data(), ids.size());
            std::string back(n, '\0');
            fennimar::write_decoded(t, ids.data(), ids.size(), back.data(), n);
        }
        std::string encoded = text;
        if (t.normalize_nfc && fennimar::nfc_quick_check(t.nfc_table, text.data(), text.size())) {
            encoded.clear();
            fennimar::nfc_normalize(t.nfc_table, text.data(), text.size(), encoded, nullptr);
        }
        if (fennimar::decoded_size(t, ordinary.data(), ordinary.size()) != encoded.size())
            fail("the ids spell another number of bytes than were encoded", data, size);
        for (auto unit : {fennimar::PositionUnit::bytes, fennimar::PositionUnit::code_points})
            for (uint64_t start : fennimar::token_starts(t, text, ordinary, nullptr, unit))
                if (start > text.size()) fail("a token offset past the text", data, size);
        try {
            uint64_t end = 0;
            for (const fennimar::ByteSpan& span : fennimar::chunk_spans(t, text, 3, 1)) {
                if (span.begin > end || span.end <= span.begin || span.end > text.size())
                    fail("chunks that do not cover the text", data, size);
                end = span.end;
            }
            if (end != text.size()) fail("chunks that do not cover the text", data, size);
            if (fennimar::truncated_length(t, text, 2) > text.size()) fail("a truncation past the text", data, size);
        } catch (const std::runtime_error& e) {
            // A part of a piece can meet the same dead end as a piece.
            if (std::string(e.what()).find("no tokens spell the piece") == std::string::npos)
                fail(std::string("unexpected error: ") + e.what(), data, size);
        }
        t.vocab.rank_of(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }
    return 0;
}
