#include "size_treemap.hpp"

#include "counted_noun.hpp"
#include "printable_name.hpp"
#include "utf8_name.hpp"

#include "common/console.hpp"
#include "common/file_descriptor.hpp"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvik_inspect {
namespace {

// The page's map in these units; the rectangles are placed in percent of it.
constexpr double kMapWidth = 1000;
// The width and height must keep the ratio that kStyle gives the map, 1000/600. Each direction has
// its own percentage, so another ratio would stretch rectangles that were laid out as near
// squares.
constexpr double kMapHeight = 600;

struct Node {
    TreemapRectangle::Kind kind = TreemapRectangle::Kind::kFolder;
    std::string name; // a folder's path, at most kFolderDepthShown names long; a file's name
    std::uint64_t bytes = 0;
    std::vector<std::unique_ptr<Node>> children;
};

// A part of the map in map units, measured from its upper left corner.
struct Area {
    double x;
    double y;
    double width;
    double height;
};

Node* AddChild(Node* pParent, TreemapRectangle::Kind kind, std::string name, std::uint64_t bytes) {
    pParent->children.push_back(std::make_unique<Node>());
    Node* pChild = pParent->children.back().get();
    pChild->kind = kind;
    pChild->name = std::move(name);
    pChild->bytes = bytes;
    return pChild;
}

// The tree of the non-empty files, framed by the folders that hold one down to the depth shown;
// the files of a deeper folder lie in the frame of its ancestor at that depth, so that neither
// the page nor its making grows with the square of a deep tree. The overhead is one more child
// of the top folder.
Node BuildTree(const LoadedImage& image, const ImageSizes& sizes) {
    Node top;
    top.bytes = sizes.contents;
    // The node each folder's files go into; the folders stand after the folder they lie in.
    std::vector<Node*> nodes(sizes.folders.size(), &top);
    for (std::size_t f = 1; f < sizes.folders.size(); f++) {
        const FolderTotal& folder = sizes.folders[f];
        Node* pParent = nodes[folder.parent];
        if (folder.depth > kFolderDepthShown || folder.bytes == 0) {
            nodes[f] = pParent;
            continue;
        }
        std::string path = pParent == &top ? std::string() : pParent->name + "/";
        path.append(folder.name.data(), folder.name.size());
        nodes[f] =
            AddChild(pParent, TreemapRectangle::Kind::kFolder, std::move(path), folder.bytes);
    }
    for (std::uint32_t i = 0; i < image.reader.FileCount(); i++) {
        tarnvik::FileView view;
        image.reader.File(i, &view); // cannot fail: the image has verified
        if (view.size != 0) {
            AddChild(nodes[sizes.fileFolders[i]], TreemapRectangle::Kind::kFile,
                     std::string(view.name, view.nameLength), view.size);
        }
    }
    Node* pOverhead =
        AddChild(&top, TreemapRectangle::Kind::kOverhead, std::string(), sizes.Overhead());
    top.bytes += pOverhead->bytes;
    return top;
}

// How far from square the worst rectangle of a row is, the row laid along a side of `side`
// units: the ratio of its longer side to its shorter, at least 1.
double WorstRatio(double largest, double smallest, double rowArea, double side) {
    // The row is rowArea / side thick, and a rectangle of area A is A divided by that thickness
    // long, so its ratio is A * side² / rowArea². The largest can be too long and the smallest too
    // flat, so these two decide. With a side of 10, one area of 10 gives 10, while two of them in
    // a row give 100 * 10 / 400 = 2.5, which is better.
    const double squared = side * side;
    return std::max(squared * largest / (rowArea * rowArea),
                    rowArea * rowArea / (squared * smallest));
}

// Place emits a node and hands its children to Squarify, which cuts them into rows; PlaceRow gives
// each child its area and calls Place again, so the recursion goes as deep as the folders do. The
// output vector belongs to the caller and must outlive the object.
class Layout {
  public:
    Layout(double areaPerByte, std::vector<TreemapRectangle>* pOut)
        : areaPerByte_(areaPerByte), pOut_(pOut) {}

