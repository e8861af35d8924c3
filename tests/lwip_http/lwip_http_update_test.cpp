// POST /update through the lwIP server on the host, as the example device wires it: the update
// receiver as a route's streamed body, over two slots on the simulated NOR FLASH of tests/slots/
// (busy before every operation), the server swapping to the new image and telling the receiver
// whether the old slot is still read. An answer being sent from the old image finishes from it,
// and the next update, which would erase it, gets 409 until lwIP holds none of its bytes.
#include "hand_made_image.hpp"
#include "lwip_loopback.hpp"
#include "slots/simulated_nor.hpp"

#include "tarnvik_http.h"
#include <tarnvik/update_receiver.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using lwip_test::Answer;
using lwip_test::Client;
using lwip_test::RunFor;
using lwip_test::SplitAnswers;
using slots_test::Crc;
using slots_test::Geometry;
using slots_test::NorFlash;

// Slots of 33 sectors: room for a 100,000-byte file and the trailer.
constexpr Geometry kSlots{33 * 4096, 4096, 256};

std::string Big(char fill) {
    return std::string(100000, fill);
}

std::string SiteImage(const std::string& title, char fill) {
    return hand_made::BuildImage(
        {{"index.html", "<title>" + title + "</title>"}, {"big.bin", Big(fill)}});
}

std::string UpdateFileOf(const std::string& image) {
    unsigned char header[TARNVIK_UPDATE_HEADER_SIZE];
    tarnvik_write_update_header(header, static_cast<std::uint32_t>(image.size()), Crc(image));
    return std::string(reinterpret_cast<const char*>(header), sizeof(header)) + image;
}

class UpdateServer : public testing::Test {
  protected:
    void SetUp() override {
        lwip_test::StartStack();
        lwip_test::AbortEveryPcb();
        flash_.busyAnswers = 1;
        slots_test::Install(&flash_, kSlots, 0, first_, 0);
        slotsConfig_ = flash_.Config();
        ASSERT_EQ(tarnvik_slots_start(&slots_, &slotsConfig_), TARNVIK_SLOTS_OK);
        images_[0] = *tarnvik_slots_image(&slots_);
        updateConfig_ = {&slots_, &UpdateServer::SlotInUse, &UpdateServer::Switched, this};
        tarnvik_update_init(&receiver_, &updateConfig_);
        routes_ = {{"/update", TARNVIK_HTTP_POST, 0, &UpdateServer::OnUpdate, &receiver_, &kSink}};
        port_ = lwip_test::FreshPort();
        tarnvik_http_config config;
        tarnvik_http_config_init(&config, &images_[0]);
        config.port = port_;
        config.image_crc32_given = 1;
        config.image_crc32 = tarnvik_slots_seed(&slots_);
        config.routes = routes_.data();
        config.route_count = routes_.size();
        ASSERT_EQ(tarnvik_http_start(server_.get(), &config), ERR_OK);
    }

    void TearDown() override {
        tarnvik_http_stop(server_.get());
        lwip_test::AbortEveryPcb();
    }

    static int SlotInUse(void* context, const unsigned char* base, std::uint32_t length) {
        return tarnvik_http_reads(static_cast<UpdateServer*>(context)->server_.get(), base, length);
    }

    static void Switched(void* context, const tarnvik_slots* slots) {
        UpdateServer* self = static_cast<UpdateServer*>(context);
        const int slot = tarnvik_slots_active(slots);
        self->images_[slot] = *tarnvik_slots_image(slots);
        tarnvik_http_swap_image(self->server_.get(), &self->images_[slot],
                                tarnvik_slots_seed(slots));
    }

    static int Begin(void* context, const tarnvik_http_request*, std::uint32_t length) {
        return tarnvik_update_begin(static_cast<tarnvik_update_receiver*>(context), length);
    }
    static std::size_t Piece(void* context, const void* bytes, std::size_t length) {
        return tarnvik_update_piece(static_cast<tarnvik_update_receiver*>(context), bytes, length);
    }
    static void End(void* context, int complete) {
        tarnvik_update_end(static_cast<tarnvik_update_receiver*>(context), complete);
    }
    static void OnUpdate(void* context, const tarnvik_http_request*, tarnvik_http_reply* reply) {
        const auto* receiver = static_cast<const tarnvik_update_receiver*>(context);
        const std::string text = tarnvik_update_text(receiver);
        reply->status = tarnvik_update_status(receiver);
        text.copy(reply->body, reply->body_capacity);
        reply->body_length = std::min(text.size(), reply->body_capacity);
    }
    static constexpr tarnvik_http_body_sink kSink = {Begin, Piece, End};

