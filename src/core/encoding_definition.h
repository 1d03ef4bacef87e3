#pragma once
// Parser of ".enc" encoding definition files: lines "scanner=", "nfc=" (0 or
// 1) and "id_offset=" (a decimal number below 2^32), comments starting with "#".

#include <cstdint>
#include <cstdio>
#include <string>

namespace fennimar {

struct EncodingDefinition {
    std::string scanner;  // checked by the caller, after the vocabulary loaded
    bool nfc = false;
    uint32_t id_offset = 0;
};

// Reads the open file `f` to its end and closes it (also when throwing).
EncodingDefinition parse_encoding_definition(FILE* f, const std::string& path);

}  // namespace fennimar
