// The host's half of the device test, independent of the reader:
//   device_fixture tree DIR                  makes the fixture tree
//   device_fixture report DIR                prints what the firmware must print for DIR's image,
//                                            worked out from the files themselves
//   device_fixture flash FW IMAGE HOST DEV   writes FW+IMAGE to HOST, and the same followed by
//                                            erased FLASH (0xFF bytes) to DEV
#include "crc32.hpp"
#include "lookup_queries.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kErasedFlashBytes = 4096;

std::string ReadFile(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

bool WriteFile(const fs::path& path, const std::string& contents) {
    fs::create_directories(path.parent_path());
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    return static_cast<bool>(stream);
}

std::string Pattern(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    std::uint32_t state = seed;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// Text and binary files, an empty one, NUL bytes, a deep folder, a hidden file, a non-ASCII name,
// an empty folder, and enough files that a lookup takes several probes.
int MakeTree(const fs::path& root) {
    std::map<std::string, std::string> files = {
        {"README.txt", "Files packed for the device test.\n"},
        {"web/index.htm", "<html><body><p>served from FLASH</p></body></html>\n"},
        {"web/img/logo.bin", Pattern(3000, 1)},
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
        files[name] = Pattern(static_cast<std::size_t>(i * 13), static_cast<std::uint32_t>(i));
    }
    for (const auto& [name, contents] : files) {
        if (!WriteFile(root / name, contents)) {
            std::fprintf(stderr, "error: cannot write %s\n", (root / name).c_str());
            return 1;
        }
    }
    fs::create_directories(root / "empty-folder");
    return 0;
}

// The files of the tree by image name, in entry order (std::map orders as unsigned bytes).
std::map<std::string, std::string> TreeFiles(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_directory()) {
            files[fs::relative(entry.path(), root).generic_string()] = ReadFile(entry.path());
        }
    }
    return files;
}

int PrintReport(const fs::path& root) {
    const std::map<std::string, std::string> files = TreeFiles(root);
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

int WriteFlash(const fs::path& firmware, const fs::path& image, const fs::path& host,
               const fs::path& device) {
    const std::string flash = ReadFile(firmware) + ReadFile(image);
    if (!WriteFile(host, flash) ||
        !WriteFile(device, flash + std::string(kErasedFlashBytes, '\xff'))) {
        std::fprintf(stderr, "error: cannot write the FLASH images\n");
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    const std::uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    if (device_test::Crc32(check, sizeof(check)) != 0xCBF43926u) {
        std::fprintf(stderr, "error: the CRC-32 is not the standard one\n");
        return 1;
    }
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "tree" && argc == 3) {
        return MakeTree(argv[2]);
    }
    if (mode == "report" && argc == 3) {
        return PrintReport(argv[2]);
    }
    if (mode == "flash" && argc == 6) {
        return WriteFlash(argv[2], argv[3], argv[4], argv[5]);
    }
    std::fprintf(stderr, "error: usage: device_fixture tree DIR | report DIR | "
                         "flash FW IMAGE HOST DEVICE\n");
    return 2;
}
