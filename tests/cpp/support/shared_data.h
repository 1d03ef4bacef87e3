#pragma once
// Where the shared test data lives (real texts in corpus/, expected ids in
// golden/), for the C++ tests and benchmarks: $FENNIMAR_SHARED, else
// ../shared beside the checkout. A user's clone has none; what needs it skips.

#include <cstdlib>
#include <filesystem>

namespace fennimar_testing {

inline std::filesystem::path shared_dir() {
    const char* override_dir = std::getenv("FENNIMAR_SHARED");
    if (override_dir != nullptr && *override_dir != '\0') return override_dir;
    return std::filesystem::path(FENNIMAR_SOURCE_DIR).parent_path() / "shared";
}

// The shared corpus directory, or an empty path when it is absent.
inline std::filesystem::path shared_corpus_dir() {
    const std::filesystem::path p = shared_dir() / "corpus";
    return std::filesystem::is_directory(p) ? p : std::filesystem::path();
}

}  // namespace fennimar_testing
