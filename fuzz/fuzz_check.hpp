// The fuzzers' own assertion: a broken promise aborts with the condition and its line, so that
// libFuzzer keeps the input as a crash, in every build type.
#ifndef TARNVIK_FUZZ_FUZZ_CHECK_HPP
#define TARNVIK_FUZZ_FUZZ_CHECK_HPP

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #condition, __LINE__);            \
            std::abort();                                                                          \
        }                                                                                          \
    } while (false)

#endif
