// The special-tokens reader on arbitrary bytes: it must either return exactly
// the records an independent reading of the format finds, or throw exactly
// "fennimar: bad special-tokens file: <path>", and close its file either way.

#include <stdexcept>
#include <string>
#include <vector>

#include "core/special_tokens_file.h"
#include "fuzz_support.h"

using namespace fennimar_fuzz;

namespace {

// Reference reading: count (at most 4096), then id, length 1..64, text.
bool reference(const uint8_t* data, size_t size, std::vector<fennimar::SpecialToken>& out) {
    Reader r{data, size};
    uint32_t count;
    if (!r.u32(count) || count > 4096) return false;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id;
        uint16_t len;
        std::string text;
        if (!r.u32(id) || !r.u16(len) || len == 0 || len > 64 || !r.bytes(len, text)) return false;
        out.push_back({text, id});
    }
    return true;  // trailing bytes are ignored
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MemFile file;
    const std::string& path = file.write(data, size);

    std::vector<fennimar::SpecialToken> expected;
    const bool valid = reference(data, size, expected);

    std::vector<fennimar::SpecialToken> got;
    try {
        fennimar::read_special_tokens(path.c_str(), got);
    } catch (const std::runtime_error& e) {
        if (valid) fail(std::string("valid file rejected: ") + e.what(), data, size);
        if (e.what() != "fennimar: bad special-tokens file: " + path)
            fail(std::string("wrong message: ") + e.what(), data, size);
        check_no_fd_leak(data, size);
        return 0;
    }
    if (!valid) fail("malformed file accepted", data, size);
    if (got.size() != expected.size()) fail("wrong number of records", data, size);
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i].text != expected[i].text || got[i].id != expected[i].id)
            fail("record " + std::to_string(i) + " differs", data, size);
    check_no_fd_leak(data, size);
    return 0;
}
