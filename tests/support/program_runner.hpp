// Child processes for the tests: a program run with its output captured, and a function of the
// test run where the permission override of root is given up.
#ifndef TARNVIK_TESTS_SUPPORT_PROGRAM_RUNNER_HPP
#define TARNVIK_TESTS_SUPPORT_PROGRAM_RUNNER_HPP

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnvik_test {

struct RunResult {
    int exitStatus = -1; // -1 unless the child exited normally
    int signal = 0;      // the signal that ended it, if one did
    bool timedOut = false;
    std::string out;
    std::string err;
};

struct RunRequest {
    std::vector<std::string> arguments;       // arguments[0] is the program's path
    std::vector<std::string> environment;     // "NAME=value" entries added to the test's own
    std::optional<std::string> standardInput; // what the program reads; /dev/null without it
    std::string workingDirectory = ".";
    int timeoutSeconds = 60; // the child is killed after this and the run marked timedOut
    // The child's address space limit (RLIMIT_AS) in bytes, when it has one: a program that
    // should refuse a huge input then fails the test instead of filling the machine's memory.
    std::optional<std::uint64_t> addressSpaceLimit;
    // The largest file the child may write (RLIMIT_FSIZE) in bytes, when it has a limit; a write
    // past it fails with EFBIG, as on a full disk, instead of raising SIGXFSZ.
    std::optional<std::uint64_t> fileSizeLimit;
    // Standard descriptors (0, 1, 2) that the program starts with closed, as a shell's ">&-"
    // leaves them; what it would have written there is lost.
    std::vector<int> closedStandardDescriptors;
    // Standard descriptors (1, 2) that the program starts with as pipes whose reading end is
    // already closed, as `| head -n 1` leaves them once head has ended: every write there fails,
    // and raises SIGPIPE, whose default the program starts with whatever the test's is.
    std::vector<int> brokenPipeDescriptors;
    // The program runs without CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH, for good (it cannot
    // regain them by exec), so that even root meets the file permissions there.
    bool withoutPermissionOverride = false;
    // Where a background program's standard output goes instead of its capture file (opened for
    // writing, links followed: /dev/full, a FIFO); Out() then reads that path.
    std::optional<std::string> standardOutputPath;
};

// Runs a program with standard output and error captured apart and no descriptor of the test's
// other than the three standard ones, so that any other it leaves open at exit is its own. Throws
// when the child cannot be started.
RunResult RunProgram(const RunRequest& request);

// A program started in the background with the child set-up of RunProgram (a checked fork, no
// descriptor of the test's but the three standard ones, standard input on /dev/null unless the
// request gives it), its standard output and error captured in files that can be read while it
// runs. Stopped and waited for when the owner goes, if it is still running.
class BackgroundProgram {
  public:
    // Throws when the child cannot be started. The request's timeout is how long Wait and Stop
    // wait for the end.
    explicit BackgroundProgram(const RunRequest& request);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    // Whether the program has ended (reaped), without waiting.
    bool HasExited();
    // Waits up to the request's timeout for the end; the exit status, or -1 when it did not end
    // in time or was ended by a signal.
    int Wait();
    // Sends `signal` unless the program has ended, then waits as Wait does.
    int Stop(int signal);

    std::string Out() const;
    std::string Err() const;

  private:
    struct Capture;
    std::unique_ptr<Capture> capture_;
    int pid_ = -1; // the child's id, never 0 nor -1 once started
    bool running_ = false;
    int exitStatus_ = -1;
    int timeoutSeconds_ = 60;
};

// A request that runs the built tarnvik with `arguments` in the folder `workingDirectory`.
RunRequest TarnvikRequest(const std::vector<std::string>& arguments,
                          const std::string& workingDirectory = ".");

// Runs the built tarnvik with `arguments` in the folder `workingDirectory`.
RunResult RunTarnvik(const std::vector<std::string>& arguments,
                     const std::string& workingDirectory = ".", int timeoutSeconds = 60);

// Runs the built tarnvik-inspect with `arguments`.
RunResult RunInspect(const std::vector<std::string>& arguments);

// A request that runs the built tarnvik-inspect with `arguments`, for RunProgram once its other
// fields are set.
RunRequest InspectRequest(const std::vector<std::string>& arguments);

// What a function run by RunWithoutPermissionOverride did: its return value as the exit status
// and what it wrote; `notRunBecause` says why the child could not give up the override, and the
// function did not run then.
struct RestrictedRun {
    RunResult result;
    std::string notRunBecause;
};

// Runs `body` in a forked child that has given up CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH, so
// that even root meets the file permissions there; for any other user there is nothing to give up.
// `body` returns the exit status (0 to 255); it must make no test assertion, since the child's
// are lost.
RestrictedRun RunWithoutPermissionOverride(const std::function<int()>& body,
                                           int timeoutSeconds = 60);

} // namespace tarnvik_test

#endif
