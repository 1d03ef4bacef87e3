#include "core/encoding_definition.h"

#include <cstring>
#include <stdexcept>

namespace fennimar {
namespace {

// A complete decimal number from 0 to 2^32 - 1: digits only, no sign, no
// spaces, nothing after them.
bool parse_u32(const char* s, uint32_t& value) {
    if (*s == '\0') return false;
    uint64_t v = 0;
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9') return false;
        v = v * 10 + static_cast<uint64_t>(*s - '0');
        if (v > 0xFFFFFFFFull) return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

EncodingDefinition parse_encoding_definition(FILE* f, const std::string& path) {
    EncodingDefinition def;
    // A 256-byte buffer: a longer line arrives in pieces, each taken as a
    // line of its own (so a long comment's second piece is a bad line).
    char buf[256];
    auto bad_value = [&](const char* key, const char* value, const char* allowed) {
        std::fclose(f);
        throw std::runtime_error("fennimar: bad " + std::string(key) + " in " + path + ": '" + value + "' (" +
                                 allowed + ")");
    };
    while (std::fgets(buf, sizeof buf, f)) {
        size_t n = std::strlen(buf);  // a NUL byte ends the line's content
        while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ')) --n;
        buf[n] = '\0';
        if (n == 0 || buf[0] == '#') continue;
        if (n >= 8 && std::strncmp(buf, "scanner=", 8) == 0) {
            def.scanner.assign(buf + 8, n - 8);
        } else if (n >= 4 && std::strncmp(buf, "nfc=", 4) == 0) {
            if (std::strcmp(buf + 4, "0") != 0 && std::strcmp(buf + 4, "1") != 0) bad_value("nfc", buf + 4, "0 | 1");
            def.nfc = buf[4] == '1';
        } else if (n >= 10 && std::strncmp(buf, "id_offset=", 10) == 0) {
            if (!parse_u32(buf + 10, def.id_offset))
                bad_value("id_offset", buf + 10, "a decimal number from 0 to 4294967295");
        } else {
            std::fclose(f);
            throw std::runtime_error("fennimar: bad line in " + path + ": " + std::string(buf, n));
        }
    }
    std::fclose(f);
    return def;
}

}  // namespace fennimar
