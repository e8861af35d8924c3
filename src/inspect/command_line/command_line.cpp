#include "command_line.hpp"

#include "image_diff.hpp"
#include "image_size.hpp"
#include "inspect_commands.hpp"
#include "json_output.hpp"

#include "common/console.hpp"

#include <tarnvik/cache_rules.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

namespace tarnvik_inspect {
namespace {

constexpr int kUsageStatus = 2;
constexpr std::size_t kEntryWidth = 22; // of "--password-file FILE" and the like, in the help

// The options, as bits of the set that each command takes.
enum OptionBit : unsigned {
    kOffset = 1U << 0,
    kJson = 1U << 1,
    kBudget = 1U << 2,
    kHtml = 1U << 3,
    kPort = 1U << 4,
    kBind = 1U << 5,
    kFallback = 1U << 6,
    kUser = 1U << 7,
    kPasswordFile = 1U << 8,
    kCache = 1U << 9,
};

// The options that may be given more than once, each adding to a list.
constexpr unsigned kRepeatable = kCache;

struct Options {
    unsigned given = 0; // the bits of the options on the command line
    ImageOffset offset;
    bool json = false;
    std::uint64_t budget = 0;
    std::string htmlPath;
    std::uint16_t port = 8080;
    std::string bindAddress = "127.0.0.1";
    std::string fallback;
    std::string user;
    std::string passwordFile;
    CacheRuleTexts cacheRules;
};

// What a command's handler is given: the options, the command and its operands, and serve.
struct Invocation {
    // The members are references into Run's Parser and its caller's ServeEntry, so an Invocation
    // is good only while Run is active.
    const Options& options;
    const std::vector<std::string>& operands; // the command's name first
    const ServeEntry& serve;
};

struct HelpEntry {
    const char* pLabel; // "--offset N", as the man page has it too
    // The first line stands beside the label, the later ones below it at the same column; Entry
    // adds the line ends.
    std::vector<const char*> lines;
};

struct Option {
    const char* pName;
    OptionBit bit;
    const char* pValue;    // what the value is, for the message when it is missing; null: a flag
    const char* pSynopsis; // as a usage line shows it; null: shown with another's
    // Takes the value (empty for a flag); returns false, with `*pMessage`, for one it refuses.
    bool (*parse)(const std::string& text, Options* pOptions, std::string* pMessage);
    // One entry per form of the option: --offset has two, for a number and for auto.
    std::vector<HelpEntry> help;
};

struct Command {
    const char* pName;
    const char* pOperands; // as the usage text and the message for a wrong count show them
    // Both limits leave out the command's own name: "verify IMAGE DIR" counts as 2.
    std::size_t leastOperands;
    std::size_t mostOperands;
    unsigned options;  // the bits of the options it takes
    int troubleStatus; // for what escapes it: 1, but 2 for diff
    bool needsServe;   // left out of the help of a build without serve
    int (*run)(const Invocation& call);
    std::vector<const char*> help;
};

// The value of one digit in base 16 or below, or 16 for a byte that is no digit.
std::uint64_t DigitValue(char c) {
    // Base 10 needs no separate routine: 'b' gives 11 here, and ParseByteCount refuses it because
    // 11 is not below 10.
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint64_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<std::uint64_t>(c - 'a') + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<std::uint64_t>(c - 'A') + 10;
    }
    // 16 is not below either base in use, so the caller's one test of digit against base also
    // catches bytes that are no digit.
    return 16;
}

// A byte count in decimal, or in hexadecimal after "0x"; false unless the whole text is one that
// fits in 64 bits.
bool ParseByteCount(const std::string& text, std::uint64_t* pValue) {
    // At least one character must follow the prefix. A bare "0x" is therefore read as decimal and
    // refused at the 'x'.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    const std::uint64_t base = hex ? 16 : 10;
    if (digits.empty()) {
        return false;
    }
    std::uint64_t value = 0;
    for (const char c : digits) {
        const std::uint64_t digit = DigitValue(c);
        // The test comes before the multiplication because unsigned arithmetic would wrap without
        // a sign of it. In base 10, a value of 1844674407370955161 may still take the digit 5,
        // which gives 2^64 - 1, but not the digit 6.
        if (digit >= base || value > (UINT64_MAX - digit) / base) {
            return false;
        }
        value = value * base + digit;
    }
    *pValue = value;
    // The result is stored only after the last digit has passed, so a refused text leaves the
    // caller's value as it was.
    return true;
}

// An offset counts as given for a number and for auto alike; with auto, `bytes` is left alone and
// `automatic` tells the two apart.
bool ParseOffset(const std::string& text, Options* pOptions, std::string* pMessage) {
    pOptions->offset.given = true;
    if (text == "auto") {
        pOptions->offset.automatic = true;
        return true;
    }
    if (!ParseByteCount(text, &pOptions->offset.bytes)) {
        *pMessage = "--offset takes a byte count or auto, not \"" + text + "\"";
        return false;
    }
    return true;
}

// A flag has no value to refuse, so the text and the message go unused and the result is true.
bool ParseJson(const std::string&, Options* pOptions, std::string*) {
    pOptions->json = true;
    return true;
}

bool ParseBudget(const std::string& text, Options* pOptions, std::string* pMessage) {
    if (!ParseByteCount(text, &pOptions->budget)) {
        *pMessage = "--budget takes a byte count, not \"" + text + "\"";
        return false;
    }
    return true;
}

bool ParseHtml(const std::string& text, Options* pOptions, std::string* pMessage) {
    // An empty name can arrive as "--html=" or as an empty argument after --html.
    if (text.empty()) {
        *pMessage = "--html takes the name of a file, not \"\"";
        return false;
    }
    pOptions->htmlPath = text;
    return true;
}

// A port number in decimal, 0 to 65535.
bool ParsePort(const std::string& text, Options* pOptions, std::string* pMessage) {
    std::uint64_t value = 0;
    // The digit test comes first because ParseByteCount alone would accept hexadecimal such as
    // "0x50". ParseByteCount then refuses what overflows 64 bits, and the last test what overflows
    // 16: 65535 passes, 65536 does not.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        !ParseByteCount(text, &value) || value > UINT16_MAX) {
        *pMessage = "--port takes a port number from 0 to 65535, not \"" + text + "\"";
        return false;
    }
    pOptions->port = static_cast<std::uint16_t>(value);
    return true;
}

