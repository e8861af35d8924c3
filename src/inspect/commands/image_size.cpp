/*
 * Breaks the length of an image down into overhead, folders and largest files, and reports it as a
 * table, a JSON document or a treemap page. MeasureImage fills one ImageSizes in steps:
 * MeasureTotals must come first, because it sets the file count by which the later steps size
 * their vectors. FolderSweep then totals the folders, OrderFolders renumbers them, and FindLargest
 * picks the files to name. SizeImage passes the result to the writers and sets the exit status.
 * Folder names are views into the image, so an ImageSizes with folders must not outlive it.
 */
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
#include <string_view>
#include <vector>

namespace tarnvik_inspect {
namespace {

// `of` is the divisor and must not be 0; callers pass the image's length, which includes the
// header. The figures fill 20 columns (10, 2, 5 and the percent sign, 2), as in Heading, so the
// two stay aligned: 256 of 1024 bytes shows as 256 and 25.0%.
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

std::string FolderLabel(const std::string& path) {
    return path.empty() ? "./" : PrintableName(path) + "/";
}

std::size_t CommonPrefixLength(std::string_view first, std::string_view second) {
    const std::size_t shorter = std::min(first.size(), second.size());
    std::size_t length = 0;
    while (length < shorter && first[length] == second[length]) {
        length++;
    }
    return length;
}

// Finds every folder in one pass over the entries in table order. The names are in byte order,
// so the names below one folder stand together, and the folders of a name that are new are those
// past the bytes it shares with the name before it: each name is read once, however deep. A
// folder that the names have left is closed, and its totals added to the folder above it, once.
// The folders come out in the order they were met, which is not yet the folders' order ("a.b/x"
// comes before "a/x" in byte order).
// A folder the sweep is in: its index, and where the '/' that ends its path stands in the names
// below it.
struct OpenFolder {
    std::uint32_t folder;
    std::size_t slash;
};

// Add must be called for each entry in table order and Finish once after the last. Until Finish, a
// folder still open has its bytes missing from the folders above it. open_ is a stack whose bottom
// is the top folder, which is never closed.
class FolderSweep {
  public:
    explicit FolderSweep(ImageSizes* pSizes) : pSizes_(pSizes) {
        pSizes_->folders.assign(1, FolderTotal{});
        pSizes_->fileFolders.assign(pSizes_->fileCount, 0);
        // The slash 0 is only a filler: the top folder has no '/' of its own, and each use of
        // DeepestSlash first checks that another folder is open.
        open_.push_back({0, 0});
    }

    void Add(std::uint32_t entry, std::string_view name, std::uint32_t size) {
        // After "a/b/x", the name "a/c/y" shares 2 bytes. Folder b, ended by the '/' at 3, is
        // closed because 3 >= 2; folder a, ended at 1, stays open. The search then starts at 2,
        // finds the '/' at 3 and opens c below a. For the first name previous_ is empty, so
        // nothing is shared and every folder in it is new.
        const std::size_t common = CommonPrefixLength(previous_, name);
        // A folder ended by the '/' at `slash` holds this name too exactly when the name before
        // it, which it held, agrees with this one up to that '/'.
        while (open_.size() > 1 && DeepestSlash() >= common) {
            CloseDeepest();
        }
        std::size_t start = open_.size() == 1 ? 0 : DeepestSlash() + 1;
        for (std::size_t slash = name.find('/', start); slash != std::string_view::npos;
             slash = name.find('/', start)) {
            FolderTotal folder;
            folder.name = name.substr(start, slash - start);
            folder.parent = open_.back().folder;
            // The stack's height before the push is the new folder's depth: 1 with only the top
            // folder open.
            folder.depth = static_cast<std::uint32_t>(open_.size());
            open_.push_back({static_cast<std::uint32_t>(pSizes_->folders.size()), slash});
            pSizes_->folders.push_back(folder);
            start = slash + 1;
        }
        // Taken only after the loop, since a push_back there may move the vector and leave an
        // earlier reference dangling. The file counts here in its direct folder alone; the folders
        // above receive it when this one closes.
        FolderTotal& holder = pSizes_->folders[open_.back().folder];
        holder.bytes += size;
        holder.files++;
        pSizes_->fileFolders[entry] = open_.back().folder;
        previous_ = name;
    }

