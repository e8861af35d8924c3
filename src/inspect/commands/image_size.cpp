#include "image_size.hpp"

#include "counted_noun.hpp"
#include "inspect_commands.hpp"
#include "json_output.hpp"
#include "printable_name.hpp"
#include "size_treemap.hpp"

#include "common/console.hpp"

#include <tarnvik/image_format.hpp>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>

namespace tarnvik_inspect {
namespace {

struct FolderOrder {
    bool operator()(const std::string& first, const std::string& second) const {
        return FolderPrecedes(first, second);
    }
};

std::string Line(std::uint64_t bytes, std::uint64_t of, const std::string& what) {
    char figures[64];
    std::snprintf(figures, sizeof figures, "%10" PRIu64 "  %5.1f%%  ", bytes,
                  100.0 * static_cast<double>(bytes) / static_cast<double>(of));
    return figures + what + "\n";
}

std::string Heading(const std::string& what) {
    char heading[64];
    std::snprintf(heading, sizeof heading, "%10s  %6s  ", "bytes", "%");
    return heading + what + "\n";
}

std::string FolderLabel(const std::string& name) {
    return name.empty() ? "./" : PrintableName(name) + "/";
}

std::string BudgetLine(const LoadedImage& image, std::uint64_t size, std::uint64_t budget) {
    return image.path + ": " + CountedNoun(size, "byte", "bytes") + " fit the budget of " +
           CountedNoun(budget, "byte", "bytes") + " with " +
           CountedNoun(budget - size, "byte", "bytes") + " to spare";
}

Json SizesAsJson(const LoadedImage& image, const ImageSizes& sizes, const SizeRequest& request) {
    Json document = DescribeImage(image);
    document["file_count"] = sizes.fileCount;
    Json folders = Json::array();
    for (const FolderTotal& folder : sizes.folders) {
        Json entry = Json::object();
        PutName(folder.name.data(), folder.name.size(), &entry);
        entry["bytes"] = folder.bytes;
        entry["files"] = folder.files;
        folders.push_back(std::move(entry));
    }
    document["folders"] = std::move(folders);
    Json largest = Json::array();
    for (const std::uint32_t index : sizes.largest) {
        tarnvik::FileView view;
        image.reader.File(index, &view); // cannot fail: the image has verified
        Json entry = Json::object();
        PutName(view.name, view.nameLength, &entry);
        entry["bytes"] = view.size;
        largest.push_back(std::move(entry));
    }
    document["largest_files"] = std::move(largest);
    document["overhead"] = {{"header", sizes.header},
                            {"entry_table", sizes.entryTable},
                            {"filename_area", sizes.filenameArea},
                            {"total", sizes.Overhead()}};
    document["contents"] = sizes.contents;
    document["total"] = sizes.image;
    if (request.budgetGiven) {
        document["budget"] = request.budget;
        document["fits_budget"] = sizes.image <= request.budget;
    }
    return document;
}

} // namespace

bool FolderPrecedes(const std::string& first, const std::string& second) {
    const std::size_t common = std::min(first.size(), second.size());
    for (std::size_t i = 0; i < common; i++) {
        const unsigned char a = static_cast<unsigned char>(first[i]);
        const unsigned char b = static_cast<unsigned char>(second[i]);
        if (a != b) {
            // "/" ends a folder's name, so it sorts as if it were the end of the text.
            const int rankA = a == '/' ? -1 : a;
            const int rankB = b == '/' ? -1 : b;
            return rankA < rankB;
        }
    }
    return first.size() < second.size();
}

ImageSizes MeasureImage(const LoadedImage& image) {
    ImageSizes sizes;
    sizes.fileCount = image.reader.FileCount();
    sizes.image = image.reader.Verify(tarnvik::ImageEnd::kAtBound).imageSize;
    sizes.header = tarnvik::format::kHeaderSize;
    sizes.entryTable = std::uint64_t{tarnvik::format::kEntrySize} * sizes.fileCount;
    std::map<std::string, FolderTotal, FolderOrder> folders;
    folders[""]; // the top folder stands in the table even when the image holds no file
    std::vector<std::uint32_t> bySize;
    for (std::uint32_t i = 0; i < sizes.fileCount; i++) {
        tarnvik::FileView view;
        image.reader.File(i, &view); // cannot fail: the image has verified
        sizes.filenameArea += view.nameLength + 1;
        sizes.contents += view.size;
        const std::string name(view.name, view.nameLength);
        std::vector<std::string> holders = {""}; // the top folder holds every file
        for (std::size_t slash = name.find('/'); slash != std::string::npos;
             slash = name.find('/', slash + 1)) {
            holders.push_back(name.substr(0, slash));
        }
        for (const std::string& holder : holders) {
            FolderTotal& folder = folders[holder];
            folder.bytes += view.size;
            folder.files++;
        }
        bySize.push_back(i);
    }
    for (auto& [name, folder] : folders) {
        folder.name = name;
        sizes.folders.push_back(folder);
    }
    std::stable_sort(bySize.begin(), bySize.end(), [&](std::uint32_t a, std::uint32_t b) {
        tarnvik::FileView first;
        tarnvik::FileView second;
        image.reader.File(a, &first);
        image.reader.File(b, &second);
        return first.size > second.size;
    });
    bySize.resize(std::min(bySize.size(), kLargestFilesShown));
    sizes.largest = bySize;
    return sizes;
}

std::string SizeTable(const LoadedImage& image, const ImageSizes& sizes) {
    const std::uint64_t of = sizes.image;
    std::string table;
    table += Heading("folders, each with every folder below it");
    for (const FolderTotal& folder : sizes.folders) {
        table += Line(folder.bytes, of, FolderLabel(folder.name));
    }
    table += "\n";
    table += Heading(sizes.fileCount > kLargestFilesShown
                         ? "the " + std::to_string(kLargestFilesShown) + " largest of " +
                               std::to_string(sizes.fileCount) + " files"
                         : "files, the largest first");
    for (const std::uint32_t index : sizes.largest) {
        tarnvik::FileView view;
        image.reader.File(index, &view); // cannot fail: the image has verified
        table += Line(view.size, of, PrintableName(view.name, view.nameLength));
    }
    table += "\n";
    table += Heading("overhead");
    table += Line(sizes.header, of, "header");
    table += Line(sizes.entryTable, of,
                  "entry table, " + CountedNoun(sizes.fileCount, "entry", "entries"));
    table += Line(sizes.filenameArea, of, "filename area");
    table += Line(sizes.Overhead(), of, "overhead in all");
    table += "\n";
    table +=
        Line(sizes.image, of,
             "the image: " + CountedNoun(sizes.fileCount, "file", "files") + " and the overhead");
    return table;
}

int SizeImage(const LoadedImage& image, const SizeRequest& request) {
    const ImageSizes sizes = MeasureImage(image);
    const bool fits = !request.budgetGiven || sizes.image <= request.budget;
    if (!request.htmlPath.empty() &&
        !WriteTreemapPage(image, sizes, SizeTable(image, sizes), request.htmlPath)) {
        return 1;
    }
    bool written = false;
    if (request.json) {
        written = PrintJson(SizesAsJson(image, sizes, request));
    } else {
        std::string text = SizeTable(image, sizes);
        if (request.budgetGiven && fits) {
            text += BudgetLine(image, sizes.image, request.budget) + "\n";
        }
        written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
                  FlushStandardOutput();
    }
    if (!written) {
        tarnvik::ReportError("cannot write the table to standard output: %s", std::strerror(errno));
        return 1;
    }
    if (!fits) {
        tarnvik::ReportError("%s: %s exceed the budget of %s by %s", image.path.c_str(),
                             CountedNoun(sizes.image, "byte", "bytes").c_str(),
                             CountedNoun(request.budget, "byte", "bytes").c_str(),
                             CountedNoun(sizes.image - request.budget, "byte", "bytes").c_str());
        return 1;
    }
    return 0;
}

} // namespace tarnvik_inspect
