// A simulated NOR FLASH for the image slots' tests: an erase sets a sector to 0xFF, a program can
// only clear bits; images of a given size, trailers, and the cut of every erase and program of an
// update in every way a cut can leave the cells (CutEveryOperation), however the update arrives.
#ifndef TARNVIK_TESTS_SLOTS_SIMULATED_NOR_HPP
#define TARNVIK_TESTS_SLOTS_SIMULATED_NOR_HPP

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

namespace slots_test {

struct Geometry {
    std::uint32_t slotSize;
    std::uint32_t sectorSize;
    std::uint32_t pageSize;
};

// 64 KiB images on a FLASH of 4 KiB sectors and 256-byte pages, as a serial NOR has.
constexpr Geometry kNor{17 * 4096, 4096, 256};
// An internal FLASH that programs 8 bytes at a time: the trailer takes three programs.
constexpr Geometry kSmallPages{8 * 512, 512, 8};

inline std::uint32_t ZlibCrc32(std::uint32_t crc, const void* bytes, std::size_t length) {
    return static_cast<std::uint32_t>(
        crc32(crc, static_cast<const Bytef*>(bytes), static_cast<uInt>(length)));
}

// zlib's CRC-32 of whole slots remembered, for the starts after each cut: every one of them reads
// the old image's 64 KiB whole again, which dominates the test. A remembered CRC is given only for
// the very bytes it was computed over.
inline std::uint32_t RememberingCrc32(std::uint32_t crc, const void* bytes, std::size_t length) {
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
inline std::string ImageOfSize(std::size_t size, std::uint32_t seed) {
    const std::string page = "<p>site " + std::to_string(seed) + "</p>";
    // The head, the names "a.bin" and "index.htm" and the page take this much.
    const std::size_t fixed = 12 + 2 * 12 + 6 + 10 + page.size();
    return hand_made::BuildImage(
        {{"index.htm", page}, {"a.bin", tarnvik_test::PatternBytes(size - fixed, seed)}});
}

inline std::string TrailerFor(const std::string& image, std::uint32_t sequence) {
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
inline void Install(NorFlash* flash, const Geometry& geometry, int slot, const std::string& image,
                    std::uint32_t sequence) {
    flash->Put(slot, 0, image);
    if (sequence != 0) {
        flash->Put(slot, geometry.slotSize - TARNVIK_SLOT_TRAILER_SIZE,
                   TrailerFor(image, sequence));
    }
}

// What a fresh start opens: the image's bytes, or "" when it opens none.
inline std::string Opened(const tarnvik_slots& slots) {
    const tarnvik_image* image = tarnvik_slots_image(&slots);
    if (tarnvik_slots_active(&slots) == TARNVIK_SLOT_NONE) {
        return "";
    }
    return std::string(reinterpret_cast<const char*>(image->base), image->size);
}

inline std::string StartAndOpen(const tarnvik_slots_config& config, tarnvik_slots* slots) {
    if (tarnvik_slots_start(slots, &config) != TARNVIK_SLOTS_OK) {
        return "";
    }
    return Opened(*slots);
}

// Whether a fresh start opens `image`, compared where it lies.
inline bool StartsWith(const tarnvik_slots_config& config, tarnvik_slots* slots,
                       const std::string& image) {
    const tarnvik_image* opened = tarnvik_slots_image(slots);
    return tarnvik_slots_start(slots, &config) == TARNVIK_SLOTS_OK &&
           opened->size == image.size() &&
           std::memcmp(opened->base, image.data(), image.size()) == 0;
}

// Receives `image` as an update in pieces of `piece` bytes, offering again what the FLASH held
// back, as a transport does from its main loop. The last answer is returned.
inline tarnvik_slots_status Update(tarnvik_slots* slots, const std::string& image,
                                   std::uint32_t crc, std::size_t piece = 1000) {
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

inline std::uint32_t Crc(const std::string& bytes) {
    return ZlibCrc32(0, bytes.data(), bytes.size());
}

// An image as a failure shows it: its length and CRC-32 rather than 64 KiB of bytes.
inline tarnvik_slots_status DeliverToTheSlots(tarnvik_slots* slots, const std::string& image) {
    return Update(slots, image, Crc(image));
}

inline std::string Id(const std::string& image) {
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

inline std::vector<Cut> CutsOf(const Operation& operation, const Geometry& geometry) {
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
// How an update reaches the slots: `image` received whole, its last answer returned.
using Deliver = std::function<tarnvik_slots_status(tarnvik_slots*, const std::string& image)>;

// The update as the slots module's own calls receive it, in pieces of 1,000 bytes.
inline tarnvik_slots_status DeliverToTheSlots(tarnvik_slots* slots, const std::string& image);

inline std::size_t CutEveryOperation(const PowerLossCase& test,
                                     const Deliver& deliver = DeliverToTheSlots) {
    const std::string oldImage = ImageOfSize(test.imageSize, 1);
    const std::string newImage = ImageOfSize(test.imageSize, 2);
    NorFlash flash(test.geometry);
    test.before(&flash, test.geometry, oldImage);
    const std::vector<unsigned char> before = flash.bytes();
    const tarnvik_slots_config config = flash.Config(test.zlibCrc);

    tarnvik_slots slots;
    EXPECT_EQ(Id(StartAndOpen(config, &slots)), Id(oldImage));
    EXPECT_EQ(tarnvik_slots_active(&slots), test.oldSlot);
    EXPECT_EQ(deliver(&slots, newImage), TARNVIK_SLOTS_OK);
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
} // namespace slots_test

#endif
