#pragma once
// Helpers shared by the fuzz targets: a reusable in-memory file that the
// loaders can open by path, a reader of little-endian fields for the
// reference parsers, a check that no file descriptor leaks, and the abort
// that prints the failing input.

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace fennimar_fuzz {

// Prints what went wrong and the input as hex and C string, then aborts so
// that libFuzzer (or the replay program) reports the crash and keeps the input.
[[noreturn]] inline void fail(const std::string& what, const uint8_t* data, size_t size) {
    std::fprintf(stderr, "MISMATCH: %s\ninput (%zu bytes%s):", what.c_str(), size, size > 2048 ? ", first 2048 shown" : "");
    if (size > 2048) size = 2048;
    for (size_t i = 0; i < size; ++i) std::fprintf(stderr, "%s%02x", i % 32 == 0 ? "\n  " : " ", data[i]);
    std::fprintf(stderr, "\nas C string: \"");
    for (size_t i = 0; i < size; ++i) {
        unsigned c = data[i];
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') std::fputc(static_cast<int>(c), stderr);
        else std::fprintf(stderr, "\\x%02x", c);
    }
    std::fprintf(stderr, "\"\n");
    std::abort();
}

// An anonymous in-memory file reachable through /proc/self/fd/N, so the
// loaders run their real fopen/fread path without touching the disk.
class MemFile {
public:
    MemFile() {
        fd_ = memfd_create("fennimar-fuzz", 0);
        if (fd_ < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~MemFile() { close(fd_); }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;

    // Replaces the file's content; returns the path to open.
    const std::string& write(const void* data, size_t size) {
        if (ftruncate(fd_, 0) != 0 || (size != 0 && pwrite(fd_, data, size, 0) != static_cast<ssize_t>(size))) {
            std::perror("memfd write");
            std::abort();
        }
        return path_;
    }
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string path_;
};

// A loader must close its file on every path. Every input reaches the
// loaders as a MemFile, so a leak shows as one more open descriptor on a
// "fennimar-fuzz" memfd; the first call records how many the target itself
// holds. (Counting all descriptors would also count the pipes libFuzzer
// opens to its symbolizer when it reports new coverage.)
inline int open_fuzz_memfds() {
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 0;
    char link[256];
    while (dirent* e = readdir(dir)) {
        const std::string fd_path = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t len = readlink(fd_path.c_str(), link, sizeof link - 1);
        if (len <= 0) continue;
        link[len] = '\0';
        if (std::strncmp(link, "/memfd:fennimar-fuzz", 20) == 0) ++n;
    }
    closedir(dir);
    return n;
}

inline void check_no_fd_leak(const uint8_t* data, size_t size) {
    static int baseline = -1;
    const int now = open_fuzz_memfds();
    if (baseline < 0) baseline = now;
    else if (now > baseline) fail("a file descriptor leaked (" + std::to_string(now - baseline) +
                                      " more open on the input file)", data, size);
}

// Little-endian field reader over the fuzz input, for the reference parsers.
struct Reader {
    const uint8_t* p;
    size_t n;
    size_t pos = 0;

    bool u32(uint32_t& v) {
        if (n - pos < 4) return false;
        v = uint32_t(p[pos]) | uint32_t(p[pos + 1]) << 8 | uint32_t(p[pos + 2]) << 16 | uint32_t(p[pos + 3]) << 24;
        pos += 4;
        return true;
    }
    bool u16(uint16_t& v) {
        if (n - pos < 2) return false;
        v = static_cast<uint16_t>(p[pos] | p[pos + 1] << 8);
        pos += 2;
        return true;
    }
    bool bytes(size_t len, std::string& out) {
        if (n - pos < len) return false;
        out.assign(reinterpret_cast<const char*>(p + pos), len);
        pos += len;
        return true;
    }
    bool at_end() const { return pos == n; }
};

// The data directory of the fetched vocabularies, resolved like the Python
// package does: $FENNIMAR_DATA_DIR, else $XDG_DATA_HOME/fennimar, else
// ~/.local/share/fennimar.
inline std::string data_dir() {
    if (const char* d = std::getenv("FENNIMAR_DATA_DIR"); d && *d) return d;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::string(x) + "/fennimar";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.local/share/fennimar";
}

inline bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Exit status of a target whose data is missing; ctest reports it as skipped.
constexpr int kSkipExitCode = 77;

// Ends the process cleanly when a target's data is missing: a fuzz run over
// absent data has nothing to test, and the smoke run must not fail for it.
inline void require_data_file(const std::string& path, const char* target) {
    if (!file_exists(path)) {
        std::fprintf(stderr, "%s: skipped, data file %s not found (fetch the data or set FENNIMAR_DATA_DIR)\n",
                     target, path.c_str());
        std::exit(kSkipExitCode);
    }
}

// A generated table shipped in the source tree (python/fennimar/tables),
// else the data directory's copy; exits as skipped when neither exists.
inline std::string table_file(const char* name, const char* target) {
#ifdef FENNIMAR_SOURCE_DIR
    const std::string in_tree = std::string(FENNIMAR_SOURCE_DIR) + "/python/fennimar/tables/" + name;
    if (file_exists(in_tree)) return in_tree;
#endif
    const std::string in_data = data_dir() + "/" + name;
    require_data_file(in_data, target);
    return in_data;
}

}  // namespace fennimar_fuzz
