// The in-place reader on images made by hand, byte by byte: the worked example of the format,
// lookups, alignment, and every kind of damage an image can carry.
#include "hand_made_image.hpp"

#include <tarnvik/image_reader.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

using tarnvik::FileView;
using tarnvik::ImageEnd;
using tarnvik::ImageFault;
using tarnvik::ImageReader;
using tarnvik::ImageStatus;
using tarnvik::Lookup;

// The tests run the C++ reader class and the C functions over images held in memory and compare
// the fault, the entry and the views that come back. They start from the 91-byte worked example or
// from images that the hand_made helpers assemble, and damage single bytes or fields. Positions
// written as plain numbers refer to the worked example: header 0 to 11, three entries of 12 bytes
// at 12 to 47, names 48 to 76, contents 77 to 90. VerifyBytes and ReadEverything both run Open and
// then Verify, the second between guard pages. No state passes from one test to the next.
constexpr std::uint32_t kNoEntry = ImageStatus::kNoEntry;

// The format's worked example: web/index.htm (10 bytes), README (4 bytes) and web.cfg (0 bytes),
// met by the walk in that order.
const std::string kWorkedExample = std::string("Vantorin\x03\x00\x00\x00"
                                               "\x3E\x00\x00\x00\x4D\x00\x00\x00\x04\x00\x00\x00"
                                               "\x45\x00\x00\x00\x51\x00\x00\x00\x00\x00\x00\x00"
                                               "\x30\x00\x00\x00\x51\x00\x00\x00\x0A\x00\x00\x00"
                                               "web/index.htm\0README\0web.cfg\0"
                                               "read"
                                               "<p>hi</p>\n",
                                               91);

using hand_made::BuildImage;
using hand_made::BuildImageWithArea;
using hand_made::EntryField;
using hand_made::PutU32;
using HandFile = hand_made::File;

// Bytes placed against an inaccessible page, so that a read one byte past the end (or, placed at
// the start, one byte before it) ends the test with a fault instead of passing unnoticed.
class GuardedBytes {
  public:
    // kAfter puts the last byte directly before an inaccessible page, which catches reads past the
    // end; kBefore puts the first byte directly after one, which catches reads before the start.
    // One object watches only one side this closely, so the damage tests run both.
    enum class Guard { kAfter, kBefore };

    GuardedBytes(const std::string& bytes, Guard guard) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        // Rounded up to whole pages plus one more, so that even zero bytes leave a usable page
        // between the guards. With pages of 4096 bytes, 91 bytes give 1 + 1 = 2 data pages and,
        // with a guard page at each end, a mapping of 4 pages.
        const std::size_t dataPages = (bytes.size() + page - 1) / page + 1;
        length_ = (dataPages + 2) * page;
        void* pMapping =
            mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pMapping == MAP_FAILED) {
            // A constructor that throws leaves no object behind, so the destructor does not run
            // and munmap is not called on a failed mapping.
            throw std::runtime_error("mmap failed");
        }
        pMapping_ = static_cast<std::uint8_t*>(pMapping);
        // Only the two outer pages lose access; those between stay writable for the copy below.
        mprotect(pMapping_, page, PROT_NONE);
        mprotect(pMapping_ + (dataPages + 1) * page, page, PROT_NONE);
        // With kAfter the start falls wherever the length puts it: with 4096-byte pages, 91 bytes
        // begin at 3 * 4096 - 91 = 12197 in the mapping, an odd address, so these runs read
        // unaligned fields as well.
        pData_ = guard == Guard::kBefore ? pMapping_ + page
                                         : pMapping_ + (dataPages + 1) * page - bytes.size();
        std::memcpy(pData_, bytes.data(), bytes.size());
    }
    ~GuardedBytes() { munmap(pMapping_, length_); }
    // The destructor unmaps the pages, so a copy would unmap the same range a second time.
    // Pointers from Data() hold only while this object lives.
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    const std::uint8_t* Data() const { return pData_; }

  private:
    std::uint8_t* pMapping_ = nullptr;
    std::size_t length_ = 0;
    std::uint8_t* pData_ = nullptr;
};

// The length comes from the view and not from the NUL, so a wrong nameLength shows up in the
// comparison.
std::string NameOf(const FileView& view) {
    return std::string(view.name, view.nameLength);
}

// Built from pointer and size, so contents may be empty or hold NUL bytes.
std::string ContentsOf(const FileView& view) {
    return std::string(reinterpret_cast<const char*>(view.data), view.size);
}

// Opens and verifies `bytes` (against a guard page), touching everything the reader hands out.
ImageStatus ReadEverything(const std::string& bytes, GuardedBytes::Guard guard, ImageEnd end) {
    // Views point into these bytes, so guarded has to outlive reader; declared first, it is
    // destroyed last.
    const GuardedBytes guarded(bytes, guard);
    ImageReader reader;
    const ImageStatus opened = reader.Open(guarded.Data(), bytes.size());
    // A refused image has to count zero files. The loop below still asks for index 0 then, and
    // Verify at the end gives the fault of the failed Open once more.
    if (opened.fault != ImageFault::kNone) {
        EXPECT_EQ(reader.FileCount(), 0u);
    }
    unsigned sum = 0;
    // Runs up to FileCount() inclusive, to ask for one index past the last entry. The limit of 64
    // bounds the loop whatever count a damaged image yields.
    for (std::uint32_t i = 0; i <= reader.FileCount() && i < 64; i++) {
        FileView view;
        if (reader.File(i, &view)) {
            const Lookup lookup = reader.Find(view.name, view.nameLength);
            sum += lookup.found ? 1u : 0u;
            // Reading each byte of the contents lets the guard page catch a view that reaches past
            // the bound.
            for (std::uint32_t at = 0; at < view.size; at++) {
                sum += view.data[at];
            }
        }
    }
    // These lookups run on refused images too. The empty name and zzz sort before and after all
    // names of the worked example.
    for (const char* pName : {"README", "web.cfg", "web/index.htm", "", "zzz"}) {
        sum += reader.Find(pName).found ? 1u : 0u;
    }
    static_cast<void>(sum);
    return reader.Verify(end);
}