    // Runs the stack until `done`, with the firmware's main loop between its steps.
    bool Run(const std::function<bool()>& done, std::uint32_t limit = 20000) {
        return lwip_test::RunUntil(
            [&] {
                tarnvik_update_poll(&receiver_);
                tarnvik_http_service(server_.get());
                return done();
            },
            limit);
    }

    // The one answer to `request` on a fresh connection; `halfClose` shuts the client's side
    // after it.
    Answer Ask(const std::string& request, bool halfClose = false) {
        Client client(port_);
        client.Send(request);
        if (halfClose) {
            client.ShutdownSending();
        }
        std::vector<Answer> answers;
        Run([&] {
            answers = SplitAnswers(client.Received(), {false});
            return !answers.empty() || client.ServerClosed() || client.Gone();
        });
        EXPECT_EQ(answers.size(), 1u) << request.substr(0, 60);
        return answers.empty() ? Answer() : answers[0];
    }

    Answer Post(const std::string& file, std::size_t sent = std::string::npos) {
        const std::string head =
            "POST /update HTTP/1.1\r\nHost: d\r\nContent-Length: " + std::to_string(file.size()) +
            "\r\n\r\n";
        return Ask(head + file.substr(0, sent), sent != std::string::npos);
    }

    std::string Page() { return Ask("GET /index.html HTTP/1.1\r\nHost: d\r\n\r\n").body; }

    NorFlash flash_{kSlots};
    tarnvik_slots_config slotsConfig_{};
    tarnvik_slots slots_{};
    tarnvik_image images_[2]{};
    tarnvik_update_config updateConfig_{};
    tarnvik_update_receiver receiver_{};
    std::vector<tarnvik_http_route> routes_;
    std::uint16_t port_ = 0;
    std::unique_ptr<tarnvik_http_server> server_ = std::make_unique<tarnvik_http_server>();
    const std::string first_ = SiteImage("first", 'a');
};

TEST_F(UpdateServer, AnUpdateSwitchesAndTheOldSlotIsKeptWhileAnAnswerStillReadsIt) {
    const std::string second = SiteImage("second", 'b');
    const std::string third = SiteImage("third", 'c');
    const std::string firstTag = Ask("GET /index.html HTTP/1.1\r\nHost: d\r\n\r\n").Header("etag");

    // A client reads big.bin of the first image slowly.
    Client slow(port_);
    slow.PauseReading();
    slow.Send("GET /big.bin HTTP/1.1\r\nHost: d\r\n\r\n");
    RunFor(500);
    ASSERT_LT(slow.Received().size(), 100000u);

    // Cut short, then whole: the second image goes into slot B, which nothing reads.
    EXPECT_EQ(Post(UpdateFileOf(second), 5000).status, 400);
    EXPECT_EQ(Page(), "<title>first</title>");
    const Answer updated = Post(UpdateFileOf(second));
    EXPECT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(Page(), "<title>second</title>");
    EXPECT_NE(Ask("GET /index.html HTTP/1.1\r\nHost: d\r\n\r\n").Header("etag"), firstTag);

    // The third would erase slot A, which the slow answer still reads.
    const Answer refused = Post(UpdateFileOf(third));
    EXPECT_EQ(refused.status, 409) << refused.body;
    ASSERT_TRUE(Run([&] {
        slow.ResumeReading();
        return !SplitAnswers(slow.Received(), {false}).empty();
    }));
    EXPECT_TRUE(SplitAnswers(slow.Received(), {false})[0].body == Big('a'))
        << "the answer begun did not finish from the first image";
    ASSERT_TRUE(Run([&] {
        return tarnvik_http_reads(server_.get(), slotsConfig_.slot[0], kSlots.slotSize) == 0;
    }));
    const Answer third_answer = Post(UpdateFileOf(third));
    EXPECT_EQ(third_answer.status, 200) << third_answer.body;
    EXPECT_EQ(Page(), "<title>third</title>");
    EXPECT_EQ(tarnvik_slots_active(&slots_), TARNVIK_SLOT_A);
    EXPECT_TRUE(flash_.faults.empty()) << flash_.faults.front();
}

} // namespace