    void Place(const Node& node, const Area& area, std::size_t group) {
        // The top folder gets no rectangle, as it would frame the whole map. The kind is tested
        // too, because the overhead also has an empty name and must be drawn. A folder is added
        // before its contents, so it also comes first in the page.
        if (node.kind != TreemapRectangle::Kind::kFolder || !node.name.empty()) {
            TreemapRectangle rectangle;
            rectangle.kind = node.kind;
            rectangle.name = node.name;
            rectangle.bytes = node.bytes;
            rectangle.x = area.x;
            rectangle.y = area.y;
            rectangle.width = area.width;
            rectangle.height = area.height;
            rectangle.group = group;
            pOut_->push_back(rectangle);
        }
        std::vector<const Node*> children(node.children.size());
        std::transform(node.children.begin(), node.children.end(), children.begin(),
                       [](const std::unique_ptr<Node>& child) { return child.get(); });
        // The largest first, a tie by name, so that the same image always gives the same map.
        std::sort(children.begin(), children.end(), [](const Node* pA, const Node* pB) {
            return pA->bytes != pB->bytes ? pA->bytes > pB->bytes : pA->name < pB->name;
        });
        const bool top = node.kind == TreemapRectangle::Kind::kFolder && node.name.empty();
        // A file or the overhead has no children, so this returns at once and ends the recursion.
        Squarify(children, area, top, group);
    }

  private:
    // Rows of rectangles along the shorter side of what is left, each row grown while that
    // makes its worst rectangle no less square.
    void Squarify(const std::vector<const Node*>& items, Area rest, bool top, std::size_t group) {
        // The items must come sorted with the largest first: the first of a row is then its
        // largest and the newest its smallest, which is what WorstRatio is given. Areas 6, 3 and 3
        // in a space 4 wide and 3 high: 6 alone has ratio 1.5, and adding a 3 would make it 3, so
        // the row closes with one item. It takes a column 2 wide, and the rest continues in the 2
        // by 3 that is left.
        std::size_t start = 0;
        while (start < items.size()) {
            const double side = std::min(rest.width, rest.height);
            // A row has at least one item, so each turn of the loop makes progress.
            double rowArea = AreaOf(*items[start]);
            std::size_t end = start + 1;
            double worst = WorstRatio(rowArea, rowArea, rowArea, side);
            while (end < items.size()) {
                const double grown = rowArea + AreaOf(*items[end]);
                const double ratio =
                    WorstRatio(AreaOf(*items[start]), AreaOf(*items[end]), grown, side);
                // An equal ratio still lets the row grow; only a worse one closes it, and the item
                // that made it worse starts the next row.
                if (ratio > worst) {
                    break;
                }
                rowArea = grown;
                worst = ratio;
                end++;
            }
            const bool last = end == items.size();
            rest = PlaceRow(items, start, end, rowArea, rest, last, top, group);
            start = end;
        }
    }

    // The row [start, end) along the shorter side of `rest`; what is left of `rest` after it.
    Area PlaceRow(const std::vector<const Node*>& items, std::size_t start, std::size_t end,
                  double rowArea, Area rest, bool last, bool top, std::size_t group) {
        // In a space at least as wide as it is high, the row stands as a column at the left edge;
        // otherwise it lies along the top.
        const bool column = rest.width >= rest.height;
        const double length = column ? rest.height : rest.width;
        // The last row takes what is left, so that rounding leaves no gap at the edge.
        const double thickness = last ? (column ? rest.width : rest.height) : rowArea / length;
        double along = column ? rest.y : rest.x;
        const double alongEnd = along + length;
        for (std::size_t i = start; i < end; i++) {
            // The last item ends exactly at the edge of the row, so the rounding of the others
            // before it leaves neither a gap nor an overlap.
            const double extent = i + 1 == end ? alongEnd - along : AreaOf(*items[i]) / thickness;
            const Area area = column ? Area{rest.x, along, thickness, extent}
                                     : Area{along, rest.y, extent, thickness};
            // Each child of the top folder gets its place in the size order as its group, and
            // everything deeper inherits it, so one top-level folder shares one colour.
            Place(*items[i], area, top ? i : group);
            along += extent;
        }
        if (column) {
            // Rounding could make the row a hair thicker than the space; the clamp keeps the
            // remaining width from going negative.
            return {rest.x + thickness, rest.y, std::max(0.0, rest.width - thickness), rest.height};
        }
        return {rest.x, rest.y + thickness, rest.width, std::max(0.0, rest.height - thickness)};
    }

    // One scale serves all levels: a folder's area is the sum of its children's areas, so they
    // fill it without being scaled again.
    double AreaOf(const Node& node) const { return static_cast<double>(node.bytes) * areaPerByte_; }

    double areaPerByte_;
    std::vector<TreemapRectangle>* pOut_;
};

// Covers both element text and quoted attribute values, as the result is used in both. Each input
// byte is looked at once, so the "&" of an entity just written is not escaped again.
std::string EscapeHtml(const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        default:
            escaped += c;
            break;
        }
    }
    return escaped;
}

