#pragma once
// One special token of an encoding: its exact bytes and its absolute id.

#include <cstdint>
#include <string>

namespace fennimar {

struct SpecialToken {
    std::string text;  // 1 to 64 bytes, any byte values
    uint32_t id = 0;   // absolute id; id_offset never applies to it
};

}  // namespace fennimar
