// SPDX-License-Identifier: MIT
#include "stage/pack_outputs.hpp"

#include <tarnvik/image_reader.h>

#include <zlib.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tarnvik {
namespace stage {
namespace {

// A path the build tools' depfile syntax carries as it is (with a space escaped).
bool IsPlainPath(const std::string& path) {
    for (char c : path) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || std::strchr("_./+,@~ -", c) != nullptr;
        if (!plain || c == '\0') {
            return false;
        }
    }
    return true;
}

// Make syntax as the build tools read a depfile: a space escaped with a backslash, $ doubled and
// # escaped, which only the build folder's own path can hold here.
std::string EscapeForDepfile(const std::string& path) {
    std::string escaped;
    for (char c : path) {
        if (c == '$') {
            escaped += "$$";
        } else if (c == '#' || c == ' ') {
            escaped += '\\';
            escaped += c;
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// Quotes `text` for a C string literal (the ? against trigraphs).
std::string CString(const std::string& text) {
    std::string quoted;
    for (char c : text) {
        if (c == '\\' || c == '"' || c == '?') {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted;
}

// `text` as the bytes of a C string literal: every byte that is not printable ASCII as an octal
// escape of three digits, which no digit after it can lengthen.
std::string CLiteral(const std::string& text) {
    std::string quoted;
    for (const char c : CString(text)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F) {
            quoted += '\\';
            quoted += static_cast<char>('0' + (byte >> 6));
            quoted += static_cast<char>('0' + ((byte >> 3) & 7));
            quoted += static_cast<char>('0' + (byte & 7));
        } else {
            quoted += c;
        }
    }
    return quoted;
}

// The type of a rule, as <tarnvik/cache_rules.h> declares it under the same guard, so that the
// generated files need no header of the package and a unit may include both.
const char kCacheRuleType[] = "#ifndef TARNVIK_CACHE_RULE_DECLARED\n"
                              "#define TARNVIK_CACHE_RULE_DECLARED\n"
                              "typedef struct tarnvik_cache_rule {\n"
                              "    const char* glob;\n"
                              "    const char* value;\n"
                              "} tarnvik_cache_rule;\n"
                              "#endif\n";

std::string CacheRulesSource(const std::string& name, const CacheRules& rules) {
    if (rules.empty()) {
        return "";
    }
    std::ostringstream text;
    text << "\n/* The Cache-Control rules of CACHE, for tarnvik_http_engine_set_cache_rules(). */\n"
         << kCacheRuleType << "extern const tarnvik_cache_rule " << name << "_cache_rules[];\n"
         << "const tarnvik_cache_rule " << name << "_cache_rules[] = {\n";
    for (const auto& rule : rules) {
        text << "    {\"" << CLiteral(rule.first) << "\", \"" << CLiteral(rule.second) << "\"},\n";
    }
    text << "};\n"
         << "extern const uint32_t " << name << "_cache_rule_count;\n"
         << "const uint32_t " << name << "_cache_rule_count = " << rules.size() << ";\n";
    return text.str();
}

std::string CacheRulesDeclaration(const std::string& name, const CacheRules& rules) {
    if (rules.empty()) {
        return "";
    }
    return "/* The Cache-Control rules of CACHE (glob and value, the first match winning), for\n"
           " * tarnvik_http_engine_set_cache_rules(&engine, " +
           name + "_cache_rules, " + name + "_cache_rule_count). */\n" + kCacheRuleType +
           "extern const tarnvik_cache_rule " + name + "_cache_rules[];\n" +
           "extern const uint32_t " + name + "_cache_rule_count;\n\n";
}

std::string CommentText(std::string text) {
    for (std::size_t at = text.find("*/"); at != std::string::npos; at = text.find("*/", at)) {
        text.replace(at, 2, "* /");
    }
    return text;
}

} // namespace

int RunPacker(const std::string& tool, const std::string& workingFolder, const std::string& root,
              const std::string& image, std::string* output) {
    int channel[2];
    if (pipe(channel) != 0) {
        *output = std::string("cannot make a pipe: ") + std::strerror(errno) + "\n";
        return 1;
    }
    const pid_t child = fork();
    if (child < 0) {
        *output = std::string("cannot start ") + tool + ": " + std::strerror(errno) + "\n";
        close(channel[0]);
        close(channel[1]);
        return 1;
    }
    if (child == 0) {
        dup2(channel[1], 1);
        dup2(channel[1], 2);
        close(channel[0]);
        close(channel[1]);
        if (chdir(workingFolder.c_str()) != 0) {
            std::fprintf(stderr, "cannot enter %s: %s\n", workingFolder.c_str(),
                         std::strerror(errno));
            _exit(127);
        }
        std::string toolCopy = tool;
        std::string rootCopy = root;
        std::string imageCopy = image;
        char* arguments[] = {&toolCopy[0], &rootCopy[0], &imageCopy[0], nullptr};
        execvp(tool.c_str(), arguments);
        std::fprintf(stderr, "cannot run %s: %s\n", tool.c_str(), std::strerror(errno));
        _exit(127);
    }
    close(channel[1]);
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(channel[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        output->append(buffer, static_cast<std::size_t>(got));
    }
    close(channel[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return 1;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

bool ImageNames(const std::string& image, std::vector<std::string>* names) {
    // The reader the firmware uses checks the whole image, so what the stage passes is what the
    // device will open.
    tarnvik_image opened;
    if (tarnvik_open(&opened, image.data(), image.size(), nullptr) != TARNVIK_FAULT_NONE ||
        opened.size != image.size()) {
        return false;
    }
    tarnvik_file file;
    for (std::uint32_t index = 0; tarnvik_file_at(&opened, index, &file) != 0; ++index) {
        names->emplace_back(file.name, file.name_length);
    }
    return true;
}

std::uint32_t Crc32(const std::string& bytes) {
    uLong crc = crc32(0L, nullptr, 0);
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
    return static_cast<std::uint32_t>(crc);
}

bool DepfileText(const std::string& target, const std::vector<std::string>& dependencies,
                 const std::string& linkFolder, bool phonyRules, std::string* text) {
    *text = EscapeForDepfile(target) + ":";
    std::string rules;
    std::size_t links = 0;
    for (const std::string& dependency : dependencies) {
        std::string listed = dependency;
        if (!IsPlainPath(dependency)) {
            if (links == 0 && mkdir(linkFolder.c_str(), 0755) != 0 && errno != EEXIST) {
                return false;
            }
            listed = linkFolder + "/" + std::to_string(links++);
            if (symlink(dependency.c_str(), listed.c_str()) != 0) {
                return false;
            }
        }
        *text += " \\\n  " + EscapeForDepfile(listed);
        rules += "\n" + EscapeForDepfile(listed) + ":\n";
    }
    *text += "\n";
    if (phonyRules) {
        *text += rules;
    }
    return true;
}

std::string ImageSource(const std::string& name, const std::string& image,
                        const std::string& crcFile, const std::string& section,
                        const std::string& align, const std::string& from,
                        const CacheRules& cacheRules) {
    // A backslash or quote of the path is escaped once for the assembler and once more for C.
    const std::string incbin = CString(CString(image));
    std::ostringstream text;
    text << "/* Generated by tarnvik-stage for the image " << name << " from " << CommentText(from)
         << "; do not edit.\n"
         << " * The image between the global symbols " << name << " and " << name
         << "_end, and its CRC-32 as " << name << "_crc32. */\n"
         << "#include <stdint.h>\n\n"
         << "/* R (SHF_GNU_RETAIN) keeps the section through --gc-sections even where no code "
            "refers\n"
         << " * to the image, as when the firmware reads it from its region's address. An "
            "assembler\n"
         << " * that refuses the flag (GNU as before 2.36, LLVM before 13) builds with\n"
         << " * -DTARNVIK_IMAGE_NO_RETAIN; then KEEP the section in the linker script, or link "
            "with\n"
         << " * -Wl,--undefined=" << name << ". */\n"
         << "#ifdef TARNVIK_IMAGE_NO_RETAIN\n"
         << "#define TARNVIK_IMAGE_SECTION_FLAGS \"a\"\n"
         << "#else\n"
         << "#define TARNVIK_IMAGE_SECTION_FLAGS \"aR\"\n"
         << "#endif\n\n"
         << "__asm__(\n"
         << "    \"\\t.pushsection \\\"" << section
         << "\\\", \\\"\" TARNVIK_IMAGE_SECTION_FLAGS \"\\\", %progbits\\n\"\n"
         << "    \"\\t.balign " << align << "\\n\"\n"
         << "    \"\\t.global " << name << "\\n\"\n"
         << "    \"\\t.type " << name << ", %object\\n\"\n"
         << "    \"" << name << ":\\n\"\n"
         << "    \"\\t.incbin \\\"" << incbin << "\\\"\\n\"\n"
         << "    \"\\t.global " << name << "_end\\n\"\n"
         << "    \"\\t.type " << name << "_end, %object\\n\"\n"
         << "    \"" << name << "_end:\\n\"\n"
         << "    \"\\t.size " << name << ", " << name << "_end - " << name << "\\n\"\n"
         << "    \"\\t.popsection\\n\");\n\n"
         << "extern const uint32_t " << name << "_crc32;\n"
         << "const uint32_t " << name << "_crc32 =\n"
         << "#include \"" << crcFile << "\"\n"
         << "    ;\n"
         << CacheRulesSource(name, cacheRules);
    return text.str();
}

std::string ImageHeader(const std::string& name, const std::string& section,
                        const std::string& align, const std::string& from,
                        const CacheRules& cacheRules) {
    std::ostringstream text;
    text << "/* Generated by tarnvik-stage for the image " << name << " from " << CommentText(from)
         << "; do not edit. */\n"
         << "#ifndef TARNVIK_IMAGE_" << name << "_H\n"
         << "#define TARNVIK_IMAGE_" << name << "_H\n\n"
         << "#include <stdint.h>\n\n"
         << "#ifdef __cplusplus\nextern \"C\" {\n#endif\n\n"
         << "/* The image's first byte, aligned to " << align << " bytes in section " << section
         << ", and one past its last:\n"
         << " * the image is (size_t)(" << name << "_end - " << name << ") bytes long. " << name
         << "_crc32 is the CRC-32 of\n"
         << " * those bytes (IEEE polynomial). */\n"
         << "extern const unsigned char " << name << "[];\n"
         << "extern const unsigned char " << name << "_end[];\n"
         << "extern const uint32_t " << name << "_crc32;\n\n"
         << CacheRulesDeclaration(name, cacheRules) << "#ifdef __cplusplus\n}\n#endif\n\n#endif\n";
    return text.str();
}

bool ReadFile(const std::string& path, std::string* data) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    *data = bytes.str();
    return !in.bad();
}

bool WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    return static_cast<bool>(out);
}

bool WriteIfChanged(const std::string& path, const std::string& data) {
    std::string old;
    if (ReadFile(path, &old) && old == data) {
        return true;
    }
    return WriteFile(path, data);
}

} // namespace stage
} // namespace tarnvik