// A name as the page shows it: control bytes escaped as in every line the program prints, then
// made UTF-8, then made safe for HTML.
std::string PageText(const std::string& name) {
    return EscapeHtml(ToUtf8Replacing(PrintableName(name)));
}

// The part after the last "/": "a/b.txt" gives "b.txt", and a name without a slash stays whole. It
// labels the box, where room is short; the tooltip has the full path.
std::string BaseName(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// 250 of 1000 gives "25.0000%". Four decimals keep the edges of neighbours together: at the map's
// full 1200 pixels the last digit is about a thousandth of a pixel.
std::string Percent(double value, double of) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f%%", 100.0 * value / of);
    return text;
}

std::string Share(std::uint64_t bytes, std::uint64_t of) {
    char text[64];
    std::snprintf(text, sizeof text, "%" PRIu64 " bytes, %.1f%%", bytes,
                  100.0 * static_cast<double>(bytes) / static_cast<double>(of));
    return text;
}

// The outline is the darker shade of the same hue, so that a frame and its white label stand out
// from the files inside.
std::string Colour(const TreemapRectangle& rectangle, bool outline) {
    if (rectangle.kind == TreemapRectangle::Kind::kOverhead) {
        return "#b8b8b8";
    }
    // Hues far apart for neighbouring groups: a turn by the golden angle for each.
    const unsigned hue =
        static_cast<unsigned>(static_cast<double>(rectangle.group) * 137.508) % 360;
    char colour[48];
    std::snprintf(colour, sizeof colour, "hsl(%u, %s)", hue, outline ? "45%, 30%" : "60%, 75%");
    return colour;
}

// One positioned element for a rectangle. Names go through PageText before they enter the markup,
// and the percentages let the map scale with the window.
std::string RectanglePage(const TreemapRectangle& rectangle, std::uint64_t imageSize) {
    const std::string place = "left:" + Percent(rectangle.x, kMapWidth) +
                              ";top:" + Percent(rectangle.y, kMapHeight) +
                              ";width:" + Percent(rectangle.width, kMapWidth) +
                              ";height:" + Percent(rectangle.height, kMapHeight);
    const std::string share = Share(rectangle.bytes, imageSize);
    switch (rectangle.kind) {
    case TreemapRectangle::Kind::kFolder:
        // A frame lets the pointer through to its files, so its name is written in its corner.
        return "<div class=\"folder\" data-name=\"" + PageText(rectangle.name) + "\" style=\"" +
               place + ";box-shadow:inset 0 0 0 2px " + Colour(rectangle, true) +
               "\"><span style=\"background:" + Colour(rectangle, true) + "\">" +
               PageText(rectangle.name) + "/ " + std::to_string(rectangle.bytes) +
               "</span></div>\n";
    case TreemapRectangle::Kind::kOverhead:
        return "<div class=\"overhead\" style=\"" + place +
               ";background:" + Colour(rectangle, false) +
               "\" title=\"overhead (header, entry table, filename " + "area): " + share +
               "\"><span>overhead<br>" + std::to_string(rectangle.bytes) + "</span></div>\n";
    case TreemapRectangle::Kind::kFile:
    default:
        return "<div class=\"file\" data-name=\"" + PageText(rectangle.name) + "\" style=\"" +
               place + ";background:" + Colour(rectangle, false) + "\" title=\"" +
               PageText(rectangle.name) + ": " + share + "\"><span>" +
               PageText(BaseName(rectangle.name)) + "<br>" + std::to_string(rectangle.bytes) +
               "</span></div>\n";
    }
}

// Frames lie above the files by their z-index, so without "pointer-events:none" they would catch
// the pointer and hide the files' tooltips.
constexpr const char kStyle[] =
    "body{font:14px/1.4 sans-serif;margin:16px;color:#222;background:#fff}\n"
    "h1{font-size:20px;margin:0 0 4px}h2{font-size:16px;margin:16px 0 4px}\n"
    ".map{position:relative;width:100%;max-width:1200px;aspect-ratio:1000/600;"
    "background:#eee;overflow:hidden}\n"
    ".file,.overhead,.folder{position:absolute;box-sizing:border-box}\n"
    // Edges drawn as shadows inside, which take no room: a border would make a box of a few
    // bytes larger than its share.
    ".file,.overhead{box-shadow:inset 0 0 0 1px #fff;overflow:hidden}\n"
    ".file span,.overhead span{display:block;padding:2px 3px;font-size:11px;line-height:1.2;"
    "white-space:nowrap}\n"
    ".folder{pointer-events:none;z-index:1}\n"
    ".folder span{position:absolute;right:0;bottom:0;padding:0 3px;font-size:11px;color:#fff;"
    "white-space:nowrap}\n"
    "pre{font-size:12px}\n";

