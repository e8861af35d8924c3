// The update receiver on the simulated NOR FLASH: an update file taken as a server's streamed
// body, split anywhere, through a FLASH that answers busy; every bad body refused with its status
// and the old image still served; and the update cut at every erase and program.
#include "simulated_nor.hpp"

#include <tarnvik/update_file.h>
#include <tarnvik/update_receiver.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace slots_test;

// The bytes an image may take in a slot of kNor: all but the trailer's page.
constexpr std::uint32_t kCapacity = kNor.slotSize - kNor.pageSize;

// An update file: the header for `image` (whose CRC-32 and length may be given otherwise), then
// the image.
std::string UpdateFileOf(const std::string& image, std::uint32_t crc, std::uint32_t length) {
    unsigned char header[TARNVIK_UPDATE_HEADER_SIZE];
    tarnvik_write_update_header(header, length, crc);
    return std::string(reinterpret_cast<const char*>(header), sizeof(header)) + image;
}

std::string UpdateFileOf(const std::string& image) {
    return UpdateFileOf(image, Crc(image), static_cast<std::uint32_t>(image.size()));
}

// The firmware's side of the receiver: the server's check that nothing reads the slot an upload
// would erase, and the switch it is told of.
struct Server {
    bool slotRead = false;
    int switches = 0;
    std::string switchedTo;
    tarnvik_update_config config{};
    tarnvik_update_receiver receiver{};

    explicit Server(tarnvik_slots* slots) {
        config.slots = slots;
        config.in_use = [](void* context, const unsigned char*, std::uint32_t) {
            return static_cast<Server*>(context)->slotRead ? 1 : 0;
        };
        config.switched = [](void* context, const tarnvik_slots* switched) {
            Server* server = static_cast<Server*>(context);
            server->switches++;
            server->switchedTo = Opened(*switched);
        };
        config.context = this;
        tarnvik_update_init(&receiver, &config);
    }
};

// How a body reaches the receiver: begin with its length, then pieces of `piece` bytes; what a
// piece does not take is offered again after a turn of the main loop (tarnvik_update_poll). The
// body stops after `sent` bytes when that is fewer than it has (the client went away).
struct Sending {
    int began = 0;               // what begin answered
    int status = 0;              // what the receiver answers after the body
    std::size_t heldBack = 0;    // pieces taken only in part
    bool lastByteWaited = false; // the last byte was held while the outcome was not known
};

Sending Send(Server* server, const std::string& body, std::size_t piece,
             std::size_t sent = std::string::npos) {
    Sending result;
    tarnvik_update_receiver* receiver = &server->receiver;
    result.began = tarnvik_update_begin(receiver, static_cast<std::uint32_t>(body.size()));
    if (result.began != 0) {
        return result;
    }
    const std::size_t end = std::min(sent, body.size());
    std::size_t at = 0;
    long turns = 0;
    while (at < end) {
        const std::size_t offered = std::min(piece, end - at);
        const std::size_t taken = tarnvik_update_piece(receiver, body.data() + at, offered);
        EXPECT_LE(taken, offered);
        at += taken;
        if (taken < offered) {
            result.heldBack++;
            if (at == body.size() - 1) {
                result.lastByteWaited = true;
                EXPECT_EQ(tarnvik_update_status(receiver), 0) << "an outcome before the last byte";
            }
            tarnvik_update_poll(receiver);
        }
        if (++turns > 10000000) {
            ADD_FAILURE() << "the body does not move on at byte " << at;
            break;
        }
    }
    tarnvik_update_end(receiver, at == body.size());
    result.status = tarnvik_update_status(receiver);
    return result;
}

TEST(Slots, AnUpdateFileReceivedSplitAnywhereThroughABusyFlashSwitchesToTheNewImage) {
    for (const int busy : {0, 2}) {
        for (const std::size_t piece :
             {std::size_t{1}, std::size_t{7}, std::size_t{23}, std::size_t{24}, std::size_t{25},
              std::size_t{256}, std::size_t{1460}, std::size_t{1} << 20}) {
            SCOPED_TRACE("pieces of " + std::to_string(piece) + ", " + std::to_string(busy) +
                         " busy answers before each operation");
            Device device;
            device.flash.busyAnswers = busy;
            Server server(&device.slots);
            const Sending sending = Send(&server, UpdateFileOf(device.newImage), piece);
            EXPECT_EQ(sending.began, 0);
            EXPECT_EQ(sending.status, 200) << tarnvik_update_text(&server.receiver);
            EXPECT_EQ(server.switches, 1);
            EXPECT_EQ(Id(server.switchedTo), Id(device.newImage));
            device.ExpectServing(device.newImage);
            if (busy > 0) {
                EXPECT_GT(sending.heldBack, 0u);
                EXPECT_TRUE(sending.lastByteWaited);
            }
            // The next update goes into the slot the old image left.
            const std::string third = ImageOfSize(12345, 3);
            EXPECT_EQ(Send(&server, UpdateFileOf(third), piece).status, 200);
            EXPECT_EQ(tarnvik_slots_active(&device.slots), TARNVIK_SLOT_A);
            device.ExpectServing(third);
            EXPECT_TRUE(device.flash.faults.empty()) << device.flash.faults.front();
        }
    }
}