// Returns the status of Open when that fails and that of Verify otherwise, so the caller gets the
// fault whichever step found it.
ImageStatus VerifyBytes(const std::string& bytes, ImageEnd end = ImageEnd::kAtBound) {
    ImageReader reader;
    const ImageStatus opened = reader.Open(bytes.data(), bytes.size());
    if (opened.fault != ImageFault::kNone) {
        return opened;
    }
    return reader.Verify(end);
}

// The most steps a binary search needs: each probe rules out the middle entry and half of the
// rest, so n entries take ceil(log2(n + 1)). 3 entries give 2, 4 give 3 and 70 give 7.
std::uint32_t MaxProbes(std::uint32_t fileCount) {
    return static_cast<std::uint32_t>(std::ceil(std::log2(static_cast<double>(fileCount) + 1)));
}

TEST(ImageReader, ReadsTheWorkedExampleEntryByEntry) {
    ImageReader reader;
    ASSERT_EQ(reader.Open(kWorkedExample.data(), kWorkedExample.size()).fault, ImageFault::kNone);
    const ImageStatus verified = reader.Verify(ImageEnd::kAtBound);
    EXPECT_EQ(verified.fault, ImageFault::kNone);
    EXPECT_EQ(verified.imageSize, 91u);
    ASSERT_EQ(reader.FileCount(), 3u);

    struct Expected {
        const char* name;
        std::uint32_t offset;
        const char* contents;
    };
    // Entries come in name order, not in walk order. The 4 bytes of README at 77 end at 81;
    // web.cfg is empty and takes no room, so web/index.htm starts at 81 too.
    const Expected expected[] = {
        {"README", 77, "read"}, {"web.cfg", 81, ""}, {"web/index.htm", 81, "<p>hi</p>\n"}};
    for (std::uint32_t i = 0; i < 3; i++) {
        FileView view;
        ASSERT_TRUE(reader.File(i, &view)) << i;
        EXPECT_EQ(NameOf(view), expected[i].name);
        // nameLength leaves the NUL out, yet it follows the name in the image, so name also works
        // as a C string.
        EXPECT_EQ(view.name[view.nameLength], '\0');
        EXPECT_EQ(view.offset, expected[i].offset);
        EXPECT_EQ(ContentsOf(view), expected[i].contents);
        EXPECT_EQ(view.data,
                  reinterpret_cast<const std::uint8_t*>(kWorkedExample.data()) + expected[i].offset)
            << "views point into the image";
    }
    // Indexes run from 0 to 2, so the count itself is already refused.
    FileView none;
    EXPECT_FALSE(reader.File(3, &none));
}

// The files go in in walk order, and the strings are compared over their full length, NUL bytes
// included, so the sorted table, the name area and every offset have to match.
TEST(ImageReader, BuildsTheWorkedExampleFromItsFilesLikeTheBuilder) {
    // Checks the hand-made images of the other tests against the format's own example.
    EXPECT_EQ(BuildImage({{"web/index.htm", "<p>hi</p>\n"}, {"README", "read"}, {"web.cfg", ""}}),
              kWorkedExample);
}

TEST(ImageReader, ReadsAnImageOfOneEmptyFile) {
    const std::string image = BuildImage({{"a", ""}});
    // 12 bytes of header, 12 for the one entry and 2 for the name with its NUL make 26; without
    // contents the image ends there.
    ASSERT_EQ(image.size(), 26u);
    ImageReader reader;
    ASSERT_EQ(reader.Open(image.data(), image.size()).fault, ImageFault::kNone);
    EXPECT_EQ(reader.Verify(ImageEnd::kAtBound).imageSize, 26u);
    const Lookup lookup = reader.Find("a");
    ASSERT_TRUE(lookup.found);
    EXPECT_EQ(lookup.file.size, 0u);
    EXPECT_EQ(lookup.file.offset, 26u) << "an empty last file sits at the image's size";
}

TEST(ImageReader, LetsEmptyFilesInARowShareOneOffset) {
    const std::string image = BuildImage({{"a", "1"}, {"b", ""}, {"c", ""}, {"d", "4"}});
    ImageReader reader;
    ASSERT_EQ(reader.Open(image.data(), image.size()).fault, ImageFault::kNone);
    ASSERT_EQ(reader.Verify(ImageEnd::kAtBound).fault, ImageFault::kNone);
    FileView b, c, d;
    ASSERT_TRUE(reader.File(1, &b) && reader.File(2, &c) && reader.File(3, &d));
    // The names end at 12 + 4 * 12 + 8 = 68. File a takes byte 68, and b, c and d then all start
    // at 69, since an empty file does not move the next offset.
    EXPECT_EQ(b.offset, c.offset);
    EXPECT_EQ(c.offset, d.offset);
    EXPECT_EQ(ContentsOf(d), "4");
}

