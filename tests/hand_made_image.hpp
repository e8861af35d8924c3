// Images assembled byte by byte in a test, independent of the builder, following the format: a
// header, the table in entry order, the filename area in the order given, the contents back to
// back.
#ifndef TARNVIK_TESTS_HAND_MADE_IMAGE_HPP
#define TARNVIK_TESTS_HAND_MADE_IMAGE_HPP

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace hand_made {

inline void PutU32(std::string* pImage, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; i++) {
        (*pImage)[at + i] = static_cast<char>(value >> (8 * i));
    }
}

// Image offset of one field (0, 4 or 8) of entry `index`.
inline std::size_t EntryField(std::uint32_t index, std::uint32_t field) {
    return 12 + 12 * static_cast<std::size_t>(index) + field;
}

struct File {
    std::string name;
    std::string contents;
};

// An image whose filename area is given byte for byte, with one entry per element of
// `nameOffsets` (counted from the area's start) and contents back to back, in the order given.
inline std::string BuildImageWithArea(const std::string& area,
                                      const std::vector<std::uint32_t>& nameOffsets,
                                      const std::vector<std::string>& contents) {
    const std::uint32_t count = static_cast<std::uint32_t>(nameOffsets.size());
    const std::uint32_t areaStart = 12 + 12 * count;
    std::string image("Vantorin\0\0\0\0", 12);
    PutU32(&image, 8, count);
    image.resize(areaStart);
    image += area;
    for (std::uint32_t i = 0; i < count; i++) {
        PutU32(&image, EntryField(i, 0), areaStart + nameOffsets[i]);
        PutU32(&image, EntryField(i, 4), static_cast<std::uint32_t>(image.size()));
        PutU32(&image, EntryField(i, 8), static_cast<std::uint32_t>(contents[i].size()));
        image += contents[i];
    }
    return image;
}

// A finished image of `walkOrder`: the names in the filename area in that order, the table sorted
// by name as unsigned bytes.
inline std::string BuildImage(const std::vector<File>& walkOrder) {
    std::string area;
    std::vector<std::uint32_t> areaOffsets;
    for (const File& file : walkOrder) {
        areaOffsets.push_back(static_cast<std::uint32_t>(area.size()));
        area += file.name;
        area += '\0';
    }
    std::vector<std::size_t> order(walkOrder.size());
    for (std::size_t i = 0; i < order.size(); i++) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::strcmp(walkOrder[a].name.c_str(), walkOrder[b].name.c_str()) < 0;
    });
    std::vector<std::uint32_t> nameOffsets;
    std::vector<std::string> contents;
    for (const std::size_t i : order) {
        nameOffsets.push_back(areaOffsets[i]);
        contents.push_back(walkOrder[i].contents);
    }
    return BuildImageWithArea(area, nameOffsets, contents);
}

} // namespace hand_made

#endif
