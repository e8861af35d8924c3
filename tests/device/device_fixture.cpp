// The host's half of the device test, independent of the reader:
//   device_fixture tree DIR                  makes the fixture tree
//   device_fixture report DIR                prints what the firmware must print for DIR's image,
//                                            worked out from the files themselves
//   device_fixture flash FW IMAGE HOST DEV   writes FW+IMAGE to HOST, and the same followed by
//                                            erased FLASH (0xFF bytes) to DEV
#include "crc32.hpp"
#include "lookup_queries.hpp"
#include "support/test_tree.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>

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

int PrintReport(const fs::path& root) {
    // std::map orders the names as the entry table does.
    const std::map<std::string, std::string> files = tarnvik_test::FilesBelow(root.string());
    std::size_t imageSize = 12 + 12 * files.size();
    for (const auto& [name, contents] : files) {
        imageSize += name.size() + 1 + contents.size();
    }
    std::printf("verified %zu bytes\n", imageSize);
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
    if (mode == "flash" && argc == 6) {
        WriteFlash(argv[2], argv[3], argv[4], argv[5]);
        return 0;
    }
    std::fprintf(stderr, "error: usage: device_fixture tree DIR | report DIR | "
                         "flash FW IMAGE HOST DEVICE\n");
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
