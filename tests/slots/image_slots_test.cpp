// The two image slots on a simulated NOR FLASH: an erase sets a sector to 0xFF, a program can only
// clear bits. The update is cut at every erase and every program, in every way a cut can leave
// the cells, and a fresh start must then open the complete old image or the complete new one.
#include "hand_made_image.hpp"
#include "support/pattern.hpp"

#include <tarnvik/crc32.h>
#include <tarnvik/image_slots.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace {

struct Geometry {
    std::uint32_t slotSize;
    std::uint32_t sectorSize;
    std::uint32_t pageSize;
};

// 64 KiB images on a FLASH of 4 KiB sectors and 256-byte pages, as a serial NOR has.
constexpr Geometry kNor{17 * 4096, 4096, 256};
// An internal FLASH that programs 8 bytes at a time: the trailer takes three programs.
constexpr Geometry kSmallPages{8 * 512, 512, 8};

std::uint32_t ZlibCrc32(std::uint32_t crc, const void* bytes, std::size_t length) {
    return static_cast<std::uint32_t>(
        crc32(crc, static_cast<const Bytef*>(bytes), static_cast<uInt>(length)));
}

// zlib's CRC-32 of whole slots remembered, for the starts after each cut: every one of them reads
// the old image's 64 KiB whole again, which dominates the test. A remembered CRC is given only for
// the very bytes it was computed over.
std::uint32_t RememberingCrc32(std::uint32_t crc, const void* bytes, std::size_t length) {
    struct Remembered {
        const void* at = nullptr;
        std::vector<unsigned char> bytes;
        std::uint32_t crc = 0;
    };
    static Remembered remembered[4];
    static std::size_t next = 0;
    if (crc != 0 || length < 4096) {
        return ZlibCrc32(crc, bytes, length);
    }
    for (const Remembered& entry : remembered) {
        if (entry.at == bytes && entry.bytes.size() == length &&
            std::memcmp(entry.bytes.data(), bytes, length) == 0) {
            return entry.crc;
        }
    }
    Remembered& entry = remembered[next++ % 4];
    entry.at = bytes;
    entry.bytes.assign(static_cast<const unsigned char*>(bytes),
                       static_cast<const unsigned char*>(bytes) + length);
    entry.crc = ZlibCrc32(0, bytes, length);
    return entry.crc;
}

// One operation the module asked the FLASH for.
struct Operation {
    bool erase;
    std::uint32_t offset; // from the FLASH's first byte
    std::vector<unsigned char> data;
};

// Both slots back to back, with a sector between them that no operation may touch.
class NorFlash {
  public:
    explicit NorFlash(const Geometry& geometry)
        : geometry_(geometry), bytes_(2 * geometry.slotSize + geometry.sectorSize, 0xFF),
          page_(geometry.pageSize) {}

    tarnvik_slots_config Config(bool zlibCrc = true) {
        tarnvik_slots_config config{};
        config.slot[0] = bytes_.data();
        config.slot[1] = bytes_.data() + geometry_.slotSize + geometry_.sectorSize;
        config.slot_size = geometry_.slotSize;
        config.sector_size = geometry_.sectorSize;
        config.page_size = geometry_.pageSize;
        config.page_buffer = page_.data();
        config.erase_sector = &NorFlash::Erase;
        config.program_page = &NorFlash::Program;
        config.crc32 = zlibCrc ? &RememberingCrc32 : nullptr;
        config.context = this;
        return config;
    }

    std::vector<unsigned char>& bytes() { return bytes_; }
    std::uint32_t SlotOffset(int slot) const {
        return slot == 0 ? 0 : geometry_.slotSize + geometry_.sectorSize;
    }
    void Put(int slot, std::uint32_t at, const std::string& data) {
        std::memcpy(bytes_.data() + SlotOffset(slot) + at, data.data(), data.size());
    }

    // Every operation is recorded; `busyAnswers` BUSY answers come before each one is done, and
    // `failAt` makes that operation (counted from 0) fail.
    std::vector<Operation> log;
    int busyAnswers = 0;
    long failAt = -1;
    // What the module did wrong: programmed cells not erased since their last program, asked again
    // with other arguments while an operation was busy, or reached outside a slot.
    std::vector<std::string> faults;

    void Apply(const Operation& operation) {
        if (operation.erase) {
            std::fill_n(bytes_.begin() + operation.offset, geometry_.sectorSize, 0xFF);
            return;
        }
        for (std::size_t i = 0; i < operation.data.size(); i++) {
            bytes_[operation.offset + i] &= operation.data[i];
        }
    }

  private:
    static NorFlash* Self(void* context) { return static_cast<NorFlash*>(context); }

