/*
 * Carries out the listing, verifying and printing of an image that was loaded and verified
 * beforehand. Each command writes through stdio without checking every printf, and relies on
 * FlushStandardOutput at the end to learn whether anything was lost. A command that adds output
 * must therefore print it before that call.
 */
#include "inspect_commands.hpp"

#include "counted_noun.hpp"
#include "printable_name.hpp"

#include "common/console.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace tarnvik_inspect {

bool FlushStandardOutput() {
    // The flush reports what was still buffered, and the stream's error flag, which stays set,
    // reports any earlier write.
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

int ListImage(const LoadedImage& image) {
    for (std::uint32_t i = 0; i < image.reader.FileCount(); i++) {
        tarnvik::FileView view;
        image.reader.File(i, &view); // cannot fail: the image has verified
        std::printf("%10" PRIu32 " %10" PRIu32 "  %s\n", view.size, view.offset,
                    PrintableName(view.name, view.nameLength).c_str());
    }
    if (!FlushStandardOutput()) {
        tarnvik::ReportError("cannot write the listing: %s", std::strerror(errno));
        return 1;
    }
    return 0;
}

// A null directory skips the comparison. MatchesTree prints the difference itself, so no second
// error line follows.
int VerifyImage(const LoadedImage& image, const std::string* pDirectory) {
    if (pDirectory != nullptr && !MatchesTree(image, *pDirectory)) {
        return 1;
    }
    const std::size_t imageSize = image.reader.Verify(tarnvik::ImageEnd::kAtBound).imageSize;
    std::printf("%s: verified: %s, %zu bytes", image.path.c_str(),
                CountedNoun(image.reader.FileCount(), "file", "files").c_str(), imageSize);
    // The CRC is padded to eight digits, so 0x1a2b prints as 00001a2b. For an update file the
    // offset is not mentioned, even when it is not 0.
    if (image.updateFile) {
        std::printf(", an update file with CRC-32 %08" PRIx32, image.updateCrc);
    } else if (image.offset != 0) {
        std::printf(", at offset %" PRIu64, image.offset);
    }
    if (pDirectory != nullptr) {
        std::printf(", the same as %s", pDirectory->c_str());
    }
    std::printf("\n");
    if (!FlushStandardOutput()) {
        tarnvik::ReportError("cannot write the result to standard output: %s",
                             std::strerror(errno));
        return 1;
    }
    return 0;
}

int CatFile(const LoadedImage& image, const std::string& name) {
    const tarnvik::Lookup lookup = image.reader.Find(name.data(), name.size());
    if (!lookup.found) {
        tarnvik::ReportError("%s holds no file named %s", image.path.c_str(),
                             PrintableName(name).c_str());
        return 1;
    }
    // An empty file succeeds, since writing 0 bytes returns 0.
    if (std::fwrite(lookup.file.data, 1, lookup.file.size, stdout) != lookup.file.size ||
        !FlushStandardOutput()) {
        tarnvik::ReportError("cannot write %s to standard output: %s", PrintableName(name).c_str(),
                             std::strerror(errno));
        return 1;
    }
    return 0;
}

} // namespace tarnvik_inspect
