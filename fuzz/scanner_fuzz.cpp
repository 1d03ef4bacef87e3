// Every scanner's ASCII fast paths against its general path alone, on
// arbitrary bytes, with the real character class tables: both must cut the
// text into the same pieces, and the pieces must tile the text (non-empty,
// in order, no gap, ending at the end). A mismatch aborts with the input.
//
// The tables come from the source tree's generated files
// (python/fennimar/tables), else from the data directory.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "../tests/cpp/support/scan_runtime_variant.h"
#include "fuzz_support.h"
#include "scan/cl100k_scanner.h"
#include "scan/o200k_scanner.h"
#include "unicode/uniclass.h"

using namespace fennimar_fuzz;

namespace {

using Pieces = std::vector<std::pair<uint32_t, uint32_t>>;

// The scanners call this once per piece, and the order of the calls is kept because check walks
// the list front to back.
struct Recorder {
    Pieces pieces;
    void operator()(uint32_t offset, uint32_t length) { pieces.emplace_back(offset, length); }
};

// Filled once at start-up and only read while inputs run: g_three serves the cl100k family, g_five
// the o200k family.
fennimar::UniclassTable g_three;
fennimar::UniclassO200kTable g_five;

std::string show(const Pieces& p, const uint8_t* data) {
    std::string s;
    for (const auto& [off, len] : p) {
        s += '|';
        // Only the first 40 bytes of a piece are printed, so a longer piece looks cut off in the
        // report although its real length was compared.
        for (uint32_t i = 0; i < len && i < 40; ++i) {
            const unsigned c = data[off + i];
            char buf[8];
            if (c >= 0x20 && c < 0x7F) s += static_cast<char>(c);
            else {
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                s += buf;
            }
        }
    }
    return s + '|';
}

// Only the general pieces are walked for tiling. The fast pieces must then equal them, which
// proves the same of those without a second walk.
void check(const char* variant, const Pieces& fast, const Pieces& general, const uint8_t* data, size_t size) {
    uint32_t next = 0;
    for (const auto& [off, len] : general) {
        // Pieces (0,3) and (3,2) over 5 bytes move next from 0 to 3 to 5 and pass, while (0,3)
        // followed by (4,1) fails because 4 is not 3. Empty input passes with no pieces at all.
        if (off != next || len == 0) fail(std::string(variant) + ": general-path pieces do not tile the text: " + show(general, data), data, size);
        next = off + len;
    }
    if (next != size) fail(std::string(variant) + ": general-path pieces stop before the end", data, size);
    if (fast != general)
        fail(std::string(variant) + ": fast paths cut differently\n  fast:    " + show(fast, data) +
                 "\n  general: " + show(general, data),
             data, size);
}

// The choice of path travels as a type, true_type or false_type, because the scanners take it as a
// template argument: the lambdas recover it with decltype, which an ordinary bool parameter would
// not allow.
template <class Scan>
void compare(const char* variant, Scan scan, const uint8_t* data, size_t size) {
    Recorder fast, general;
    scan(std::true_type{}, fast);
    scan(std::false_type{}, general);
    check(variant, fast.pieces, general.pieces, data, size);
}

}  // namespace

// libFuzzer calls this once before the first input, so the tables are not read again for every
// run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_three = fennimar::load_uniclass(table_file("uniclass.bin", "scanner fuzz").c_str());
    g_five = fennimar::load_uniclass_o200k(table_file("uniclass_o200k.bin", "scanner fuzz").c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using fennimar::Cl100kVariant;
    using fennimar::O200kVariant;
    const uint32_t len = static_cast<uint32_t>(size);
    const std::pair<const char*, Cl100kVariant> cl100k_family[] = {
        {"cl100k", Cl100kVariant::cl100k}, {"llama3", Cl100kVariant::llama3}, {"qwen", Cl100kVariant::qwen}};
    for (const auto& variant : cl100k_family) {
        const Cl100kVariant v = variant.second;
        compare(variant.first, [&](auto fast_paths, Recorder& r) {
            fennimar::scan_cl100k_family<decltype(fast_paths)::value>(g_three, v, data, len, r);
        }, data, size);
    }
    // This family needs the five-class table; the checks are the same as above.
    const std::pair<const char*, O200kVariant> o200k_family[] = {{"o200k", O200kVariant::o200k},
                                                                 {"tekken", O200kVariant::tekken}};
    for (const auto& variant : o200k_family) {
        const O200kVariant v = variant.second;
        compare(variant.first, [&](auto fast_paths, Recorder& r) {
            fennimar::scan_o200k_family<decltype(fast_paths)::value>(g_five, v, data, len, r);
        }, data, size);
    }
    return 0;
}
