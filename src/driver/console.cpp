/*
 * Flushes standard output, then formats the message to standard error as given, adding neither
 * prefix nor line feed.
 */
#include "driver/console.hpp"

#include <cstdarg>
#include <cstdio>

namespace tarnvik {

void ReportError(const char* pFormat, ...) {
    std::fflush(stdout);
    std::va_list arguments;
    va_start(arguments, pFormat);
    std::vfprintf(stderr, pFormat, arguments);
    va_end(arguments);
}

} // namespace tarnvik
