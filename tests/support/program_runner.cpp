#include "support/program_runner.hpp"

#include "support/file_helpers.hpp"
#include "support/scratch_folder.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarnvik_test {
namespace {

// Files in a scratch folder that a child's standard streams are tied to.
struct CapturePaths {
    explicit CapturePaths(const TempTree& scratch)
        : in(scratch.Path("in")), out(scratch.Path("out")), err(scratch.Path("err")) {}
    std::string in;
    std::string out;
    std::string err;
};

pid_t ForkOrThrow() {
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    return child;
}

bool TieStandardStreams(const char* pInPath, const char* pOutPath, const char* pErrPath) {
    const int in = open(pInPath, O_RDONLY);
    const int out = open(pOutPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(pErrPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    return in >= 0 && out >= 0 && err >= 0 && dup2(in, STDIN_FILENO) >= 0 &&
           dup2(out, STDOUT_FILENO) >= 0 && dup2(err, STDERR_FILENO) >= 0;
}

void WaitForChild(pid_t child, int timeoutSeconds, RunResult* pResult) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    for (;;) {
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) {
            break;
        }
        if (ended < 0 && errno != EINTR) {
            throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            pResult->timedOut = true;
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (WIFEXITED(status)) {
        pResult->exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        pResult->signal = WTERMSIG(status);
    }
}

void ReadCapturedOutput(const CapturePaths& paths, RunResult* pResult) {
    pResult->out = ReadWholeFile(paths.out);
    pResult->err = ReadWholeFile(paths.err);
}

bool SameVariable(const std::string& entry, const char* pOther) {
    const std::size_t nameEnd = entry.find('=');
    return nameEnd != std::string::npos && std::strncmp(entry.c_str(), pOther, nameEnd + 1) == 0;
}

// The test's own environment with `extra` added, an entry of `extra` replacing one of that name.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& extra) {
    std::vector<std::string> entries;
    for (char** ppEntry = environ; *ppEntry != nullptr; ppEntry++) {
        bool replaced = false;
        for (const std::string& entry : extra) {
            replaced = replaced || SameVariable(entry, *ppEntry);
        }
        if (!replaced) {
            entries.emplace_back(*ppEntry);
        }
    }
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

// The pointers execve takes, into strings that outlive the call.
std::vector<char*> NullTerminated(std::vector<std::string>* pStrings) {
    std::vector<char*> pointers;
    for (std::string& text : *pStrings) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

constexpr std::uint32_t kOverride =
    (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH); // both lie in the first word

// Clears the two capabilities that let a process pass file permission checks from every set of
// the calling process; "" when it holds neither afterwards, else why not.
std::string GiveUpPermissionOverride() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, sets) != 0) {
        return std::string("capget: ") + std::strerror(errno);
    }
    sets[0].effective &= ~kOverride;
    sets[0].permitted &= ~kOverride;
    sets[0].inheritable &= ~kOverride;
    if (syscall(SYS_capset, &header, sets) != 0) {
        return std::string("capset: ") + std::strerror(errno);
    }
    __user_cap_data_struct after[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, after) != 0 || (after[0].effective & kOverride) != 0) {
        return "the capabilities are still in effect after capset";
    }
    return "";
}

// In the child: the limits the request sets, by calls that are safe between fork and exec. An
// ignored SIGXFSZ stays ignored across exec, so a write past the file size limit fails instead.
bool ApplyLimits(const RunRequest& request) {
    if (request.addressSpaceLimit) {
        const rlimit limit{*request.addressSpaceLimit, *request.addressSpaceLimit};
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            return false;
        }
    }
    if (request.fileSizeLimit) {
        const rlimit limit{*request.fileSizeLimit, *request.fileSizeLimit};
        if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return false;
        }
    }
    return true;
}

// In the child: gives up the permission override for this process and every program it runs. A
// root whose bounding set still held the two would get them back with its next exec; dropping
// them from the bounding set needs CAP_SETPCAP, which only a process that holds them has, and one
// that holds neither has nothing to give up.
bool GiveUpPermissionOverrideForGood() {
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0 && errno != EPERM) {
            return false;
        }
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, sets) != 0) {
        return false;
    }
    sets[0].effective &= ~kOverride;
    sets[0].permitted &= ~kOverride;
    sets[0].inheritable &= ~kOverride;
    return syscall(SYS_capset, &header, sets) == 0;
}

// In the child: makes `descriptor` the writing end of a pipe that no one reads.
bool TieToBrokenPipe(int descriptor) {
    int ends[2];
    if (descriptor < STDIN_FILENO || descriptor > STDERR_FILENO || pipe(ends) != 0) {
        return false;
    }
    const bool tied = dup2(ends[1], descriptor) == descriptor;
    close(ends[0]);
    close(ends[1]);
    return tied && signal(SIGPIPE, SIG_DFL) != SIG_ERR;
}

// In the child: the standard descriptors the request wants closed or broken, and the override
// given up.
bool ApplyRestrictions(const RunRequest& request) {
    for (const int descriptor : request.closedStandardDescriptors) {
        if (descriptor < STDIN_FILENO || descriptor > STDERR_FILENO || close(descriptor) != 0) {
            return false;
        }
    }
    for (const int descriptor : request.brokenPipeDescriptors) {
        if (!TieToBrokenPipe(descriptor)) {
            return false;
        }
    }
    return !request.withoutPermissionOverride || GiveUpPermissionOverrideForGood();
}

