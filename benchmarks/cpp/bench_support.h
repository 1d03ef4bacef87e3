#pragma once
// Helpers the C++ benchmark programs share.

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {

// The calling thread's CPU time, so that other work on a shared machine does
// not show up as slower code.
inline double thread_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// The whole file into out; false when it cannot be read.
inline bool read_file(const std::string& path, std::string& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream ss;
    ss << f.rdbuf();
    out = ss.str();
    return true;
}

}  // namespace bench
