// Every call of the shipped program that can fail is made to fail, one at a time, and the run
// checked afterwards.
//
// For each kind of call the program is first run with the fault shim only counting: that run must
// succeed and gives the image and standard output every other run is held against. Then the Nth
// call is made to fail for N = 1, 2, ... until a run no longer reaches the Nth call. Each run that
// failed a call must exit with status 1, print exactly the message of the step that call belongs
// to on standard error, print nothing on standard output after that message (and nothing there
// that a good run would not have printed before it), leave no descriptor open and leak no memory
// (valgrind in the plain builds, LeakSanitizer in the sanitizer build). A run whose failed call
// the program survives by design (a stream that falls back to unbuffered output, a close whose
// result is not examined), and the run that no longer reaches the call, must give the very image
// of the counting run.
#include "support/test_tree.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tarnvik_test::RunRequest;
using tarnvik_test::RunResult;

const char kRoot[] = "source-tree";
const char kImage[] = "out/site.img";

// A file of the fixture by its ImageName. The sizes grow in table order, so the writer's buffer
// grows for every file that is not empty.
struct FixtureFile {
    const char* pName;
    std::size_t size;
};

constexpr FixtureFile kFixtureFiles[] = {
    {"a-file-with-a-long-name.bin", 10}, {"empty.txt", 0},          {"index.htm", 300},
    {"sub/deeper/logo.png", 4000},       {"sub/styles.css", 30000}, {"zeta.dat", 150000},
};
constexpr std::uint32_t kFixtureFileCount = sizeof(kFixtureFiles) / sizeof(kFixtureFiles[0]);

std::uint32_t FixtureFilenameBytes() {
    std::uint32_t bytes = 0;
    for (const FixtureFile& file : kFixtureFiles) {
        bytes += static_cast<std::uint32_t>(std::strlen(file.pName) + 1);
    }
    return bytes;
}

std::string SourcePath(const std::string& imageName) {
    return std::string(kRoot) + "/" + imageName;
}

std::string Format(const char* pFormat, const std::string& text) {
    char message[2048];
    std::snprintf(message, sizeof(message), pFormat, text.c_str());
    return message;
}

std::string FormatSize(const char* pFormat, long size) {
    char message[2048];
    std::snprintf(message, sizeof(message), pFormat, size);
    return message;
}

// One line of the shim's report about a call: "call|inject K TARGET nth=M [key=value ...]".
struct ReportedCall {
    unsigned long index = 0;
    std::string target;
    unsigned long nth = 0;
    std::map<std::string, std::string> details;
};

struct ShimReport {
    bool complete = false; // the "calls" line was written: main returned
    unsigned long calls = 0;
    std::vector<ReportedCall> counted;
    bool injected = false;
    ReportedCall injectedCall;
    bool errorSeen = false;
    long long stdoutBytesAtError = 0;
    std::vector<std::string> descriptorsLeftOpen;
};

ReportedCall ParseCall(std::istringstream* pLine) {
    ReportedCall call;
    *pLine >> call.index >> call.target;
    std::string field;
    while (*pLine >> field) {
        const std::size_t equals = field.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = field.substr(0, equals);
        const std::string value = field.substr(equals + 1);
        if (key == "nth") {
            call.nth = std::stoul(value);
        } else {
            call.details[key] = value;
        }
    }
    return call;
}

ShimReport ParseReport(const std::string& text) {
    ShimReport report;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string word;
        fields >> word;
        if (word == "call" || word == "inject") {
            const ReportedCall call = ParseCall(&fields);
            report.counted.push_back(call);
            if (word == "inject") {
                report.injected = true;
                report.injectedCall = call;
            }
        } else if (word == "error-at") {
            report.errorSeen = true;
            fields >> report.stdoutBytesAtError;
        } else if (word == "fd-left") {
            report.descriptorsLeftOpen.push_back(line);
        } else if (word == "calls") {
            report.complete = true;
            fields >> report.calls;
        }
    }
    return report;
}

// What one injected failure must lead to.
struct Expectation {
    bool success = false;
    std::vector<std::string> errors; // one of these, exactly, when the run fails
};

Expectation Succeeds() {
    Expectation expectation;
    expectation.success = true;
    return expectation;
}

Expectation FailsWith(const std::string& message) {
    Expectation expectation;
    expectation.errors.push_back(message);
    return expectation;
}

std::string ChangedTreeMessage() {
    return Format("error: File contents of %s appear to have changed while creating file system "
                  "image.\n",
                  kRoot);
}

