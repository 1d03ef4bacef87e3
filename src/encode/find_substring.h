#pragma once
// First occurrence of `needle` in `hay` starting at or after `from` and ending
// within `hay`: memchr for the first byte, memcmp for the rest.

#include <cstring>
#include <string_view>

namespace fennimar {

inline size_t find_substring(std::string_view hay, std::string_view needle, size_t from) {
    const size_t n = needle.size();
    if (n == 0 || from > hay.size() || hay.size() - from < n) return std::string_view::npos;
    const char* base = hay.data();
    const char* p = base + from;
    const char* last_start = base + (hay.size() - n);
    const unsigned char first = static_cast<unsigned char>(needle[0]);
    while (p <= last_start) {
        const void* hit = std::memchr(p, first, static_cast<size_t>(last_start - p) + 1);
        if (!hit) break;
        const char* c = static_cast<const char*>(hit);
        if (std::memcmp(c, needle.data(), n) == 0) return static_cast<size_t>(c - base);
        p = c + 1;
    }
    return std::string_view::npos;
}

}  // namespace fennimar