// Any text is accepted at this point. The serve entry parses the address, and RunServe turns its
// refusal into a usage error.
bool ParseBind(const std::string& text, Options* pOptions, std::string*) {
    pOptions->bindAddress = text;
    return true;
}

// The name of a file in the image; serve checks that the image holds it.
bool ParseFallback(const std::string& text, Options* pOptions, std::string* pMessage) {
    if (text.empty()) {
        *pMessage = "--fallback takes the name of a file in the image, not \"\"";
        return false;
    }
    pOptions->fallback = text;
    return true;
}

// A user name for Basic authentication, which ends at the first ':' of the credentials.
bool ParseUser(const std::string& text, Options* pOptions, std::string* pMessage) {
    if (text.empty() || text.find(':') != std::string::npos ||
        std::any_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
        *pMessage = "--user takes a name without \":\" or control characters, not \"" + text + "\"";
        return false;
    }
    pOptions->user = text;
    return true;
}

bool ParsePasswordFile(const std::string& text, Options* pOptions, std::string* pMessage) {
    if (text.empty()) {
        *pMessage = "--password-file takes the name of a file, not \"\"";
        return false;
    }
    pOptions->passwordFile = text;
    return true;
}

// GLOB=VALUE, split at the first "=", with the value checked as the stage checks CACHE's.
bool ParseCache(const std::string& text, Options* pOptions, std::string* pMessage) {
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0) {
        *pMessage = "--cache takes GLOB=VALUE (\"assets/*=max-age=31536000, immutable\"), not \"" +
                    text + "\"";
        return false;
    }
    const std::string value = text.substr(equals + 1);
    if (const char* problem = tarnvik_cache_value_problem(value.data(), value.size())) {
        *pMessage = "--cache " + text.substr(0, equals) + ": " + problem;
        return false;
    }
    pOptions->cacheRules.emplace_back(text.substr(0, equals), value);
    return true;
}