std::string PageOf(const LoadedImage& image, const ImageSizes& sizes, const std::string& table) {
    const std::string path = EscapeHtml(ToUtf8Replacing(image.path));
    std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<title>" +
                       path + ": " + std::to_string(sizes.image) + " bytes</title>\n<style>\n" +
                       kStyle + "</style>\n</head>\n<body>\n";
    page += "<h1>" + path + "</h1>\n<p>" + std::to_string(sizes.image) +
            " bytes: " + CountedNoun(sizes.fileCount, "file", "files") + " (" +
            std::to_string(sizes.contents) + " bytes) and the overhead (" +
            std::to_string(sizes.Overhead()) +
            " bytes: header, entry table, filename area). Each rectangle's area is its share of "
            "the image; a frame holds a folder's files.</p>\n";
    page += "<div id=\"treemap\" class=\"map\">\n";
    for (const TreemapRectangle& rectangle : LayOutTreemap(image, sizes, kMapWidth, kMapHeight)) {
        page += RectanglePage(rectangle, sizes.image);
    }
    page += "</div>\n<h2>Empty files</h2>\n<ul id=\"empty-files\">\n";
    for (std::uint32_t i = 0; i < image.reader.FileCount(); i++) {
        tarnvik::FileView view;
        image.reader.File(i, &view); // cannot fail: the image has verified
        if (view.size == 0) {
            page += "<li>" + PageText(std::string(view.name, view.nameLength)) + "</li>\n";
        }
    }
    page += "</ul>\n<h2>Sizes</h2>\n<pre>" + EscapeHtml(ToUtf8Replacing(table)) +
            "</pre>\n</body>\n</html>\n";
    return page;
}

// Compares device and inode, so another spelling of the path, a hard link or a symbolic link to
// the image is recognised too. A path that does not exist yet makes stat fail and gives false, the
// usual case for a new page.
bool IsTheImage(const LoadedImage& image, const std::string& path) {
    struct stat target;
    struct stat source;
    return stat(path.c_str(), &target) == 0 && stat(image.path.c_str(), &source) == 0 &&
           target.st_dev == source.st_dev && target.st_ino == source.st_ino;
}

// One write may take only part of the bytes, so the loop goes on from where it stopped. A call
// interrupted by a signal is tried again; any other error, or a write of nothing, gives up.
bool WriteAll(int descriptor, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = write(descriptor, bytes.data() + done, bytes.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

std::vector<TreemapRectangle> LayOutTreemap(const LoadedImage& image, const ImageSizes& sizes,
                                            double width, double height) {
    const Node top = BuildTree(image, sizes);
    std::vector<TreemapRectangle> rectangles;
    // Map units for each byte: 600000 units over 300000 bytes make 2. The divisor is the tree's
    // own total, the same bytes that are laid out, so the areas add up to the whole map.
    Layout layout(width * height / static_cast<double>(top.bytes), &rectangles);
    layout.Place(top, {0, 0, width, height}, 0);
    return rectangles;
}

bool WriteTreemapPage(const LoadedImage& image, const ImageSizes& sizes, const std::string& table,
                      const std::string& path) {
    // Must come before the open below, whose O_TRUNC would empty the image.
    if (IsTheImage(image, path)) {
        tarnvik::ReportError("cannot write the treemap to %s: it is the image itself",
                             path.c_str());
        return false;
    }
    // Built in full before the file is opened, while the destination is still untouched.
    const std::string page = PageOf(image, sizes, table);
    // Never blocks on a named pipe without a reader, nor follows into one.
    tarnvik::FileDescriptor file(
        open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!file.IsOpen()) {
        tarnvik::ReportError("cannot write the treemap to %s: %s", path.c_str(),
                             std::strerror(errno));
        return false;
    }
    struct stat status;
    // Asked of the open descriptor and not of the path, so the answer is about what was really
    // opened.
    const bool regular = fstat(file.Get(), &status) == 0 && S_ISREG(status.st_mode);
    // Close counts as well, since some file systems report a failed write only then.
    if (!WriteAll(file.Get(), page) || !file.Close()) {
        // Kept now, because unlink may overwrite errno before the message is made.
        const int error = errno;
        if (regular) { // a half page is no page; a device stays where it is
            unlink(path.c_str());
        }
        tarnvik::ReportError("cannot write the treemap to %s: %s", path.c_str(),
                             std::strerror(error));
        return false;
    }
    return true;
}

} // namespace tarnvik_inspect
