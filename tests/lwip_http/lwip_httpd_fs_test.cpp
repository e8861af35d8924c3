// The file hook for lwIP's own httpd: every file of an image, fetched through httpd, arrives byte
// for byte, and a name the image lacks gets httpd's own 404, never one of lwIP's demo pages.
#include "hand_made_image.hpp"
#include "lwip_loopback.hpp"

#include "tarnvik_httpd_fs.h"

#include "lwip/apps/httpd.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using lwip_test::Client;
using lwip_test::RunUntil;

// Gives 40 rounds of the values 0 to 255, 10240 bytes in all, so zero bytes, CR, LF and bytes
// above 127 all pass through the server.
std::string AllByteValues() {
    std::string bytes;
    for (int round = 0; round < 40; round++) {
        for (int value = 0; value < 256; value++) {
            bytes += static_cast<char>(value);
        }
    }
    return bytes;
}

class HttpdFileHook : public testing::Test {
  protected:
    void SetUp() override {
        lwip_test::StartStack();
        lwip_test::AbortEveryPcb();
        // The .gz and .png entries state their lengths because a plain literal would end at its
        // first zero byte.
        bytes_ = hand_made::BuildImage({
            {"index.html", "<h1>root</h1>"},
            {"app.js", "let a = 1;"},
            {"app.js.gz", std::string("\x1f\x8b\x08\0gz", 6)},
            {"style.css", "body{}"},
            {"img/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10)},
            {"docs/index.htm", "<docs>"},
            {"data.bin", AllByteValues()},
            {"empty.txt", ""},
        });
        ASSERT_EQ(tarnvik_open(&image_, bytes_.data(), bytes_.size(), nullptr), TARNVIK_FAULT_NONE);
        tarnvik_httpd_fs_set_image(&image_);
        static bool httpdStarted = false;
        // googletest builds a new fixture for each test, but httpd's listener outlives them:
        // AbortEveryPcb leaves listening pcbs alone, so httpd_init must run once per process.
        if (!httpdStarted) {
            httpd_init();
            httpdStarted = true;
        }
    }

    // The hook was given the address of image_, so it is cleared while the fixture still exists.
    void TearDown() override { tarnvik_httpd_fs_set_image(nullptr); }

    // The body httpd sends for `target`, up to its close.
    std::string Fetch(const std::string& target, int* pStatus) {
        Client client(HTTPD_SERVER_PORT);
        client.Send("GET " + target + " HTTP/1.0\r\n\r\n");
        EXPECT_TRUE(RunUntil([&] { return client.ServerClosed() || client.Gone(); })) << target;
        const std::string& received = client.Received();
        // The first blank line ends the head; later ones belong to the body. Status 0 reports a
        // head that never completed.
        const std::size_t end = received.find("\r\n\r\n");
        if (end == std::string::npos) {
            *pStatus = 0;
            return "";
        }
        *pStatus = std::stoi(received.substr(9, 3));
        return received.substr(end + 4);
    }

    // Declared before image_, so the buffer given to tarnvik_open is destroyed after it.
    std::string bytes_;
    tarnvik_image image_{};
};

TEST_F(HttpdFileHook, ServesEveryFileByteForByte) {
    // Walking the image itself means app.js.gz is fetched under its own name and empty.txt must
    // give 200 with an empty body.
    for (std::uint32_t index = 0; index < image_.file_count; index++) {
        tarnvik_file file{};
        ASSERT_TRUE(tarnvik_file_at(&image_, index, &file));
        const std::string name(file.name, file.name_length);
        SCOPED_TRACE(name);
        int status = 0;
        const std::string body = Fetch("/" + name, &status);
        EXPECT_EQ(status, 200);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both bodies.
        EXPECT_TRUE(body == std::string(reinterpret_cast<const char*>(file.data), file.size))
            << "the body differs from the entry";
    }
}

TEST_F(HttpdFileHook, FindsNamesAsTheUrlLookupDoes) {
    int status = 0;
    EXPECT_EQ(Fetch("/", &status), "<h1>root</h1>");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(Fetch("/docs/", &status), "<docs>");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(Fetch("/style.css?v=2", &status), "body{}");
    EXPECT_EQ(status, 200);
    Fetch("/missing.html", &status);
    EXPECT_EQ(status, 404);
    // httpd keeps listening without an image, so the path that just gave 200 must now give 404.
    tarnvik_httpd_fs_set_image(nullptr);
    Fetch("/style.css", &status);
    EXPECT_EQ(status, 404);
}

// lwIP's own fsdata.c holds demo pages that httpd would serve wherever the image lacks a name; the
// empty list of tarnvik_httpd_fsdata.h (lwipopts.h names it) leaves httpd the image alone.
TEST_F(HttpdFileHook, ANameTheImageLacksGetsHttpdsOwn404AndNoDemoPage) {
    for (const char* target : {"/img/sics.gif", "/404.html", "/missing.html"}) {
        int status = 0;
        const std::string body = Fetch(target, &status);
        EXPECT_EQ(status, 404) << target;
        EXPECT_EQ(body.find("lwIP"), std::string::npos) << target << " got a demo page: " << body;
    }
    // A page held only in gzip form (GZIP_ONLY): httpd asks for the plain name, which is absent.
    const std::string gzipOnly = hand_made::BuildImage({
        {"index.html.gz", std::string("\x1f\x8b\x08\0gz", 6)},
        {"style.css", "body{}"},
    });
    tarnvik_image image{};
    ASSERT_EQ(tarnvik_open(&image, gzipOnly.data(), gzipOnly.size(), nullptr), TARNVIK_FAULT_NONE);
    tarnvik_httpd_fs_set_image(&image);
    int status = 0;
    const std::string body = Fetch("/", &status);
    EXPECT_EQ(status, 404);
    EXPECT_EQ(body.find("lwIP"), std::string::npos) << "/ got lwIP's demo page: " << body;
}

} // namespace