const std::vector<Option>& OptionTable() {
    static const std::vector<Option> options = {
        {"--offset",
         kOffset,
         "a byte count or auto",
         "[--offset N|auto]",
         ParseOffset,
         {{"--offset N", {"the image begins N bytes into IMAGE (decimal, or hex with 0x)"}},
          {"--offset auto", {"find the image appended to the end of IMAGE, a FLASH binary"}}}},
        {"--json",
         kJson,
         nullptr,
         "[--json]",
         ParseJson,
         {{"--json",
           {"list and size: one JSON document instead of the table, every name",
            "given exactly (\"name\", and \"name_hex\" where it is not UTF-8)"}}}},
        {"--budget",
         kBudget,
         "a byte count",
         "[--budget BYTES]",
         ParseBudget,
         {{"--budget BYTES",
           {"size: status 1 when the image takes more than BYTES (decimal,",
            "or hex with 0x); else a line of the room left"}}}},
        {"--html",
         kHtml,
         "the name of a file",
         "[--html FILE]",
         ParseHtml,
         {{"--html FILE",
           {"size: also write a treemap of the image to FILE, one HTML page",
            "that needs nothing else"}}}},
        {"--port",
         kPort,
         "a port number",
         "[--port P]",
         ParsePort,
         {{"--port P", {"serve on port P (default 8080; 0 picks a free one)"}}}},
        {"--bind",
         kBind,
         "a numeric IP address",
         "[--bind ADDRESS]",
         ParseBind,
         {{"--bind ADDRESS",
           {"serve on this numeric IP address instead of 127.0.0.1; any other",
            "address lets other hosts read the image"}}}},
        {"--fallback",
         kFallback,
         "the name of a file in the image",
         "[--fallback NAME]",
         ParseFallback,
         {{"--fallback NAME",
           {"serve: answer a GET of a path that names nothing, whose last part",
            "has no \".\", from a browser (Accept: text/html) with the file",
            "NAME (an app's routes: /settings/wifi gets index.html)"}}}},
        {"--user",
         kUser,
         "a user name",
         "[--user NAME --password-file FILE]",
         ParseUser,
         {{"--user NAME",
           {"serve: every request must carry Basic credentials of NAME and",
            "the password of --password-file, or gets 401 (over plain HTTP",
            "anyone on the network can read them)"}}}},
        {"--password-file",
         kPasswordFile,
         "the name of a file",
         nullptr,
         ParsePasswordFile,
         {{"--password-file FILE",
           {"the password for --user: the first line of FILE, never given on",
            "the command line, where ps and the shell's history show it"}}}},
        {"--cache",
         kCache,
         "GLOB=VALUE",
         "[--cache GLOB=VALUE]...",
         ParseCache,
         {{"--cache GLOB=VALUE",
           {"serve: answer the files GLOB matches with Cache-Control: VALUE",
            "(repeatable, the first match wins; else no-cache), as CACHE does"}}}},
    };
    return options;
}

// Maps the image and verifies it, then runs `command` on it; `failed` is the status when the
// image does not load.
template <typename Command>
int WithImage(const Invocation& call, const std::string& path, int failed, const Command& command) {
    // The image belongs to this frame and stays loaded until `command` returns, so nothing that
    // points into it may be kept longer. Command here is the type of the callable, not the struct
    // of the table.
    LoadedImage image;
    if (!LoadImage(path, call.options.offset, &image)) {
        return failed;
    }
    return command(image);
}

// Parser::Check has compared the operand count with the table row before a handler runs, so
// operands[1], and operands[2] where two operands are required, can be read without a test.
int RunList(const Invocation& call) {
    return WithImage(call, call.operands[1], 1, [&](const LoadedImage& image) {
        return call.options.json ? ListImageAsJson(image) : ListImage(image);
    });
}

int RunVerify(const Invocation& call) {
    return WithImage(call, call.operands[1], 1, [&](const LoadedImage& image) {
        // Three operands are the name, IMAGE and DIR. Without DIR a null pointer is passed, which
        // asks for the check of the image alone.
        return VerifyImage(image, call.operands.size() == 3 ? &call.operands[2] : nullptr);
    });
}

