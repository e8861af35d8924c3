// Trees made from fixed seeds, with names of random bytes (0x01 to 0xFF, never "/"), folders nested
// 20 deep, empty files, one name in several folders and one contents in several files, are packed
// by the program; the image must be, byte for byte, the one the format defines for that tree:
// the header, the entries in byte order of their names, the names in walk order, the contents back
// to back in table order.
#include "support/test_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// A generator whose sequence is the same on every platform, unlike the standard distributions.
class SplitMix {
  public:
    explicit SplitMix(std::uint64_t seed) : state_(seed) {}
    std::uint64_t Next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // A number from 0 to `bound` - 1.
    std::size_t Below(std::size_t bound) { return static_cast<std::size_t>(Next() % bound); }
    bool OneIn(std::size_t chances) { return Below(chances) == 0; }

  private:
    std::uint64_t state_;
};

constexpr int kMaxDepth = 20;

// A name of random bytes from 0x01 to 0xFF without "/", and never "." or "..".
std::string RandomName(SplitMix* pRandom, std::size_t maxLength) {
    for (;;) {
        const std::size_t length = 1 + pRandom->Below(maxLength);
        std::string name;
        while (name.size() < length) {
            const auto byte = static_cast<char>(1 + pRandom->Below(255));
            if (byte != '/') {
                name += byte;
            }
        }
        if (name != "." && name != "..") {
            return name;
        }
    }
}

// The tree as the test made it: every file's ImageName and contents.
struct TreeModel {
    std::map<std::string, std::string> files;
};

class TreeMaker {
  public:
    TreeMaker(std::uint64_t seed, std::string root) : random_(seed), root_(std::move(root)) {
        for (int i = 0; i < 4; i++) {
            sharedNames_.push_back(RandomName(&random_, 10));
            sharedContents_.push_back(
                tarnvik_test::PatternBytes(1 + random_.Below(3000), static_cast<std::uint32_t>(i)));
        }
    }

    TreeModel Make() {
        tarnvik_test::MakeDirectory(root_);
        // One chain of folders reaches the full depth; the rest of the tree branches at random.
        MakeFolderContents("", 0, true);
        return model_;
    }

  private:
    void MakeFolderContents(const std::string& prefix, int depth, bool onDeepestChain) {
        std::set<std::string> taken;
        const std::size_t fileCount = random_.Below(depth < 3 ? 9 : 4);
        for (std::size_t i = 0; i < fileCount; i++) {
            MakeFile(prefix, depth, &taken);
        }
        if (depth >= kMaxDepth) {
            return;
        }
        const std::size_t folderCount = depth < 3 ? random_.Below(4) : random_.Below(2);
        for (std::size_t i = 0; i < folderCount + (onDeepestChain ? 1 : 0); i++) {
            const std::string name = UnusedName(&taken, 12);
            tarnvik_test::MakeDirectory(root_ + "/" + prefix + name);
            MakeFolderContents(prefix + name + "/", depth + 1, onDeepestChain && i == 0);
        }
    }

    void MakeFile(const std::string& prefix, int depth, std::set<std::string>* pTaken) {
        // Some names recur in other folders; files are bound by no path limit, so a few shallow
        // ones get long names.
        std::string name = sharedNames_[random_.Below(sharedNames_.size())];
        if (!random_.OneIn(3) || !pTaken->insert(name).second) {
            name = UnusedName(pTaken, depth < 2 && random_.OneIn(6) ? 250 : 16);
        }
        std::string contents;
        const std::size_t choice = random_.Below(6);
        if (choice == 0) {
            contents = ""; // empty
        } else if (choice == 1) {
            contents = sharedContents_[random_.Below(sharedContents_.size())];
        } else {
            contents = tarnvik_test::PatternBytes(random_.Below(5000),
                                                  static_cast<std::uint32_t>(random_.Next()));
        }
        tarnvik_test::WriteWholeFile(root_ + "/" + prefix + name, contents);
        model_.files[prefix + name] = contents;
    }

    std::string UnusedName(std::set<std::string>* pTaken, std::size_t maxLength) {
        for (;;) {
            std::string name = RandomName(&random_, maxLength);
            if (pTaken->insert(name).second) {
                return name;
            }
        }
    }

    SplitMix random_;
    std::string root_;
    std::vector<std::string> sharedNames_;
    std::vector<std::string> sharedContents_;
    TreeModel model_;
};

// The files' ImageNames in the order the walk meets them: depth first, each folder in the order
// its listing gives.
void CollectWalkOrder(const std::string& folder, const std::string& prefix,
                      std::vector<std::string>* pNames) {
    for (const std::string& name : tarnvik_test::ListingOrder(folder)) {
        if (tarnvik_test::IsDirectory(folder + "/" + name)) {
            CollectWalkOrder(folder + "/" + name, prefix + name + "/", pNames);
        } else {
            pNames->push_back(prefix + name);
        }
    }
}