std::string UnfinishedImageMessage() {
    return Format("error: Failed to write file system image %s.\n", kImage);
}

// The ImageName of the file whose progress line would come next after `out`.
std::string NextFileAfter(const std::string& out) {
    std::uint32_t finished = 0;
    for (const FixtureFile& file : kFixtureFiles) {
        const std::string line = "        " + SourcePath(file.pName) + " -> " + file.pName + " (";
        if (out.find(line) != std::string::npos) {
            finished++;
        }
    }
    return finished < kFixtureFileCount ? kFixtureFiles[finished].pName : "";
}

class FaultWalk {
  public:
    FaultWalk(std::string kind, std::string workFolder)
        : kind_(std::move(kind)), work_(std::move(workFolder)) {}

    // How many calls of each kind the counting run made on each target, to tell the last call on
    // the image (the entry table's rewrite, the printed total) from the others.
    void LearnFrom(const ShimReport& counting) {
        for (const ReportedCall& call : counting.counted) {
            callsOnTarget_[call.target] = call.nth;
        }
    }

    Expectation Expect(const ReportedCall& call, const std::string& out) const {
        const std::string& target = call.target;
        if (kind_ == "malloc") {
            return ExpectAllocation(call, out);
        }
        if (kind_ == "realloc") {
            if (target == "by=program") {
                return FailsWith(
                    FormatSize("error: Failed to allocate %ld bytes for read buffer.\n",
                               std::stol(call.details.at("size"))));
            }
            return Unknown(call);
        }
        if (kind_ == "opendir") {
            return FailsWith(Format("error: Failed to open directory %s\n", target));
        }
        if (kind_ == "readdir") {
            // A listing that fails part-way is told from its end, whatever it would have lost.
            return FailsWith(Format("error: Failed to read directory %s\n", target));
        }
        if (kind_ == "stat") {
            return ExpectStatus(call);
        }
        if (kind_ == "fopen") {
            return FailsWith(
                Format("Failed to open %s for writing of the file system image.\n", target));
        }
        if (kind_ == "open" && call.details.count("folder") != 0) {
            // A file is opened relative to its folder, and the folder is opened when the file's
            // progress line is out: its failure is that file's.
            return FailsWith(
                Format("\nerror: Failed to open %s for read.\n", SourcePath(NextFileAfter(out))));
        }
        if (kind_ == "open") {
            return FailsWith(Format("\nerror: Failed to open %s for read.\n", target));
        }
        if (kind_ == "fread") {
            char message[2048];
            std::snprintf(message, sizeof(message), "error: Failed to read %ld bytes from %s.\n",
                          std::stol(call.details.at("size")), target.c_str());
            return FailsWith(message);
        }
        if (kind_ == "fwrite") {
            return ExpectImageWrite(call);
        }
        if (kind_ == "fseek") {
            // The image is sought back to its entry table; a source that its status query does
            // not size is measured by seeking to its end and back.
            if (target == kImage) {
                return FailsWith("error: Failed to rewind to file entry location.\n");
            }
            return FailsWith(Format("\nerror: Failed to determine file size of %s\n", target));
        }
        if (kind_ == "ftell") {
            return ExpectPositionQuery(call);
        }
        if (kind_ == "fflush") {
            return target == kImage ? FailsWith(UnfinishedImageMessage()) : Unknown(call);
        }
        if (kind_ == "fclose") {
            // A source's close is not examined; the image's is the proof that it is complete.
            return target == kImage ? FailsWith(UnfinishedImageMessage()) : Succeeds();
        }
        return Unknown(call);
    }

  private:
    Expectation ExpectAllocation(const ReportedCall& call, const std::string& out) const {
        const std::string& target = call.target;
        const auto Inside = [&target](const char* pCall) {
            const std::string prefix = std::string("by=") + pCall + ":";
            return target.compare(0, prefix.size(), prefix) == 0 ? target.substr(prefix.size())
                                                                 : std::string();
        };
        if (target == "by=program" && call.nth == 1) {
            return FailsWith(
                FormatSize("error: Failed to allocate %ld bytes for filename buffer.\n",
                           FixtureFilenameBytes()));
        }
        if (target == "by=program" && call.nth == 2) {
            return FailsWith(FormatSize("error: Failed to allocate %ld file entry descriptors.\n",
                                        kFixtureFileCount));
        }
        if (target == "by=new") {
            // The writer's source path is the one thing held in a growing string.
            const std::string name = NextFileAfter(out);
            char message[2048];
            std::snprintf(message, sizeof(message),
                          "error: Failed to allocate memory for source path %s/%s.\n", kRoot,
                          name.c_str());
            return FailsWith(message);
        }
        if (!Inside("opendir").empty()) {
            return FailsWith(Format("error: Failed to open directory %s\n", Inside("opendir")));
        }
        if (!Inside("fopen").empty()) {
            return FailsWith(Format("Failed to open %s for writing of the file system image.\n",
                                    Inside("fopen")));
        }
        // A stream's buffer: without it the stream works unbuffered. Standard output's buffer is
        // asked for by the C library outside any call the shim hooks.
        for (const char* pStreamCall : {"fread", "fwrite", "fseek", "ftell", "fflush"}) {
            if (!Inside(pStreamCall).empty()) {
                return Succeeds();
            }
        }
        if (target.compare(0, 7, "by=libc") == 0) {
            return Succeeds();
        }
        return Unknown(call);
    }

