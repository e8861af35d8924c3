// Firmware for the emulated mps2-an385 board (Cortex-M3): reads the image appended to its own
// FLASH image with the reader header and prints what it finds on the semihosting console, in the
// same form as the host's report from the tree (device_fixture report).
#include "crc32.hpp"
#include "lookup_queries.hpp"

#include <tarnvik/image_reader.hpp>

#include <cinttypes>
#include <cstdio>

// From the linker script: where the firmware's FLASH image ends, which is where the image was
// appended, and where FLASH ends, which bounds every read.
extern "C" const std::uint8_t __firmware_end__[];
extern "C" const std::uint8_t __flash_end__[];

namespace {

void PrintLookup(const tarnvik::ImageReader& reader, const char* pName) {
    const tarnvik::Lookup lookup = reader.Find(pName);
    if (lookup.found) {
        std::printf("find %s -> %" PRIu32 "\n", pName, lookup.index);
    } else {
        std::printf("find %s -> absent\n", pName);
    }
}

} // namespace

// Called by the reset code; C++ forbids calling main.
extern "C" int FirmwareMain() {
    const std::uint8_t* pImage = __firmware_end__;
    const std::size_t bound = static_cast<std::size_t>(__flash_end__ - __firmware_end__);

    tarnvik::ImageReader reader;
    const tarnvik::ImageStatus opened = reader.Open(pImage, bound);
    if (opened.fault != tarnvik::ImageFault::kNone) {
        std::printf("open failed: %s\n", tarnvik::DescribeFault(opened.fault));
        return 1;
    }
    // Erased FLASH follows the image, so the image need only end within the bound.
    const tarnvik::ImageStatus verified = reader.Verify(tarnvik::ImageEnd::kWithinBound);
    if (verified.fault != tarnvik::ImageFault::kNone) {
        std::printf("verify failed at entry %" PRIu32 ": %s\n", verified.entry,
                    tarnvik::DescribeFault(verified.fault));
        return 1;
    }
    std::printf("verified %lu bytes\n", static_cast<unsigned long>(verified.imageSize));
    std::printf("files %" PRIu32 "\n", reader.FileCount());
    for (std::uint32_t i = 0; i < reader.FileCount(); i++) {
        tarnvik::FileView view;
        if (!reader.File(i, &view)) {
            std::printf("file %" PRIu32 " unreadable\n", i);
            return 1;
        }
        std::printf("file %" PRIu32 " %" PRIu32 " %08" PRIx32 " %s\n", i, view.size,
                    device_test::Crc32(view.data, view.size), view.name);
    }
    for (std::uint32_t i = 0; i < reader.FileCount(); i++) {
        tarnvik::FileView view;
        reader.File(i, &view);
        PrintLookup(reader, view.name);
    }
    for (const char* pQuery : device_test::kLookupQueries) {
        PrintLookup(reader, pQuery);
    }
    std::printf("done\n");
    return 0;
}
