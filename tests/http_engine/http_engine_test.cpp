// The HTTP engine in-process, with no transport: the shared table of cases (tests/http/), exported
// with their image by tests/http/export_cases.py, answered whole, split at every byte, fed a byte
// at a time into one byte of room, and pipelined together; then what the table cannot show from
// outside: backpressure, deadlines, the peer's end, routes and the engine's one buffer, limits.
#include "http_engine_session.hpp"

#include "support/file_helpers.hpp"

#include <tarnvik/http_basic_auth.h>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace tarnvik_test {
namespace {

struct TableCase {
    std::string name;
    std::string input; // every request, in one piece
    std::vector<bool> heads;
    nlohmann::json answers;
    nlohmann::json closes;
    std::string needs; // the server setting the case needs, "" for none
};

// The engine over the table's image, and a second one configured as SERVER_SETTINGS["auth"]
// says: Basic credentials asked of every request, by the guard that serve sets too.
struct Table {
    SiteImage image; // with the table of tags and the settings' Cache-Control rules
    std::string site;
    std::vector<TableCase> cases;
    std::string user;
    std::string password;
    std::string realm;
    tarnvik_http_basic_credentials credentials{};
    mutable tarnvik_http_engine guarded{};

    tarnvik_http_engine* EngineFor(const TableCase& one) const {
        return one.needs == "auth" ? &guarded : image.Engine();
    }
    // The server as the table's settings configure it: a stream of events at its path.
    std::string event_stream;
    tarnvik_http_route routes[1];
    tarnvik_http_stream streams[1];
};

std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

const Table& SharedTable() {
    static Table table;
    static const bool loaded_once = [] {
        Table& loaded = table;
        loaded.image.Load(TARNVIK_HTTP_SITE_IMAGE);
        const nlohmann::json json = nlohmann::json::parse(ReadWholeFile(TARNVIK_HTTP_CASES));
        loaded.site = json["site"].get<std::string>();
        std::vector<std::pair<std::string, std::string>> rules;
        for (const auto& rule : json["cache_rules"]) {
            rules.emplace_back(rule["glob"].get<std::string>(), rule["value"].get<std::string>());
        }
        loaded.image.SetCacheRules(rules);
        // The server's settings of the table: its fallback page, whose name the engine keeps.
        static const std::string fallback = json["settings"]["fallback"].get<std::string>();
        EXPECT_EQ(tarnvik_http_engine_set_fallback(loaded.image.Engine(), fallback.c_str()), 0);
        const nlohmann::json& auth = json["settings"]["auth"];
        loaded.user = auth["user"].get<std::string>();
        loaded.password = auth["password"].get<std::string>();
        loaded.realm = auth["realm"].get<std::string>();
        loaded.event_stream = json["settings"]["event_stream"].get<std::string>();
        loaded.routes[0] = {loaded.event_stream.c_str(),
                            TARNVIK_HTTP_GET | TARNVIK_HTTP_EVENT_STREAM,
                            0,
                            nullptr,
                            nullptr,
                            nullptr,
                            nullptr};
        EXPECT_EQ(tarnvik_http_engine_set_routes(loaded.image.Engine(), loaded.routes, 1), 0);
        EXPECT_EQ(tarnvik_http_engine_set_streams(loaded.image.Engine(), loaded.streams, 1), 0);
        for (const auto& entry : json["cases"]) {
            TableCase one;
            one.name = entry["name"].get<std::string>();
            for (const auto& request : entry["requests"]) {
                one.input += FromHex(request["hex"].get<std::string>());
                one.heads.push_back(request["is_head"].get<bool>());
            }
            one.answers = entry["answers"];
            one.closes = entry["closes"];
            one.needs = entry["needs"].is_null() ? "" : entry["needs"].get<std::string>();
            loaded.cases.push_back(one);
        }
        return true;
    }();
    static const bool guarded = [] {
        // After the table is in place: the engine points at its strings.
        Table& shared = const_cast<Table&>(table);
        shared.credentials = {shared.user.c_str(), shared.password.c_str()};
        shared.guarded = *shared.image.Engine();
        return tarnvik_http_engine_set_guard(&shared.guarded, tarnvik_http_basic_guard,
                                             &shared.credentials, tarnvik_http_basic_headers,
                                             shared.realm.c_str()) == 0;
    }();
    EXPECT_TRUE(guarded);
    (void)loaded_once;
    return table;
}

// What run_http_cases.py compares of one answer, as lines of differences.
std::vector<std::string> AnswerProblems(const nlohmann::json& expect, const ParsedAnswer& answer,
                                        bool head, const std::string& site) {
    std::vector<std::string> problems;
    auto header = [&](const char* name, const nlohmann::json& wanted) {
        const auto found = answer.headers.find(name);
        if (wanted.is_null() && found != answer.headers.end()) {
            problems.push_back(std::string(name) + ": \"" + found->second + "\", expected none");
        } else if (!wanted.is_null() &&
                   (found == answer.headers.end() || found->second != wanted.get<std::string>())) {
            problems.push_back(std::string(name) + ": expected \"" + wanted.get<std::string>() +
                               "\"");
        }
    };
    const int status = expect["status"].get<int>();
    if (answer.status != status) {
        problems.push_back("status " + std::to_string(answer.status) + ", expected " +
                           std::to_string(status));
    }
    header("etag", expect["etag"]);
    header("vary", expect["vary"]);
    header("location", expect["location"]);
    header("allow", expect["allow"]);
    header("www-authenticate", expect["authenticate"]);
    if (status == 304) {
        header("content-type", nullptr);
        header("content-length", nullptr);
        header("content-encoding", nullptr);
        header("cache-control", expect["cache"]);
    } else if (status == 416) {
        header("content-range", expect["content_range"]);
    } else if (!expect["file"].is_null()) {
        std::string contents = ReadWholeFile(site + "/" + expect["file"].get<std::string>());
        if (!expect["part"].is_null()) {
            const auto first = expect["part"][0].get<std::size_t>();
            contents = contents.substr(first, expect["part"][1].get<std::size_t>() + 1 - first);
        }
        header("content-type", expect["content_type"]);
        header("content-length", std::to_string(contents.size()));
        header("content-encoding", expect["gzip"].get<bool>() ? nlohmann::json("gzip") : nullptr);
        header("cache-control", expect["cache"]);
        header("accept-ranges", "bytes");
        header("content-range", expect["content_range"]);
        if (answer.body != (head ? std::string() : contents)) {
            problems.push_back("the body is not " + expect["file"].get<std::string>());
        }
    } else if (!expect["content_type"].is_null()) {
        header("content-type", expect["content_type"]);
        header("cache-control", "no-cache");
    }
    return problems;
}

TEST(HttpEngineTable, EveryCaseGetsTheAnswersTheTableHolds) {
    const Table& table = SharedTable();
    ASSERT_GT(table.cases.size(), 100u);
    for (const TableCase& one : table.cases) {
        SCOPED_TRACE(one.name);
        Connection connection(table.EngineFor(one));
        connection.Offer(one.input);
        std::string rest = connection.Output();
        const std::vector<ParsedAnswer> answers = ParseAnswers(&rest, one.heads);
        ASSERT_EQ(answers.size(), one.answers.size()) << connection.Output().substr(0, 200);
        for (std::size_t i = 0; i < answers.size(); i++) {
            for (const std::string& problem :
                 AnswerProblems(one.answers[i], answers[i], one.heads[i], table.site)) {
                ADD_FAILURE() << "answer " << i + 1 << ": " << problem;
            }
        }
        EXPECT_EQ(rest, "") << "bytes after the last answer";
        const auto& last = answers.back().headers;
        const bool says_close = last.count("connection") != 0 && last.at("connection") == "close";
        if (one.closes.is_boolean()) {
            EXPECT_EQ(connection.Done(), one.closes.get<bool>());
            EXPECT_EQ(says_close, one.closes.get<bool>());
        }
        EXPECT_EQ(says_close, connection.Done()) << "Connection: close on an answer that closes";
    }
}

// The cut points of an input: every byte, or for the inputs that pass the limits (16 KiB and more)
// about a thousand spread over them, each limit's neighbourhood among them.
std::vector<std::size_t> CutPoints(std::size_t length) {
    std::vector<std::size_t> cuts;
    const std::size_t step = length <= 8192 ? 1 : length / 997;
    for (std::size_t at = 1; at < length; at += step) {
        cuts.push_back(at);
    }
    for (std::size_t limit :
         {std::size_t{TARNVIK_HTTP_TARGET_MAX}, std::size_t{TARNVIK_HTTP_HEAD_MAX}}) {
        for (std::size_t at = limit - 3; at <= limit + 3; at++) {
            if (at > 0 && at < length) {
                cuts.push_back(at);
            }
        }
    }
    return cuts;
}

TEST(HttpEngineTable, EveryCaseAnswersAlikeSplitAtEveryByte) {
    const Table& table = SharedTable();
    for (const TableCase& one : table.cases) {
        SCOPED_TRACE(one.name);
        Connection whole(table.EngineFor(one));
        whole.Offer(one.input);
        for (std::size_t cut : CutPoints(one.input.size())) {
            Connection split(table.EngineFor(one));
            split.Offer(one.input.substr(0, cut));
            split.Offer(one.input.substr(cut));
            ASSERT_EQ(split.Output(), whole.Output()) << "split at byte " << cut;
            ASSERT_EQ(split.Done(), whole.Done()) << "split at byte " << cut;
        }
    }
}

TEST(HttpEngineTable, EveryCaseAnswersAlikeByteByByteIntoOneByteOfRoom) {
    const Table& table = SharedTable();
    for (const TableCase& one : table.cases) {
        if (one.input.size() > 8192) {
            continue; // the long ones: split above, and a byte at a time in LimitsAreCounted
        }
        SCOPED_TRACE(one.name);
        Connection whole(table.EngineFor(one));
        whole.Offer(one.input);
        Connection slow(table.EngineFor(one), /*room=*/1, /*scratch=*/16);
        for (char byte : one.input) {
            slow.Offer(std::string(1, byte));
        }
        EXPECT_EQ(slow.Output(), whole.Output());
        EXPECT_EQ(slow.Done(), whole.Done());
        // A transport that takes half of what it is given, as a full send buffer does.
        Connection halting(table.EngineFor(one), 7, 64, /*accept=*/3);
        halting.Offer(one.input);
        EXPECT_EQ(halting.Output(), whole.Output());
    }
}

TEST(HttpEngineTable, CasesPipelinedTogetherGetTheirAnswersInOrder) {
    const Table& table = SharedTable();
    for (const std::string needs : {"", "auth"}) {
        SCOPED_TRACE("the cases that need \"" + needs + "\"");
        std::string input;
        std::string expected;
        const TableCase* closing = nullptr;
        for (const TableCase& one : table.cases) {
            // The engine has every feature ("events" among them); only "auth" is another's.
            if ((one.needs == "auth" ? "auth" : "") != needs) {
                continue;
            }
            Connection alone(table.EngineFor(one));
            alone.Offer(one.input);
            if (alone.Done()) {
                closing = closing != nullptr ? closing : &one;
                continue;
            }
            input += one.input;
            expected += alone.Output();
        }
        ASSERT_NE(closing, nullptr);
        Connection alone(table.EngineFor(*closing));
        alone.Offer(closing->input);
        input += closing->input;
        expected += alone.Output();
        for (std::size_t cut : {std::size_t{0}, input.size() / 3, input.size() / 2}) {
            Connection pipelined(table.EngineFor(*closing));
            pipelined.Offer(input.substr(0, cut));
            pipelined.Offer(input.substr(cut));
            EXPECT_EQ(pipelined.Output(), expected);
            EXPECT_TRUE(pipelined.Done());
        }
    }
}

} // namespace
} // namespace tarnvik_test
