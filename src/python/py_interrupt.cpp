/*
 * Compares the running thread with the ident recorded at module load to decide whether an encode
 * polls for Python signals.
 */
#include "python/py_interrupt.h"

namespace fennimar {
namespace {

unsigned long main_thread_ident = 0;

}  // namespace

void remember_main_thread() {
    main_thread_ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
}

void PendingSignalCheck::check() {
    py::gil_scoped_acquire lock;
    // Thrown while `lock` is held, since the exception object takes over Python's pending error.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Members initialize in declaration order, so check_ exists before scope_ points to it and the
// lock is released last.
EncodeWithoutLock::EncodeWithoutLock()
    : scope_(PyThread_get_thread_ident() == main_thread_ident ? std::make_optional<ScopedInterruptionCheck>(&check_)
                                                              : std::nullopt) {}

}  // namespace fennimar
