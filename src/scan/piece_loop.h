#pragma once
// The loop every scanner runs: at each position the ASCII fast path (when
// enabled and the byte is below 0x80) or else the general path gives the end
// of the piece there, and the piece goes to the sink.

#include <cstddef>
#include <cstdint>

namespace fennimar {

// ascii_end(text, i, len) returns the end of the piece at i, or 0 to hand
// the position to general_end(text, i, len). Pieces tile text[0..len) and
// reach the sink in order as sink(offset, length).
template <bool kFastPaths, class Sink, class AsciiEnd, class GeneralEnd>
inline void scan_piece_by_piece(const uint8_t* text, uint32_t len, Sink& sink, AsciiEnd ascii_end,
                                GeneralEnd general_end) {
    size_t i = 0;
    const size_t n = len;
    while (i < n) {
        size_t e = 0;
        if constexpr (kFastPaths) {
            if (text[i] < 0x80) e = ascii_end(text, i, n);
        }
        if (e == 0) e = general_end(text, i, n);
        sink(static_cast<uint32_t>(i), static_cast<uint32_t>(e - i));
        i = e;
    }
}

}  // namespace fennimar
