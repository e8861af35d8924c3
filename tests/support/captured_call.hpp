// Standard output and standard error of a call made in-process, captured for every suite that
// calls a step of a program below its main: the packer's walks, writer and driver steps, and
// tarnvik-inspect's commands and command line.
#ifndef TARNVIK_TESTS_SUPPORT_CAPTURED_CALL_HPP
#define TARNVIK_TESTS_SUPPORT_CAPTURED_CALL_HPP

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace tarnvik_test {

// What a call returned and what it printed on each stream.
struct Output {
    int status = -1;
    std::string out;
    std::string err;
};

// Calls `command` with standard output and standard error captured.
template <typename Command> Output CaptureOutput(const Command& command) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Output output;
    output.status = command();
    output.out = testing::internal::GetCapturedStdout();
    output.err = testing::internal::GetCapturedStderr();
    return output;
}

// Calls `command` with standard output on /dev/full, where every write fails as on a full disk,
// and standard error captured.
template <typename Command> Output CaptureOutputOnAFullDisk(const Command& command) {
    std::fflush(stdout);
    const int savedOut = dup(STDOUT_FILENO);
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (savedOut < 0 || full < 0 || dup2(full, STDOUT_FILENO) < 0) {
        ADD_FAILURE() << "cannot put standard output on /dev/full";
        return {};
    }
    close(full);
    testing::internal::CaptureStderr();
    Output output;
    output.status = command();
    output.err = testing::internal::GetCapturedStderr();
    std::fflush(stdout); // nothing the command printed reaches the real standard output
    std::clearerr(stdout);
    dup2(savedOut, STDOUT_FILENO);
    close(savedOut);
    return output;
}

} // namespace tarnvik_test

#endif