TEST(ImageReader, FindsEveryNameAndMissesOthersWithinTheProbeLimit) {
    // Counts from 1 to 70 include those just below, at and just above powers of two, where the
    // depth of a binary search changes.
    for (std::uint32_t count = 1; count <= 70; count++) {
        std::vector<HandFile> files;
        // The numbers are even and have four digits, f1002 up to f1140 for 70 files, which leaves
        // odd numbers and shorter names free for the misses below.
        for (std::uint32_t i = 0; i < count; i++) {
            // Walk order reversed against entry order, so the table is really sorted.
            const std::string name = "f" + std::to_string(1000 + 2 * (count - i));
            files.push_back({name, name + " contents"});
        }
        const std::string image = BuildImage(files);
        ImageReader reader;
        ASSERT_EQ(reader.Open(image.data(), image.size()).fault, ImageFault::kNone);
        ASSERT_EQ(reader.Verify(ImageEnd::kAtBound).fault, ImageFault::kNone);

        for (std::uint32_t i = 0; i < count; i++) {
            FileView view;
            ASSERT_TRUE(reader.File(i, &view));
            const std::string name = NameOf(view);
            // Looking up the name of entry i has to lead back to index i, so the order of the
            // table and the order used by the search must agree.
            const Lookup hit = reader.Find(name.c_str());
            ASSERT_TRUE(hit.found) << name;
            EXPECT_EQ(hit.index, i);
            EXPECT_EQ(ContentsOf(hit.file), name + " contents");
            EXPECT_LE(hit.probes, MaxProbes(count)) << name << " of " << count;

            // Between two names, a prefix, an extension and an odd neighbour.
            for (const std::string& absent : {name + "x", name.substr(0, name.size() - 1),
                                              name.substr(0, name.size() - 1) + "1", name + "/"}) {
                const Lookup miss = reader.Find(absent.c_str());
                EXPECT_FALSE(miss.found) << absent;
                EXPECT_LE(miss.probes, MaxProbes(count)) << absent << " of " << count;
            }
        }
        // Misses outside the names or at their edge: f is a prefix of them all, f0999 sorts below
        // f1002, and g sorts above every name. The byte 0xFF has to sort last; taken as signed it
        // would come first.
        for (const char* pAbsent : {"", "a", "f", "f0999", "g", "\xff"}) {
            const Lookup miss = reader.Find(pAbsent);
            EXPECT_FALSE(miss.found) << pAbsent;
            EXPECT_LE(miss.probes, MaxProbes(count));
        }
    }
}

TEST(ImageReader, FindsNamesInUnsignedByteOrder) {
    // Each name sorts before the next; a signed comparison would put the 0xE9 name first.
    const std::vector<std::string> entryOrder = {"Z",  "_x", "a-",     "a.txt", "a/b.txt",
                                                 "a0", "ab", "ab.txt", "z",     "\xe9t\xe9"};
    // Filled in reverse, so the entries reach the expected order only by being sorted. Some
    // neighbours differ by a single step in one byte: - is 0x2D, . is 0x2E, / is 0x2F and 0 is
    // 0x30, so a-, a.txt, a/b.txt and a0 follow one another.
    std::vector<HandFile> files;
    for (auto name = entryOrder.rbegin(); name != entryOrder.rend(); ++name) {
        files.push_back({*name, "<" + *name + ">"});
    }
    const std::string image = BuildImage(files);
    ImageReader reader;
    ASSERT_EQ(reader.Open(image.data(), image.size()).fault, ImageFault::kNone);
    ASSERT_EQ(reader.Verify(ImageEnd::kAtBound).fault, ImageFault::kNone);
    for (std::uint32_t i = 0; i < entryOrder.size(); i++) {
        FileView view;
        ASSERT_TRUE(reader.File(i, &view));
        EXPECT_EQ(NameOf(view), entryOrder[i]);
        const Lookup hit = reader.Find(entryOrder[i].c_str());
        EXPECT_TRUE(hit.found) << entryOrder[i];
        EXPECT_EQ(hit.index, i);
    }
}

TEST(ImageReader, ReadsTheSameAtEveryAlignment) {
    // Eight consecutive start addresses cover every remainder modulo 8, wherever buffer itself
    // begins, so the 32-bit fields of the table are met at every alignment.
    for (std::size_t shift = 0; shift < 8; shift++) {
        std::vector<char> buffer(shift + kWorkedExample.size());
        std::memcpy(buffer.data() + shift, kWorkedExample.data(), kWorkedExample.size());
        ImageReader reader;
        ASSERT_EQ(reader.Open(buffer.data() + shift, kWorkedExample.size()).fault,
                  ImageFault::kNone);
        EXPECT_EQ(reader.Verify(ImageEnd::kAtBound).fault, ImageFault::kNone) << shift;
        const Lookup hit = reader.Find("web/index.htm");
        ASSERT_TRUE(hit.found) << shift;
        EXPECT_EQ(hit.file.offset, 81u);
        EXPECT_EQ(ContentsOf(hit.file), "<p>hi</p>\n");
    }
}

