// The per-file entity tags and the Cache-Control rules (TARNVIK_HTTP_FILE_TAGS), over two small
// images a site's update apart: what a browser holding the first image's tags is answered by the
// second, the table of tags at its bounds, the rules' choice and their refusals, and a swap of the
// image under a session that is idle.
#include "http_engine_session.hpp"

#include "hand_made_image.hpp"

#include <tarnvik/crc32.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace tarnvik_test {
namespace {

// An image made here, opened, with its table of tags.
struct MadeImage {
    std::string bytes;
    tarnvik_image image{};
    std::vector<uint32_t> tags;
    uint32_t crc = 0;

    explicit MadeImage(const std::vector<hand_made::File>& files)
        : bytes(hand_made::BuildImage(files)) {
        EXPECT_EQ(tarnvik_open(&image, bytes.data(), bytes.size(), nullptr), TARNVIK_FAULT_NONE);
        tags.assign(image.file_count, 0);
        EXPECT_EQ(tarnvik_http_file_tags(&image, tags.data(), tags.size()), 0);
        crc = tarnvik_http_crc32(0, bytes.data(), bytes.size());
    }
};

// The site before and after an update that changes app.js, adds a file that sorts first (so
// every later entry's index moves) and leaves the others as they were.
const std::vector<hand_made::File> kBefore = {
    {"index.html", "<p>home</p>\n"},   {"app.js", "let a = 1;\n"},
    {"app.js.gz", "\x1f\x8b app one"}, {"assets/logo.svg", "<svg/>\n"},
    {"style.css", "p { }\n"},          {"style.css.gz", "\x1f\x8b style"}};
const std::vector<hand_made::File> kAfter = {
    {"index.html", "<p>home</p>\n"}, {"app.js", "let a = 2;\n"}, {"app.js.gz", "\x1f\x8b app two"},
    {"assets/logo.svg", "<svg/>\n"}, {"style.css", "p { }\n"},   {"style.css.gz", "\x1f\x8b style"},
    {"0-news.txt", "new\n"}};

std::string Get(const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: tarnvik.test\r\n" + headers + "\r\n";
}

ParsedAnswer AnswerOf(tarnvik_http_engine* engine, const std::string& request) {
    Connection connection(engine);
    connection.Offer(request);
    std::string output = connection.Output();
    const std::vector<ParsedAnswer> answers = ParseAnswers(&output, {false});
    return answers.empty() ? ParsedAnswer{} : answers[0];
}

std::string Header(const ParsedAnswer& answer, const std::string& name) {
    const auto found = answer.headers.find(name);
    return found == answer.headers.end() ? "(none)" : found->second;
}

TEST(HttpEngineFileTags, AreTheFilesCrcAndSizeAndTheGzipFormSaysSo) {
    MadeImage site(kBefore);
    tarnvik_http_engine engine;
    tarnvik_http_engine_init(&engine, &site.image, site.crc);
    tarnvik_http_engine_set_image(&engine, &site.image, site.crc, site.tags.data());
    char plain[32];
    char gzip[32];
    std::snprintf(plain, sizeof plain, "\"%08x.%u\"", tarnvik_crc32(0, "let a = 1;\n", 11), 11u);
    std::snprintf(gzip, sizeof gzip, "\"%08x.%u.gz\"", tarnvik_crc32(0, "\x1f\x8b app one", 10),
                  10u);
    EXPECT_EQ(Header(AnswerOf(&engine, Get("/app.js")), "etag"), plain);
    EXPECT_EQ(Header(AnswerOf(&engine, Get("/app.js", "Accept-Encoding: gzip\r\n")), "etag"), gzip);
    // The .gz named itself is a file sent as it is: the same bytes, the plain form's tag.
    std::snprintf(gzip, sizeof gzip, "\"%08x.%u\"", tarnvik_crc32(0, "\x1f\x8b app one", 10), 10u);
    EXPECT_EQ(Header(AnswerOf(&engine, Get("/app.js.gz")), "etag"), gzip);
}

// What a browser that cached every file of the first image is answered by the second, asking with
// the tag it holds: 304 where the file is unchanged, the new file where it changed.
TEST(HttpEngineFileTags, SurviveAnUpdateForTheFilesThatDidNotChange) {
    MadeImage before(kBefore);
    MadeImage after(kAfter);
    tarnvik_http_engine old_engine;
    tarnvik_http_engine new_engine;
    tarnvik_http_engine_init(&old_engine, &before.image, before.crc);
    tarnvik_http_engine_set_image(&old_engine, &before.image, before.crc, before.tags.data());
    tarnvik_http_engine_init(&new_engine, &after.image, after.crc);
    tarnvik_http_engine_set_image(&new_engine, &after.image, after.crc, after.tags.data());
    const struct {
        const char* path;
        const char* accept;
        int status; // from the updated image, with the tag the first one gave
    } cases[] = {
        {"/", "", 304},          {"/assets/logo.svg", "", 304},
        {"/style.css", "", 304}, {"/style.css", "Accept-Encoding: gzip\r\n", 304},
        {"/app.js", "", 200},    {"/app.js", "Accept-Encoding: gzip\r\n", 200},
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(std::string(one.path) + " " + one.accept);
        const ParsedAnswer first = AnswerOf(&old_engine, Get(one.path, one.accept));
        ASSERT_EQ(first.status, 200);
        const std::string tag = Header(first, "etag");
        const ParsedAnswer again = AnswerOf(
            &new_engine, Get(one.path, std::string(one.accept) + "If-None-Match: " + tag + "\r\n"));
        EXPECT_EQ(again.status, one.status);
        EXPECT_EQ(Header(again, "etag") == tag, one.status == 304);
    }
    // Without the tables every tag names the image, so every file would be fetched again.
    tarnvik_http_engine_set_image(&old_engine, &before.image, before.crc, nullptr);
    tarnvik_http_engine_set_image(&new_engine, &after.image, after.crc, nullptr);
    const std::string tag = Header(AnswerOf(&old_engine, Get("/style.css")), "etag");
    EXPECT_EQ(tag.find('-'), 9u) << tag; // "CCCCCCCC-N", today's form
    EXPECT_EQ(AnswerOf(&new_engine, Get("/style.css", "If-None-Match: " + tag + "\r\n")).status,
              200);
}

TEST(HttpEngineFileTags, TheTableIsFilledWholeOrNotAtAll) {
    MadeImage site(kBefore);
    std::vector<uint32_t> tags(site.image.file_count + 1, 0xA5A5A5A5u);
    EXPECT_EQ(tarnvik_http_file_tags(&site.image, tags.data(), site.image.file_count - 1), -1);
    for (uint32_t tag : tags) {
        EXPECT_EQ(tag, 0xA5A5A5A5u);
    }
    EXPECT_EQ(tarnvik_http_file_tags(&site.image, nullptr, tags.size()), -1);
    EXPECT_EQ(tarnvik_http_file_tags(nullptr, tags.data(), tags.size()), -1);
    ASSERT_EQ(tarnvik_http_file_tags(&site.image, tags.data(), site.image.file_count), 0);
    EXPECT_EQ(tags, [&] {
        std::vector<uint32_t> expected;
        for (uint32_t i = 0; i < site.image.file_count; i++) {
            tarnvik_file file;
            EXPECT_TRUE(tarnvik_file_at(&site.image, i, &file));
            expected.push_back(tarnvik_crc32(0, file.data, file.size));
        }
        expected.push_back(0xA5A5A5A5u); // beyond the files: untouched
        return expected;
    }());
}

const tarnvik_cache_rule kRules[] = {
    {"*.css", "max-age=600"},
    {"assets/*", "max-age=31536000, immutable"},
    {"style.css", "never reached: the first rule matches"},
    {"/index.html", "max-age=5"},
};

TEST(HttpEngineCacheRules, TheFirstRuleThatMatchesTheNameGivesTheValue) {
    MadeImage site(kBefore);
    tarnvik_http_engine engine;
    tarnvik_http_engine_init(&engine, &site.image, site.crc);
    tarnvik_http_engine_set_image(&engine, &site.image, site.crc, site.tags.data());
    ASSERT_EQ(tarnvik_http_engine_set_cache_rules(&engine, kRules, 4), 0);
    const char* const gzip = "Accept-Encoding: gzip\r\n";
    const struct {
        const char* method;
        const char* path;
        const char* headers;
        int status;
        const char* cache;
    } cases[] = {
        {"GET", "/style.css", "", 200, "max-age=600"},
        {"GET", "/style.css", gzip, 200, "max-age=600"}, // the name without its .gz
        {"GET", "/style.css.gz", "", 200, "no-cache"},   // named itself: "*.css" does not match
        {"GET", "/assets/logo.svg", "", 200, "max-age=31536000, immutable"},
        {"GET", "/", "", 200, "max-age=5"},
        {"GET", "/index.html", "", 200, "max-age=5"},
        {"GET", "/app.js", gzip, 200, "no-cache"},
        {"HEAD", "/style.css", "", 200, "max-age=600"},
        {"GET", "/missing.css", "", 404, "(none)"}, // the engine's own answers carry none
    };
    for (const auto& one : cases) {
        SCOPED_TRACE(std::string(one.method) + " " + one.path + " " + one.headers);
        const std::string head =
            std::string(one.path) + " HTTP/1.1\r\nHost: tarnvik.test\r\n" + one.headers;
        const bool is_head = std::string(one.method) == "HEAD";
        Connection connection(&engine);
        connection.Offer(one.method + (" " + head) + "\r\n");
        std::string output = connection.Output();
        const std::vector<ParsedAnswer> answers = ParseAnswers(&output, {is_head});
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status, one.status);
        EXPECT_EQ(Header(answers[0], "cache-control"), one.cache);
        if (one.status == 200) {
            // The 304 for the same file carries the same Cache-Control.
            const ParsedAnswer again =
                AnswerOf(&engine, "GET " + head + "If-None-Match: " + Header(answers[0], "etag") +
                                      "\r\n\r\n");
            EXPECT_EQ(again.status, 304);
            EXPECT_EQ(Header(again, "cache-control"), one.cache);
        }
    }
}