    Expectation ExpectStatus(const ReportedCall& call) const {
        if (call.details.count("call") != 0 && call.details.at("call") == "fstat") {
            // Only used to tell whether a source is the image itself; unknown means "not".
            return Succeeds();
        }
        // A failed status query reads as "not a directory": harmless for a file, a changed tree
        // for a directory (".", ".." and real ones alike), since the other pass saw it as one.
        const std::string& path = call.target;
        const std::string name = path.substr(path.rfind('/') + 1);
        if (name == "." || name == ".." || tarnvik_test::IsDirectory(work_ + "/" + path)) {
            return FailsWith(ChangedTreeMessage());
        }
        return Succeeds();
    }

    Expectation ExpectImageWrite(const ReportedCall& call) const {
        if (call.target != kImage) {
            return Unknown(call);
        }
        if (call.nth == 1) {
            return FailsWith("error: Failed to write header to file system image.\n");
        }
        if (call.nth == 2 || call.nth == callsOnTarget_.at(call.target)) {
            return FailsWith("error: Failed to write file entries to file system image.\n");
        }
        if (call.nth == 3) {
            return FailsWith("error: Failed to write filename buffer to file system image.\n");
        }
        return FailsWith(FormatSize("error: Failed to write %ld bytes to file system image.\n",
                                    std::stol(call.details.at("size"))));
    }

    // The image's position is told by the stream after the header, at the filename area, where the
    // first file's contents begin (every later file's is counted on from there) and at the end.
    Expectation ExpectPositionQuery(const ReportedCall& call) const {
        if (call.target != kImage) {
            return Unknown(call);
        }
        if (call.nth == 1) {
            return FailsWith("error: Failed to write header to file system image.\n");
        }
        if (call.nth == 2) {
            return FailsWith("error: Failed to write file entries to file system image.\n");
        }
        if (call.nth == callsOnTarget_.at(call.target)) {
            // The image's end, taken in place of the total size line; the progress line before it
            // is complete.
            return FailsWith("error: Failed to determine current file location.\n");
        }
        return FailsWith("\nerror: Failed to determine current file location.\n");
    }

    static Expectation Unknown(const ReportedCall& call) {
        ADD_FAILURE() << "a call the test does not know: " << call.target;
        return Expectation();
    }

    std::string kind_;
    std::string work_;
    std::map<std::string, unsigned long> callsOnTarget_;
};

// Whether leaks are found by LeakSanitizer inside the program, or by valgrind around it.
bool ProgramIsSanitized() {
    return TARNVIK_SANITIZED != 0;
}

// A kind may be walked a second time with the entry types of every listing hidden, as a file system
// that reports none lists them: the walks then query the status of every entry, files included.
constexpr char kWithoutEntryTypes[] = "_without_entry_types";

bool HidesEntryTypes(const std::string& walked) {
    const std::size_t suffixLength = sizeof(kWithoutEntryTypes) - 1;
    return walked.size() > suffixLength &&
           walked.compare(walked.size() - suffixLength, suffixLength, kWithoutEntryTypes) == 0;
}

// The kind of call that a walk counts and fails.
std::string KindWalked(const std::string& walked) {
    return HidesEntryTypes(walked)
               ? walked.substr(0, walked.size() - sizeof(kWithoutEntryTypes) + 1)
               : walked;
}

bool KindNeedsTheHostAllocator(const std::string& kind) {
    return kind == "malloc" || kind == "realloc";
}

// Valgrind costs about a second a run, so it watches only the kinds that the sanitizer build cannot
// walk; every other kind is walked there, under LeakSanitizer.
bool LeaksAreFoundByValgrind(const std::string& kind) {
    return !ProgramIsSanitized() && KindNeedsTheHostAllocator(kind);
}

