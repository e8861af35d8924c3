// App routes and byte ranges where the shared table cannot show them: the fallback page as the
// engine is set up (a name the image lacks, a page only in gzip, a route beside it), a range's
// body handed out from the image, and numbers longer than any the engine could hold.
#include "http_engine_session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnvik_test {
namespace {

const char kBrowser[] = "Accept: text/html,application/xhtml+xml,*/*;q=0.8\r\n";

ParsedAnswer Ask(tarnvik_http_engine* engine, const std::string& request) {
    Connection connection(engine);
    connection.Offer(request);
    std::string rest = connection.Output();
    std::vector<ParsedAnswer> answers = ParseAnswers(&rest, {false});
    EXPECT_EQ(answers.size(), 1u) << connection.Output().substr(0, 300);
    return answers.empty() ? ParsedAnswer() : answers[0];
}

std::string Header(const ParsedAnswer& answer, const std::string& name) {
    const auto found = answer.headers.find(name);
    return found != answer.headers.end() ? found->second : "(none)";
}

class HttpEngineFallback : public ::testing::Test {
  protected:
    void SetUp() override {
        tarnvik_http_engine_init(&engine_, Site().Engine()->image, Site().Engine()->image_crc32);
    }
    int StatusOfAnAppRoute() { return Ask(&engine_, Get("/settings/wifi", kBrowser)).status; }
    tarnvik_http_engine engine_{};
};

TEST_F(HttpEngineFallback, IsSetOnlyToAFileOfTheImage) {
    EXPECT_EQ(StatusOfAnAppRoute(), 404) << "no page until one is set";
    EXPECT_EQ(tarnvik_http_engine_set_fallback(&engine_, "missing.html"), -1);
    EXPECT_EQ(StatusOfAnAppRoute(), 404);
    EXPECT_EQ(tarnvik_http_engine_set_fallback(&engine_, "index"), -1) << "a prefix of a name";
    EXPECT_EQ(tarnvik_http_engine_set_fallback(&engine_, "/index.html"), 0);
    const ParsedAnswer page = Ask(&engine_, Get("/settings/wifi", kBrowser));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, Ask(&engine_, Get("/index.html")).body);
    EXPECT_EQ(tarnvik_http_engine_set_fallback(&engine_, nullptr), 0);
    EXPECT_EQ(StatusOfAnAppRoute(), 404) << "NULL turns it off";

    tarnvik_http_engine imageless;
    tarnvik_http_engine_init(&imageless, nullptr, 0);
    EXPECT_EQ(tarnvik_http_engine_set_fallback(&imageless, "index.html"), -1);
}

// A page stored only as .gz is sent as any gzip-only file is: to a client that takes gzip, varying
// on Accept-Encoding as well as on Accept; to one that refuses it, 406.
TEST_F(HttpEngineFallback, APageOnlyInGzipIsSentAsAGzipOnlyFileIs) {
    ASSERT_EQ(tarnvik_http_engine_set_fallback(&engine_, "gzonly/index.html"), 0);
    const ParsedAnswer gzip =
        Ask(&engine_, Get("/settings/wifi", std::string(kBrowser) + "Accept-Encoding: gzip\r\n"));
    EXPECT_EQ(gzip.status, 200);
    EXPECT_EQ(Header(gzip, "content-encoding"), "gzip");
    EXPECT_EQ(Header(gzip, "content-type"), "text/html");
    EXPECT_EQ(Header(gzip, "vary"), "Accept-Encoding, Accept");
    EXPECT_EQ(
        Ask(&engine_, Get("/x", std::string(kBrowser) + "Accept-Encoding: identity\r\n")).status,
        406);
}

void Answer(void*, const tarnvik_http_request*, tarnvik_http_reply* reply) {
    reply->body[0] = 'r';
    reply->body_length = 1;
}

// A route is the firmware's own answer: its path is never the page's, whatever the methods.
TEST_F(HttpEngineFallback, ARouteAnswersBeforeThePage) {
    static const tarnvik_http_route routes[] = {
        {"/app/status", TARNVIK_HTTP_GET, 0, Answer, nullptr, nullptr, nullptr},
        {"/led", TARNVIK_HTTP_POST, 8, Answer, nullptr, nullptr, nullptr},
    };
    ASSERT_EQ(tarnvik_http_engine_set_routes(&engine_, routes, 2), 0);
    ASSERT_EQ(tarnvik_http_engine_set_fallback(&engine_, "index.html"), 0);
    EXPECT_EQ(Ask(&engine_, Get("/app/status", kBrowser)).body, "r");
    const ParsedAnswer led = Ask(&engine_, Get("/led", kBrowser));
    EXPECT_EQ(led.status, 405);
    EXPECT_EQ(Header(led, "allow"), "POST");
    EXPECT_EQ(Ask(&engine_, Get("/app/status/more", kBrowser)).status, 200) << "not the route";
}

TEST(HttpEngineRanges, ARangeIsHandedOutFromTheImageAtItsPlace) {
    for (std::size_t room : {std::size_t{7}, std::size_t{100}, std::size_t{65536}}) {
        Connection connection(Site().Engine(), room, 32);
        connection.Offer(Get("/data.bin", "Range: bytes=100-299\r\n"));
        EXPECT_TRUE(connection.BodiesFromTheImage());
        std::string rest = connection.Output();
        const std::vector<ParsedAnswer> answers = ParseAnswers(&rest, {false});
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status, 206);
        EXPECT_EQ(answers[0].body, Ask(Site().Engine(), Get("/data.bin")).body.substr(100, 200));
    }
}

// A number is read a digit at a time into 32 bits that stop at their largest: one of tens of
// thousands of digits is past every file's end, never wrapped into a small one, and leading zeros
// keep it small.
TEST(HttpEngineRanges, NumbersOfAnyLengthAreReadWithoutBeingStored) {
    const std::string nines(60000, '9');
    const std::string zeros(30000, '0'); // twice in one head, within its limit
    EXPECT_EQ(Ask(Site().Engine(), Get("/data.bin", "Range: bytes=" + nines + "-\r\n")).status,
              416);
    EXPECT_EQ(Header(Ask(Site().Engine(), Get("/data.bin", "Range: bytes=1-" + nines + "\r\n")),
                     "content-range"),
              "bytes 1-511/512");
    EXPECT_EQ(Header(Ask(Site().Engine(), Get("/data.bin", "Range: bytes=-" + nines + "\r\n")),
                     "content-range"),
              "bytes 0-511/512");
    EXPECT_EQ(Header(Ask(Site().Engine(),
                         Get("/data.bin", "Range: bytes=" + zeros + "5-" + zeros + "6\r\n")),
                     "content-range"),
              "bytes 5-6/512");
    // 4294967295 itself, and the first number past it.
    EXPECT_EQ(Ask(Site().Engine(), Get("/data.bin", "Range: bytes=4294967295-\r\n")).status, 416);
    EXPECT_EQ(
        Ask(Site().Engine(), Get("/data.bin", "Range: bytes=4294967296-4294967297\r\n")).status,
        416);
}

} // namespace
} // namespace tarnvik_test