TEST(HttpEngineCacheRules, AValueAHeadCannotCarryRefusesTheWholeTable) {
    MadeImage site(kBefore);
    tarnvik_http_engine engine;
    tarnvik_http_engine_init(&engine, &site.image, site.crc);
    ASSERT_EQ(tarnvik_http_engine_set_cache_rules(&engine, kRules, 1), 0);
    const tarnvik_cache_rule bad[][2] = {
        {{"*.css", "max-age=600"}, {"*", "max-age=1\r\nSet-Cookie: x=1"}},
        {{"*.css", "max-age=600"}, {"*", "max-age=1\n"}},
        {{"*.css", "max-age=600"}, {"*", ""}},
        {{"*.css", "max-age=600"}, {"*", "max-age=1,\timmutable"}},
        {{"*.css", "max-age=600"}, {"*", "max-age=1\x7f"}},
        {{"*.css", "max-age=600"}, {nullptr, "max-age=1"}},
        {{"*.css", "max-age=600"}, {"*", nullptr}},
    };
    for (const auto& rules : bad) {
        EXPECT_EQ(tarnvik_http_engine_set_cache_rules(&engine, rules, 2), -1);
        EXPECT_EQ(Header(AnswerOf(&engine, Get("/style.css")), "cache-control"), "no-cache");
    }
    EXPECT_EQ(tarnvik_http_engine_set_cache_rules(&engine, nullptr, 1), -1);
    EXPECT_EQ(tarnvik_http_engine_set_cache_rules(&engine, nullptr, 0), 0);
}