class EveryFailingCall : public testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        work_ = scratch_.Root();
        tarnvik_test::MakeDirectory(work_ + "/out");
        tarnvik_test::MakeDirectory(work_ + "/" + kRoot);
        tarnvik_test::MakeDirectory(work_ + "/" + kRoot + "/sub");
        tarnvik_test::MakeDirectory(work_ + "/" + kRoot + "/sub/deeper");
        tarnvik_test::MakeDirectory(work_ + "/" + kRoot + "/sub/empty-folder");
        std::uint32_t seed = 1;
        for (const FixtureFile& file : kFixtureFiles) {
            tarnvik_test::WriteWholeFile(work_ + "/" + SourcePath(file.pName),
                                         tarnvik_test::PatternBytes(file.size, seed++));
        }
    }

    struct Outcome {
        RunResult run;
        ShimReport report;
        std::string image;
        std::string valgrindLog;
    };

    Outcome Run(unsigned long failAt) const {
        const std::string reportPath = work_ + "/shim-report";
        const std::string valgrindLogPath = work_ + "/valgrind-log";
        std::remove(reportPath.c_str());
        std::remove(valgrindLogPath.c_str());
        std::remove((work_ + "/" + kImage).c_str());

        RunRequest request;
        const std::string kind = KindWalked(GetParam());
        if (LeaksAreFoundByValgrind(kind)) {
            // Valgrind replaces the allocator of the C and C++ libraries only, so the shim's
            // malloc keeps counting in front of it.
            request.arguments = {TARNVIK_VALGRIND,
                                 "--quiet",
                                 "--soname-synonyms=somalloc=nouserintercepts",
                                 "--leak-check=full",
                                 "--show-leak-kinds=all",
                                 "--errors-for-leak-kinds=all",
                                 "--error-exitcode=99",
                                 "--log-file=" + valgrindLogPath};
        }
        request.arguments.insert(request.arguments.end(), {TARNVIK_PROGRAM, kRoot, kImage});
        request.environment = {
            std::string("LD_PRELOAD=") + TARNVIK_FAULT_SHIM,
            "LD_BIND_NOW=1",
            std::string("TARNVIK_FAULT_TARGET=") + TARNVIK_PROGRAM,
            "TARNVIK_FAULT_KIND=" + kind,
            "TARNVIK_FAULT_AT=" + std::to_string(failAt),
            "TARNVIK_FAULT_REPORT=" + reportPath,
        };
        if (HidesEntryTypes(GetParam())) {
            request.environment.emplace_back("TARNVIK_FAULT_HIDE_ENTRY_TYPES=1");
        }
        request.workingDirectory = work_;
        request.timeoutSeconds = 120;

        Outcome outcome;
        outcome.run = tarnvik_test::RunProgram(request);
        outcome.report = ParseReport(tarnvik_test::ReadWholeFile(reportPath));
        outcome.image = tarnvik_test::ReadWholeFile(work_ + "/" + kImage);
        outcome.valgrindLog = tarnvik_test::ReadWholeFile(valgrindLogPath);
        return outcome;
    }

    static std::string Describe(const Outcome& outcome, unsigned long failAt) {
        std::ostringstream text;
        text << "failing call " << failAt << " of kind " << GetParam();
        if (outcome.report.injected) {
            text << " (" << outcome.report.injectedCall.target << ")";
        }
        text << "\nexit status " << outcome.run.exitStatus << ", signal " << outcome.run.signal
             << (outcome.run.timedOut ? ", timed out" : "") << "\nstdout: \""
             << tarnvik_test::Printable(outcome.run.out) << "\"\nstderr: \""
             << tarnvik_test::Printable(outcome.run.err) << "\"";
        if (!outcome.valgrindLog.empty()) {
            text << "\nvalgrind:\n" << outcome.valgrindLog;
        }
        return text.str();
    }

    // What every run must show whatever its outcome: it ran to the end of main, and left nothing
    // open.
    static void CheckReleased(const Outcome& outcome, const std::string& context) {
        EXPECT_FALSE(outcome.run.timedOut) << context;
        EXPECT_TRUE(outcome.report.complete) << "main did not return\n" << context;
        for (const std::string& descriptor : outcome.report.descriptorsLeftOpen) {
            ADD_FAILURE() << "descriptor left open: " << descriptor << "\n" << context;
        }
    }

    void CheckSucceeded(const Outcome& outcome, const std::string& context) const {
        EXPECT_EQ(outcome.run.exitStatus, 0) << context;
        EXPECT_EQ(outcome.run.err, "") << context;
        EXPECT_EQ(outcome.image, baselineImage_) << "the image differs from a clean run's\n"
                                                 << context;
        EXPECT_EQ(outcome.run.out, baselineOut_) << context;
    }

    void CheckFailed(const Outcome& outcome, const Expectation& expectation,
                     const std::string& context) const {
        EXPECT_EQ(outcome.run.exitStatus, 1) << context;
        bool expectedMessage = false;
        for (const std::string& message : expectation.errors) {
            expectedMessage = expectedMessage || outcome.run.err == message;
        }
        EXPECT_TRUE(expectedMessage)
            << "expected \"" << tarnvik_test::Printable(expectation.errors.at(0)) << "\"\n"
            << context;
        // What standard output holds is what a good run prints up to the failed step, and nothing
        // was added there after the error line.
        EXPECT_EQ(baselineOut_.compare(0, outcome.run.out.size(), outcome.run.out), 0)
            << "standard output is not a prefix of a clean run's\n"
            << context;
        EXPECT_TRUE(outcome.report.errorSeen) << context;
        EXPECT_EQ(outcome.report.stdoutBytesAtError, static_cast<long long>(outcome.run.out.size()))
            << "standard output went on after the error line\n"
            << context;
    }

    tarnvik_test::TempTree scratch_;
    std::string work_;
    std::string baselineImage_;
    std::string baselineOut_;
};