TEST(ImageReader, VerifiesAnImageFollowedByTheRestOfFlashOnlyWithinTheBound) {
    // The fillers are zero bytes, erased FLASH and the letter the magic begins with. None may be
    // taken for more of the image, whose end follows from its last entry: 81 + 10 = 91.
    for (const char filler : {'\0', '\xff', 'V'}) {
        const std::string flash = kWorkedExample + std::string(4096, filler);
        const ImageStatus within = VerifyBytes(flash, ImageEnd::kWithinBound);
        EXPECT_EQ(within.fault, ImageFault::kNone);
        EXPECT_EQ(within.imageSize, 91u);
        EXPECT_EQ(VerifyBytes(flash, ImageEnd::kAtBound).fault, ImageFault::kTrailingBytes);
    }
}

TEST(ImageReader, ReportsEveryTruncationWithoutReadingPastIt) {
    // Lengths run from 0 to 90. The last file ends at 91, so each of these bounds is too short
    // even where header, table and names are still complete.
    for (std::size_t length = 0; length < kWorkedExample.size(); length++) {
        const std::string truncated = kWorkedExample.substr(0, length);
        for (const auto guard : {GuardedBytes::Guard::kAfter, GuardedBytes::Guard::kBefore}) {
            // Even an image allowed to end before its bound cannot be whole when cut short.
            EXPECT_NE(ReadEverything(truncated, guard, ImageEnd::kWithinBound).fault,
                      ImageFault::kNone)
                << "cut to " << length << " bytes";
        }
    }
}

TEST(ImageReader, ReportsEverySingleByteChangeOfHeaderAndTable) {
    // 12 bytes of header and 3 entries of 12 bytes: 12 + 36 = 48, where the names begin.
    const std::size_t tableEnd = 48;
    for (std::size_t at = 0; at < tableEnd; at++) {
        for (const unsigned flip : {0x01u, 0x02u, 0x10u, 0x80u, 0xffu}) {
            std::string damaged = kWorkedExample;
            damaged[at] = static_cast<char>(static_cast<unsigned char>(damaged[at]) ^ flip);
            for (const auto guard : {GuardedBytes::Guard::kAfter, GuardedBytes::Guard::kBefore}) {
                // kAtBound is needed here. Flipping 0x02 in the last size turns 10 into 8, so the
                // image would end at 89 and differ from a valid one only in not reaching its bound
                // of 91.
                EXPECT_NE(ReadEverything(damaged, guard, ImageEnd::kAtBound).fault,
                          ImageFault::kNone)
                    << "byte " << at << " xor " << flip;
            }
        }
    }
}

TEST(ImageReader, ReportsEveryNulLostOrAddedInTheFilenameArea) {
    // Bytes 48 to 76 are the filename area. An added NUL leaves a piece of a name that no entry
    // refers to; a lost one joins a name to the bytes after it.
    for (std::size_t at = 48; at < 77; at++) {
        std::string damaged = kWorkedExample;
        damaged[at] = damaged[at] == '\0' ? 'x' : '\0';
        for (const auto guard : {GuardedBytes::Guard::kAfter, GuardedBytes::Guard::kBefore}) {
            EXPECT_NE(ReadEverything(damaged, guard, ImageEnd::kAtBound).fault, ImageFault::kNone)
                << "byte " << at;
        }
    }
}

TEST(ImageReader, ReportsANameChangedOutOfOrderOrShapeButNotOneThatStaysValid) {
    // No checksum is stored: a name altered into another well-formed name in the same place of
    // the order is simply a different valid image.
    struct Case {
        std::size_t at;
        char value;
        ImageFault fault;
        // For a broken order this is the later entry of the pair: when entry 0 becomes xEADME,
        // entry 1 is the one that no longer sorts after its predecessor.
        std::uint32_t entry;
    };
    const Case cases[] = {
        {62, 'x', ImageFault::kOrderBroken, 1},   // xEADME sorts after web.cfg
        {62, '/', ImageFault::kNameMalformed, 0}, // /EADME is absolute
        {48, 'a', ImageFault::kOrderBroken, 2},   // aeb/index.htm sorts before web.cfg
        {52, '/', ImageFault::kNameMalformed, 2}, // web//ndex.htm has an empty component
        {69, 'v', ImageFault::kNone, kNoEntry},   // veb.cfg still sorts between the others
        {72, '/', ImageFault::kNone, kNoEntry},   // web/cfg still sorts before web/index.htm
        {51, '.', ImageFault::kNone, kNoEntry},   // web.index.htm still sorts after web.cfg
        {62, 'S', ImageFault::kNone, kNoEntry},   // SEADME still sorts first
    };
    for (const Case& c : cases) {
        std::string damaged = kWorkedExample;
        damaged[c.at] = c.value;
        const ImageStatus status = VerifyBytes(damaged);
        EXPECT_EQ(status.fault, c.fault) << "byte " << c.at << " set to " << c.value;
        EXPECT_EQ(status.entry, c.entry) << "byte " << c.at << " set to " << c.value;
    }
}

// One damaged image with the answer expected from VerifyBytes; what only labels the messages of a
// failed check.
struct FaultCase {
    const char* what;
    std::string image;
    ImageFault fault;
    // kNoEntry when the fault concerns the image as a whole and not one entry.
    std::uint32_t entry;
};

// The position is a byte offset in the image: 8 is the file count, and EntryField(i, 0), (i, 4)
// and (i, 8) are the name offset, contents offset and size of entry i. Only these four bytes
// change, so the rest of the image still fits the original values.
std::string WorkedExampleWith(std::size_t at, std::uint32_t value) {
    std::string image = kWorkedExample;
    PutU32(&image, at, value);
    return image;
}