TEST(Slots, EveryBadUpdateBodyIsRefusedWithItsHttpStatusAndTheOldImageIsStillServed) {
    struct Case {
        const char* what;
        std::function<std::string(const Device&)> body;
        int atBegin;      // the status begin answers, 0 when it takes the body
        int afterBody;    // the status after the body
        std::size_t sent; // the bytes the client sends before it stops
    };
    const auto newFile = [](const Device& device) { return UpdateFileOf(device.newImage); };
    const auto withHeaderByte = [](std::size_t at, unsigned char value) {
        return [at, value](const Device& device) {
            std::string file = UpdateFileOf(device.newImage);
            file[at] = static_cast<char>(value);
            return file;
        };
    };
    const std::size_t npos = std::string::npos;
    const std::vector<Case> cases = {
        {"a body larger than a slot and a header",
         [](const Device&) { return std::string(TARNVIK_UPDATE_HEADER_SIZE + kCapacity + 1, 'x'); },
         413, 0, npos},
        {"a header announcing an image larger than a slot",
         [](const Device& device) {
             return UpdateFileOf(device.newImage, Crc(device.newImage), kCapacity + 1);
         },
         0, 413, npos},
        {"a body shorter than a header", [](const Device&) { return std::string(23, 'x'); }, 400, 0,
         npos},
        {"not an update file", withHeaderByte(0, 'X'), 0, 400, npos},
        {"a header whose own CRC-32 does not check", withHeaderByte(13, 0x55), 0, 400, npos},
        {"a format version this reader does not know",
         [](const Device& device) {
             std::string file = UpdateFileOf(device.newImage);
             unsigned char* head = reinterpret_cast<unsigned char*>(&file[0]);
             tarnvik_write_u32(head + TARNVIK_UPDATE_VERSION_OFFSET, 2);
             tarnvik_write_u32(head + TARNVIK_UPDATE_HEADER_CRC_OFFSET,
                               tarnvik_crc32(0, head, TARNVIK_UPDATE_HEADER_CRC_OFFSET));
             return file;
         },
         0, 400, npos},
        {"a header announcing more than the body holds",
         [](const Device& device) {
             return UpdateFileOf(device.newImage, Crc(device.newImage),
                                 static_cast<std::uint32_t>(device.newImage.size() + 1));
         },
         0, 400, npos},
        {"a body holding more than its header announces",
         [](const Device& device) { return UpdateFileOf(device.newImage) + "x"; }, 0, 400, npos},
        {"a wrong CRC-32",
         [](const Device& device) {
             return UpdateFileOf(device.newImage, Crc(device.newImage) ^ 1u,
                                 static_cast<std::uint32_t>(device.newImage.size()));
         },
         0, 422, npos},
        {"an image corrupted on the way",
         [](const Device& device) {
             std::string file = UpdateFileOf(device.newImage);
             file[TARNVIK_UPDATE_HEADER_SIZE + 20000] ^= 0x08;
             return file;
         },
         0, 422, npos},
        {"bytes that are no image, with their own CRC-32",
         [](const Device& device) {
             std::string broken = device.newImage;
             broken[8] = 9; // more entries than the table holds
             return UpdateFileOf(broken);
         },
         0, 422, npos},
        {"an empty image", [](const Device&) { return UpdateFileOf(""); }, 0, 422, npos},
        {"a body cut short in the header", newFile, 0, 400, 10},
        {"a body cut short in the image", newFile, 0, 400, 15000},
        {"a body cut short by one byte", newFile, 0, 400, 30000 + TARNVIK_UPDATE_HEADER_SIZE - 1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        Device device;
        Server server(&device.slots);
        const std::string body = test.body(device);
        for (const std::size_t piece : {std::size_t{5}, std::size_t{1460}}) {
            const Sending sending = Send(&server, body, piece, test.sent);
            EXPECT_EQ(sending.began, test.atBegin);
            EXPECT_EQ(sending.status, test.afterBody) << tarnvik_update_text(&server.receiver);
            EXPECT_EQ(server.switches, 0);
            device.ExpectServing(device.oldImage);
        }
        // The refusal is over: the next upload is taken.
        EXPECT_EQ(Send(&server, UpdateFileOf(device.newImage), 1000).status, 200);
        device.ExpectServing(device.newImage);
        EXPECT_TRUE(device.flash.faults.empty()) << device.flash.faults.front();
    }
}

TEST(Slots, AnUploadIsRefusedWith409WhileAnotherIsReceivedOrTheSlotItNeedsIsRead) {
    Device device;
    Server server(&device.slots);
    const std::string file = UpdateFileOf(device.newImage);
    ASSERT_EQ(tarnvik_update_begin(&server.receiver, static_cast<std::uint32_t>(file.size())), 0);
    EXPECT_EQ(tarnvik_update_piece(&server.receiver, file.data(), 5000), 5000u);
    // A second client, and the slots' own calls, find the update in progress.
    EXPECT_EQ(tarnvik_update_begin(&server.receiver, static_cast<std::uint32_t>(file.size())), 409);
    EXPECT_EQ(tarnvik_slots_begin(&device.slots, 1000, 0), TARNVIK_SLOTS_IN_PROGRESS);
    tarnvik_update_end(&server.receiver, 0);
    device.ExpectServing(device.oldImage);

    // Something still reads the slot the upload would erase: a body sent from it, a segment not
    // acknowledged (the server's check), or a hold on it.
    server.slotRead = true;
    EXPECT_EQ(Send(&server, file, 1000).began, 409);
    server.slotRead = false;
    tarnvik_slots_hold(&device.slots, TARNVIK_SLOT_B);
    EXPECT_EQ(Send(&server, file, 1000).began, 409);
    tarnvik_slots_release(&device.slots, TARNVIK_SLOT_B);
    device.ExpectServing(device.oldImage);
    EXPECT_EQ(Send(&server, file, 1000).status, 200);
    device.ExpectServing(device.newImage);
}

TEST(Slots, AnUploadThatTheFlashFailsGets500AndOneWholeWhenItsClientWentStillCommits) {
    {
        Device device;
        Server server(&device.slots);
        device.flash.failAt = static_cast<long>(device.flash.log.size()) + 12;
        EXPECT_EQ(Send(&server, UpdateFileOf(device.newImage), 700).status, 500);
        device.ExpectServing(device.oldImage);
        device.flash.failAt = -1;
        EXPECT_EQ(Send(&server, UpdateFileOf(device.newImage), 700).status, 200);
    }
    // Every byte arrived, then the connection went while the FLASH was busy with the read-back's
    // turns: the update is whole, so the main loop verifies and commits it.
    Device device;
    Server server(&device.slots);
    device.flash.busyAnswers = 1;
    const std::string file = UpdateFileOf(device.newImage);
    ASSERT_EQ(tarnvik_update_begin(&server.receiver, static_cast<std::uint32_t>(file.size())), 0);
    std::size_t at = 0;
    while (at < file.size() - 1) {
        at += tarnvik_update_piece(&server.receiver, file.data() + at, file.size() - at);
        tarnvik_update_poll(&server.receiver);
    }
    ASSERT_EQ(tarnvik_update_piece(&server.receiver, file.data() + at, 1), 0u);
    tarnvik_update_end(&server.receiver, 0);
    EXPECT_EQ(tarnvik_update_begin(&server.receiver, static_cast<std::uint32_t>(file.size())), 409);
    int turns = 0;
    while (tarnvik_update_poll(&server.receiver) == TARNVIK_SLOTS_BUSY && turns < 1000) {
        turns++;
    }
    EXPECT_EQ(tarnvik_update_status(&server.receiver), 200);
    EXPECT_EQ(server.switches, 1);
    device.ExpectServing(device.newImage);
    EXPECT_EQ(Send(&server, UpdateFileOf(device.oldImage), 1000).status, 200);
}

// Power loss during a received update: the update file arrives through the receiver in pieces of
// a TCP segment's size, and is cut at every erase and program.
class ReceivedPowerLoss : public testing::TestWithParam<int> {};

TEST_P(ReceivedPowerLoss, EveryCutOfAReceivedUpdateLeavesTheWholeOldImageOrTheWholeNewOne) {
    const PowerLossCase test = {
        GetParam() == 0 ? "a received 64 KiB update over an older committed image in slot B"
                        : "a received update whose trailer takes three programs of 8 bytes",
        GetParam() == 0 ? kNor : kSmallPages,
        GetParam() == 0 ? 64u * 1024u : 3000u,
        GetParam() == 0,
        [](NorFlash* flash, const Geometry& geometry, const std::string& old) {
            Install(flash, geometry, 0, old, 7);
            Install(flash, geometry, 1, ImageOfSize(geometry.slotSize / 2, 3), 6);
        },
        0};
    const auto receive = [](tarnvik_slots* slots, const std::string& image) {
        Server server(slots);
        const Sending sending = Send(&server, UpdateFileOf(image), 1460);
        EXPECT_EQ(sending.status, 200) << tarnvik_update_text(&server.receiver);
        EXPECT_EQ(server.switches, 1);
        return static_cast<tarnvik_slots_status>(server.receiver.outcome);
    };
    const std::size_t cuts = CutEveryOperation(test, receive);
    std::cout << test.name << ": " << cuts << " cuts\n";
    EXPECT_GT(cuts, 0u);
}

INSTANTIATE_TEST_SUITE_P(Slots, ReceivedPowerLoss, testing::Values(0, 1));

} // namespace
