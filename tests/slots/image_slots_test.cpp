// The two image slots on a simulated NOR FLASH: an erase sets a sector to 0xFF, a program can only
// clear bits. The update is cut at every erase and every program, in every way a cut can leave
// the cells, and a fresh start must then open the complete old image or the complete new one.
#include "simulated_nor.hpp"

#include <tarnvik/crc32.h>
#include <tarnvik/image_slots.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace slots_test;

// The table is a function-local static, built on the first call, so the reference a test takes
// into it stays valid to the end of the run. Each case sets up the FLASH before the update and
// names the slot that holds the old image; CutEveryOperation expects the new one in the other
// slot.
const std::vector<PowerLossCase>& PowerLossCases() {
    static const std::vector<PowerLossCase> cases = {
        {"the first update, over an image that has no trailer", kNor, 64 * 1024, true,
         [](NorFlash* flash, const Geometry& geometry, const std::string& old) {
             // Sequence 0 makes Install write no trailer, and slot B stays erased. After every cut
             // the start therefore has to find the old image without a trailer to point at it.
             Install(flash, geometry, 0, old, 0);
         },
         0},
        {"an update over an older committed image in slot B", kNor, 64 * 1024, true,
         [](NorFlash* flash, const Geometry& geometry, const std::string& old) {
             // Slot A's 7 beats slot B's 6, so A is the old image and the update overwrites B. B's
             // image uses seed 3, while the old and new images use 1 and 2, so opening the
             // outdated one cannot pass for either.
             Install(flash, geometry, 0, old, 7);
             Install(flash, geometry, 1, ImageOfSize(64 * 1024, 3), 6);
         },
         0},
        {"an update into slot A, whose image has no trailer, while B is in use", kNor, 64 * 1024,
         true,
         [](NorFlash* flash, const Geometry& geometry, const std::string& old) {
             // The committed image in B has to win over the bare one in A, even though A holds an
             // image that opens by itself when no trailer checks.
             Install(flash, geometry, 0, ImageOfSize(64 * 1024, 4), 0);
             Install(flash, geometry, 1, old, 1);
         },
         1},
        {"a trailer over three programs of 8 bytes, with the module's own CRC-32", kSmallPages,
         3000, false,
         [](NorFlash* flash, const Geometry& geometry, const std::string& old) {
             // With 8-byte pages the trailer is written in three operations, so cuts also fall
             // between its parts. A 3000-byte image fits the 4096-byte slot with room left for the
             // trailer.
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
    // The checks are made inside CutEveryOperation, which puts the cells back after each cut. An
    // erase is cut in 3 ways and a program in two per byte: 512 for a 256-byte page, 16 for an
    // 8-byte one. It returns at the first cut that opens anything but the old image, so a failing
    // case reports a smaller count.
    const std::size_t cuts = CutEveryOperation(test);
    std::cout << test.name << ": " << cuts << " cuts\n";
    RecordProperty("cuts", static_cast<int>(cuts));
}

// The range excludes its end, giving indexes 0 to 3, one for each entry of PowerLossCases. The end
// has to change with the table: too low leaves a case out, too high indexes past the vector.
INSTANTIATE_TEST_SUITE_P(Slots, PowerLoss, testing::Range<std::size_t>(0, 4));

TEST(Slots, AnUpdateSwitchesWithoutAResetAndEachUpdateTakesTheOtherSlot) {
    Device device;
    EXPECT_EQ(tarnvik_slots_active(&device.slots), TARNVIK_SLOT_A);
    ASSERT_EQ(Update(&device.slots, device.newImage, Crc(device.newImage)), TARNVIK_SLOTS_OK);
    EXPECT_EQ(tarnvik_slots_active(&device.slots), TARNVIK_SLOT_B);
    device.ExpectServing(device.newImage);
    // The old slot stays as it was until the next update needs it.
    EXPECT_EQ(0, std::memcmp(device.flash.bytes().data(), device.oldImage.data(),
                             device.oldImage.size()));
    // Pieces of 7 bytes do not divide a 256-byte page: 36 of them make 252 bytes, and the next one
    // straddles the page's end. The module has to carry the remainder over to the next page.
    const std::string third = ImageOfSize(25000, 3);
    ASSERT_EQ(Update(&device.slots, third, Crc(third), 7), TARNVIK_SLOTS_OK);
    EXPECT_EQ(tarnvik_slots_active(&device.slots), TARNVIK_SLOT_A);
    device.ExpectServing(third);
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(device.flash.faults.empty()) << device.flash.faults.front();
}

// Each attempt runs on a Device of its own and returns the answer under test. The loop below then
// updates the same Device again, so an attempt must leave no upload open and no hold behind.
TEST(Slots, EveryRefusalLeavesTheOldImageServedAndTheNextUpdateWorks) {
    struct Case {
        const char* what;
        std::function<tarnvik_slots_status(Device*)> attempt;
        tarnvik_slots_status expected;
    };
    const std::vector<Case> cases = {
        {"an image larger than a slot holds",
         [](Device* device) {
             // 69,632 - 256 + 1 = 69,377 bytes, one more than leaves a whole page at the slot's
             // end for the trailer.
             return tarnvik_slots_begin(&device->slots, kNor.slotSize - kNor.pageSize + 1, 0);
         },
         TARNVIK_SLOTS_TOO_BIG},
        {"a wrong CRC-32",
         [](Device* device) {
             // Flipping one bit guarantees a CRC that differs from the right one, whatever the
             // image is.
             return Update(&device->slots, device->newImage, Crc(device->newImage) ^ 1u);
         },
         TARNVIK_SLOTS_WRONG_CRC},
        {"bytes that are no image, with their own CRC-32",
         [](Device* device) {
             std::string broken = device->newImage;
             broken[8] = 9; // more entries than the table holds
             // The CRC is taken after the change, so it matches the bytes received and the refusal
             // has to come from the check of the image itself.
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
             // The extra byte comes in the same call as the announced ones. Nothing aborts here,
             // so the refusal has to end the upload itself, or the loop's next update would be
             // answered IN_PROGRESS.
             return tarnvik_slots_write(&device->slots, device->newImage.data(), 1001, &taken);
         },
         TARNVIK_SLOTS_TOO_LONG},
        {"a second upload while one is received",
         [](Device* device) {
             tarnvik_slots_begin(&device->slots, 1000, 0);
             const tarnvik_slots_status second = tarnvik_slots_begin(&device->slots, 1000, 0);
             // The refused begin leaves the first upload open; without this abort the loop's next
             // update would be refused as well.
             tarnvik_slots_abort(&device->slots);
             return second;
         },
         TARNVIK_SLOTS_IN_PROGRESS},
        {"an upload while a body still points into the slot it needs",
         [](Device* device) {
             // Two holds and one release leave one hold, so the begin is refused only if holds are
             // counted rather than kept as a flag. The last release brings the count back to zero
             // for the loop's update.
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
             // Install writes the cells directly, so a new Device's log is empty and this names
             // operation 20, counted from 0. A failed operation changes no cells and is not
             // logged, so the count stays there and later operations fail too until failAt is
             // reset.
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
             // The rehearsal does the same update on an identical Device to learn how many
             // operations it takes. The trailer is the last one, so its index is the log's size
             // less one: after 100 operations, 99.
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
        // This has to come before the next update: the log still stands at the failing index, so
        // the FLASH would refuse again.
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
    // The hold on A does not stop this update, which goes into B. The third image needs A, so it
    // is the one refused, and the comparison after it shows that A's old bytes were not erased.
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
    // Each operation answers BUSY three times and is done when asked for the fourth time.
    device.flash.busyAnswers = 3;
    const tarnvik_slots_status begun = tarnvik_slots_begin(
        &device.slots, static_cast<std::uint32_t>(device.newImage.size()), Crc(device.newImage));
    ASSERT_EQ(begun, TARNVIK_SLOTS_OK);
    // While the first erase is busy, no byte is taken and the old image is served.
    std::size_t taken = 99;
    EXPECT_EQ(tarnvik_slots_write(&device.slots, device.newImage.data(), 10, &taken),
              TARNVIK_SLOTS_BUSY);
    // The variable started at 99, so a 0 shows that the call wrote the count and did not just
    // leave it alone.
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(tarnvik_slots_poll(&device.slots), TARNVIK_SLOTS_BUSY);
    EXPECT_EQ(Id(Opened(device.slots)), Id(device.oldImage));
    tarnvik_slots_abort(&device.slots);
    EXPECT_EQ(Update(&device.slots, device.newImage, Crc(device.newImage), 333), TARNVIK_SLOTS_OK);
    device.ExpectServing(device.newImage);
    // While busy, the simulated FLASH compares each request with the pending one and records a
    // fault when the kind, offset or data differ. An empty list is what shows that the same
    // operation was repeated.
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
    // Writing through bytes() bypasses the FLASH's rules, so bits can be set as well as cleared
    // and no fault is recorded.
    flash.bytes()[sequenceAt + 3] = 0x7F;
    EXPECT_EQ(Id(StartAndOpen(config, &slots)), Id(b));
    // With the other trailer gone too, no slot has one that checks: slot A's image opens alone.
    flash.bytes()[flash.SlotOffset(1) + kNor.slotSize - 1] ^= 0x01;
    EXPECT_EQ(Id(StartAndOpen(config, &slots)), Id(a));
    // Without a trailer that checks, the seed still has to be the CRC-32 of the image's own bytes.
    EXPECT_EQ(tarnvik_slots_seed(&slots), Crc(a));
    // An image whose bytes differ from its trailer's CRC-32 is never used.
    Install(&flash, kNor, 1, b, 6);
    flash.bytes()[flash.SlotOffset(1) + 4000] ^= 0x10;
    // Slot B's trailer is good but its image is not. Slot A's image is intact, yet its trailer is
    // still the torn one, so it is not opened in B's place.
    EXPECT_EQ(Id(StartAndOpen(config, &slots)), Id(""));
    // StartAndOpen gives "" for every failed start, so the status is checked separately.
    EXPECT_EQ(tarnvik_slots_start(&slots, &config), TARNVIK_SLOTS_NO_IMAGE);
}

// One of two slots damaged, as bit rot or a forged trailer leave it: a start opens a committed
// image whole, the other slot's when this one's is not intact, and never bytes that were not
// committed.
TEST(Slots, AStartOverADamagedSlotOpensAWholeCommittedImage) {
    const std::string images[2] = {ImageOfSize(3000, 1), ImageOfSize(3500, 2)};
    const std::uint32_t trailerAt = kNor.slotSize - TARNVIK_SLOT_TRAILER_SIZE;
    std::uint32_t random = 12345;
    // A fixed seed makes every run do the same damage, so a failing round number can be
    // reproduced. The arithmetic wraps at 32 bits, and the shift drops the lowest bits, which
    // repeat soonest in such a generator. The argument must not be 0.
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
                // Two flips can hit the same bit and cancel out. The round then has no damage, and
                // slot B opens with its higher sequence, 4 over 3.
                base[at] ^= static_cast<unsigned char>(1u << next(8));
            }
        } else {
            // A trailer whose own CRC holds over made-up fields.
            unsigned char* trailer = base + trailerAt;
            // Offset 8, 12 or 16: one of the three fields between the magic and the trailer's own
            // CRC. The new value is either below 8000, near a believable length or sequence, or a
            // full 32-bit number.
            const std::uint32_t field = 8 + 4 * next(3);
            tarnvik_write_u32(trailer + field, next(2) == 0 ? next(8000) : random);
            // The CRC is computed again after the field is changed, so the trailer checks and only
            // its contents can give it away.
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
        // Anything that is not the first image is taken for the second, and the assertion then
        // compares it in full, so a shortened or mixed image fails there. The slot's image bytes
        // must also be unchanged; a changed trailer alone does not count against it.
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
            // A 16-byte slot divides evenly into sectors and pages but is too small for a trailer,
            // whose fields run past byte 16.
            config->page_size = config->sector_size = config->slot_size = 16;
        },
    };
    for (std::size_t i = 0; i < breaks.size(); i++) {
        // Each round starts from a copy of the good configuration, so only one break is tested at
        // a time.
        tarnvik_slots_config config = good;
        breaks[i](&config);
        tarnvik_slots slots;
        EXPECT_EQ(tarnvik_slots_start(&slots, &config), TARNVIK_SLOTS_BAD_CONFIG) << i;
        // A refused start still has to leave the slots in a defined state: a begin repeats the
        // refusal, and the image can be read and has no files.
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
    // The upload has to be open here. Without it the next two writes would answer NOT_STARTED
    // anyway, and their null arguments would go untested.
    ASSERT_EQ(tarnvik_slots_begin(&device.slots, 1000, 0), TARNVIK_SLOTS_OK);
    EXPECT_EQ(tarnvik_slots_write(&device.slots, "x", 1, nullptr), TARNVIK_SLOTS_NOT_STARTED);
    EXPECT_EQ(tarnvik_slots_write(&device.slots, nullptr, 1, &taken), TARNVIK_SLOTS_NOT_STARTED);
    // A null pointer is accepted when the length is 0, since no byte is read.
    EXPECT_EQ(tarnvik_slots_write(&device.slots, nullptr, 0, &taken), TARNVIK_SLOTS_OK);
    EXPECT_EQ(tarnvik_slots_finish(nullptr), TARNVIK_SLOTS_NOT_STARTED);
    EXPECT_EQ(tarnvik_slots_poll(nullptr), TARNVIK_SLOTS_OK);
    tarnvik_slots_abort(nullptr);
    tarnvik_slots_hold(nullptr, TARNVIK_SLOT_A);
    // Slots are numbered 0 and 1, so 2 has to be ignored. These calls return nothing; the test
    // shows only that they come back and that the old image is still served afterwards.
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
    // Passing the first result in as the starting value continues the CRC: 3 bytes and then the
    // other 10,004 must equal all 10,007 at once.
    EXPECT_EQ(tarnvik_crc32(tarnvik_crc32(0, bytes.data(), 3), bytes.data() + 3, bytes.size() - 3),
              Crc(bytes));
    // This is the standard check value of CRC-32, so the result is also pinned without relying on
    // zlib.
    EXPECT_EQ(tarnvik_crc32(0, "123456789", 9), 0xCBF43926u);
}

} // namespace