int RunCat(const Invocation& call) {
    return WithImage(call, call.operands[1], 1,
                     [&](const LoadedImage& image) { return CatFile(image, call.operands[2]); });
}

int RunExtract(const Invocation& call) {
    return WithImage(call, call.operands[1], 1, [&](const LoadedImage& image) {
        return ExtractImage(image, call.operands[2]);
    });
}

int RunSize(const Invocation& call) {
    SizeRequest request;
    request.json = call.options.json;
    // Taken from the set of given options and not from the number, so that "--budget 0" still
    // counts as a budget.
    request.budgetGiven = (call.options.given & kBudget) != 0;
    request.budget = call.options.budget;
    request.htmlPath = call.options.htmlPath;
    return WithImage(call, call.operands[1], 1,
                     [&](const LoadedImage& image) { return SizeImage(image, request); });
}

int RunDiff(const Invocation& call) {
    // The calls are nested so that both images are loaded while they are compared; if the old one
    // does not load, the new one is not tried. A failure of either gives kDiffTrouble, because 1
    // would mean that the images differ. One --offset applies to both.
    return WithImage(call, call.operands[1], kDiffTrouble, [&](const LoadedImage& oldImage) {
        return WithImage(call, call.operands[2], kDiffTrouble, [&](const LoadedImage& newImage) {
            return DiffImages(oldImage, newImage);
        });
    });
}

int UsageError(const std::string& message);

int RunServe(const Invocation& call) {
    if (!call.serve.Built()) {
        tarnvik::ReportError("serve is not built into this tarnvik-inspect: it needs zlib "
                             "(Debian: zlib1g-dev) when tarnvik is configured");
        return 1;
    }
    const unsigned access = call.options.given & (kUser | kPasswordFile);
    if (access != 0 && access != (kUser | kPasswordFile)) {
        return UsageError("--user and --password-file go together");
    }
    const std::string& address = call.options.bindAddress;
    const int status = call.serve.serve(ServeRequest{
        call.operands[1], call.options.offset, address, call.options.port, call.options.fallback,
        call.options.user, call.options.passwordFile, call.options.cacheRules});
    if (status == kServeAddressRefused) {
        return UsageError("--bind takes a numeric IPv4 or IPv6 address, not \"" + address + "\"");
    }
    return status;
}

const std::vector<Command>& CommandTable() {
    static const std::vector<Command> commands = {
        {"list",
         "IMAGE",
         1,
         1,
         kOffset | kJson,
         1,
         false,
         RunList,
         {"one line per file in table order: size, contents offset, name"}},
        {"verify",
         "IMAGE [DIR]",
         1,
         2,
         kOffset,
         1,
         false,
         RunVerify,
         {"check every property of the image; with DIR, also that it holds",
          "exactly the files below DIR with the same bytes"}},
        {"cat",
         "IMAGE NAME",
         2,
         2,
         kOffset,
         1,
         false,
         RunCat,
         {"write the contents of the file NAME to standard output"}},
        {"extract",
         "IMAGE DIR",
         2,
         2,
         kOffset,
         1,
         false,
         RunExtract,
         {"write every file below DIR (created if missing); existing files",
          "and symbolic links are never written through"}},
        {"size",
         "IMAGE",
         1,
         1,
         kOffset | kJson | kBudget | kHtml,
         1,
         false,
         RunSize,
         {"what takes the space: each folder's total, the ten largest files,",
          "the overhead (header, entry table, filename area) and the total"}},
        {"diff",
         "OLD NEW",
         2,
         2,
         kOffset,
         kDiffTrouble,
         false,
         RunDiff,
         {"the files added, removed and changed from OLD to NEW, and the",
          "change in size; status 0 the same files, 1 different, 2 trouble"}},
        {"serve",
         "IMAGE",
         1,
         1,
         kOffset | kPort | kBind | kFallback | kUser | kPasswordFile | kCache,
         1,
         true,
         RunServe,
         {"answer HTTP GET and HEAD from the image as a device's web server",
          "would, until stopped (Ctrl-C): a preview before flashing, not a",
          "server for production; when IMAGE changes, the next request",
          "verifies it again and is answered from the new image"}},
    };
    return commands;
}