    static tarnvik_flash_answer Erase(void* context, std::uintptr_t address) {
        return Self(context)->Ask(true, address, nullptr, 0);
    }
    static tarnvik_flash_answer Program(void* context, std::uintptr_t address,
                                        const unsigned char* data, std::size_t length) {
        return Self(context)->Ask(false, address, data, length);
    }

    bool InsideASlot(std::uint32_t offset, std::size_t length) const {
        for (int slot = 0; slot < 2; slot++) {
            if (offset >= SlotOffset(slot) &&
                offset + length <= SlotOffset(slot) + geometry_.slotSize) {
                return true;
            }
        }
        return false;
    }

    tarnvik_flash_answer Ask(bool erase, std::uintptr_t address, const unsigned char* data,
                             std::size_t length) {
        const auto offset =
            static_cast<std::uint32_t>(address - reinterpret_cast<std::uintptr_t>(bytes_.data()));
        Operation operation{erase, offset, {}};
        if (!erase) {
            operation.data.assign(data, data + length);
        }
        const std::size_t size = erase ? geometry_.sectorSize : length;
        const std::uint32_t unit = erase ? geometry_.sectorSize : geometry_.pageSize;
        if (!InsideASlot(offset, size) || offset % unit != 0 || size != unit) {
            faults.push_back("an operation outside the slots or off their grid at " +
                             std::to_string(offset));
            return TARNVIK_FLASH_FAILED;
        }
        if (busy_ > 0) {
            if (operation.erase != pending_.erase || operation.offset != pending_.offset ||
                operation.data != pending_.data) {
                faults.push_back("another operation asked for while one was busy");
            }
            busy_--;
            return TARNVIK_FLASH_BUSY;
        }
        if (!asked_ && busyAnswers > 0) {
            asked_ = true;
            pending_ = operation;
            busy_ = busyAnswers - 1;
            return TARNVIK_FLASH_BUSY;
        }
        asked_ = false;
        if (static_cast<long>(log.size()) == failAt) {
            return TARNVIK_FLASH_FAILED;
        }
        if (!erase) {
            for (std::size_t i = 0; i < length; i++) {
                if (bytes_[offset + i] != 0xFF && data[i] != 0xFF) {
                    faults.push_back("a page programmed twice at " + std::to_string(offset));
                    break;
                }
            }
        }
        Apply(operation);
        log.push_back(std::move(operation));
        return TARNVIK_FLASH_DONE;
    }

    Geometry geometry_;
    std::vector<unsigned char> bytes_;
    std::vector<unsigned char> page_;
    bool asked_ = false;
    int busy_ = 0;
    Operation pending_{};
};

// A finished image of `size` bytes: an index page, and one file that fills the rest.
std::string ImageOfSize(std::size_t size, std::uint32_t seed) {
    const std::string page = "<p>site " + std::to_string(seed) + "</p>";
    // The head, the names "a.bin" and "index.htm" and the page take this much.
    const std::size_t fixed = 12 + 2 * 12 + 6 + 10 + page.size();
    return hand_made::BuildImage(
        {{"index.htm", page}, {"a.bin", tarnvik_test::PatternBytes(size - fixed, seed)}});
}

std::string TrailerFor(const std::string& image, std::uint32_t sequence) {
    unsigned char trailer[TARNVIK_SLOT_TRAILER_SIZE];
    std::memcpy(trailer, TARNVIK_SLOT_TRAILER_MAGIC, TARNVIK_SLOT_TRAILER_MAGIC_SIZE);
    tarnvik_write_u32(trailer + TARNVIK_SLOT_TRAILER_SEQUENCE_OFFSET, sequence);
    tarnvik_write_u32(trailer + TARNVIK_SLOT_TRAILER_LENGTH_OFFSET,
                      static_cast<std::uint32_t>(image.size()));
    tarnvik_write_u32(trailer + TARNVIK_SLOT_TRAILER_IMAGE_CRC_OFFSET,
                      ZlibCrc32(0, image.data(), image.size()));
    tarnvik_write_u32(trailer + TARNVIK_SLOT_TRAILER_CRC_OFFSET,
                      ZlibCrc32(0, trailer, TARNVIK_SLOT_TRAILER_CRC_OFFSET));
    return std::string(reinterpret_cast<const char*>(trailer), sizeof(trailer));
}

// Writes `image` into `slot`, with a trailer of `sequence` unless that is 0.
void Install(NorFlash* flash, const Geometry& geometry, int slot, const std::string& image,
             std::uint32_t sequence) {
    flash->Put(slot, 0, image);
    if (sequence != 0) {
        flash->Put(slot, geometry.slotSize - TARNVIK_SLOT_TRAILER_SIZE,
                   TrailerFor(image, sequence));
    }
}

