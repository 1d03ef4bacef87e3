// The NFC normalizer with the real table (the source tree's generated
// nfc.bin, else the data directory's) on arbitrary bytes:
//  - nfc_normalize is idempotent: normalizing its output changes nothing;
//  - nfc_quick_check is false only for text the normalizer leaves unchanged.

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "unicode/nfc.h"

using namespace fennimar_fuzz;

namespace {
fennimar::NfcTable g_table;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string path = table_file("nfc.bin", "nfc fuzz");
    g_table = fennimar::load_nfc_table(path.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    std::string once;
    once.reserve(size + 16);
    fennimar::nfc_normalize(g_table, text, size, once);
    if (!fennimar::nfc_quick_check(g_table, text, size) && once != std::string(text, size))
        fail("the quick check passed a text that normalization changes", data, size);
    std::string twice;
    fennimar::nfc_normalize(g_table, once.data(), once.size(), twice);
    if (twice != once) fail("normalizing twice differs from normalizing once", data, size);
    return 0;
}
