/*
 * Builds JSON documents in memory and writes each in one piece, so a document is complete before
 * its first byte is printed. Names and paths pass through the UTF-8 conversion first, because the
 * library's dump throws on ill-formed text.
 */
#include "json_output.hpp"

#include "inspect_commands.hpp"
#include "utf8_name.hpp"

#include "common/console.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tarnvik_inspect {

void PutName(const char* pName, std::size_t length, Json* pObject) {
    (*pObject)["name"] = ToUtf8Replacing(pName, length);
    // The replaced text alone could make two different names look the same; the hex form keeps
    // them apart.
    if (!IsValidUtf8(pName, length)) {
        (*pObject)["name_hex"] = HexBytes(pName, length);
    }
}

// Callers add their own keys to the result, and the ordered type keeps these three in front.
Json DescribeImage(const LoadedImage& image) {
    Json document = Json::object();
    // A path is bytes too; it is given as text alone, since the user typed it.
    document["image"] = ToUtf8Replacing(image.path);
    document["offset"] = image.offset;
    document["size"] = image.reader.Verify(tarnvik::ImageEnd::kAtBound).imageSize;
    return document;
}

bool PrintJson(const Json& document) {
    // The 2 is the indent for each level; dump adds no final line feed of its own.
    const std::string text = document.dump(2) + "\n";
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && FlushStandardOutput();
}

int ListImageAsJson(const LoadedImage& image) {
    Json document = DescribeImage(image);
    Json files = Json::array();
    for (std::uint32_t i = 0; i < image.reader.FileCount(); i++) {
        tarnvik::FileView view;
        image.reader.File(i, &view); // cannot fail: the image has verified
        Json file = Json::object();
        PutName(view.name, view.nameLength, &file);
        file["size"] = view.size;
        file["offset"] = view.offset;
        // Moved, not copied; `file` is made anew for the next entry.
        files.push_back(std::move(file));
    }
    document["files"] = std::move(files);
    if (!PrintJson(document)) {
        tarnvik::ReportError("cannot write the listing: %s", std::strerror(errno));
        return 1;
    }
    return 0;
}

} // namespace tarnvik_inspect