// In the child: only calls that are safe between fork and exec.
[[noreturn]] void ExecuteProgram(const RunRequest& request, const std::string& inPath,
                                 const CapturePaths& paths, char* const* pArguments,
                                 char* const* pEnvironment) {
    if (!TieStandardStreams(inPath.c_str(), paths.out.c_str(), paths.err.c_str()) ||
        chdir(request.workingDirectory.c_str()) != 0 || !ApplyLimits(request)) {
        _exit(126);
    }
    close_range(3, ~0U, 0);
    if (!ApplyRestrictions(request)) {
        _exit(126);
    }
    execve(pArguments[0], pArguments, pEnvironment);
    _exit(127);
}

// The child never returns into the test program: an exception there would run the rest of the
// tests a second time.
[[noreturn]] void RunBodyWithoutOverride(const std::function<int()>& body,
                                         const CapturePaths& paths, const std::string& whyPath) {
    try {
        if (!TieStandardStreams("/dev/null", paths.out.c_str(), paths.err.c_str())) {
            _exit(126);
        }
        const std::string notGivenUp = GiveUpPermissionOverride();
        if (!notGivenUp.empty()) {
            WriteWholeFile(whyPath, notGivenUp);
            _exit(126);
        }
        const int status = body();
        std::fflush(nullptr);
        _exit(status);
    } catch (...) {
        _exit(125);
    }
}

// Starts the request's program with its standard streams tied to the files of `paths`; the
// child's id. Throws when it cannot be started.
pid_t StartProgram(const RunRequest& request, const CapturePaths& paths) {
    std::string inPath = "/dev/null";
    if (request.standardInput) {
        WriteWholeFile(paths.in, *request.standardInput);
        inPath = paths.in;
    }
    std::vector<std::string> argumentStrings = request.arguments;
    const std::vector<char*> arguments = NullTerminated(&argumentStrings);
    std::vector<std::string> environmentStrings = EnvironmentWith(request.environment);
    const std::vector<char*> environment = NullTerminated(&environmentStrings);
    std::fflush(nullptr); // nothing buffered before the fork is written twice

    const pid_t child = ForkOrThrow();
    if (child == 0) {
        ExecuteProgram(request, inPath, paths, arguments.data(), environment.data());
    }
    return child;
}

} // namespace

RunResult RunProgram(const RunRequest& request) {
    const TempTree capture;
    const CapturePaths paths(capture);
    const pid_t child = StartProgram(request, paths);
    RunResult result;
    WaitForChild(child, request.timeoutSeconds, &result);
    ReadCapturedOutput(paths, &result);
    return result;
}

struct BackgroundProgram::Capture {
    Capture() : paths(scratch) {}
    TempTree scratch;
    CapturePaths paths;
};

BackgroundProgram::BackgroundProgram(const RunRequest& request)
    : capture_(std::make_unique<Capture>()), timeoutSeconds_(request.timeoutSeconds) {
    if (request.standardOutputPath) {
        capture_->paths.out = *request.standardOutputPath;
    }
    pid_ = StartProgram(request, capture_->paths);
    running_ = true;
}

BackgroundProgram::~BackgroundProgram() {
    if (running_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool BackgroundProgram::HasExited() {
    if (!running_) {
        return true;
    }
    int status = 0;
    const pid_t ended = waitpid(pid_, &status, WNOHANG);
    if (ended != pid_) {
        return false;
    }
    running_ = false;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

int BackgroundProgram::Wait() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds_);
    while (!HasExited() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return running_ ? -1 : exitStatus_;
}

int BackgroundProgram::Stop(int signal) {
    if (!HasExited()) {
        kill(pid_, signal);
    }
    return Wait();
}

std::string BackgroundProgram::Out() const {
    return ReadWholeFile(capture_->paths.out);
}

std::string BackgroundProgram::Err() const {
    return ReadWholeFile(capture_->paths.err);
}

RunRequest TarnvikRequest(const std::vector<std::string>& arguments,
                          const std::string& workingDirectory) {
    RunRequest request;
    request.arguments = {TARNVIK_PROGRAM};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    request.workingDirectory = workingDirectory;
    return request;
}

RunResult RunTarnvik(const std::vector<std::string>& arguments, const std::string& workingDirectory,
                     int timeoutSeconds) {
    RunRequest request = TarnvikRequest(arguments, workingDirectory);
    request.timeoutSeconds = timeoutSeconds;
    return RunProgram(request);
}

RunRequest InspectRequest(const std::vector<std::string>& arguments) {
    RunRequest request;
    request.arguments = {TARNVIK_INSPECT_PROGRAM};
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    return request;
}

RunResult RunInspect(const std::vector<std::string>& arguments) {
    return RunProgram(InspectRequest(arguments));
}

RestrictedRun RunWithoutPermissionOverride(const std::function<int()>& body, int timeoutSeconds) {
    const TempTree capture;
    const CapturePaths paths(capture);
    const std::string whyPath = capture.Path("why-not-run");
    std::fflush(nullptr); // nothing buffered before the fork is written twice

    const pid_t child = ForkOrThrow();
    if (child == 0) {
        RunBodyWithoutOverride(body, paths, whyPath);
    }
    RestrictedRun run;
    WaitForChild(child, timeoutSeconds, &run.result);
    ReadCapturedOutput(paths, &run.result);
    run.notRunBecause = ReadWholeFile(whyPath);
    return run;
}

} // namespace tarnvik_test
