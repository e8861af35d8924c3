#include "common/assertion.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace tarnvik {
namespace {

// The path of the running program as the kernel knows it; argv[0] may be a bare name or a lie.
const char* RunningProgramPath(char* pBuffer, std::size_t bufferSize) {
    const ssize_t length = readlink("/proc/self/exe", pBuffer, bufferSize - 1);
    if (length <= 0) {
        return program_invocation_name;
    }
    pBuffer[length] = '\0';
    return pBuffer;
}

} // namespace

void ReportFailedAssertion(const char* pExpression, const char* pFile, int line) {
    char programPath[4096];
    std::fflush(stdout);
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d, program %s\n", pExpression, pFile,
                 line, RunningProgramPath(programPath, sizeof(programPath)));
    std::abort();
}

} // namespace tarnvik