// What a fresh start opens: the image's bytes, or "" when it opens none.
std::string Opened(const tarnvik_slots& slots) {
    const tarnvik_image* image = tarnvik_slots_image(&slots);
    if (tarnvik_slots_active(&slots) == TARNVIK_SLOT_NONE) {
        return "";
    }
    return std::string(reinterpret_cast<const char*>(image->base), image->size);
}

std::string StartAndOpen(const tarnvik_slots_config& config, tarnvik_slots* slots) {
    if (tarnvik_slots_start(slots, &config) != TARNVIK_SLOTS_OK) {
        return "";
    }
    return Opened(*slots);
}

// Whether a fresh start opens `image`, compared where it lies.
bool StartsWith(const tarnvik_slots_config& config, tarnvik_slots* slots,
                const std::string& image) {
    const tarnvik_image* opened = tarnvik_slots_image(slots);
    return tarnvik_slots_start(slots, &config) == TARNVIK_SLOTS_OK &&
           opened->size == image.size() &&
           std::memcmp(opened->base, image.data(), image.size()) == 0;
}

// Receives `image` as an update in pieces of `piece` bytes, offering again what the FLASH held
// back, as a transport does from its main loop. The last answer is returned.
tarnvik_slots_status Update(tarnvik_slots* slots, const std::string& image, std::uint32_t crc,
                            std::size_t piece = 1000) {
    tarnvik_slots_status status =
        tarnvik_slots_begin(slots, static_cast<std::uint32_t>(image.size()), crc);
    if (status != TARNVIK_SLOTS_OK) {
        return status;
    }
    std::size_t at = 0;
    while (at < image.size()) {
        std::size_t taken = 0;
        status = tarnvik_slots_write(slots, image.data() + at, std::min(piece, image.size() - at),
                                     &taken);
        at += taken;
        if (status == TARNVIK_SLOTS_BUSY) {
            status = tarnvik_slots_poll(slots);
        }
        if (status != TARNVIK_SLOTS_OK && status != TARNVIK_SLOTS_BUSY) {
            return status;
        }
    }
    do {
        status = tarnvik_slots_finish(slots);
    } while (status == TARNVIK_SLOTS_BUSY);
    return status;
}

std::uint32_t Crc(const std::string& bytes) {
    return ZlibCrc32(0, bytes.data(), bytes.size());
}

// An image as a failure shows it: its length and CRC-32 rather than 64 KiB of bytes.
std::string Id(const std::string& image) {
    if (image.empty()) {
        return "no image";
    }
    char crc[9];
    std::snprintf(crc, sizeof(crc), "%08x", static_cast<unsigned>(Crc(image)));
    return std::to_string(image.size()) + " bytes with CRC-32 " + crc;
}

// ---- power loss ------------------------------------------------------------------------------

// How a cut leaves the cells of the operation it interrupts.
struct Cut {
    std::string what;
    std::function<void(NorFlash*, const Operation&)> leave;
};

std::vector<Cut> CutsOf(const Operation& operation, const Geometry& geometry) {
    std::vector<Cut> cuts;
    if (operation.erase) {
        cuts.push_back({"an erase not begun", [](NorFlash*, const Operation&) {}});
        cuts.push_back({"half a sector erased", [&geometry](NorFlash* flash, const Operation& op) {
                            std::fill_n(flash->bytes().begin() + op.offset, geometry.sectorSize / 2,
                                        0xFF);
                        }});
        cuts.push_back(
            {"all but the last word erased", [&geometry](NorFlash* flash, const Operation& op) {
                 std::fill_n(flash->bytes().begin() + op.offset, geometry.sectorSize - 4, 0xFF);
             }});
        return cuts;
    }
    // `whole` bytes programmed, and then, when `half` is set, the low four bits of the next byte.
    for (std::size_t whole = 0; whole < operation.data.size(); whole++) {
        for (const bool half : {false, true}) {
            cuts.push_back(
                {std::to_string(whole) + (half ? " and a half" : "") + " bytes programmed",
                 [whole, half](NorFlash* flash, const Operation& op) {
                     unsigned char* cells = flash->bytes().data() + op.offset;
                     for (std::size_t i = 0; i < whole; i++) {
                         cells[i] &= op.data[i];
                     }
                     if (half) {
                         cells[whole] &= static_cast<unsigned char>(op.data[whole] | 0xF0u);
                     }
                 }});
        }
    }
    return cuts;
}

