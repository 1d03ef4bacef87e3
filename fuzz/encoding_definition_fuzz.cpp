// The ".enc" parser on arbitrary bytes: the result must match an independent
// reading of the line rules (256-byte line buffer, NUL ends a line's content,
// trailing LF/CR/space stripped, "#" comments, last key wins), a bad line must
// give exactly "fennimar: bad line in <path>: <line>", a bad nfc or id_offset
// value its own message, and the file must be closed either way.

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "core/encoding_definition.h"
#include "fuzz_support.h"

using namespace fennimar_fuzz;

namespace {

struct Expected {
    fennimar::EncodingDefinition def;
    bool bad = false;
    std::string message;  // when bad
};

bool starts_with(const std::string& s, const char* key) { return s.compare(0, std::strlen(key), key) == 0; }

// Digits only, and as a number (leading zeros aside) at most 4294967295.
bool is_u32_decimal(const std::string& v) {
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return false;
    const std::string digits = v.substr(std::min(v.find_first_not_of('0'), v.size()));
    return digits.size() < 10 || (digits.size() == 10 && digits <= "4294967295");
}

Expected reference(const uint8_t* data, size_t size, const std::string& path) {
    Expected ex;
    auto bad = [&](const std::string& message) {
        ex.bad = true;
        ex.message = message;
        return ex;
    };
    size_t pos = 0;
    while (pos < size) {
        // One read of at most 255 bytes, ending after a line feed.
        size_t end = pos;
        while (end < size && end - pos < 255) {
            if (data[end++] == '\n') break;
        }
        std::string line(reinterpret_cast<const char*>(data + pos), end - pos);
        pos = end;
        line = line.substr(0, line.find('\0'));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (starts_with(line, "scanner=")) {
            ex.def.scanner = line.substr(8);
        } else if (starts_with(line, "nfc=")) {
            const std::string v = line.substr(4);
            if (v != "0" && v != "1") return bad("fennimar: bad nfc in " + path + ": '" + v + "' (0 | 1)");
            ex.def.nfc = v == "1";
        } else if (starts_with(line, "id_offset=")) {
            const std::string v = line.substr(10);
            if (!is_u32_decimal(v))
                return bad("fennimar: bad id_offset in " + path + ": '" + v +
                           "' (a decimal number from 0 to 4294967295)");
            ex.def.id_offset = static_cast<uint32_t>(std::stoul(v));
        } else {
            return bad("fennimar: bad line in " + path + ": " + line);
        }
    }
    return ex;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MemFile file;
    const std::string& path = file.write(data, size);
    const Expected ex = reference(data, size, path);

    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) fail("cannot reopen the in-memory file", data, size);
    fennimar::EncodingDefinition def;
    try {
        def = fennimar::parse_encoding_definition(f, path);
    } catch (const std::runtime_error& e) {
        if (!ex.bad) fail(std::string("valid file rejected: ") + e.what(), data, size);
        if (e.what() != ex.message)
            fail(std::string("wrong message: ") + e.what(), data, size);
        check_no_fd_leak(data, size);
        return 0;
    }
    if (ex.bad) fail("accepted, expected: " + ex.message, data, size);
    if (def.scanner != ex.def.scanner) fail("scanner differs: '" + def.scanner + "'", data, size);
    if (def.nfc != ex.def.nfc) fail("nfc switch differs", data, size);
    if (def.id_offset != ex.def.id_offset) fail("id_offset differs: " + std::to_string(def.id_offset), data, size);
    check_no_fd_leak(data, size);
    return 0;
}