// A slot switch: the engine answers from the new image with its tags; a session that was idle
// across the switch looks its next path up in the new image, whose table is longer.
TEST(HttpEngineFileTags, ASwapReachesTheSessionsThatWereIdle) {
    MadeImage before(kBefore);
    MadeImage after(kAfter);
    tarnvik_http_engine engine;
    tarnvik_http_engine_init(&engine, &before.image, before.crc);
    tarnvik_http_engine_set_image(&engine, &before.image, before.crc, before.tags.data());
    Connection idle(&engine);
    idle.Offer(Get("/style.css"));
    const std::string first = idle.TakeOutput();
    tarnvik_http_engine_set_image(&engine, &after.image, after.crc, after.tags.data());
    // "style.css.gz" is the last entry of the new table, past the old one's count.
    idle.Offer(Get("/style.css", "Accept-Encoding: gzip\r\n"));
    std::string output = idle.TakeOutput();
    const std::vector<ParsedAnswer> answers = ParseAnswers(&output, {false});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[0].body, "\x1f\x8b style");
    EXPECT_EQ(AnswerOf(&engine, Get("/0-news.txt")).status, 200);
    tarnvik_http_engine_set_image(&engine, nullptr, 0, after.tags.data());
    EXPECT_EQ(AnswerOf(&engine, Get("/style.css")).status, 503);
    EXPECT_NE(first.find("200 OK"), std::string::npos);
}

} // namespace
} // namespace tarnvik_test
