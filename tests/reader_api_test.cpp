// The C reader's interface beyond open and find: the folders of an image, the answers to a NULL
// argument (with the firmware's own assertion hook), and the version the header carries.
#include "hand_made_image.hpp"

#include <string>
#include <vector>

// Every check the reader makes of its arguments is counted, so that a test sees the hook run on a
// caller's mistake and only then.
namespace {
int gFailedReaderAssertions = 0;
} // namespace
#define TARNVIK_READER_ASSERT(condition) ((condition) ? (void)0 : (void)gFailedReaderAssertions++)

#include <tarnvik/url_lookup.h>

#include <gtest/gtest.h>

namespace {

// Names that share a prefix with a folder, folders side by side and nested, in table order:
// "img-x/a" < "img.png" < "img/a", since '-' < '.' < '/'.
std::string ListingImage() {
    return hand_made::BuildImage({
        {"top.txt", "t"},
        {"img/b/c", "c"},
        {"img.png", "p"},
        {"img/a", "a"},
        {"img-x/a", "x"},
        {"img/b/d/e", "e"},
        {"img/z", "z"},
        {"imgz", "q"},
        {"deep/1/2/3/4", "4"},
    });
}

struct FolderCase {
    const char* folder;
    int found;
    std::vector<std::string> below;    // every name below it, in table order
    std::vector<std::string> children; // its direct children, a sub-folder with its "/"
};

std::string NameOf(const tarnvik_file& file) {
    return std::string(file.name, file.name_length);
}

TEST(ReaderFolders, ListTheRunBelowAFolderAndItsDirectChildrenOnce) {
    const std::string image = ListingImage();
    tarnvik_image opened{};
    ASSERT_EQ(tarnvik_open(&opened, image.data(), image.size(), nullptr), TARNVIK_FAULT_NONE);
    const FolderCase cases[] = {
        {"",
         1,
         {"deep/1/2/3/4", "img-x/a", "img.png", "img/a", "img/b/c", "img/b/d/e", "img/z", "imgz",
          "top.txt"},
         {"deep/", "img-x/", "img.png", "img/", "imgz", "top.txt"}},
        {"/",
         1,
         {"deep/1/2/3/4", "img-x/a", "img.png", "img/a", "img/b/c", "img/b/d/e", "img/z", "imgz",
          "top.txt"},
         {"deep/", "img-x/", "img.png", "img/", "imgz", "top.txt"}},
        {"img", 1, {"img/a", "img/b/c", "img/b/d/e", "img/z"}, {"a", "b/", "z"}},
        {"img/", 1, {"img/a", "img/b/c", "img/b/d/e", "img/z"}, {"a", "b/", "z"}},
        {"img/b", 1, {"img/b/c", "img/b/d/e"}, {"c", "d/"}},
        {"img/b/d", 1, {"img/b/d/e"}, {"e"}},
        {"img-x", 1, {"img-x/a"}, {"a"}},
        {"deep", 1, {"deep/1/2/3/4"}, {"1/"}},
        {"deep/1/2/3", 1, {"deep/1/2/3/4"}, {"4"}},
        // A file's name, a prefix of a folder's, and names that are not there at all.
        {"img.png", 0, {}, {}},
        {"top.txt", 0, {}, {}},
        {"im", 0, {}, {}},
        {"img/b/c", 0, {}, {}},
        {"img/bb", 0, {}, {}},
        {"absent", 0, {}, {}},
        {"zzz", 0, {}, {}},
        {"img//", 0, {}, {}},
    };
    for (const FolderCase& testCase : cases) {
        SCOPED_TRACE(std::string("folder \"") + testCase.folder + "\"");
        tarnvik_folder folder{};
        ASSERT_EQ(
            tarnvik_open_folder(&opened, testCase.folder, std::strlen(testCase.folder), &folder),
            testCase.found);
        std::vector<std::string> below;
        for (std::uint32_t index = folder.first; testCase.found != 0 && index < folder.end;
             index++) {
            tarnvik_file file{};
            ASSERT_EQ(tarnvik_file_at(&opened, index, &file), 1);
            below.push_back(NameOf(file));
        }
        EXPECT_EQ(below, testCase.below);
        std::vector<std::string> children;
        tarnvik_child child{};
        while (testCase.found != 0 && tarnvik_next_child(&folder, &child) != 0) {
            std::string name(child.name, child.name_length);
            if (child.is_folder != 0) {
                name += "/";
            }
            // A file's entry is the file; a sub-folder's, the first entry below it.
            std::string path = testCase.folder;
            if (!path.empty() && path.back() == '/') {
                path.pop_back();
            }
            path += (path.empty() ? "" : "/") + name;
            EXPECT_EQ(NameOf(child.file).substr(0, path.size()), path);
            EXPECT_TRUE(child.is_folder != 0 || NameOf(child.file) == path);
            children.push_back(name);
        }
        EXPECT_EQ(children, testCase.children);
        EXPECT_EQ(tarnvik_next_child(&folder, &child), 0) << "the walk stays over";
    }
    EXPECT_EQ(gFailedReaderAssertions, 0);
}

TEST(ReaderFolders, FindNothingInAnImageThatDidNotOpen) {
    std::string image = ListingImage();
    image[9] = 'X'; // the file count no longer matches the table
    tarnvik_image opened{};
    ASSERT_NE(tarnvik_open(&opened, image.data(), image.size(), nullptr), TARNVIK_FAULT_NONE);
    for (const char* pName : {"", "img", "img/b", "top.txt"}) {
        SCOPED_TRACE(pName);
        tarnvik_folder folder{};
        EXPECT_EQ(tarnvik_open_folder(&opened, pName, std::strlen(pName), &folder), 0);
        tarnvik_child child{};
        EXPECT_EQ(tarnvik_next_child(&folder, &child), 0);
    }
    const tarnvik_image zeroed{};
    tarnvik_folder folder{};
    EXPECT_EQ(tarnvik_open_folder(&zeroed, "", 0, &folder), 0);
}

TEST(ReaderFolders, ListASubFolderOfManyNamesOnce) {
    std::vector<hand_made::File> files;
    for (int i = 0; i < 500; i++) {
        files.push_back({"big/" + std::to_string(1000 + i), "x"});
    }
    files.push_back({"big.txt", "t"});
    files.push_back({"small/one", "1"});
    const std::string image = hand_made::BuildImage(files);
    tarnvik_image opened{};
    ASSERT_EQ(tarnvik_open(&opened, image.data(), image.size(), nullptr), TARNVIK_FAULT_NONE);
    tarnvik_folder folder{};
    ASSERT_EQ(tarnvik_open_folder(&opened, "", 0, &folder), 1);
    std::vector<std::string> children;
    tarnvik_child child{};
    while (tarnvik_next_child(&folder, &child) != 0) {
        children.push_back(std::string(child.name, child.name_length) +
                           (child.is_folder != 0 ? "/" : ""));
    }
    EXPECT_EQ(children, (std::vector<std::string>{"big.txt", "big/", "small/"}));
}

TEST(ReaderArguments, RefuseNullPointersWithTheCallsFailureAnswerAndTellTheHook) {
    const std::string image = ListingImage();
    tarnvik_image opened{};
    ASSERT_EQ(tarnvik_open(&opened, image.data(), image.size(), nullptr), TARNVIK_FAULT_NONE);
    tarnvik_file file{};
    tarnvik_url_match match{};
    tarnvik_folder folder{};
    tarnvik_child child{};
    const char* pName = nullptr;
    std::size_t length = 0;
    std::uint32_t entry = 0;
    std::uint32_t probes = 7;

    gFailedReaderAssertions = 0;
    EXPECT_EQ(tarnvik_open(nullptr, image.data(), image.size(), &entry), TARNVIK_FAULT_NO_IMAGE);
    EXPECT_EQ(entry, TARNVIK_NO_ENTRY);
    EXPECT_EQ(tarnvik_open(nullptr, image.data(), image.size(), nullptr), TARNVIK_FAULT_NO_IMAGE);
    EXPECT_EQ(tarnvik_find(nullptr, "top.txt", 7, &file), 0);
    EXPECT_EQ(tarnvik_find(&opened, "top.txt", 7, nullptr), 0);
    EXPECT_EQ(tarnvik_find_counted(&opened, "top.txt", 7, nullptr, &probes), 0);
    EXPECT_EQ(probes, 0u);
    EXPECT_EQ(tarnvik_file_at(nullptr, 0, &file), 0);
    EXPECT_EQ(tarnvik_file_at(&opened, 0, nullptr), 0);
    EXPECT_EQ(tarnvik_open_folder(nullptr, "img", 3, &folder), 0);
    EXPECT_EQ(tarnvik_open_folder(&opened, "img", 3, nullptr), 0);
    EXPECT_EQ(tarnvik_next_child(nullptr, &child), 0);
    ASSERT_EQ(tarnvik_open_folder(&opened, "img", 3, &folder), 1);
    EXPECT_EQ(tarnvik_next_child(&folder, nullptr), 0);
    EXPECT_EQ(tarnvik_entry_name(image.data(), image.size(), 0, nullptr, &length), 0);
    EXPECT_EQ(tarnvik_entry_name(image.data(), image.size(), 0, &pName, nullptr), 0);
    EXPECT_EQ(tarnvik_find_url(nullptr, "/top.txt", 8, 0, &match), -1);
    EXPECT_EQ(tarnvik_find_url(&opened, "/top.txt", 8, 0, nullptr), -1);
    EXPECT_EQ(gFailedReaderAssertions, 15);

    // The same calls with every pointer given work, and tell the hook nothing; the walk of the
    // folder opened above was not moved by the refused call.
    gFailedReaderAssertions = 0;
    EXPECT_EQ(tarnvik_next_child(&folder, &child), 1);
    EXPECT_EQ(std::string(child.name, child.name_length), "a");
    EXPECT_EQ(tarnvik_find(&opened, "top.txt", 7, &file), 1);
    EXPECT_EQ(tarnvik_find_url(&opened, "/top.txt", 8, 0, &match), 1);
    EXPECT_EQ(tarnvik_entry_name(image.data(), image.size(), 0, &pName, &length), 1);
    EXPECT_EQ(gFailedReaderAssertions, 0);
    // What the reader already answered before the hook existed: a NULL base, a NULL name with a
    // length, and a zeroed image, none of them a mistake the hook is told of.
    EXPECT_EQ(tarnvik_open(&opened, nullptr, 100, nullptr), TARNVIK_FAULT_HEADER_TRUNCATED);
    EXPECT_EQ(tarnvik_find(&opened, nullptr, 3, &file), 0);
    EXPECT_EQ(gFailedReaderAssertions, 0);
}

TEST(ReaderVersion, IsTheVersionOfTheProject) {
    const std::string header = std::to_string(TARNVIK_VERSION_MAJOR) + "." +
                               std::to_string(TARNVIK_VERSION_MINOR) + "." +
                               std::to_string(TARNVIK_VERSION_PATCH);
    EXPECT_EQ(header, TARNVIK_PROJECT_VERSION);
}

} // namespace
