/*
 * Both variadic calls hand their argument list to WriteError, which flushes standard output and
 * then writes prefix, message and suffix to standard error.
 */
#include "common/console.hpp"

#include <cstdarg>
#include <cstdio>

namespace tarnvik {
namespace {

void WriteError(const char* pPrefix, const char* pFormat, std::va_list arguments,
                const char* pSuffix) {
    std::fflush(stdout);
    std::fputs(pPrefix, stderr);
    // Uses the list up, so it can be formatted only once; the caller that started it ends it.
    std::vfprintf(stderr, pFormat, arguments);
    std::fputs(pSuffix, stderr);
}

} // namespace

void ReportError(const char* pFormat, ...) {
    std::va_list arguments;
    va_start(arguments, pFormat);
    WriteError("error: ", pFormat, arguments, "\n");
    va_end(arguments);
}

void ReportRawError(const char* pFormat, ...) {
    std::va_list arguments;
    va_start(arguments, pFormat);
    WriteError("", pFormat, arguments, "");
    va_end(arguments);
}

void ReportChangedTree(const char* pRootSourceDirectory) {
    // Passed as an argument, so a percent sign in the path prints as typed.
    ReportError("File contents of %s appear to have changed while creating file system image.",
                pRootSourceDirectory);
}

} // namespace tarnvik
