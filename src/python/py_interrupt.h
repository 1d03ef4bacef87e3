#pragma once
// Long encodes run without the interpreter lock. On the main thread they
// also answer Ctrl-C: the core calls an interruption check every megabyte or
// so (scan/interruption.h), which takes the lock briefly and lets Python run
// its signal handlers; a KeyboardInterrupt (or whatever a handler raised)
// abandons the encode and reaches the caller. Other threads never receive
// signals in Python, so they get no check.

#include <pybind11/pybind11.h>

#include <optional>

#include "scan/interruption.h"

namespace fennimar {

namespace py = pybind11;

// Records the interpreter's main thread; called once when the module loads.
void remember_main_thread();

class PendingSignalCheck final : public InterruptionCheck {
public:
    void check() override;
};

// Use in place of py::gil_scoped_release around a long encode.
class EncodeWithoutLock {
public:
    EncodeWithoutLock();  // called with the lock held

private:
    PendingSignalCheck check_;
    std::optional<ScopedInterruptionCheck> scope_;
    py::gil_scoped_release release_;
};

}  // namespace fennimar
