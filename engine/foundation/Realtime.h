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
