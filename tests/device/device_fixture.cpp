// The host's half of the device test, independent of the reader:
//   device_fixture tree DIR                  makes the fixture tree
//   device_fixture report DIR                prints what the firmware must print for DIR's image,
//                                            worked out from the files themselves
//   device_fixture site-report DIR BOARD     the same for the example firmware (examples/firmware)
//                                            on BOARD serving DIR's image
//   device_fixture flash FW IMAGE HOST DEV   writes FW+IMAGE to HOST, and the same followed by
//                                            erased FLASH (0xFF bytes) to DEV
#include "crc32.hpp"
#include "lookup_queries.hpp"
#include "requests.h"
#include "support/test_tree.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kErasedFlashBytes = 4096;

// Text and binary files, an empty one, NUL bytes, a deep folder, a hidden file, a non-ASCII name,
// an empty folder, and enough files that a lookup takes several probes.
void MakeTree(const fs::path& root) {
    std::map<std::string, std::string> files = {
        {"README.txt", "Files packed for the device test.\n"},
        {"web/index.htm", "<html><body><p>served from FLASH</p></body></html>\n"},
        {"web/img/logo.bin", tarnvik_test::PatternBytes(3000, 1)},
        {"web.cfg", ""},
        {"data/zeros.bin", std::string(512, '\0')},
        {".hidden", "h"},
        {"a/b/c/d/deep.txt", "deep"},
        {"\u00dcn\u00efcode.txt", "unicode"},
    };
    std::string allBytes;
    for (int byte = 0; byte < 256; byte++) {
        allBytes += static_cast<char>(byte);
    }
    files["data/all-bytes.bin"] = allBytes;
    for (int i = 0; i < 40; i++) {
        char name[8];
        std::snprintf(name, sizeof(name), "n%02d", i);
        files[name] = tarnvik_test::PatternBytes(static_cast<std::size_t>(i * 13),
                                                 static_cast<std::uint32_t>(i));
    }
    for (const auto& [name, contents] : files) {
        tarnvik_test::WriteWholeFile((root / name).string(), contents);
    }
    tarnvik_test::MakeDirectory((root / "empty-folder").string());
}

using Files = std::map<std::string, std::string>;

// The length of the image of `files`: header, table, names with their NULs, contents.
std::size_t ImageSize(const Files& files) {
    std::size_t imageSize = 12 + 12 * files.size();
    for (const auto& [name, contents] : files) {
        imageSize += name.size() + 1 + contents.size();
    }
    return imageSize;
}

std::uint32_t Crc32Of(const std::string& contents) {
    return device_test::Crc32(reinterpret_cast<const std::uint8_t*>(contents.data()),
                              contents.size());
}

int PrintReport(const fs::path& root) {
    // std::map orders the names as the entry table does.
    const Files files = tarnvik_test::FilesBelow(root.string());
    std::printf("verified %zu bytes\n", ImageSize(files));
    std::printf("files %zu\n", files.size());
    std::size_t index = 0;
    for (const auto& [name, contents] : files) {
        const auto* pBytes = reinterpret_cast<const std::uint8_t*>(contents.data());
        std::printf("file %zu %zu %08x %s\n", index++, contents.size(),
                    static_cast<unsigned>(device_test::Crc32(pBytes, contents.size())),
                    name.c_str());
    }
    auto printLookup = [&](const std::string& name) {
        const auto found = files.find(name);
        if (found == files.end()) {
            std::printf("find %s -> absent\n", name.c_str());
        } else {
            std::printf("find %s -> %zu\n", name.c_str(),
                        static_cast<std::size_t>(std::distance(files.begin(), found)));
        }
    };
    for (const auto& file : files) {
        printLookup(file.first);
    }
    for (const char* pQuery : device_test::kLookupQueries) {
        printLookup(pQuery);
    }
    std::printf("done\n");
    return 0;
}

// ---- the example firmware -------------------------------------------------------------------

// Bytes as the firmware prints them: a control byte, a byte above 0x7e and the backslash as \xHH.
std::string Escaped(const std::string& bytes) {
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7e || byte == '\\') {
            char escape[5];
            std::snprintf(escape, sizeof(escape), "\\x%02x", static_cast<unsigned>(byte));
            text += escape;
        } else {
            text += c;
        }
    }
    return text;
}

// The MIME type a server sends for a name, from its extension compared without regard to case.
const char* MimeType(const std::string& name) {
    static const std::map<std::string, const char*> kTypes = {
        {"html", "text/html"},        {"htm", "text/html"},       {"css", "text/css"},
        {"js", "text/javascript"},    {"mjs", "text/javascript"}, {"json", "application/json"},
        {"svg", "image/svg+xml"},     {"png", "image/png"},       {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},       {"gif", "image/gif"},       {"ico", "image/x-icon"},
        {"webp", "image/webp"},       {"txt", "text/plain"},      {"xml", "application/xml"},
        {"wasm", "application/wasm"}, {"woff", "font/woff"},      {"woff2", "font/woff2"},
        {"pdf", "application/pdf"},   {"gz", "application/gzip"},
    };
    const std::string base =
        name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    const std::size_t dot = base.rfind('.');
    if (dot == std::string::npos) {
        return "application/octet-stream";
    }
    std::string extension = base.substr(dot + 1);
    for (char& c : extension) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const auto type = kTypes.find(extension);
    return type == kTypes.end() ? "application/octet-stream" : type->second;
}

