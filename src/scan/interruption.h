#pragma once
// Lets the caller of a long encode abandon it: the scan driver calls the
// thread's interruption check every kInterruptionInterval bytes of input,
// between two pieces. The check abandons the call by throwing; the caller
// then discards the partial output. Nothing shared is left half-changed (the
// pair memo is a cache), so the tokenizer stays usable. The core knows no
// Python: the binding installs a check that looks for a pending Ctrl-C.

#include <cstdint>

namespace fennimar {

class InterruptionCheck {
public:
    // Returns normally to go on; throws to abandon the encode.
    virtual void check() = 0;

protected:
    ~InterruptionCheck() = default;
};

// Bytes of input between two checks: rare enough to cost nothing, often
// enough that a check comes within a few milliseconds.
constexpr uint64_t kInterruptionInterval = uint64_t{1} << 20;

// The check of the calling thread, or nullptr.
inline InterruptionCheck*& current_interruption_check() {
    thread_local InterruptionCheck* check = nullptr;
    return check;
}

// Bytes this thread may still scan before its next check; carried from one
// scanned stretch to the next, so a text cut into many short stretches (by
// special tokens, or a batch of small texts) is checked as often as one long one.
inline uint64_t& bytes_before_interruption_check() {
    thread_local uint64_t bytes = kInterruptionInterval;
    return bytes;
}

// Installs `check` on this thread for the object's lifetime.
class ScopedInterruptionCheck {
public:
    explicit ScopedInterruptionCheck(InterruptionCheck* check) : previous_(current_interruption_check()) {
        current_interruption_check() = check;
    }
    ~ScopedInterruptionCheck() { current_interruption_check() = previous_; }
    ScopedInterruptionCheck(const ScopedInterruptionCheck&) = delete;
    ScopedInterruptionCheck& operator=(const ScopedInterruptionCheck&) = delete;

private:
    InterruptionCheck* previous_;
};

// Wraps a scanner's sink: before a piece that starts past the next check
// point, runs the thread's check.
template <class Sink>
class InterruptibleSink {
public:
    explicit InterruptibleSink(Sink& inner) : inner_(inner), next_check_(bytes_before_interruption_check()) {}

    void operator()(uint32_t offset, uint32_t length) {
        if (offset >= next_check_) {
            next_check_ = uint64_t{offset} + kInterruptionInterval;
            if (InterruptionCheck* check = current_interruption_check()) check->check();
        }
        inner_(offset, length);
    }

    // Call after the scan covered text[0..len): carries the rest of the
    // interval over to the thread's next scan.
    void finish(uint32_t len) const {
        bytes_before_interruption_check() = next_check_ > len ? next_check_ - len : 0;
    }

private:
    Sink& inner_;
    uint64_t next_check_;
};

}  // namespace fennimar
