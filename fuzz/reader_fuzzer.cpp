// libFuzzer target for the reader: any bytes at all, opened, read through every accessor and
// looked up by name and by URL path. Out-of-bound reads are the sanitizers' to find; this target
// checks that an image that did not open hands out nothing, that whatever opens really has the
// properties the reader promises, that a URL lookup only ever answers with what the path names, and
// that looking for an appended image in a larger file only ever yields one that opens.
#include "fuzz_check.hpp"
#include "image_search.hpp"

#include <tarnvik/image_reader.hpp>
#include <tarnvik/url_lookup.h>

#include <string>

#include <cstdint>
#include <cstring>

namespace {

// ceil(log2(n + 1)): the number of bits in n.
std::uint32_t MaxProbes(std::uint32_t count) {
    std::uint32_t bits = 0;
    while (count != 0) {
        bits++;
        count >>= 1;
    }
    return bits;
}

bool Inside(const void* pStart, std::size_t size, const void* pFirst, std::size_t length) {
    const auto start = reinterpret_cast<std::uintptr_t>(pStart);
    const auto first = reinterpret_cast<std::uintptr_t>(pFirst);
    return first >= start && first - start <= size && length <= size - (first - start);
}

// Reads every entry the reader hands out, so that the sanitizers see each byte touched.
unsigned TouchEverything(const tarnvik::ImageReader& reader, const std::uint8_t* pData,
                         std::size_t size) {
    unsigned sum = 0;
    const std::uint32_t limit = reader.FileCount() < 4096 ? reader.FileCount() + 1 : 4096;
    for (std::uint32_t i = 0; i < limit; i++) {
        tarnvik::FileView view;
        if (!reader.File(i, &view)) {
            continue;
        }
        FUZZ_CHECK(Inside(pData, size, view.name, view.nameLength + 1));
        FUZZ_CHECK(view.name[view.nameLength] == '\0');
        FUZZ_CHECK(Inside(pData, size, view.data, view.size));
        for (std::uint32_t at = 0; at < view.size; at++) {
            sum += view.data[at];
        }
        const tarnvik::Lookup lookup = reader.Find(view.name, view.nameLength);
        if (lookup.found) {
            FUZZ_CHECK(std::strcmp(lookup.file.name, view.name) == 0);
        }
    }
    return sum;
}

// What a verified image promises: every entry readable, names strictly ascending, contents back to
// back up to the image's size, and every name found at its own index within the probe limit.
void CheckVerifiedImage(const tarnvik::ImageReader& reader, const std::uint8_t* pData,
                        std::size_t size, std::size_t imageSize) {
    FUZZ_CHECK(reader.FileCount() > 0);
    FUZZ_CHECK(imageSize <= size);
    tarnvik::FileView previous;
    std::size_t contentsEnd = 0;
    for (std::uint32_t i = 0; i < reader.FileCount(); i++) {
        tarnvik::FileView view;
        FUZZ_CHECK(reader.File(i, &view));
        FUZZ_CHECK(tarnvik::IsWellFormedImageName(view.name, view.nameLength));
        FUZZ_CHECK(std::memchr(view.name, '\0', view.nameLength) == nullptr);
        if (i > 0) {
            FUZZ_CHECK(tarnvik::CompareImageNames(previous.name, previous.nameLength, view.name,
                                                  view.nameLength) < 0);
            FUZZ_CHECK(view.offset == contentsEnd);
        }
        FUZZ_CHECK(Inside(pData, imageSize, view.data, view.size));
        contentsEnd = static_cast<std::size_t>(view.offset) + view.size;
        const tarnvik::Lookup lookup = reader.Find(view.name, view.nameLength);
        FUZZ_CHECK(lookup.found && lookup.index == i);
        FUZZ_CHECK(lookup.probes <= MaxProbes(reader.FileCount()));
        previous = view;
    }
    FUZZ_CHECK(contentsEnd == imageSize);
    const tarnvik::ImageStatus atBound = reader.Verify(tarnvik::ImageEnd::kAtBound);
    FUZZ_CHECK((atBound.fault == tarnvik::ImageFault::kNone) == (imageSize == size));
}

// A query taken from the input's tail; a hit must be the name asked for.
void CheckLookupOfTail(const tarnvik::ImageReader& reader, const std::uint8_t* pData,
                       std::size_t size) {
    if (size == 0) {
        return;
    }
    const std::size_t length = pData[0] % 32 < size ? pData[0] % 32 : size;
    const char* pQuery = reinterpret_cast<const char*>(pData + size - length);
    const tarnvik::Lookup lookup = reader.Find(pQuery, length);
    FUZZ_CHECK(lookup.probes <= MaxProbes(reader.FileCount()));
    if (lookup.found) {
        FUZZ_CHECK(lookup.file.nameLength == length);
        FUZZ_CHECK(std::memcmp(lookup.file.name, pQuery, length) == 0);
    }
}

// No name of an opened image is also the folder of another.
void CheckNoNameIsAFolder(const tarnvik_image& image) {
    for (std::uint32_t i = 0; i < image.file_count; i++) {
        tarnvik_file file;
        FUZZ_CHECK(tarnvik_file_at(&image, i, &file) == 1);
        for (std::size_t at = 0; at < file.name_length; at++) {
            tarnvik_file folder;
            FUZZ_CHECK(file.name[at] != '/' || tarnvik_find(&image, file.name, at, &folder) == 0);
        }
    }
}

// What the answer 0 says of a path is what other lookups find: a redirect, an index page under the
// path with its "/"; a needed gzip, the same path's answer with gzip accepted.
void CheckAbsentPathAnswers(const tarnvik_image& image, const std::string& path, unsigned flags,
                            const tarnvik_url_match& match) {
    tarnvik_url_match other;
    if (match.needs_gzip != 0) {
        FUZZ_CHECK((flags & TARNVIK_ACCEPT_GZIP) == 0);
        FUZZ_CHECK(
            tarnvik_find_url(&image, path.data(), path.size(), TARNVIK_ACCEPT_GZIP, &other) == 1 &&
            other.gzip == 1);
    }
    if (match.redirect != 0) {
        const std::string folder = path + "/";
        FUZZ_CHECK(tarnvik_find_url(&image, folder.data(), folder.size(), TARNVIK_ACCEPT_GZIP,
                                    &other) == 1);
    }
}

// A URL path taken from the input's head: a hit is the file the path names, or that folder's
// index page, or the gzip form of either; a refusal is a path that may not be served.
void CheckUrlLookupOfHead(const tarnvik_image& image, const std::uint8_t* pData, std::size_t size) {
    const std::size_t length = size > 1 ? pData[0] % 48 % size : 0;
    const char* pPath = reinterpret_cast<const char*>(pData + 1);
    const unsigned flags = length % 2 == 0 ? TARNVIK_ACCEPT_GZIP : 0u;
    tarnvik_url_match match;
    const int answer = tarnvik_find_url(&image, pPath, length, flags, &match);
    FUZZ_CHECK(answer >= -1 && answer <= 1);
    FUZZ_CHECK(answer == 0 || (match.redirect == 0 && match.needs_gzip == 0));
    if (answer == 0) {
        // The path as the lookup reads it: without its "/", up to "?" or "#".
        std::string cut(pPath, length);
        cut = cut.substr(0, cut.find_first_of("?#"));
        CheckAbsentPathAnswers(image, cut, flags, match);
    }
    if (answer != 1) {
        return;
    }
    std::string path(pPath, length);
    path = path.substr(path.empty() || path[0] != '/' ? 0 : 1);
    path = path.substr(0, path.find_first_of("?#"));
    std::string name(match.file.name, match.file.name_length);
    if (match.gzip != 0) {
        FUZZ_CHECK(flags == TARNVIK_ACCEPT_GZIP && name.size() > 3 &&
                   name.compare(name.size() - 3, 3, ".gz") == 0);
        name.resize(name.size() - 3);
    }
    const bool folder = path.empty() || path.back() == '/';
    FUZZ_CHECK(folder ? name == path + "index.html" || name == path + "index.htm" : name == path);
    FUZZ_CHECK(Inside(image.base, image.size, match.file.data, match.file.size));
    FUZZ_CHECK(match.mime_type != nullptr);
}

// The root's direct children cover the whole table in order: a file is one entry, a sub-folder
// the run of entries that opening it by name gives, which begins at the child's entry.
void CheckFoldersOfOpenedImage(const tarnvik_image& image) {
    tarnvik_folder root;
    FUZZ_CHECK(tarnvik_open_folder(&image, "", 0, &root) == (image.file_count > 0 ? 1 : 0));
    if (image.file_count == 0) {
        return;
    }
    FUZZ_CHECK(root.first == 0 && root.end == image.file_count);
    std::uint32_t expected = 0;
    tarnvik_child child;
    while (tarnvik_next_child(&root, &child) != 0) {
        FUZZ_CHECK(child.file.index == expected && child.name_length > 0);
        if (child.is_folder == 0) {
            FUZZ_CHECK(child.name_length == child.file.name_length);
            expected++;
            continue;
        }
        tarnvik_folder sub;
        FUZZ_CHECK(tarnvik_open_folder(&image, child.name, child.name_length, &sub) == 1);
        FUZZ_CHECK(sub.first == expected && sub.end > sub.first);
        expected = sub.end;
    }
    FUZZ_CHECK(expected == image.file_count);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t size) {
    tarnvik::ImageReader reader;
    const tarnvik::ImageStatus opened = reader.Open(pData, size);
    if (opened.fault != tarnvik::ImageFault::kNone) {
        FUZZ_CHECK(reader.FileCount() == 0);
    }
    static_cast<void>(TouchEverything(reader, pData, size));
    CheckLookupOfTail(reader, pData, size);
    const tarnvik::ImageStatus verified = reader.Verify(tarnvik::ImageEnd::kWithinBound);
    if (verified.fault == tarnvik::ImageFault::kNone) {
        CheckVerifiedImage(reader, pData, size, verified.imageSize);
    }

    // The C reader itself, which the class above wraps.
    tarnvik_image image;
    const tarnvik_fault fault = tarnvik_open(&image, pData, size, nullptr);
    FUZZ_CHECK(static_cast<int>(fault) == static_cast<int>(opened.fault));
    if (fault == TARNVIK_FAULT_NONE) {
        FUZZ_CHECK(image.size == verified.imageSize);
        CheckNoNameIsAFolder(image);
        CheckFoldersOfOpenedImage(image);
    } else {
        tarnvik_file file;
        FUZZ_CHECK(image.file_count == 0 && tarnvik_file_at(&image, 0, &file) == 0);
    }
    CheckUrlLookupOfHead(image, pData, size);
    const char* pName = nullptr;
    std::size_t nameLength = 0;
    for (std::uint32_t i = 0; i < 64; i++) {
        if (tarnvik_entry_name(pData, size, i, &pName, &nameLength) != 0) {
            FUZZ_CHECK(Inside(pData, size, pName, nameLength + 1) && pName[nameLength] == '\0');
        }
    }

    const tarnvik_inspect::AppendedImageSearch search = tarnvik_inspect::FindAppendedImage(
        pData, size, size * tarnvik_inspect::kSearchBytesPerFileByte);
    if (search.found) {
        const std::size_t offset = search.offset;
        tarnvik::ImageReader appended;
        FUZZ_CHECK(appended.Open(pData + offset, size - offset).fault ==
                   tarnvik::ImageFault::kNone);
        FUZZ_CHECK(appended.Verify(tarnvik::ImageEnd::kAtBound).fault ==
                   tarnvik::ImageFault::kNone);
    }
    return 0;
}
