// Assertions that stay active in every build type.
//
// They guard the pointer preconditions of the run's routines, which only a programming mistake can
// break; nothing a user or a file system does may trip one. A failed assertion writes one report
// and aborts, so the exit status is neither 0 (a complete image) nor 1 (a reported failure).
#ifndef TARNVIK_COMMON_ASSERTION_HPP
#define TARNVIK_COMMON_ASSERTION_HPP

namespace tarnvik {

[[noreturn]] void ReportFailedAssertion(const char* pExpression, const char* pFile, int line);

} // namespace tarnvik

#define TARNVIK_ASSERT(expression)                                                                 \
    ((expression) ? static_cast<void>(0)                                                           \
                  : ::tarnvik::ReportFailedAssertion(#expression, __FILE__, __LINE__))

#endif