// Gives all three entries the placeholder offset and size 0 but keeps the names and contents. With
// every entry unfinished, the fault is expected at entry 0, the first of them.
std::string UnfinishedWorkedExample() {
    std::string image = kWorkedExample;
    for (std::uint32_t i = 0; i < 3; i++) {
        PutU32(&image, EntryField(i, 4), tarnvik::format::kPlaceholderBinaryOffset);
        PutU32(&image, EntryField(i, 8), 0);
    }
    return image;
}

// Swaps the name offsets alone; the names, contents offsets and sizes stay where they are. With
// entries 1 and 2 swapped, web/index.htm comes before web.cfg, and as . (0x2E) sorts before /
// (0x2F), the order breaks at entry 2.
std::string SwappedNames(std::uint32_t first, std::uint32_t second) {
    std::string image = kWorkedExample;
    const std::string firstName = image.substr(EntryField(first, 0), 4);
    image.replace(EntryField(first, 0), 4, image.substr(EntryField(second, 0), 4));
    image.replace(EntryField(second, 0), 4, firstName);
    return image;
}

TEST(ImageReader, NamesEachFaultAndTheEntryItWasFoundAt) {
    // The numbers sit on edges. A count of 7 needs 12 + 84 = 96 bytes of 91, and 12 * 0x15555556
    // is 2^32 + 8, which 32 bits would cut to 8. The name area is 48 to 76, so 47 and 77 fall just
    // outside. Contents of entry 2 belong at 81: 82 leaves a gap and 80 overlaps. Size 11 ends at
    // 92, and size 0xFFFFFFFF would wrap the end to 80. The name offsets given to
    // BuildImageWithArea count from the start of the area.
    const FaultCase cases[] = {
        {"empty", "", ImageFault::kHeaderTruncated, kNoEntry},
        {"short header", std::string("Vantorin\x01\x00\x00", 11), ImageFault::kHeaderTruncated,
         kNoEntry},
        {"magic in lowercase", "v" + kWorkedExample.substr(1), ImageFault::kBadMagic, kNoEntry},
        {"count beyond the bytes", WorkedExampleWith(8, 7), ImageFault::kTableTruncated, kNoEntry},
        {"count that would wrap", WorkedExampleWith(8, 0xFFFFFFFFu), ImageFault::kTableTruncated,
         kNoEntry},
        {"count that wraps 12 * N in 32 bits", WorkedExampleWith(8, 0x15555556u),
         ImageFault::kTableTruncated, kNoEntry},
        {"no files", std::string("Vantorin\0\0\0\0", 12), ImageFault::kNoFiles, kNoEntry},
        {"build stopped before the table was rewritten", UnfinishedWorkedExample(),
         ImageFault::kPlaceholderLeft, 0},
        {"one entry left with its placeholder",
         WorkedExampleWith(EntryField(1, 4), tarnvik::format::kPlaceholderBinaryOffset),
         ImageFault::kPlaceholderLeft, 1},
        {"contents begin inside the table", WorkedExampleWith(EntryField(0, 4), 40),
         ImageFault::kContentsStartOutside, 0},
        {"contents begin past the end", WorkedExampleWith(EntryField(0, 4), 92),
         ImageFault::kContentsStartOutside, 0},
        {"name in the table", WorkedExampleWith(EntryField(2, 0), 47), ImageFault::kNameOutsideArea,
         2},
        {"name among the contents", WorkedExampleWith(EntryField(2, 0), 77),
         ImageFault::kNameOutsideArea, 2},
        {"name far away", WorkedExampleWith(EntryField(1, 0), 0xFFFFFFF0u),
         ImageFault::kNameOutsideArea, 1},
        {"name inside another name", WorkedExampleWith(EntryField(0, 0), 63),
         ImageFault::kNameNotAtStart, 0},
        {"two entries on one name", WorkedExampleWith(EntryField(1, 0), 62),
         ImageFault::kNameReferencedTwice, 1},
        {"names out of order", SwappedNames(1, 2), ImageFault::kOrderBroken, 2},
        {"contents with a gap", WorkedExampleWith(EntryField(2, 4), 82),
         ImageFault::kContentsNotBackToBack, 2},
        {"contents overlapping", WorkedExampleWith(EntryField(2, 4), 80),
         ImageFault::kContentsNotBackToBack, 2},
        {"last file longer than the image", WorkedExampleWith(EntryField(2, 8), 11),
         ImageFault::kContentsOutsideBound, 2},
        {"size that would wrap the offset", WorkedExampleWith(EntryField(2, 8), 0xFFFFFFFFu),
         ImageFault::kContentsOutsideBound, 2},
        {"a byte after the image", kWorkedExample + "x", ImageFault::kTrailingBytes, kNoEntry},
        {"a name twice in the area", BuildImageWithArea(std::string("a\0a\0", 4), {0, 2}, {"", ""}),
         ImageFault::kNameRepeated, 1},
        {"a name no entry uses",
         BuildImageWithArea(std::string("a\0b\0c\0", 6), {0, 4}, {"1", "2"}),
         ImageFault::kNameUnreferenced, kNoEntry},
        {"an empty name no entry uses", BuildImageWithArea(std::string("a\0\0", 3), {0}, {"1"}),
         ImageFault::kNameUnreferenced, kNoEntry},
        {"area ending inside a name",
         BuildImageWithArea(std::string("a\0b\0zz", 6), {0, 2}, {"1", "2"}),
         ImageFault::kNameAreaUnterminated, kNoEntry},
        {"last name unterminated", BuildImageWithArea(std::string("a\0bc", 4), {0, 2}, {"", ""}),
         ImageFault::kNameUnterminated, 1},
    };
    for (const FaultCase& c : cases) {
        // The default end, kAtBound, is what turns the byte added after the image into
        // kTrailingBytes; kWithinBound would accept it.
        const ImageStatus status = VerifyBytes(c.image);
        EXPECT_EQ(status.fault, c.fault) << c.what << ": " << tarnvik::DescribeFault(status.fault);
        EXPECT_EQ(status.entry, c.entry) << c.what;
    }
}