void AppendLittleEndian32(std::string* pBytes, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        *pBytes += static_cast<char>((value >> shift) & 0xFF);
    }
}

// The image the format defines for these files, met by the walk in `walkOrder`.
std::string ExpectedImage(const TreeModel& tree, const std::vector<std::string>& walkOrder) {
    const auto count = static_cast<std::uint32_t>(walkOrder.size());
    const std::uint32_t nameAreaStart = 12 + 12 * count;
    std::map<std::string, std::uint32_t> nameOffsets;
    std::string nameArea;
    for (const std::string& name : walkOrder) {
        nameOffsets[name] = nameAreaStart + static_cast<std::uint32_t>(nameArea.size());
        nameArea += name;
        nameArea += '\0';
    }
    // std::string compares its bytes as unsigned values, the order of the entry table.
    std::vector<std::string> tableOrder = walkOrder;
    std::sort(tableOrder.begin(), tableOrder.end());

    std::string image("Vantorin");
    AppendLittleEndian32(&image, count);
    std::string contentsArea;
    const auto contentsStart = static_cast<std::uint32_t>(nameAreaStart + nameArea.size());
    for (const std::string& name : tableOrder) {
        const std::string& contents = tree.files.at(name);
        AppendLittleEndian32(&image, nameOffsets[name]);
        AppendLittleEndian32(&image,
                             contentsStart + static_cast<std::uint32_t>(contentsArea.size()));
        AppendLittleEndian32(&image, static_cast<std::uint32_t>(contents.size()));
        contentsArea += contents;
    }
    return image + nameArea + contentsArea;
}

// The first entry, in table order, at which the two images part, for a readable failure.
std::string FirstDifference(const std::string& actual, const std::string& expected) {
    const std::vector<tarnvik_test::ImageFile> got = tarnvik_test::FilesOfImage(actual);
    const std::vector<tarnvik_test::ImageFile> want = tarnvik_test::FilesOfImage(expected);
    for (std::size_t i = 0; i < std::min(got.size(), want.size()); i++) {
        if (got[i].name != want[i].name || got[i].filenameOffset != want[i].filenameOffset ||
            got[i].binaryOffset != want[i].binaryOffset || got[i].contents != want[i].contents) {
            return "entry " + std::to_string(i) + ": got \"" +
                   tarnvik_test::Printable(got[i].name) + "\" names at " +
                   std::to_string(got[i].filenameOffset) + ", contents at " +
                   std::to_string(got[i].binaryOffset) + "; expected \"" +
                   tarnvik_test::Printable(want[i].name) + "\" at " +
                   std::to_string(want[i].filenameOffset) + ", " +
                   std::to_string(want[i].binaryOffset);
        }
    }
    return std::to_string(got.size()) + " entries, expected " + std::to_string(want.size());
}

class RandomTree : public testing::TestWithParam<std::uint64_t> {};

TEST_P(RandomTree, IsPackedIntoExactlyTheImageTheFormatDefines) {
    const tarnvik_test::TempTree scratch;
    const TreeModel tree = TreeMaker(GetParam(), scratch.Root() + "/tree").Make();
    ASSERT_FALSE(tree.files.empty());

    std::vector<std::string> walkOrder;
    CollectWalkOrder(scratch.Root() + "/tree", "", &walkOrder);
    ASSERT_EQ(std::set<std::string>(walkOrder.begin(), walkOrder.end()).size(), tree.files.size())
        << "the tree on disk is not the tree the test made";

    const tarnvik_test::RunResult run =
        tarnvik_test::RunTarnvik({"tree", "tree.img"}, scratch.Root());
    ASSERT_EQ(run.exitStatus, 0) << tarnvik_test::Printable(run.err);
    ASSERT_EQ(run.err, "");

    const std::string image = tarnvik_test::ReadWholeFile(scratch.Root() + "/tree.img");
    EXPECT_EQ(tarnvik_test::CheckFinishedImage(image), "");
    const std::string expected = ExpectedImage(tree, walkOrder);
    EXPECT_TRUE(image == expected) << FirstDifference(image, expected);

    // And read back through the reader: every file of the tree, under its own name, whole.
    const std::vector<tarnvik_test::ImageFile> files = tarnvik_test::FilesOfImage(image);
    ASSERT_EQ(files.size(), tree.files.size());
    auto treeFile = tree.files.begin();
    for (const tarnvik_test::ImageFile& file : files) {
        EXPECT_EQ(file.name, treeFile->first);
        EXPECT_TRUE(file.contents == treeFile->second) << tarnvik_test::Printable(file.name);
        ++treeFile;
    }
}

INSTANTIATE_TEST_SUITE_P(FromFixedSeeds, RandomTree,
                         testing::Values(1u, 2u, 3u, 5u, 8u, 13u, 21u, 34u, 55u, 89u, 144u, 233u));

} // namespace
