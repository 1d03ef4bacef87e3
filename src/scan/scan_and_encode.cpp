/*
 * Encodes each piece as soon as the scanner cuts it, and either appends its ranks to the caller's
 * vector or only counts them. A piece passes the interruption check first, then, when counting,
 * the tally around the encoder. The cache lease is declared before the sink that holds its
 * pointer, so it outlives the scan.
 */
#include "scan/scan_and_encode.h"

#include "scan/interruption.h"
#include "scan/piece_handoff.h"
#include "scan/scan_pieces.h"

namespace fennimar {

void scan_and_encode(const Vocabulary& vocab, const UniclassTable& uniclass,
                     const UniclassO200kTable& uniclass_o200k, bool scan_o200k, bool scan_llama3, bool scan_qwen,
                     bool scan_tekken, const char* text, uint32_t len, std::vector<uint32_t>& out) {
    if (len == 0) return;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    const PieceCachePool::Lease lease = lease_cache_for_text(vocab, len);
    EncodingSink sink(vocab, bytes, len, out, lease.cache());
    InterruptibleSink<EncodingSink> checked(sink);
    scan_pieces(uniclass, uniclass_o200k, scan_o200k, scan_llama3, scan_qwen, scan_tekken, bytes, len, checked);
    // Skipped when a check throws, which leaves the thread's stored allowance as it was before
    // this scan.
    checked.finish(len);
}

namespace {

// Counts and drops what the encoding sink has appended once the buffer
// holds kFlushAt ranks (between pieces, so no piece is split).
class CountingSink {
public:
    static constexpr size_t kFlushAt = 4096;

    CountingSink(EncodingSink& inner, std::vector<uint32_t>& buffer) : inner_(inner), buffer_(buffer) {}

    void operator()(uint32_t offset, uint32_t length) {
        inner_(offset, length);
        // Tested only after the encoder returns, because it reads a new piece's ranks back from
        // the buffer to cache them.
        if (buffer_.size() >= kFlushAt) {
            counted_ += buffer_.size();
            buffer_.clear();
        }
    }

    // Adds the ranks not yet flushed: 4100 flushed and 7 left give 4107.
    uint64_t total() const { return counted_ + buffer_.size(); }

private:
    EncodingSink& inner_;
    std::vector<uint32_t>& buffer_;
    uint64_t counted_ = 0;
};

}  // namespace

uint64_t scan_and_count(const Vocabulary& vocab, const UniclassTable& uniclass,
                        const UniclassO200kTable& uniclass_o200k, bool scan_o200k, bool scan_llama3,
                        bool scan_qwen, bool scan_tekken, const char* text, uint32_t len) {
    if (len == 0) return 0;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
    std::vector<uint32_t> buffer;
    // A piece starts with at most 4095 ranks buffered, so one of up to 4097 fits in the 8192
    // reserved.
    buffer.reserve(2 * CountingSink::kFlushAt);  // grows only for a piece of thousands of ranks
    const PieceCachePool::Lease lease = lease_cache_for_text(vocab, len);
    EncodingSink sink(vocab, bytes, len, buffer, lease.cache());
    CountingSink counter(sink, buffer);
    InterruptibleSink<CountingSink> checked(counter);
    scan_pieces(uniclass, uniclass_o200k, scan_o200k, scan_llama3, scan_qwen, scan_tekken, bytes, len, checked);
    checked.finish(len);
    return counter.total();
}

}  // namespace fennimar
