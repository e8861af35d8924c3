/*
 * Turns an image held in a string into values a test can compare, along two routes that share no
 * state. ReadEntryTable decodes raw fields through LittleEndian32 and reports damage as a test
 * failure, while CheckFinishedImage and FilesOfImage each open an ImageReader over the bytes and
 * report damage only by what they return. FilesOfImage gives an empty list both for a rejected
 * image and for one without files, so CheckFinishedImage has to be asked first to tell them apart.
 */
#include "support/image_bytes.hpp"

#include <gtest/gtest.h>

#include <tarnvik/image_format.hpp>
#include <tarnvik/image_reader.hpp>

#include <cstdio>

namespace tarnvik_test {

std::uint32_t LittleEndian32(const std::string& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; i++) {
        // The step through unsigned char keeps a byte of 0x80 or more from being sign-extended
        // over the higher bits. Bytes 78 56 34 12 give 0x12345678; at() throws when fewer than
        // four bytes remain.
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes.at(offset + i)))
                 << (8 * i);
    }
    return value;
}

std::vector<StoredEntry> ReadEntryTable(const std::string& image) {
    namespace format = tarnvik::format;
    if (image.size() < format::kHeaderSize ||
        image.compare(0, format::kMagicSize, format::kMagic, format::kMagicSize) != 0) {
        ADD_FAILURE() << "no image header in " << image.size() << " bytes";
        return {};
    }
    const std::uint32_t count = LittleEndian32(image, format::kHeaderFileCountOffset);
    // The count comes from the image itself, so it is held against the size before the loop trusts
    // it for offsets.
    if (format::FilenameAreaOffset(count) > image.size()) {
        ADD_FAILURE() << "entry table of " << count << " entries runs past the image";
        return {};
    }
    std::vector<StoredEntry> entries;
    for (std::uint32_t i = 0; i < count; i++) {
        const std::size_t at = format::EntryOffset(i);
        StoredEntry entry;
        entry.filenameOffset = LittleEndian32(image, at + format::kEntryFilenameOffset);
        entry.binaryOffset = LittleEndian32(image, at + format::kEntryBinaryOffset);
        entry.binarySize = LittleEndian32(image, at + format::kEntryBinarySize);
        // A start past the end makes find return npos rather than throw, so the range test can
        // follow; substr below would throw for such an offset.
        const std::size_t nameEnd = image.find('\0', entry.filenameOffset);
        if (entry.filenameOffset >= image.size() || nameEnd == std::string::npos) {
            ADD_FAILURE() << "entry " << i << " has no name inside the image";
            return {};
        }
        entry.name = image.substr(entry.filenameOffset, nameEnd - entry.filenameOffset);
        entries.push_back(entry);
    }
    return entries;
}

std::string CheckFinishedImage(const std::string& bytes) {
    tarnvik::ImageReader reader;
    tarnvik::ImageStatus status = reader.Open(bytes.data(), bytes.size());
    if (status.fault == tarnvik::ImageFault::kNone) {
        // Verify runs only on an image that Open accepted, so the fault described below is the
        // first one met.
        status = reader.Verify(tarnvik::ImageEnd::kAtBound);
    }
    if (status.fault == tarnvik::ImageFault::kNone) {
        return "";
    }
    std::string what = tarnvik::DescribeFault(status.fault);
    if (status.entry != tarnvik::ImageStatus::kNoEntry) {
        what += " (entry " + std::to_string(status.entry) + ")";
    }
    return what;
}

std::vector<ImageFile> FilesOfImage(const std::string& bytes) {
    tarnvik::ImageReader reader;
    std::vector<ImageFile> files;
    if (reader.Open(bytes.data(), bytes.size()).fault != tarnvik::ImageFault::kNone) {
        return files;
    }
    for (std::uint32_t index = 0; index < reader.FileCount(); index++) {
        tarnvik::FileView view;
        if (!reader.File(index, &view)) {
            break;
        }
        ImageFile file;
        file.name.assign(view.name, view.nameLength);
        file.contents.assign(reinterpret_cast<const char*>(view.data), view.size);
        // Relies on view.name pointing into `bytes`, which the reader was opened on; for a name
        // held anywhere else the subtraction would mean nothing.
        file.filenameOffset = static_cast<std::uint32_t>(view.name - bytes.data());
        file.binaryOffset = view.offset;
        files.push_back(file);
    }
    return files;
}

std::string Printable(const std::string& bytes) {
    std::string shown;
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        if (value == '\n') {
            // The backslash is escaped along with the unprintable bytes, so shown text cannot be
            // mistaken for an escape: the bytes 'a', 0x00, '\' come out as a\x00\x5C.
            shown += "\\n";
        } else if (value < 0x20 || value >= 0x7F || value == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", value);
            shown += escaped;
        } else {
            shown += byte;
        }
    }
    return shown;
}

} // namespace tarnvik_test