const std::vector<HelpEntry>& GeneralHelp() {
    static const std::vector<HelpEntry> help = {
        {"-h, --help", {"show this text"}},
        {"--version", {"show the name and version of this program"}},
    };
    return help;
}

bool Shown(const Command& command, bool serveBuilt) {
    return serveBuilt || !command.needsServe;
}

// Whether some command that the help shows takes the option.
bool Shown(const Option& option, bool serveBuilt) {
    // --port and --bind are taken by serve alone, so they leave the help together with it;
    // --offset stays, since other commands take it.
    return std::any_of(CommandTable().begin(), CommandTable().end(), [&](const Command& command) {
        return (command.options & option.bit) != 0 && Shown(command, serveBuilt);
    });
}

std::string Entry(const std::string& label, const std::vector<const char*>& lines) {
    std::string text = "  " + label;
    // Pads the label so that the text starts at column 22 after the two leading spaces: "--json"
    // has 6 characters and gets 14 spaces. A label of 20 or more gets one space, which keeps it
    // apart from the text and avoids a negative count.
    text += label.size() < kEntryWidth ? std::string(kEntryWidth - label.size(), ' ') : " ";
    for (std::size_t i = 0; i < lines.size(); i++) {
        if (i > 0) {
            text += std::string(2 + kEntryWidth, ' ');
        }
        text += lines[i];
        text += "\n";
    }
    return text;
}

// One usage line for every command that takes more options than --offset.
std::string UsageLines(bool serveBuilt) {
    std::string text = "Usage: tarnvik-inspect [--offset N|auto] COMMAND IMAGE [ARGUMENT]\n";
    for (const Command& command : CommandTable()) {
        if (command.options == kOffset || !Shown(command, serveBuilt)) {
            continue;
        }
        text += "       tarnvik-inspect";
        for (const Option& option : OptionTable()) {
            if ((command.options & option.bit) != 0 && option.pSynopsis != nullptr) {
                text += std::string(" ") + option.pSynopsis;
            }
        }
        text += std::string(" ") + command.pName + " " + command.pOperands + "\n";
    }
    return text;
}

// A short answer that fits a terminal: the one error line, and where the help is.
int UsageError(const std::string& message) {
    tarnvik::ReportError("%s", message.c_str());
    std::fputs("Try 'tarnvik-inspect --help' for more information.\n", stderr);
    return kUsageStatus;
}

char Lower(char letter) {
    return letter >= 'A' && letter <= 'Z' ? static_cast<char>(letter - 'A' + 'a') : letter;
}

// The number of letters typed in, left out, changed or swapped with their neighbour that make
// `typed` into `name`, letters compared without case.
std::size_t TypingDistance(const std::string& typed, const std::string& name) {
    const std::size_t rows = typed.size() + 1;
    const std::size_t columns = name.size() + 1;
    std::vector<std::size_t> distance(rows * columns);
    auto at = [&](std::size_t row, std::size_t column) -> std::size_t& {
        return distance[row * columns + column];
    };
    for (std::size_t row = 0; row < rows; row++) {
        for (std::size_t column = 0; column < columns; column++) {
            if (row == 0 || column == 0) {
                at(row, column) = row + column;
                continue;
            }
            const bool same = Lower(typed[row - 1]) == Lower(name[column - 1]);
            at(row, column) = std::min({at(row - 1, column) + 1, at(row, column - 1) + 1,
                                        at(row - 1, column - 1) + (same ? 0 : 1)});
            if (row > 1 && column > 1 && Lower(typed[row - 1]) == Lower(name[column - 2]) &&
                Lower(typed[row - 2]) == Lower(name[column - 1])) {
                at(row, column) = std::min(at(row, column), at(row - 2, column - 2) + 1);
            }
        }
    }
    return at(rows - 1, columns - 1);
}