struct PowerLossCase {
    std::string name;
    Geometry geometry;
    std::size_t imageSize;
    bool zlibCrc;
    // Fills the FLASH before the update: where the old image is, and what the other slot holds.
    std::function<void(NorFlash*, const Geometry&, const std::string& oldImage)> before;
    int oldSlot;
};

// Runs the update once, recording its operations, then replays them from the FLASH as it was and
// cuts each one in every way of CutsOf; after each cut, a fresh start must open the whole old
// image, and after the last operation the whole new one. Returns the number of cuts made.
std::size_t CutEveryOperation(const PowerLossCase& test) {
    const std::string oldImage = ImageOfSize(test.imageSize, 1);
    const std::string newImage = ImageOfSize(test.imageSize, 2);
    NorFlash flash(test.geometry);
    test.before(&flash, test.geometry, oldImage);
    const std::vector<unsigned char> before = flash.bytes();
    const tarnvik_slots_config config = flash.Config(test.zlibCrc);

    tarnvik_slots slots;
    EXPECT_EQ(Id(StartAndOpen(config, &slots)), Id(oldImage));
    EXPECT_EQ(tarnvik_slots_active(&slots), test.oldSlot);
    EXPECT_EQ(Update(&slots, newImage, Crc(newImage)), TARNVIK_SLOTS_OK);
    EXPECT_EQ(Id(Opened(slots)), Id(newImage));
    EXPECT_EQ(tarnvik_slots_seed(&slots), Crc(newImage));
    EXPECT_TRUE(flash.faults.empty()) << flash.faults.front();
    const std::vector<Operation> operations = flash.log;
    EXPECT_FALSE(operations.back().erase) << "the trailer is the last program";

    flash.bytes() = before;
    std::size_t cuts = 0;
    for (std::size_t index = 0; index < operations.size(); index++) {
        const Operation& operation = operations[index];
        const std::size_t span = operation.erase ? test.geometry.sectorSize : operation.data.size();
        unsigned char* const at = flash.bytes().data() + operation.offset;
        const std::vector<unsigned char> cells(at, at + span);
        for (const Cut& cut : CutsOf(operation, test.geometry)) {
            cut.leave(&flash, operation);
            cuts++;
            if (!StartsWith(config, &slots, oldImage)) {
                const std::string opened = Opened(slots);
                ADD_FAILURE() << "cut at operation " << index << " of " << operations.size() << " ("
                              << (operation.erase ? "erase" : "program") << " at "
                              << operation.offset << ", " << cut.what << "): a start opens "
                              << (opened.empty()       ? "nothing"
                                  : opened == newImage ? "the new image too early"
                                                       : "a mix of images");
                return cuts;
            }
            EXPECT_EQ(tarnvik_slots_seed(&slots), Crc(oldImage));
            std::copy(cells.begin(), cells.end(), at);
        }
        flash.Apply(operation);
    }
    EXPECT_EQ(Id(StartAndOpen(config, &slots)), Id(newImage));
    EXPECT_EQ(tarnvik_slots_active(&slots), 1 - test.oldSlot);
    EXPECT_EQ(tarnvik_slots_seed(&slots), Crc(newImage));
    return cuts;
}

const std::vector<PowerLossCase>& PowerLossCases() {
    static const std::vector<PowerLossCase> cases = {
        {"the first update, over an image that has no trailer", kNor, 64 * 1024, true,
         [](NorFlash* flash, const Geometry& geometry, const std::string& old) {
             Install(flash, geometry, 0, old, 0);
         },
         0},
        {"an update over an older committed image in slot B", kNor, 64 * 1024, true,
         [](NorFlash* flash, const Geometry& geometry, const std::string& old) {
             Install(flash, geometry, 0, old, 7);
             Install(flash, geometry, 1, ImageOfSize(64 * 1024, 3), 6);
         },
         0},
        {"an update into slot A, whose image has no trailer, while B is in use", kNor, 64 * 1024,
         true,
         [](NorFlash* flash, const Geometry& geometry, const std::string& old) {
             Install(flash, geometry, 0, ImageOfSize(64 * 1024, 4), 0);
             Install(flash, geometry, 1, old, 1);
         },
         1},
        {"a trailer over three programs of 8 bytes, with the module's own CRC-32", kSmallPages,
         3000, false,
         [](NorFlash* flash, const Geometry& geometry, const std::string& old) {
             Install(flash, geometry, 0, old, 2);
             Install(flash, geometry, 1, ImageOfSize(2000, 5), 1);
         },
         0},
    };
    return cases;
}

class PowerLoss : public testing::TestWithParam<std::size_t> {};

