/*
 * Reads special tokens from a little-endian binary file and checks them against the base
 * vocabulary. The file holds a 32-bit count, then for each token a 32-bit id, a 16-bit length and
 * that many bytes of text. The check is a separate step because it needs the id offset and the
 * base token count.
 */
#include "core/special_tokens_file.h"

#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "base/little_endian_reader.h"

namespace fennimar {
namespace {
constexpr uint32_t kMaxSpecials = 4096;
constexpr uint16_t kMaxSpecialLength = 64;
}  // namespace

void read_special_tokens(const char* path, std::vector<SpecialToken>& specials) {
    auto f = std::make_unique<LittleEndianReader>(path);
    // A file that does not open is no error and leaves specials as it was; one that ends early
    // throws.
    if (!f->open()) return;
    auto bad = [&]() { throw std::runtime_error(std::string("fennimar: bad special-tokens file: ") + path); };
    uint32_t count = 0;
    if (!f->read_u32(count) || count > kMaxSpecials) bad();
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id = 0;
        uint16_t length = 0;
        if (!f->read_u32(id)) bad();
        if (!f->read_u16(length)) bad();
        if (length == 0 || length > kMaxSpecialLength) bad();
        std::string text(length, '\0');
        if (f->read(reinterpret_cast<uint8_t*>(text.data()), length) != length) bad();
        specials.push_back(SpecialToken{std::move(text), id});
    }
}

void check_special_tokens(const std::vector<SpecialToken>& specials, uint32_t id_offset, uint32_t base_count,
                          const std::string& path) {
    auto bad = [&](const std::string& reason) {
        throw std::runtime_error("fennimar: bad special-tokens file (" + reason + "): " + path);
    };
    // Summed in 64 bits: offset 4294967295 plus 10 tokens would wrap to 9 in 32 bits, and the
    // range test would then match no id.
    const uint64_t base_end = uint64_t{id_offset} + base_count;
    std::set<uint32_t> ids;
    std::set<std::string> texts;
    for (const SpecialToken& s : specials) {
        if (s.id >= id_offset && s.id < base_end)
            bad("id " + std::to_string(s.id) + " is a base id (" + std::to_string(id_offset) + " to " +
                std::to_string(base_end - 1) + "); check the encoding's id_offset");
        if (!ids.insert(s.id).second) bad("id " + std::to_string(s.id) + " given twice");
        if (!texts.insert(s.text).second) bad("a text given twice, with id " + std::to_string(s.id));
    }
}

}  // namespace fennimar