// "unknown command "lst"; did you mean "list"?": the nearest command shown, if it is within one
// slip of the keyboard (two for a word of five letters or more).
std::string UnknownCommand(const std::string& typed, bool serveBuilt) {
    const std::size_t allowed = typed.size() >= 5 ? 2 : 1;
    const Command* pNearest = nullptr;
    std::size_t nearest = allowed + 1;
    for (const Command& command : CommandTable()) {
        const std::size_t distance = TypingDistance(typed, command.pName);
        if (Shown(command, serveBuilt) && distance < nearest) {
            pNearest = &command;
            nearest = distance;
        }
    }
    std::string message = "unknown command \"" + typed + "\"";
    if (pNearest != nullptr) {
        message += std::string("; did you mean \"") + pNearest->pName + "\"?";
    }
    return message;
}

// The names in `names` joined as a sentence lists them: "a", "a and b", "a, b and c".
std::string Listed(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); i++) {
        // The test for the first name comes before the one for the last, so a single name gets no
        // "and".
        text += i == 0 ? "" : i + 1 == names.size() ? " and " : ", ";
        text += names[i];
    }
    return text;
}

// "--port and --bind are options of serve": the options that the same commands take as `bit`.
std::string OptionMisused(OptionBit bit) {
    // Gives the commands that take an option as a set, with bit i for row i of the table. --budget
    // and --html both give 16, for size in row 4, and so are named together; --json gives 17, for
    // list and size, and is named alone. The table must not have more rows than an unsigned has
    // bits.
    auto takers = [](OptionBit which) {
        unsigned set = 0;
        for (std::size_t i = 0; i < CommandTable().size(); i++) {
            set |= (CommandTable()[i].options & which) != 0 ? 1U << i : 0;
        }
        return set;
    };
    std::vector<std::string> options;
    for (const Option& option : OptionTable()) {
        // The misused option matches itself, so the list holds at least one name.
        if (takers(option.bit) == takers(bit)) {
            options.emplace_back(option.pName);
        }
    }
    std::vector<std::string> commands;
    for (const Command& command : CommandTable()) {
        if ((command.options & bit) != 0) {
            commands.emplace_back(command.pName);
        }
    }
    return Listed(options) + (options.size() == 1 ? " is an option of " : " are options of ") +
           Listed(commands);
}

class Parser {
  public:
    Parser(int argc, const char* const argv[], bool serveBuilt)
        : argc_(argc), argv_(argv), serveBuilt_(serveBuilt) {}

    // 0, or the status of the usage error it printed.
    int Parse() {
        bool optionsEnded = false;
        for (int i = 1; i < argc_; i++) {
            const std::string argument = argv_[i];
            if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
                operands.push_back(argument);
            } else if (argument == "--") {
                optionsEnded = true;
            } else if (argument == "-h" || argument == "--help") {
                help = true;
            } else if (argument == "--version") {
                version = true;
            } else if (int status = 0; ParseOption(&i, &status)) {
                if (status != 0) {
                    return status;
                }
            } else {
                return UsageError("unknown option " + argument);
            }
        }
        return 0;
    }

    // The command named, once its operands and options are checked; null after a usage error,
    // whose status is in `*pStatus`.
    const Command* Check(int* pStatus) const {
        if (operands.empty()) {
            *pStatus = UsageError("no command given");
            return nullptr;
        }
        for (const Command& command : CommandTable()) {
            if (operands[0] != command.pName) {
                continue;
            }
            const std::size_t count = operands.size() - 1;
            if (count < command.leastOperands || count > command.mostOperands) {
                *pStatus = UsageError(operands[0] + " takes " + command.pOperands);
                return nullptr;
            }
            const auto misused =
                std::find_if(OptionTable().begin(), OptionTable().end(), [&](const Option& option) {
                    return (options.given & option.bit) != 0 && (command.options & option.bit) == 0;
                });
            if (misused != OptionTable().end()) {
                *pStatus = UsageError(OptionMisused(misused->bit));
                return nullptr;
            }
            return &command;
        }
        *pStatus = UsageError(UnknownCommand(operands[0], serveBuilt_));
        return nullptr;
    }

    bool help = false;
    bool version = false;
    Options options;
    std::vector<std::string> operands;

  private:
    // Whether argument `*pIndex` is one of the options of the table; if so, its value is
    // parsed, taken from the next argument unless it follows "=", and `*pStatus` is what parsing
    // it gave.
    bool ParseOption(int* pIndex, int* pStatus) {
        const std::string argument = argv_[*pIndex];
        for (const Option& option : OptionTable()) {
            const std::string name = option.pName;
            std::string value;
            if (argument == name && option.pValue != nullptr) {
                if (*pIndex + 1 == argc_) {
                    *pStatus = UsageError(name + " needs a value: " + option.pValue);
                    return true;
                }
                value = argv_[++*pIndex];
            } else if (argument == name) {
                // a flag
            } else if (option.pValue != nullptr &&
                       argument.compare(0, name.size() + 1, name + "=") == 0) {
                value = argument.substr(name.size() + 1);
            } else {
                continue;
            }
            *pStatus = Take(option, value);
            return true;
        }
        return false;
    }

    int Take(const Option& option, const std::string& value) {
        if ((options.given & option.bit) != 0 && (option.bit & kRepeatable) == 0) {
            return UsageError(std::string(option.pName) + " given twice");
        }
        options.given |= option.bit;
        std::string message;
        if (!option.parse(value, &options, &message)) {
            return UsageError(message);
        }
        return 0;
    }

    int argc_;
    const char* const* argv_;
    bool serveBuilt_;
};

