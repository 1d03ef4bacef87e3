#pragma once
// The whitespace rule shared by all scanners, applied to the run of
// whitespace code points [start, run_end) found at the current position.

#include <cstddef>

namespace fennimar {

struct WhitespaceRun {
    size_t run_end;             // end of the run of whitespace code points
    size_t count;               // code points in the run (>= 1)
    size_t last_start;          // start of the run's last code point
    size_t after_last_newline;  // just after its last U+000A/U+000D; 0 when it holds none
};

// End of the whitespace piece. A run followed by a non-space gives that
// non-space its last code point as a lead (" world"); a run holding newlines
// ends after the last of them. cl100k keeps a run that reaches the end of
// the text whole, newlines included ("\n  " at the end is one piece); the
// other scanners cut after the last newline even there ("\n" | "  ").
inline size_t whitespace_piece_end(const WhitespaceRun& run, size_t len, bool whole_run_at_end) {
    if (whole_run_at_end && run.run_end == len) return len;
    if (run.after_last_newline != 0) return run.after_last_newline;
    if (run.run_end == len) return len;
    if (run.count >= 2) return run.last_start;
    return run.run_end;
}

}  // namespace fennimar
