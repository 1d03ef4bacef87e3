#pragma once
// The end of a byte string that may still become a character: what a
// streaming decoder holds back until the next bytes arrive.

#include <cstddef>
#include <cstdint>

namespace fennimar {

// The length of bytes[0..n) without its incomplete last character: a lead
// byte followed by fewer continuation bytes than it needs, all of which a
// well-formed character could still continue with. Anything else (complete
// characters, bytes that can never be part of one) counts as complete, so
// decoding the prefix and the rest separately gives what decoding the whole
// gives, whatever the error handler.
inline size_t complete_utf8_length(const uint8_t* bytes, size_t n) {
    for (size_t k = 1; k <= 3 && k <= n; ++k) {
        const uint8_t lead = bytes[n - k];
        if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const size_t need = (lead >= 0xC2 && lead <= 0xDF) ? 2
                            : (lead >= 0xE0 && lead <= 0xEF) ? 3
                            : (lead >= 0xF0 && lead <= 0xF4) ? 4
                                                             : 0;
        if (need <= k) return n;  // complete, or no lead byte at all
        if (k >= 2) {
            // The second byte's range depends on the lead (no overlong forms,
            // surrogates or code points beyond U+10FFFF).
            const uint8_t second = bytes[n - k + 1];
            const uint8_t lo = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
            const uint8_t hi = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
            if (second < lo || second > hi) return n;
        }
        return n - k;
    }
    return n;
}

}  // namespace fennimar