TEST(ImageReader, RefusesNamesThatAreNotRelativePaths) {
    // Refused are the empty name, a leading or trailing slash, empty components, and components
    // that are exactly . or .. wherever they stand.
    for (const std::string name : {"", "/etc/passwd", "/", "a/", "a//b", ".", "..", "./a", "../a",
                                   "a/./b", "a/../b", "a/..", "a/."}) {
        // The area holds just this name and its NUL, with entry 0 pointing at its start, so the
        // shape of the name is the only thing that can be wrong.
        const std::string image = BuildImageWithArea(name + '\0', {0}, {"x"});
        const ImageStatus status = VerifyBytes(image);
        EXPECT_EQ(status.fault, ImageFault::kNameMalformed) << '"' << name << '"';
        EXPECT_EQ(status.entry, 0u) << '"' << name << '"';
    }
    // Dots are refused only when they make up a whole component of one or two, so ..a, a.. and ...
    // pass. A backslash is an ordinary byte and does not separate components, which makes the name
    // with .. between backslashes a single component.
    for (const std::string name : {"a", ".a", "..a", "a..", "a/.b", "...", "a\\..\\b", " "}) {
        const std::string image = BuildImageWithArea(name + '\0', {0}, {"x"});
        EXPECT_EQ(VerifyBytes(image).fault, ImageFault::kNone) << '"' << name << '"';
    }
}

TEST(ImageReader, HandsOutNothingOfAnImageThatDidNotOpen) {
    // A name outside the area and contents past the bound: Open reports the first, and then
    // neither the accessors nor a lookup hand out anything, however sound an entry looks.
    std::string image = WorkedExampleWith(EntryField(2, 4), 0xFFFFFFF0u);
    // 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits, so a wrapping sum would place the end of this file
    // inside the image.
    PutU32(&image, EntryField(2, 8), 0x20);
    PutU32(&image, EntryField(1, 0), 0xFFFFFFFFu);
    const GuardedBytes guarded(image, GuardedBytes::Guard::kAfter);
    ImageReader reader;
    const ImageStatus opened = reader.Open(guarded.Data(), image.size());
    EXPECT_EQ(opened.fault, ImageFault::kNameOutsideArea);
    EXPECT_EQ(opened.entry, 1u);
    EXPECT_EQ(reader.FileCount(), 0u);
    FileView view;
    // Entry 0 is unchanged and would read correctly by itself, yet it is withheld along with the
    // two damaged ones.
    for (std::uint32_t index = 0; index < 3; index++) {
        EXPECT_FALSE(reader.File(index, &view)) << index;
    }
    EXPECT_FALSE(reader.Find("README").found);
    EXPECT_FALSE(reader.Find("web/index.htm").found);

    // Messages about the broken image may still name an entry whose name can be read, and only
    // those, without reading past the bound.
    const char* pName = nullptr;
    std::size_t length = 0;
    // EntryName takes the raw bytes and the bound instead of an opened reader, so it still works
    // after Open has refused the image.
    ASSERT_TRUE(tarnvik::EntryName(guarded.Data(), image.size(), 0, &pName, &length));
    EXPECT_EQ(std::string(pName, length), "README");
    // Refused in turn: a name offset outside the area, an index beyond the count of 3, and a bound
    // of 11, one byte short of a header.
    EXPECT_FALSE(tarnvik::EntryName(guarded.Data(), image.size(), 1, &pName, &length));
    EXPECT_FALSE(tarnvik::EntryName(guarded.Data(), image.size(), 3, &pName, &length));
    EXPECT_FALSE(tarnvik::EntryName(guarded.Data(), 11, 0, &pName, &length));
}

TEST(ImageReader, HoldsNoFilesAfterAFailedOpen) {
    ImageReader reader;
    ASSERT_EQ(reader.Open(kWorkedExample.data(), kWorkedExample.size()).fault, ImageFault::kNone);
    // Opens the same reader again, on one byte less than a header. The failure has to drop the
    // first image as well, or the reader would go on answering from it.
    EXPECT_EQ(reader.Open(kWorkedExample.data(), 11).fault, ImageFault::kHeaderTruncated);
    EXPECT_EQ(reader.FileCount(), 0u);
    EXPECT_FALSE(reader.Find("README").found);
    // Verify repeats the fault of the failed Open, and a reader that was never opened answers in
    // the same way as one given too few bytes for a header.
    EXPECT_EQ(reader.Verify().fault, ImageFault::kHeaderTruncated);
    EXPECT_EQ(ImageReader().Verify().fault, ImageFault::kHeaderTruncated);
}

