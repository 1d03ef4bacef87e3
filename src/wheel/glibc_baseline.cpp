// Built into the release wheels only (CMake's FENNIMAR_GLIBC_BASELINE), so
// that a module compiled here against glibc 2.36, with libstdc++ linked in
// statically, loads on older glibc: it then asks for nothing newer than 2.25,
// and auditwheel tags it manylinux_2_26 (Amazon Linux 2, RHEL 8, Ubuntu 18.04
// and everything newer).
//
// The loader refuses a module that asks for a symbol version its glibc lacks.
// The few functions the module and the static libstdc++ use whose current
// version is newer than that are defined here, hidden: the linker binds every
// reference in the module (the C++ runtime's included) to these definitions
// rather than to libc, and each one calls the function's older version, or
// does its work with older functions. `objdump -T` on the module lists what
// is left; tools/dist.sh fails when a version newer than the baseline remains.
//
// No glibc header that declares these functions is included: their
// declarations would clash with the hidden definitions. The arguments whose
// types do not matter here are passed through as void*.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#if defined(__x86_64__)
#define FENNIMAR_GLIBC_OLDEST "GLIBC_2.2.5"
constexpr int kStatVersion = 1;  // _STAT_VER_LINUX of the x86_64 stat functions
#elif defined(__aarch64__)
#define FENNIMAR_GLIBC_OLDEST "GLIBC_2.17"
constexpr int kStatVersion = 0;  // the generic _STAT_VER of aarch64
#else
#error "glibc_baseline.cpp knows the symbol versions of x86_64 and aarch64 only"
#endif

// Each `old_NAME` below stands for NAME at the oldest version of this
// architecture's glibc (before 2.34 moved the threads into libc, or before
// 2.33 made stat a function of its own); glibc keeps those versions for
// programs linked long ago.
#define FENNIMAR_OLD(name) __asm__(".symver old_" #name ", " #name "@" FENNIMAR_GLIBC_OLDEST)

extern "C" {

using ThreadStart = void* (*)(void*);
using KeyDestructor = void (*)(void*);

int old_pthread_create(void* thread, const void* attr, ThreadStart start, void* arg);
int old_pthread_detach(unsigned long thread);
int old_pthread_join(unsigned long thread, void** result);
int old_pthread_once(void* once, void (*init)());
int old_pthread_key_create(unsigned* key, KeyDestructor destructor);
int old___pthread_key_create(unsigned* key, KeyDestructor destructor);
int old_pthread_key_delete(unsigned key);
void* old_pthread_getspecific(unsigned key);
int old_pthread_setspecific(unsigned key, const void* value);
int old___xstat(int version, const char* path, void* buf);
int old___fxstat(int version, int fd, void* buf);
int old___fxstat64(int version, int fd, void* buf);
FENNIMAR_OLD(pthread_create);
FENNIMAR_OLD(pthread_detach);
FENNIMAR_OLD(pthread_join);
FENNIMAR_OLD(pthread_once);
FENNIMAR_OLD(pthread_key_create);
FENNIMAR_OLD(__pthread_key_create);
FENNIMAR_OLD(pthread_key_delete);
FENNIMAR_OLD(pthread_getspecific);
FENNIMAR_OLD(pthread_setspecific);
FENNIMAR_OLD(__xstat);
FENNIMAR_OLD(__fxstat);
FENNIMAR_OLD(__fxstat64);

// Versions this old serve every glibc since 2.17: nothing to pin.
int pthread_cond_timedwait(void* cond, void* mutex, const timespec* deadline);
int getentropy(void* buffer, size_t length);

#define HIDDEN __attribute__((visibility("hidden")))

HIDDEN int pthread_create(void* thread, const void* attr, ThreadStart start, void* arg) {
    return old_pthread_create(thread, attr, start, arg);
}
HIDDEN int pthread_detach(unsigned long thread) { return old_pthread_detach(thread); }
HIDDEN int pthread_join(unsigned long thread, void** result) { return old_pthread_join(thread, result); }
HIDDEN int pthread_once(void* once, void (*init)()) { return old_pthread_once(once, init); }
HIDDEN int pthread_key_create(unsigned* key, KeyDestructor destructor) {
    return old_pthread_key_create(key, destructor);
}
// libstdc++ asks whether threads are linked in by this name's address.
HIDDEN int __pthread_key_create(unsigned* key, KeyDestructor destructor) {
    return old___pthread_key_create(key, destructor);
}
HIDDEN int pthread_key_delete(unsigned key) { return old_pthread_key_delete(key); }
HIDDEN void* pthread_getspecific(unsigned key) { return old_pthread_getspecific(key); }
HIDDEN int pthread_setspecific(unsigned key, const void* value) { return old_pthread_setspecific(key, value); }

HIDDEN int stat(const char* path, void* buf) { return old___xstat(kStatVersion, path, buf); }
HIDDEN int fstat(int fd, void* buf) { return old___fxstat(kStatVersion, fd, buf); }
HIDDEN int fstat64(int fd, void* buf) { return old___fxstat64(kStatVersion, fd, buf); }

// glibc 2.30's wait on a chosen clock, which std::condition_variable uses for
// steady_clock deadlines: the deadline is moved onto the real-time clock that
// a default condition variable waits on. A clock step during the wait makes
// that wait shorter or longer; the callers wait in a loop that checks their
// condition, as they must for spurious wake-ups anyway.
HIDDEN int pthread_cond_clockwait(void* cond, void* mutex, clockid_t clock, const timespec* deadline) {
    if (clock == CLOCK_REALTIME) return pthread_cond_timedwait(cond, mutex, deadline);
    timespec now_on_clock{}, now_real{};
    if (clock_gettime(clock, &now_on_clock) != 0 || clock_gettime(CLOCK_REALTIME, &now_real) != 0) return EINVAL;
    constexpr long kNanos = 1000000000L;
    long long nanos = (static_cast<long long>(deadline->tv_sec) - now_on_clock.tv_sec) * kNanos +
                      (deadline->tv_nsec - now_on_clock.tv_nsec) + now_real.tv_nsec;
    timespec real_deadline{};
    real_deadline.tv_sec = now_real.tv_sec + static_cast<time_t>(nanos / kNanos);
    real_deadline.tv_nsec = nanos % kNanos;
    if (real_deadline.tv_nsec < 0) {
        real_deadline.tv_nsec += kNanos;
        real_deadline.tv_sec -= 1;
    }
    return pthread_cond_timedwait(cond, mutex, &real_deadline);
}

// glibc 2.36's random numbers, which the static libstdc++'s random_device
// can ask for (fennimar itself draws none): the kernel's entropy through
// getentropy (2.25), and an abort where there is none, as glibc's own does.
HIDDEN uint32_t arc4random() {
    uint32_t value = 0;
    if (getentropy(&value, sizeof value) != 0) abort();
    return value;
}

// libstdc++ skips atomic reference counts while glibc 2.32 says the process
// has one thread; "not single-threaded" is always a safe answer.
HIDDEN char __libc_single_threaded = 0;

}  // extern "C"