// What a web server answers to a request path (after percent-decoding) from `files`: the status,
// and for 200 the file and whether its gzip form is sent. One leading / goes, the path ends at ?
// or #; a NUL, a . or .. component or an empty one (but the last) is refused; a folder's path
// ending in / serves its index.html, else its index.htm; NAME.gz is preferred when accepted.
struct Answer {
    int status;
    std::string name;
    bool gzip;
};

Answer Serve(const Files& files, std::string path, bool acceptGzip) {
    if (!path.empty() && path[0] == '/') {
        path.erase(0, 1);
    }
    if (path.find('\0') != std::string::npos) {
        return {400, "", false};
    }
    path.resize(std::min(path.find_first_of("?#"), path.size()));
    for (std::size_t start = 0;;) {
        const std::size_t end = path.find('/', start);
        const std::string component = path.substr(start, end - start);
        const bool last = end == std::string::npos;
        if (component == "." || component == ".." || (component.empty() && !last)) {
            return {400, "", false};
        }
        if (last) {
            break;
        }
        start = end + 1;
    }
    std::vector<std::string> candidates = {path};
    if (path.empty() || path.back() == '/') {
        candidates = {path + "index.html", path + "index.htm"};
    }
    for (const std::string& name : candidates) {
        const bool namesGzip = name.size() >= 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
        if (acceptGzip && !namesGzip && files.count(name + ".gz") != 0) {
            return {200, name + ".gz", true};
        }
        if (files.count(name) != 0) {
            return {200, name, false};
        }
    }
    return {404, "", false};
}

struct Board {
    const char* pName;
    const char* pCpu;
    const char* pUnalignedLoad; // what an unaligned word load does on the core
};

constexpr Board kBoards[] = {
    {"mps2-an385", "cortex-m3", "reads"},
    {"microbit", "cortex-m0", "faults"},
    {"virt", "rv32imc", "reads"},
};

int PrintSiteReport(const fs::path& root, const std::string& boardName) {
    const Board* pBoard = nullptr;
    for (const Board& board : kBoards) {
        if (boardName == board.pName) {
            pBoard = &board;
        }
    }
    if (pBoard == nullptr) {
        std::fprintf(stderr, "error: unknown board %s\n", boardName.c_str());
        return 2;
    }
    const Files files = tarnvik_test::FilesBelow(root.string());
    auto fileText = [&](const std::string& name) {
        const std::string& contents = files.at(name);
        char text[32];
        std::snprintf(text, sizeof(text), "%zu %08x ", contents.size(),
                      static_cast<unsigned>(Crc32Of(contents)));
        return text + Escaped(name);
    };
    std::printf("board %s (%s)\n", pBoard->pName, pBoard->pCpu);
    std::printf("unaligned word load: %s\n", pBoard->pUnalignedLoad);
    // The image where tarnvik_add_image() placed it (aligned to 4), then its copy at an odd
    // address.
    for (const char* pWhere :
         {"FLASH at an address of the form 4n+0", "RAM at an address of the form 4n+1"}) {
        std::printf("image in %s: %zu bytes, %zu files\n", pWhere, ImageSize(files), files.size());
        std::size_t index = 0;
        for (const auto& file : files) {
            std::printf("file %zu %s\n", index++, fileText(file.first).c_str());
        }
        for (const firmware_request& request : firmware_requests) {
            const std::string path(request.path, request.length);
            for (const bool acceptGzip : {false, true}) {
                const Answer answer = Serve(files, path, acceptGzip);
                std::printf("get \"%s\"%s -> %d", Escaped(path).c_str(),
                            acceptGzip ? " accepting gzip" : "", answer.status);
                if (answer.status == 200) {
                    const std::string served =
                        answer.gzip ? answer.name.substr(0, answer.name.size() - 3) : answer.name;
                    std::printf(" %s%s %s", fileText(answer.name).c_str(),
                                answer.gzip ? " gzip" : "", MimeType(served));
                }
                std::printf("\n");
            }
        }
    }
    std::printf("done\n");
    return 0;
}

void WriteFlash(const fs::path& firmware, const fs::path& image, const fs::path& host,
                const fs::path& device) {
    const std::string flash = tarnvik_test::ReadWholeFile(firmware.string()) +
                              tarnvik_test::ReadWholeFile(image.string());
    tarnvik_test::WriteWholeFile(host.string(), flash);
    tarnvik_test::WriteWholeFile(device.string(), flash + std::string(kErasedFlashBytes, '\xff'));
}

int Run(int argc, char* argv[]) {
    const std::uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    if (device_test::Crc32(check, sizeof(check)) != 0xCBF43926u) {
        std::fprintf(stderr, "error: the CRC-32 is not the standard one\n");
        return 1;
    }
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "tree" && argc == 3) {
        MakeTree(argv[2]);
        return 0;
    }
    if (mode == "report" && argc == 3) {
        return PrintReport(argv[2]);
    }
    if (mode == "site-report" && argc == 4) {
        return PrintSiteReport(argv[2], argv[3]);
    }
    if (mode == "flash" && argc == 6) {
        WriteFlash(argv[2], argv[3], argv[4], argv[5]);
        return 0;
    }
    std::fprintf(stderr, "error: usage: device_fixture tree DIR | report DIR | "
                         "site-report DIR BOARD | flash FW IMAGE HOST DEVICE\n");
    return 2;
}

} // namespace

// A file that cannot be written ends the run with its message.
int main(int argc, char* argv[]) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "error: %s\n", failure.what());
        return 1;
    }
}
