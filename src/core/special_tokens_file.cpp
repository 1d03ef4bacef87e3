#include "core/special_tokens_file.h"

#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>

namespace fennimar {
namespace {
constexpr uint32_t kMaxSpecials = 4096;
constexpr uint16_t kMaxSpecialLength = 64;
}  // namespace

void read_special_tokens(const char* path, std::vector<SpecialToken>& specials) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return;
    auto bad = [&]() {
        std::fclose(f);
        throw std::runtime_error(std::string("fennimar: bad special-tokens file: ") + path);
    };
    uint32_t count = 0;
    if (std::fread(&count, 4, 1, f) != 1 || count > kMaxSpecials) bad();
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id = 0;
        uint16_t length = 0;
        if (std::fread(&id, 4, 1, f) != 1) bad();
        if (std::fread(&length, 2, 1, f) != 1) bad();
        if (length == 0 || length > kMaxSpecialLength) bad();
        std::string text(length, '\0');
        if (std::fread(text.data(), 1, length, f) != length) bad();
        specials.push_back(SpecialToken{std::move(text), id});
    }
    std::fclose(f);
}

void check_special_tokens(const std::vector<SpecialToken>& specials, uint32_t id_offset, uint32_t base_count,
                          const std::string& path) {
    auto bad = [&](const std::string& reason) {
        throw std::runtime_error("fennimar: bad special-tokens file (" + reason + "): " + path);
    };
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