TEST_P(PowerLoss, EveryCutOfEveryEraseAndProgramLeavesTheWholeOldImageOrTheWholeNewOne) {
    const PowerLossCase& test = PowerLossCases()[GetParam()];
    const std::size_t cuts = CutEveryOperation(test);
    std::cout << test.name << ": " << cuts << " cuts\n";
    RecordProperty("cuts", static_cast<int>(cuts));
}

INSTANTIATE_TEST_SUITE_P(Slots, PowerLoss, testing::Range<std::size_t>(0, 4));

// ---- updates and their refusals ---------------------------------------------------------------

// Slot A holds `oldImage` with a trailer, slot B is erased; started.
struct Device {
    NorFlash flash{kNor};
    tarnvik_slots_config config;
    tarnvik_slots slots;
    std::string oldImage = ImageOfSize(20000, 1);
    std::string newImage = ImageOfSize(30000, 2);

    Device() {
        Install(&flash, kNor, 0, oldImage, 1);
        config = flash.Config();
        EXPECT_EQ(tarnvik_slots_start(&slots, &config), TARNVIK_SLOTS_OK);
    }
    // What the device serves now, and what it would serve after a reset.
    void ExpectServing(const std::string& image) {
        EXPECT_EQ(Id(Opened(slots)), Id(image));
        EXPECT_EQ(tarnvik_slots_seed(&slots), Crc(image));
        tarnvik_slots fresh;
        EXPECT_EQ(Id(StartAndOpen(config, &fresh)), Id(image));
    }
};

TEST(Slots, AnUpdateSwitchesWithoutAResetAndEachUpdateTakesTheOtherSlot) {
    Device device;
    EXPECT_EQ(tarnvik_slots_active(&device.slots), TARNVIK_SLOT_A);
    ASSERT_EQ(Update(&device.slots, device.newImage, Crc(device.newImage)), TARNVIK_SLOTS_OK);
    EXPECT_EQ(tarnvik_slots_active(&device.slots), TARNVIK_SLOT_B);
    device.ExpectServing(device.newImage);
    // The old slot stays as it was until the next update needs it.
    EXPECT_EQ(0, std::memcmp(device.flash.bytes().data(), device.oldImage.data(),
                             device.oldImage.size()));
    const std::string third = ImageOfSize(25000, 3);
    ASSERT_EQ(Update(&device.slots, third, Crc(third), 7), TARNVIK_SLOTS_OK);
    EXPECT_EQ(tarnvik_slots_active(&device.slots), TARNVIK_SLOT_A);
    device.ExpectServing(third);
    EXPECT_TRUE(device.flash.faults.empty()) << device.flash.faults.front();
}