struct FolderCase {
    std::vector<std::string> names; // in walk order
    bool refused;
    std::string usedAsFolder; // the entry the fault names
};

// extract and firmware that treat names as paths rely on no name being the folder of another; the
// table's neighbours need not show it ("a" < "a.txt" < "a/b").
TEST(CReader, RefusesANameThatIsAlsoTheFolderOfAnother) {
    // As . (0x2E) sorts before / (0x2F), x/a.c stands between x/a and x/a/b/c, and comparing
    // neighbours alone would miss the clash. A shared beginning is not enough for a refusal: a is
    // accepted next to ab/c, because the byte after the a is not a slash.
    const std::vector<FolderCase> cases = {
        {{"a", "a/b"}, true, "a"},
        {{"a/b", "a.txt", "a"}, true, "a"},
        {{"x/a", "x/a.c", "x/a/b/c", "y"}, true, "x/a"},
        {{"a/b/c", "a/b"}, true, "a/b"},
        {{"z", "q/r", "q"}, true, "q"},
        {{"a.b", "a/b", "ab", "a-/b"}, false, ""},
        {{"ab/c", "a"}, false, ""},
        {{"a/b", "a/c", "b/a"}, false, ""},
    };
    for (const FolderCase& testCase : cases) {
        std::vector<HandFile> files;
        std::string shown;
        for (const std::string& name : testCase.names) {
            files.push_back({name, "<" + name + ">"});
            shown += name + " ";
        }
        SCOPED_TRACE(shown);
        const std::string image = BuildImage(files);
        tarnvik_image opened;
        // Starts at 0, the index of a real entry, so the check for TARNVIK_NO_ENTRY shows that
        // tarnvik_open wrote the value.
        std::uint32_t entry = 0;
        const tarnvik_fault fault = tarnvik_open(&opened, image.data(), image.size(), &entry);
        if (!testCase.refused) {
            EXPECT_EQ(fault, TARNVIK_FAULT_NONE);
            EXPECT_EQ(entry, TARNVIK_NO_ENTRY);
            continue;
        }
        EXPECT_EQ(fault, TARNVIK_FAULT_NAME_IS_FOLDER);
        EXPECT_EQ(opened.file_count, 0u);
        const char* pName = nullptr;
        std::size_t length = 0;
        // The index counts in table order and not in the order of testCase.names, so it is turned
        // back into a name. That reads the raw bytes, as opened holds no files after the refusal.
        ASSERT_TRUE(tarnvik_entry_name(image.data(), image.size(), entry, &pName, &length));
        EXPECT_EQ(std::string(pName, length), testCase.usedAsFolder);
    }
}

// Deep names must not make the folder check quadratic in their length: two names of 1 MiB that
// share all but their last component, half of it slashes, are opened at once (each prefix searched
// for on its own would compare some 10^11 bytes).
TEST(CReader, OpensDeepNamesInTimeLinearInTheirLength) {
    std::string folders;
    // 2^19 times the two bytes of a/ make 2^20 bytes, so each name has 524288 folders above it.
    for (int i = 0; i < (1 << 19); i++) {
        folders += "a/";
    }
    const std::string image = BuildImage({{folders + "b", "1"}, {folders + "c", "2"}});
    tarnvik_image opened;
    EXPECT_EQ(tarnvik_open(&opened, image.data(), image.size(), nullptr), TARNVIK_FAULT_NONE);
    // Here the first name is itself the folder of the second. That shows only after the shared 1
    // MiB, and the shorter name sorts first, so the fault belongs to entry 0.
    const std::string clash = BuildImage({{folders + "b", "1"}, {folders + "b/c", "2"}});
    std::uint32_t entry = 0;
    EXPECT_EQ(tarnvik_open(&opened, clash.data(), clash.size(), &entry),
              TARNVIK_FAULT_NAME_IS_FOLDER);
    EXPECT_EQ(entry, 0u);
}

// The image's own length, with the rest of FLASH after it; lookups by length, NULL included.
TEST(CReader, OpensWithinItsBoundAndFindsByLength) {
    // The bound passed is 91 + 37 = 128; the size reported has to come from the end of the last
    // file and not from the bound.
    const std::string flash = kWorkedExample + std::string(37, '\xFF');
    tarnvik_image image;
    ASSERT_EQ(tarnvik_open(&image, flash.data(), flash.size(), nullptr), TARNVIK_FAULT_NONE);
    EXPECT_EQ(image.size, 91u);
    EXPECT_EQ(image.file_count, 3u);
    EXPECT_EQ(image.base, reinterpret_cast<const unsigned char*>(flash.data()));

    struct FindCase {
        const char* name;
        std::size_t length;
        int found;
        std::uint32_t index;
    };
    // The length decides, not a NUL: README! with length 6 is found as README, while READMEx with
    // length 7 is not. NULL finds nothing, with length 0 or with length 3.
    const FindCase cases[] = {
        {nullptr, 0, 0, 0},
        {"", 0, 0, 0},
        {nullptr, 3, 0, 0},
        {"README", 6, 1, 0},
        {"README!", 6, 1, 0},
        {"READMEx", 7, 0, 0},
        {"web.cfg", 7, 1, 1},
        {"web", 3, 0, 0},
        {"web/", 4, 0, 0},
        {"web/index.htm", 13, 1, 2},
        {"web/index.html", 14, 0, 0},
    };
    for (const FindCase& testCase : cases) {
        SCOPED_TRACE(testCase.name != nullptr ? testCase.name : "NULL");
        tarnvik_file file{};
        std::uint32_t probes = 0;
        EXPECT_EQ(tarnvik_find_counted(&image, testCase.name, testCase.length, &file, &probes),
                  testCase.found);
        // Three entries take at most ceil(log2(3 + 1)) = 2 probes, for hits and misses alike.
        EXPECT_LE(probes, 2u);
        if (testCase.found == 1) {
            EXPECT_EQ(file.index, testCase.index);
            EXPECT_EQ(file.name_length, testCase.length);
            EXPECT_EQ(file.name[file.name_length], '\0');
        }
    }
    tarnvik_file file{};
    EXPECT_EQ(tarnvik_file_at(&image, 3, &file), 0);
    ASSERT_EQ(tarnvik_file_at(&image, 2, &file), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file.data), file.size), "<p>hi</p>\n");
}

