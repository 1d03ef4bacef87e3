#include "scan/scan_and_encode.h"

#include "core/tokenizer.h"
#include "scan/interruption.h"
#include "scan/piece_handoff.h"
#include "scan/scan_pieces.h"

namespace fennimar {

void scan_and_encode(const Tokenizer& tokenizer, const UniclassTable& uniclass,
                     const UniclassO200kTable& uniclass_o200k, bool scan_o200k, bool scan_llama3, bool scan_qwen,
                     bool scan_tekken, const char* text, uint32_t len, std::vector<uint32_t>& out) {
    if (len == 0) return;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    EncodingSink sink(tokenizer.vocab, bytes, out);
    InterruptibleSink<EncodingSink> checked(sink);
    scan_pieces(uniclass, uniclass_o200k, scan_o200k, scan_llama3, scan_qwen, scan_tekken, bytes, len, checked);
    checked.finish(len);
}

}  // namespace fennimar