TEST(Slots, EveryRefusalLeavesTheOldImageServedAndTheNextUpdateWorks) {
    struct Case {
        const char* what;
        std::function<tarnvik_slots_status(Device*)> attempt;
        tarnvik_slots_status expected;
    };
    const std::vector<Case> cases = {
        {"an image larger than a slot holds",
         [](Device* device) {
             return tarnvik_slots_begin(&device->slots, kNor.slotSize - kNor.pageSize + 1, 0);
         },
         TARNVIK_SLOTS_TOO_BIG},
        {"a wrong CRC-32",
         [](Device* device) {
             return Update(&device->slots, device->newImage, Crc(device->newImage) ^ 1u);
         },
         TARNVIK_SLOTS_WRONG_CRC},
        {"bytes that are no image, with their own CRC-32",
         [](Device* device) {
             std::string broken = device->newImage;
             broken[8] = 9; // more entries than the table holds
             return Update(&device->slots, broken, Crc(broken));
         },
         TARNVIK_SLOTS_IMAGE_INVALID},
        {"fewer bytes than a header",
         [](Device* device) { return tarnvik_slots_begin(&device->slots, 11, 0); },
         TARNVIK_SLOTS_IMAGE_INVALID},
        {"an upload cut short",
         [](Device* device) {
             std::size_t taken = 0;
             tarnvik_slots_begin(&device->slots,
                                 static_cast<std::uint32_t>(device->newImage.size()),
                                 Crc(device->newImage));
             tarnvik_slots_write(&device->slots, device->newImage.data(), 5000, &taken);
             return tarnvik_slots_finish(&device->slots);
         },
         TARNVIK_SLOTS_TRUNCATED},
        {"more bytes than announced",
         [](Device* device) {
             std::size_t taken = 0;
             tarnvik_slots_begin(&device->slots, 1000, 0);
             return tarnvik_slots_write(&device->slots, device->newImage.data(), 1001, &taken);
         },
         TARNVIK_SLOTS_TOO_LONG},
        {"a second upload while one is received",
         [](Device* device) {
             tarnvik_slots_begin(&device->slots, 1000, 0);
             const tarnvik_slots_status second = tarnvik_slots_begin(&device->slots, 1000, 0);
             tarnvik_slots_abort(&device->slots);
             return second;
         },
         TARNVIK_SLOTS_IN_PROGRESS},
        {"an upload while a body still points into the slot it needs",
         [](Device* device) {
             tarnvik_slots_hold(&device->slots, TARNVIK_SLOT_B);
             tarnvik_slots_hold(&device->slots, TARNVIK_SLOT_B);
             tarnvik_slots_release(&device->slots, TARNVIK_SLOT_B);
             const tarnvik_slots_status held = tarnvik_slots_begin(&device->slots, 1000, 0);
             tarnvik_slots_release(&device->slots, TARNVIK_SLOT_B);
             return held;
         },
         TARNVIK_SLOTS_SLOT_IN_USE},
        {"a FLASH that fails a program",
         [](Device* device) {
             device->flash.failAt = static_cast<long>(device->flash.log.size()) + 20;
             return Update(&device->slots, device->newImage, Crc(device->newImage));
         },
         TARNVIK_SLOTS_FLASH_FAILED},
        {"a FLASH that fails the first erase",
         [](Device* device) {
             device->flash.failAt = static_cast<long>(device->flash.log.size());
             return Update(&device->slots, device->newImage, Crc(device->newImage));
         },
         TARNVIK_SLOTS_FLASH_FAILED},
        {"a FLASH that fails the trailer's program",
         [](Device* device) {
             Device rehearsal;
             Update(&rehearsal.slots, rehearsal.newImage, Crc(rehearsal.newImage));
             device->flash.failAt = static_cast<long>(rehearsal.flash.log.size()) - 1;
             return Update(&device->slots, device->newImage, Crc(device->newImage));
         },
         TARNVIK_SLOTS_FLASH_FAILED},
        {"bytes without a begin",
         [](Device* device) {
             std::size_t taken = 0;
             return tarnvik_slots_write(&device->slots, "x", 1, &taken);
         },
         TARNVIK_SLOTS_NOT_STARTED},
        {"a finish without a begin",
         [](Device* device) { return tarnvik_slots_finish(&device->slots); },
         TARNVIK_SLOTS_NOT_STARTED},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        Device device;
        const tarnvik_slots_status status = test.attempt(&device);
        EXPECT_EQ(status, test.expected) << tarnvik_slots_status_text(status);
        device.ExpectServing(device.oldImage);
        device.flash.failAt = -1;
        EXPECT_EQ(Update(&device.slots, device.newImage, Crc(device.newImage)), TARNVIK_SLOTS_OK);
        device.ExpectServing(device.newImage);
        EXPECT_TRUE(device.flash.faults.empty()) << device.flash.faults.front();
    }
}

TEST(Slots, TheSlotLeftBehindIsNotErasedWhileHeldAndIsOnceReleased) {
    Device device;
    // A body of the old image is being sent when the update switches.
    tarnvik_slots_hold(&device.slots, TARNVIK_SLOT_A);
    ASSERT_EQ(Update(&device.slots, device.newImage, Crc(device.newImage)), TARNVIK_SLOTS_OK);
    const std::string third = ImageOfSize(10000, 3);
    EXPECT_EQ(Update(&device.slots, third, Crc(third)), TARNVIK_SLOTS_SLOT_IN_USE);
    EXPECT_EQ(0, std::memcmp(device.flash.bytes().data(), device.oldImage.data(),
                             device.oldImage.size()));
    tarnvik_slots_release(&device.slots, TARNVIK_SLOT_A);
    EXPECT_EQ(Update(&device.slots, third, Crc(third)), TARNVIK_SLOTS_OK);
    device.ExpectServing(third);
}

TEST(Slots, AFlashThatAnswersBusyIsAskedAgainFromTheMainLoopWithTheSameOperation) {
    Device device;
    device.flash.busyAnswers = 3;
    const tarnvik_slots_status begun = tarnvik_slots_begin(
        &device.slots, static_cast<std::uint32_t>(device.newImage.size()), Crc(device.newImage));
    ASSERT_EQ(begun, TARNVIK_SLOTS_OK);
    // While the first erase is busy, no byte is taken and the old image is served.
    std::size_t taken = 99;
    EXPECT_EQ(tarnvik_slots_write(&device.slots, device.newImage.data(), 10, &taken),
              TARNVIK_SLOTS_BUSY);
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(tarnvik_slots_poll(&device.slots), TARNVIK_SLOTS_BUSY);
    EXPECT_EQ(Id(Opened(device.slots)), Id(device.oldImage));
    tarnvik_slots_abort(&device.slots);
    EXPECT_EQ(Update(&device.slots, device.newImage, Crc(device.newImage), 333), TARNVIK_SLOTS_OK);
    device.ExpectServing(device.newImage);
    EXPECT_TRUE(device.flash.faults.empty()) << device.flash.faults.front();
}

