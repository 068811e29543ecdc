// Whether the tests run under AddressSanitizer, which reserves far more
// address space than a limit on it allows and inflates resident memory.
#ifndef NNEVAL_TESTS_SANITIZERS_H
#define NNEVAL_TESTS_SANITIZERS_H

#if defined(__SANITIZE_ADDRESS__)
#define NNEVAL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NNEVAL_ASAN 1
#endif
#endif
#ifndef NNEVAL_ASAN
#define NNEVAL_ASAN 0
#endif

#endif