TEST_P(EveryFailingCall, EndsTheRunWithItsOneMessageAndReleasesEverything) {
    const std::string kind = KindWalked(GetParam());
    if (ProgramIsSanitized() && KindNeedsTheHostAllocator(kind)) {
        GTEST_SKIP() << "the sanitizer's allocator lives inside the program and cannot be made to "
                        "fail from outside; the plain builds walk this kind under valgrind";
    }

    const Outcome counting = Run(0);
    const std::string countingContext = Describe(counting, 0);
    ASSERT_EQ(counting.run.exitStatus, 0) << countingContext;
    ASSERT_EQ(counting.run.err, "") << countingContext;
    ASSERT_EQ(tarnvik_test::CheckFinishedImage(counting.image), "") << countingContext;
    CheckReleased(counting, countingContext);
    ASSERT_GT(counting.report.calls, 0u) << "a clean run makes no call of this kind";
    baselineImage_ = counting.image;
    baselineOut_ = counting.run.out;

    FaultWalk walk(kind, work_);
    walk.LearnFrom(counting.report);

    // The walk ends at the first run that no longer reaches the call to fail; the bound only
    // guards against a program that makes ever more calls.
    const unsigned long kBound = 10 * counting.report.calls + 10;
    unsigned long failures = 0;
    unsigned long failAt = 1;
    for (; failAt <= kBound; failAt++) {
        const Outcome outcome = Run(failAt);
        const std::string context = Describe(outcome, failAt);
        CheckReleased(outcome, context);
        if (!outcome.report.injected) {
            EXPECT_EQ(outcome.run.exitStatus, 0) << context;
            EXPECT_EQ(outcome.run.err, "") << context;
            EXPECT_EQ(tarnvik_test::CheckFinishedImage(outcome.image), "") << context;
            EXPECT_EQ(outcome.image, baselineImage_) << context;
            break;
        }
        failures++;
        const Expectation expectation = walk.Expect(outcome.report.injectedCall, outcome.run.out);
        if (expectation.success) {
            CheckSucceeded(outcome, context);
        } else {
            CheckFailed(outcome, expectation, context);
        }
        if (HasFailure()) {
            break; // one broken step is enough to read; the rest would repeat it
        }
    }
    EXPECT_LE(failAt, kBound) << "the program never stopped reaching the call";
    if (!HasFailure()) {
        std::printf("%s: %lu injected failures, each checked; call %lu no longer reached\n",
                    GetParam(), failures, failAt);
    }
    RecordProperty("injected_failures", static_cast<int>(failures));
}

INSTANTIATE_TEST_SUITE_P(OfEachKind, EveryFailingCall,
                         testing::Values("malloc", "realloc", "opendir", "readdir", "stat",
                                         "stat_without_entry_types", "fopen", "open", "fread",
                                         "fwrite", "fseek", "ftell", "fflush", "fclose"),
                         [](const testing::TestParamInfo<const char*>& paramInfo) {
                             return std::string(paramInfo.param);
                         });

} // namespace