TEST(Slots, AStartChoosesTheHigherSequenceAndIgnoresATrailerWhoseFieldsDoNotCheck) {
    NorFlash flash(kNor);
    const std::string a = ImageOfSize(5000, 1);
    const std::string b = ImageOfSize(6000, 2);
    Install(&flash, kNor, 0, a, 4);
    Install(&flash, kNor, 1, b, 5);
    const tarnvik_slots_config config = flash.Config(false);
    tarnvik_slots slots;
    EXPECT_EQ(Id(StartAndOpen(config, &slots)), Id(b));
    // A torn sequence number reads higher than the one written; the trailer's CRC refuses it.
    const std::uint32_t sequenceAt =
        flash.SlotOffset(0) + kNor.slotSize - TARNVIK_SLOT_TRAILER_SIZE + 8;
    flash.bytes()[sequenceAt + 3] = 0x7F;
    EXPECT_EQ(Id(StartAndOpen(config, &slots)), Id(b));
    // With the other trailer gone too, no slot has one that checks: slot A's image opens alone.
    flash.bytes()[flash.SlotOffset(1) + kNor.slotSize - 1] ^= 0x01;
    EXPECT_EQ(Id(StartAndOpen(config, &slots)), Id(a));
    EXPECT_EQ(tarnvik_slots_seed(&slots), Crc(a));
    // An image whose bytes differ from its trailer's CRC-32 is never used.
    Install(&flash, kNor, 1, b, 6);
    flash.bytes()[flash.SlotOffset(1) + 4000] ^= 0x10;
    EXPECT_EQ(Id(StartAndOpen(config, &slots)), Id(""));
    EXPECT_EQ(tarnvik_slots_start(&slots, &config), TARNVIK_SLOTS_NO_IMAGE);
}

// One of two slots damaged, as bit rot or a forged trailer leave it: a start opens a committed
// image whole, the other slot's when this one's is not intact, and never bytes that were not
// committed.
TEST(Slots, AStartOverADamagedSlotOpensAWholeCommittedImage) {
    const std::string images[2] = {ImageOfSize(3000, 1), ImageOfSize(3500, 2)};
    const std::uint32_t trailerAt = kNor.slotSize - TARNVIK_SLOT_TRAILER_SIZE;
    std::uint32_t random = 12345;
    const auto next = [&random](std::uint32_t below) {
        random = random * 1103515245u + 12345u;
        return (random >> 8) % below;
    };
    std::size_t opened[3] = {0, 0, 0};
    for (int round = 0; round < 3000; round++) {
        NorFlash flash(kNor);
        Install(&flash, kNor, 0, images[0], 3);
        Install(&flash, kNor, 1, images[1], 4);
        const int slot = static_cast<int>(next(2));
        unsigned char* base = flash.bytes().data() + flash.SlotOffset(slot);
        if (round % 2 == 0) {
            // A few bits flipped, in the trailer, the image's head or anywhere in the image.
            const std::uint32_t flips = 1 + next(4);
            for (std::uint32_t i = 0; i < flips; i++) {
                const std::uint32_t region = next(3);
                const std::uint32_t at = region == 0   ? trailerAt + next(TARNVIK_SLOT_TRAILER_SIZE)
                                         : region == 1 ? next(64)
                                                       : next(3000);
                base[at] ^= static_cast<unsigned char>(1u << next(8));
            }
        } else {
            // A trailer whose own CRC holds over made-up fields.
            unsigned char* trailer = base + trailerAt;
            const std::uint32_t field = 8 + 4 * next(3);
            tarnvik_write_u32(trailer + field, next(2) == 0 ? next(8000) : random);
            tarnvik_write_u32(trailer + TARNVIK_SLOT_TRAILER_CRC_OFFSET,
                              tarnvik_crc32(0, trailer, TARNVIK_SLOT_TRAILER_CRC_OFFSET));
        }
        const tarnvik_slots_config config = flash.Config(false);
        tarnvik_slots slots;
        const std::string image = StartAndOpen(config, &slots);
        const bool untouched[2] = {
            std::memcmp(flash.bytes().data(), images[0].data(), images[0].size()) == 0,
            std::memcmp(flash.bytes().data() + flash.SlotOffset(1), images[1].data(),
                        images[1].size()) == 0};
        if (image.empty()) {
            opened[2]++;
            continue;
        }
        const int which = image == images[0] ? 0 : 1;
        ASSERT_TRUE(image == images[which] && untouched[which])
            << "round " << round << ": a start opened bytes that were never committed";
        opened[which]++;
    }
    // The slot left alone always opens, and both outcomes were met: the damage was not all of one
    // kind.
    EXPECT_EQ(opened[2], 0u);
    EXPECT_GT(opened[0], 0u);
    EXPECT_GT(opened[1], 0u);
}

