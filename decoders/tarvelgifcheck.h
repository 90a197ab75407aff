// Internal checks of the GIF decoder's memory safety, compiled in for the fuzzing
// and sanitizer builds (TARVEL_GIF_CHECKED): a failed check aborts at once, so a
// fuzzer sees the fault where it happens rather than as later corruption.
#pragma once

#ifdef TARVEL_GIF_CHECKED
#include <cstdio>
#include <cstdlib>
#define TARVEL_GIF_CHECK(cond)                                                                  \
  do {                                                                                          \
    if (!(cond)) {                                                                              \
      std::fprintf(stderr, "%s:%d: GIF decoder check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                             \
    }                                                                                           \
  } while (0)
#else
#define TARVEL_GIF_CHECK(cond) ((void)0)
#endif
