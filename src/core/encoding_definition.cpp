#include "core/encoding_definition.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace fennimar {

EncodingDefinition parse_encoding_definition(FILE* f, const std::string& path) {
    EncodingDefinition def;
    // A 256-byte buffer: a longer line arrives in pieces, each taken as a
    // line of its own (so a long comment's second piece is a bad line).
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) {
        size_t n = std::strlen(buf);  // a NUL byte ends the line's content
        while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ')) --n;
        buf[n] = '\0';
        if (n == 0 || buf[0] == '#') continue;
        if (n >= 8 && std::strncmp(buf, "scanner=", 8) == 0) {
            def.scanner.assign(buf + 8, n - 8);
        } else if (n >= 4 && std::strncmp(buf, "nfc=", 4) == 0) {
            def.nfc = std::strcmp(buf + 4, "1") == 0;
        } else if (n >= 10 && std::strncmp(buf, "id_offset=", 10) == 0) {
            def.id_offset = static_cast<uint32_t>(std::strtoul(buf + 10, nullptr, 10));
        } else {
            std::fclose(f);
            throw std::runtime_error("fennimar: bad line in " + path + ": " + std::string(buf, n));
        }
    }
    std::fclose(f);
    return def;
}

}  // namespace fennimar