TEST(Slots, AGeometryThatDoesNotHoldTogetherIsRefused) {
    NorFlash flash(kNor);
    const tarnvik_slots_config good = flash.Config();
    const std::vector<std::function<void(tarnvik_slots_config*)>> breaks = {
        [](tarnvik_slots_config* config) { config->slot[1] = config->slot[0] + 4096; },
        [](tarnvik_slots_config* config) { config->sector_size = 4000; },
        [](tarnvik_slots_config* config) { config->slot_size = 4096 * 17 + 1; },
        [](tarnvik_slots_config* config) { config->page_size = 0; },
        [](tarnvik_slots_config* config) { config->page_buffer = nullptr; },
        [](tarnvik_slots_config* config) { config->program_page = nullptr; },
        [](tarnvik_slots_config* config) {
            config->page_size = config->sector_size = config->slot_size = 16;
        },
    };
    for (std::size_t i = 0; i < breaks.size(); i++) {
        tarnvik_slots_config config = good;
        breaks[i](&config);
        tarnvik_slots slots;
        EXPECT_EQ(tarnvik_slots_start(&slots, &config), TARNVIK_SLOTS_BAD_CONFIG) << i;
        EXPECT_EQ(tarnvik_slots_begin(&slots, 1000, 0), TARNVIK_SLOTS_BAD_CONFIG) << i;
        EXPECT_EQ(tarnvik_slots_image(&slots)->file_count, 0u);
    }
}

TEST(Slots, ACallWithANullArgumentGivesItsFailureAnswer) {
    Device device;
    std::size_t taken = 0;
    EXPECT_EQ(tarnvik_slots_start(nullptr, &device.config), TARNVIK_SLOTS_BAD_CONFIG);
    EXPECT_EQ(tarnvik_slots_begin(nullptr, 1000, 0), TARNVIK_SLOTS_BAD_CONFIG);
    EXPECT_EQ(tarnvik_slots_write(nullptr, "x", 1, &taken), TARNVIK_SLOTS_NOT_STARTED);
    ASSERT_EQ(tarnvik_slots_begin(&device.slots, 1000, 0), TARNVIK_SLOTS_OK);
    EXPECT_EQ(tarnvik_slots_write(&device.slots, "x", 1, nullptr), TARNVIK_SLOTS_NOT_STARTED);
    EXPECT_EQ(tarnvik_slots_write(&device.slots, nullptr, 1, &taken), TARNVIK_SLOTS_NOT_STARTED);
    EXPECT_EQ(tarnvik_slots_write(&device.slots, nullptr, 0, &taken), TARNVIK_SLOTS_OK);
    EXPECT_EQ(tarnvik_slots_finish(nullptr), TARNVIK_SLOTS_NOT_STARTED);
    EXPECT_EQ(tarnvik_slots_poll(nullptr), TARNVIK_SLOTS_OK);
    tarnvik_slots_abort(nullptr);
    tarnvik_slots_hold(nullptr, TARNVIK_SLOT_A);
    tarnvik_slots_hold(&device.slots, 2);
    tarnvik_slots_release(nullptr, TARNVIK_SLOT_A);
    EXPECT_EQ(tarnvik_slots_image(nullptr), nullptr);
    EXPECT_EQ(tarnvik_slots_active(nullptr), TARNVIK_SLOT_NONE);
    EXPECT_EQ(tarnvik_slots_seed(nullptr), 0u);
    device.ExpectServing(device.oldImage);
}

TEST(Crc32, IsZlibsInOnePieceAndInMany) {
    const std::string bytes = tarnvik_test::PatternBytes(10007, 9);
    EXPECT_EQ(tarnvik_crc32(0, bytes.data(), bytes.size()), Crc(bytes));
    EXPECT_EQ(tarnvik_crc32(tarnvik_crc32(0, bytes.data(), 3), bytes.data() + 3, bytes.size() - 3),
              Crc(bytes));
    EXPECT_EQ(tarnvik_crc32(0, "123456789", 9), 0xCBF43926u);
}

} // namespace
