// A check that stays on in every build type: a failed one aborts, which the
// fuzzer and the replay test both report.
#ifndef NNEVAL_FUZZ_FUZZ_CHECK_H
#define NNEVAL_FUZZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

#endif
