/*
 * Compares two images entry by entry and prints what differs between them. DiffImages walks both
 * file tables at once, pairing entries by name, and hands each difference to PrintFile as it is
 * met. Only when something differed does it measure both images with MeasureTotals, for the
 * closing lines on length and overhead. The flush comes last, so output that could not be written
 * turns the status into trouble whatever the comparison found.
 */
#include "image_diff.hpp"

#include "image_size.hpp"
#include "inspect_commands.hpp"
#include "printable_name.hpp"

#include "common/console.hpp"

#include <tarnvik/image_reader.hpp>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace tarnvik_inspect {
namespace {

tarnvik::FileView FileOf(const LoadedImage& image, std::uint32_t index) {
    tarnvik::FileView view;
    image.reader.File(index, &view); // cannot fail: the image has verified
    return view;
}

// "+14", "-3" or "+0".
std::string Change(std::uint64_t from, std::uint64_t to) {
    // The sizes are unsigned, so the smaller is taken from the larger and the sign written by
    // hand: 100 to 97 gives "-3", where a plain to - from would wrap.
    return to >= from ? "+" + std::to_string(to - from) : "-" + std::to_string(from - to);
}

std::string FromTo(std::uint64_t from, std::uint64_t to) {
    return std::to_string(from) + " -> " + std::to_string(to) + " bytes (" + Change(from, to) + ")";
}

void PrintFile(const char* pWhat, const std::string& figures, const tarnvik::FileView& view) {
    std::printf("%-9s %s  %s\n", pWhat, figures.c_str(),
                PrintableName(view.name, view.nameLength).c_str());
}

bool SameBytes(const tarnvik::FileView& a, const tarnvik::FileView& b) {
    // Different sizes settle it without reading the contents, and memcmp then needs one length
    // only. Two empty files are equal without the call, as memcmp wants valid pointers even for no
    // bytes.
    return a.size == b.size && (a.size == 0 || std::memcmp(a.data, b.data, a.size) == 0);
}

} // namespace

int DiffImages(const LoadedImage& oldImage, const LoadedImage& newImage) {
    const std::uint32_t oldCount = oldImage.reader.FileCount();
    const std::uint32_t newCount = newImage.reader.FileCount();
    bool different = false;
    // Both tables are in name order, so one pass over both meets every name once, in order.
    std::uint32_t i = 0;
    std::uint32_t j = 0;
    while (i < oldCount || j < newCount) {
        const tarnvik::FileView before = i < oldCount ? FileOf(oldImage, i) : tarnvik::FileView{};
        const tarnvik::FileView after = j < newCount ? FileOf(newImage, j) : tarnvik::FileView{};
        // A table that has run out counts as past every name, so the other's remaining entries
        // come out as added or removed and the empty view is never compared. Old a, c against new
        // b, c: a is removed, b is added, then c meets c and the bytes decide.
        const int order = i == oldCount ? 1
                          : j == newCount
                              ? -1
                              : tarnvik::CompareImageNames(before.name, before.nameLength,
                                                           after.name, after.nameLength);
        if (order < 0) {
            PrintFile("removed", std::to_string(before.size) + " bytes", before);
            different = true;
            i++;
        } else if (order > 0) {
            PrintFile("added", std::to_string(after.size) + " bytes", after);
            different = true;
            j++;
        } else {
            if (!SameBytes(before, after)) {
                PrintFile("changed", FromTo(before.size, after.size), after);
                different = true;
            }
            i++;
            j++;
        }
    }
    // Images with the same files print nothing, even if their lengths differ.
    if (different) {
        const ImageSizes oldSizes = MeasureTotals(oldImage);
        const ImageSizes newSizes = MeasureTotals(newImage);
        std::printf("%-9s %s\n", "total", FromTo(oldSizes.image, newSizes.image).c_str());
        std::printf("%-9s %s\n", "overhead",
                    FromTo(oldSizes.Overhead(), newSizes.Overhead()).c_str());
    }
    if (!FlushStandardOutput()) {
        tarnvik::ReportError("cannot write the differences to standard output: %s",
                             std::strerror(errno));
        return kDiffTrouble;
    }
    return different ? kDiffDifferent : kDiffSame;
}

} // namespace tarnvik_inspect