// Every position in an image, its end included, is at most 2^31 - 1, as the packer writes it; an
// image that ends past that is refused, however large its bound. Its bytes lie in a mapping that
// is only reserved, so that 2 GiB take no memory: the checks read the head alone.
TEST(CReader, RefusesAnImageThatEndsPast2GiBMinusOne) {
    const struct {
        std::uint64_t end;
        tarnvik_fault fault;
    } cases[] = {{0x7FFFFFFF, TARNVIK_FAULT_NONE},
                 {0x80000000, TARNVIK_FAULT_IMAGE_TOO_LARGE},
                 {0x8000001A, TARNVIK_FAULT_IMAGE_TOO_LARGE}};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.end);
        std::string head = hand_made::BuildImage({{"a", ""}});
        // The file starts at 26, and its size is set so that it ends at testCase.end. For
        // 0x80000000 that size is 0x7FFFFFE6, still below 2^31, so only offset and size together
        // show that the image is too large. For 0x8000001A the size itself is 0x80000000.
        hand_made::PutU32(&head, hand_made::EntryField(0, 8),
                          static_cast<std::uint32_t>(testCase.end - head.size()));
        // The bound equals the end the image claims, so the refusal cannot come from contents
        // running past the bound.
        const std::size_t bound = static_cast<std::size_t>(testCase.end);
        // Anonymous pages read as zero, so only the 26 bytes of the head need writing; the
        // untouched rest of the mapping serves as the file's contents.
        void* pMapping = mmap(nullptr, bound, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(pMapping, MAP_FAILED);
        std::memcpy(pMapping, head.data(), head.size());
        tarnvik_image image{};
        std::uint32_t entry = 0;
        EXPECT_EQ(tarnvik_open(&image, pMapping, bound, &entry), testCase.fault);
        EXPECT_EQ(entry, TARNVIK_NO_ENTRY); // a fault of the whole image
        // An accepted image fills its whole bound, while a refused one has to be left with size 0.
        EXPECT_EQ(image.size, testCase.fault == TARNVIK_FAULT_NONE ? bound : 0u);
        // The checks above are EXPECTs, which carry on after a failure, so the mapping is released
        // either way.
        munmap(pMapping, bound);
    }
}

TEST(CReader, NamesEveryFaultInTheOrderOfTheClass) {
    EXPECT_EQ(static_cast<int>(ImageFault::kTrailingBytes), TARNVIK_FAULT_TRAILING_BYTES);
    // Each step of one fixes the next value, so the C faults run without a gap from
    // TARNVIK_FAULT_TRAILING_BYTES to TARNVIK_FAULT_IMAGE_TOO_LARGE, and the C++ names checked
    // here have to carry the same numbers.
    EXPECT_EQ(TARNVIK_FAULT_NAME_IS_FOLDER, TARNVIK_FAULT_TRAILING_BYTES + 1);
    EXPECT_EQ(TARNVIK_FAULT_SIZE_TOO_LARGE, TARNVIK_FAULT_NAME_IS_FOLDER + 1);
    EXPECT_EQ(TARNVIK_FAULT_NO_IMAGE, TARNVIK_FAULT_SIZE_TOO_LARGE + 1);
    EXPECT_EQ(static_cast<int>(ImageFault::kNoImage), TARNVIK_FAULT_NO_IMAGE);
    EXPECT_EQ(TARNVIK_FAULT_IMAGE_TOO_LARGE, TARNVIK_FAULT_NO_IMAGE + 1);
    EXPECT_EQ(static_cast<int>(ImageFault::kImageTooLarge), TARNVIK_FAULT_IMAGE_TOO_LARGE);
    // One past the last value has no text of its own. A fault added there with a text makes this
    // fail until the test is extended.
    EXPECT_STREQ(tarnvik_fault_text(static_cast<tarnvik_fault>(TARNVIK_FAULT_IMAGE_TOO_LARGE + 1)),
                 "unknown fault");
}

TEST(ImageReader, DescribesEveryFault) {
    // Relies on the values being consecutive and on kImageTooLarge being the last: a gap would be
    // described as an unknown fault, and a value after it would not be visited.
    for (int fault = 1; fault <= static_cast<int>(ImageFault::kImageTooLarge); fault++) {
        const std::string text = tarnvik::DescribeFault(static_cast<ImageFault>(fault));
        EXPECT_NE(text, "unknown fault") << fault;
        EXPECT_NE(text, "no fault") << fault;
    }
}

} // namespace