    void Finish() {
        // The folders of the last name have no later name to close them.
        while (open_.size() > 1) {
            CloseDeepest();
        }
    }

  private:
    std::size_t DeepestSlash() const {
        const OpenFolder& deepest = open_.back();
        return deepest.slash;
    }

    // Deeper folders close first, so the totals handed to the parent already hold everything below
    // the closed folder. That adds each folder to its parent exactly once.
    void CloseDeepest() {
        const FolderTotal& closed = pSizes_->folders[open_.back().folder];
        FolderTotal& parent = pSizes_->folders[closed.parent];
        parent.bytes += closed.bytes;
        parent.files += closed.files;
        open_.pop_back();
    }

    ImageSizes* pSizes_;
    std::vector<OpenFolder> open_; // from the top folder down to the deepest one open
    std::string_view previous_;
};

// Puts the folders in their order: each right before those below it, the folders of one parent
// by their names. The children of every folder are sorted once, then the tree is walked without
// recursion, so that no depth can exhaust the stack.
void OrderFolders(ImageSizes* pSizes) {
    std::vector<FolderTotal>& folders = pSizes->folders;
    const std::size_t count = folders.size();
    // A counting sort groups the children by parent. With the top folder 0 and "a.b" (1) and "a"
    // (2) in it, the counts are 0, 2, 0, 0 and their running sums 0, 2, 2, 2, so folder 0 owns
    // children [0, 2) and the others own none. Sorting by name turns that range from 1, 2 into 2,
    // 1, and the walk gives "a" index 1 and "a.b" index 2.
    std::vector<std::uint32_t> firstChild(count + 1, 0); // children of f: [firstChild[f], [f+1])
    // Starts at 1 because the top folder has no parent to be counted under.
    for (std::size_t f = 1; f < count; f++) {
        firstChild[folders[f].parent + 1]++;
    }
    for (std::size_t f = 0; f < count; f++) {
        firstChild[f + 1] += firstChild[f];
    }
    std::vector<std::uint32_t> children(count == 0 ? 0 : count - 1);
    // The next free place in each parent's range, kept apart because firstChild must still mark
    // where the ranges begin.
    std::vector<std::uint32_t> filled(firstChild.begin(), firstChild.end() - 1);
    for (std::uint32_t f = 1; f < count; f++) {
        children[filled[folders[f].parent]++] = f;
    }
    for (std::size_t f = 0; f < count; f++) {
        std::sort(
            children.begin() + firstChild[f], children.begin() + firstChild[f + 1],
            [&](std::uint32_t a, std::uint32_t b) { return folders[a].name < folders[b].name; });
    }
    std::vector<std::uint32_t> newIndex(count, 0);
    std::vector<FolderTotal> ordered;
    ordered.reserve(count);
    std::vector<std::uint32_t> pending = {0};
    while (!pending.empty()) {
        const std::uint32_t f = pending.back();
        pending.pop_back();
        newIndex[f] = static_cast<std::uint32_t>(ordered.size());
        ordered.push_back(folders[f]);
        if (f != 0) {
            // The parent has been placed already, as a folder becomes pending only when its parent
            // is taken, so its new index is known.
            ordered.back().parent = newIndex[folders[f].parent];
        }
        // Pushed last to first, so that the stack yields the first child next, and all that lies
        // below it before its sibling.
        for (std::uint32_t c = firstChild[f + 1]; c > firstChild[f]; c--) {
            pending.push_back(children[c - 1]);
        }
    }
    folders = std::move(ordered);
    // The entries still refer to folders by the sweep's numbering and have to follow the move.
    std::transform(pSizes->fileFolders.begin(), pSizes->fileFolders.end(),
                   pSizes->fileFolders.begin(), [&](std::uint32_t f) { return newIndex[f]; });
}

void MeasureFolders(const LoadedImage& image, ImageSizes* pSizes) {
    FolderSweep sweep(pSizes);
    for (std::uint32_t i = 0; i < pSizes->fileCount; i++) {
        tarnvik::FileView view;
        image.reader.File(i, &view); // cannot fail: the image has verified
        sweep.Add(i, std::string_view(view.name, view.nameLength), view.size);
    }
    sweep.Finish();
    OrderFolders(pSizes);
}

// The largest files, a tie in table order.
void FindLargest(const LoadedImage& image, ImageSizes* pSizes) {
    std::vector<std::uint32_t> sizes(pSizes->fileCount);
    std::vector<std::uint32_t> bySize(pSizes->fileCount);
    for (std::uint32_t i = 0; i < pSizes->fileCount; i++) {
        tarnvik::FileView view;
        image.reader.File(i, &view);
        sizes[i] = view.size;
        bySize[i] = i;
    }
    const std::size_t shown = std::min(bySize.size(), kLargestFilesShown);
    // partial_sort does not keep equal elements in order, so the index breaks ties. Only the
    // places shown are sorted, which spares a full sort of a large table.
    std::partial_sort(bySize.begin(), bySize.begin() + static_cast<std::ptrdiff_t>(shown),
                      bySize.end(), [&](std::uint32_t a, std::uint32_t b) {
                          return sizes[a] != sizes[b] ? sizes[a] > sizes[b] : a < b;
                      });
    bySize.resize(shown);
    pSizes->largest = std::move(bySize);
}

// Needs size <= budget, or the unsigned difference would wrap; SizeImage calls it only when the
// image fits.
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
        // An index into this same array, and always a smaller one than the folder's own, since
        // parents are listed first. The top folder has null.
        entry["parent"] = folder.parent == kNoFolder ? Json(nullptr) : Json(folder.parent);
        entry["depth"] = folder.depth;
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

ImageSizes MeasureTotals(const LoadedImage& image) {
    ImageSizes sizes;
    sizes.fileCount = image.reader.FileCount();
    sizes.image = image.reader.Verify(tarnvik::ImageEnd::kAtBound).imageSize;
    sizes.header = tarnvik::format::kHeaderSize;
    // Widened to 64 bits before the multiplication, so that a large file count cannot overflow it.
    sizes.entryTable = std::uint64_t{tarnvik::format::kEntrySize} * sizes.fileCount;
    for (std::uint32_t i = 0; i < sizes.fileCount; i++) {
        tarnvik::FileView view;
        image.reader.File(i, &view); // cannot fail: the image has verified
        // Each name takes one byte more than its length in the filename area.
        sizes.filenameArea += view.nameLength + 1;
        sizes.contents += view.size;
    }
    return sizes;
}

ImageSizes MeasureImage(const LoadedImage& image) {
    ImageSizes sizes = MeasureTotals(image);
    MeasureFolders(image, &sizes);
    FindLargest(image, &sizes);
    return sizes;
}

// Climbs from the folder to index 0, which adds no name, then joins the names in reverse: c, b, a
// becomes "a/b/c". A loop rather than recursion, so depth costs no stack.
std::string FolderPath(const ImageSizes& sizes, std::uint32_t folder) {
    std::vector<std::string_view> names;
    for (std::uint32_t f = folder; f != 0; f = sizes.folders[f].parent) {
        names.push_back(sizes.folders[f].name);
    }
    std::string path;
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
        if (!path.empty()) {
            path += '/';
        }
        path.append(name->data(), name->size());
    }
    return path;
}

std::string SizeTable(const LoadedImage& image, const ImageSizes& sizes) {
    const std::uint64_t of = sizes.image;
    std::string table;
    table += Heading("folders, each with every folder below it");
    std::uint64_t deeper = 0;
    for (std::uint32_t f = 0; f < sizes.folders.size(); f++) {
        // Skipped before FolderPath is called, so no long path is built for a folder that is only
        // counted. Depth 8 is still shown and depth 9 is not.
        if (sizes.folders[f].depth > kFolderDepthShown) {
            deeper++;
            continue;
        }
        table += Line(sizes.folders[f].bytes, of, FolderLabel(FolderPath(sizes, f)));
    }
    if (deeper > 0) {
        table += std::string(20, ' ') + "and " + CountedNoun(deeper, "folder", "folders") +
                 " more than " + std::to_string(kFolderDepthShown) +
                 " levels down, counted in the folders above\n";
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

// An image over its budget is still reported in full, with the error line and status 1 only after
// the table, so the reader can see what takes the space. A treemap page that cannot be written
// ends the command before anything is printed here.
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
        // Only the text form gets this line; after a JSON document it would spoil the output for a
        // parser, and the document carries the budget in its own fields.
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
    // Past this test the image is larger than the budget, so the difference below cannot wrap.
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
