#pragma once

// Annotations for code that runs on the audio thread.
//
// QM_NONBLOCKING marks an audio entry point: it must not allocate, free, lock,
// log, throw or touch files. Under clang's RealtimeSanitizer every call made
// inside such a function is checked at run time; for other compilers the
// macro is empty. Place it after the parameter list, before `override`/`= 0`:
//
//     void Process(float** in, float** out, int n) QM_NONBLOCKING override;

#if defined(__clang__) && defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::nonblocking)
#define QM_NONBLOCKING [[clang::nonblocking]]
#endif
#endif

#ifndef QM_NONBLOCKING
#define QM_NONBLOCKING
#endif

// QM_RTSAN_ALLOW(reason) exempts the rest of the enclosing scope from the
// real-time sanitizer's checks. It is for the audio path's few documented
// waits and system calls only: a try-lock and the unlock that goes with it,
// the engine mutex's bounded wait (the audio thread try-locks it, spins for
// up to 10 us, then waits for it once with a deadline and tries once more
// before it skips the block), the wake-ups and bounded sleeps of the pools'
// hand-overs, the task pool's yield once its spinning ran out. The reason
// says which, in a few words:
//
//     { QM_RTSAN_ALLOW("retirement queue: try-lock, never waited on"); locked = m.try_lock(); }
//
// Without the sanitizer it expands to nothing but the check that a reason is given.
#define QM_RTSAN_ALLOW_NAME2(line) qmRtsanAllow##line
#define QM_RTSAN_ALLOW_NAME(line) QM_RTSAN_ALLOW_NAME2(line)

#if defined(__has_feature)
#if __has_feature(realtime_sanitizer)
#include <sanitizer/rtsan_interface.h>
#define QM_RTSAN_ALLOW(reason)                                          \
    static_assert(sizeof(reason) > 1, "QM_RTSAN_ALLOW needs a reason"); \
    const ::__rtsan::ScopedDisabler QM_RTSAN_ALLOW_NAME(__LINE__)
#endif
#endif

#ifndef QM_RTSAN_ALLOW
#define QM_RTSAN_ALLOW(reason) static_assert(sizeof(reason) > 1, "QM_RTSAN_ALLOW needs a reason")
#endif

// Defined in a ThreadSanitizer build, whose stress tests run smaller counts
// and whose clang does not know every call the engine makes.
#if defined(__SANITIZE_THREAD__)
#define QM_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QM_UNDER_TSAN 1
#endif
#endif

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace raredazo {

// Sets flush-to-zero and denormals-are-zero for the calling thread while it
// lives and gives the caller back its own two bits after: denormal-range
// values in filter and feedback state then cost no more than any other value.
// Cheap when the bits are already set (a nested block, a pool worker).
class ScopedFlushDenormals {
public:
#if defined(__SSE__) || defined(__x86_64__)
    static constexpr unsigned kFlushToZero = 1u << 15;
    static constexpr unsigned kDenormalsAreZero = 1u << 6;
    static constexpr unsigned kBits = kFlushToZero | kDenormalsAreZero;

    ScopedFlushDenormals() {
        const unsigned mode = _mm_getcsr();
        saved_ = mode & kBits;
        if (saved_ != kBits) _mm_setcsr(mode | kBits);
    }
    ~ScopedFlushDenormals() {
        if (saved_ != kBits) _mm_setcsr((_mm_getcsr() & ~kBits) | saved_);
    }

private:
    unsigned saved_ = 0;

public:
#else
    ScopedFlushDenormals() = default;
#endif
    ScopedFlushDenormals(const ScopedFlushDenormals&) = delete;
    ScopedFlushDenormals& operator=(const ScopedFlushDenormals&) = delete;
};

}  // namespace raredazo