// The help or the version on standard output, which must take it as every command's output.
int PrintText(const std::string& text) {
    // The stream may buffer the text, so a full disk or a closed pipe may show only when it is
    // flushed; both results count.
    if (std::fputs(text.c_str(), stdout) == EOF || !FlushStandardOutput()) {
        tarnvik::ReportError("cannot write to standard output: %s", std::strerror(errno));
        return 1;
    }
    return 0;
}

int Run(int argc, const char* const argv[], const ServeEntry& serve, int* pTroubleStatus) {
    Parser parser(argc, argv, serve.Built());
    int status = parser.Parse();
    if (status != 0) {
        return status;
    }
    // Help and version come before Check, so they need no command and do not mind a wrong one.
    // Help wins when both are given.
    if (parser.help) {
        return PrintText(UsageText(serve.Built()));
    }
    if (parser.version) {
        return PrintText("tarnvik-inspect " TARNVIK_INSPECT_VERSION "\n");
    }
    const Command* pCommand = parser.Check(&status);
    if (pCommand == nullptr) {
        return status;
    }
    *pTroubleStatus = pCommand->troubleStatus;
    // The trouble status is stored before this call because an exception from the handler skips
    // the return, and RunCommandLine then has only that variable to go by.
    return pCommand->run(Invocation{parser.options, parser.operands, serve});
}

} // namespace

// Serves both --help and UsageError. Commands and options that need serve are left out of a build
// without it, while the general entries are added in either case.
std::string UsageText(bool serveBuilt) {
    std::string text = UsageLines(serveBuilt) + "\nCommands:\n";
    for (const Command& command : CommandTable()) {
        if (Shown(command, serveBuilt)) {
            text += Entry(std::string(command.pName) + " " + command.pOperands, command.help);
        }
    }
    text += "\nOptions:\n";
    for (const Option& option : OptionTable()) {
        if (Shown(option, serveBuilt)) {
            for (const HelpEntry& entry : option.help) {
                text += Entry(entry.pLabel, entry.lines);
            }
        }
    }
    for (const HelpEntry& entry : GeneralHelp()) {
        text += Entry(entry.pLabel, entry.lines);
    }
    return text;
}

int RunCommandLine(int argc, const char* const argv[], const ServeEntry& serve) {
    // Declared outside the try block so that it survives the unwinding. It stays 1 until Run knows
    // the command: running out of memory gives 2 in diff, but 1 while the arguments are still
    // being parsed.
    int troubleStatus = 1;
    try {
        return Run(argc, argv, serve, &troubleStatus);
    } catch (const std::bad_alloc&) {
        // This handler must stay ahead of the next one, since std::bad_alloc derives from
        // std::exception and would be caught there.
        tarnvik::ReportError("out of memory");
    } catch (const std::exception& exception) {
        tarnvik::ReportError("%s", exception.what());
    }
    return troubleStatus;
}

} // namespace tarnvik_inspect
