// The guard and the declared request headers (TARNVIK_HTTP_GUARD, on in the host build): what the
// guard is told of each request and when, what routes read of the headers they declare, the
// bounded space the values are kept in, and what the engine refuses to be set up with; the shared
// table holds the answers of a server that asks every request for Basic credentials.
#include "http_engine_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace tarnvik_test {
namespace {

// Builds one whole request. Each line in headers must bring its own CRLF, since the blank line
// that ends the head is added straight after them. Content-Length is written just for a body that
// is not empty: a body of "a=1" gives "Content-Length: 3", and an empty one gives no such line.
std::string Request(const std::string& method, const std::string& target,
                    const std::string& headers = "", const std::string& body = "") {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: tarnvik.test\r\n" + headers;
    if (!body.empty()) {
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return text + "\r\n" + body;
}

// Works on a copy because ParseAnswers consumes the text it is given. The flags are all false, so
// each answer is parsed as one with a body; output that holds an answer to HEAD has to be parsed
// with its own flags instead.
std::vector<int> Statuses(const std::string& output, std::size_t count) {
    std::string rest = output;
    std::vector<int> statuses;
    for (const ParsedAnswer& answer : ParseAnswers(&rest, std::vector<bool>(count, false))) {
        statuses.push_back(answer.status);
    }
    return statuses;
}

// What the guard saw of one request, and the verdict it gives.
struct Seen {
    // The path and token are kept as copies, so a test can look at them after the request is over.
    // The route starts at -2, a value no row expects, to tell a field nobody filled in from the -1
    // that means no route.
    unsigned method = 0;
    bool hasPath = false;
    std::string path;
    int route = -2;
    bool hasToken = false;
    std::string token;
};

// Handed to the engine as the guard's context. The verdict is read anew at each call, so a test
// can change it between requests without setting the guard again.
struct Recorder {
    std::vector<Seen> seen;
    int verdict = TARNVIK_HTTP_GO_ON;
};

// The guard under test: it notes what it is told and returns the recorder's verdict. It asks for
// "x-token" although the declared name is "X-Token", so each test that expects a token also shows
// that names are looked up without regard to case.
int Record(void* context, const tarnvik_http_guarded* request) {
    auto* recorder = static_cast<Recorder*>(context);
    Seen one;
    one.method = request->method;
    one.hasPath = request->path != nullptr;
    // A null path is noted in hasPath and leaves the string empty. The root also has an empty path
    // but a pointer that is not null, so the two can be told apart.
    if (one.hasPath) {
        one.path.assign(request->path, request->path_length);
    }
    one.route = request->route;
    std::size_t length = 0;
    const char* token = tarnvik_http_header(request->session, "x-token", &length);
    // A header that is absent gives null, while one with an empty value gives a pointer and length
    // 0; hasToken keeps that difference, which the token string alone would lose.
    one.hasToken = token != nullptr;
    if (token != nullptr) {
        one.token.assign(token, length);
    }
    recorder->seen.push_back(one);
    return recorder->verdict;
}

// A route that answers with the declared headers it sees, as "name=value;" or "name-;" for none.
void Headers(void* context, const tarnvik_http_request* request, tarnvik_http_reply* reply) {
    std::string text;
    // The context is a list of names ended by nullptr, so a list without that end would be read
    // past its last name.
    for (const char* const* name = static_cast<const char* const*>(context); *name != nullptr;
         name++) {
        std::size_t length = 0;
        const char* value = tarnvik_http_header(request->session, *name, &length);
        // An empty value gives "name=;" and an absent one "name-;", so the two differ in the body
        // the tests compare.
        text += std::string(*name) + (value != nullptr ? "=" + std::string(value, length) : "-");
        text += ";";
    }
    // A string must not be built from a null pointer, so a request without a body is written as
    // "body=" with nothing after it.
    text +=
        "body=" + std::string(request->body != nullptr ? request->body : "", request->body_length);
    // Cut to the room in the reply: a longer text would lose its tail, and the copy below never
    // passes the buffer's end.
    reply->body_length = std::min(text.size(), reply->body_capacity);
    std::memcpy(reply->body, text.data(), reply->body_length);
}

// Both lists end in nullptr. The spellings differ on purpose from those in kAsked, "X-Token"
// apart: "Cookie" is asked for as "cookie" and "content-type" as "Content-Type".
const char* const kGuardHeaders[] = {"X-Token", nullptr};
const char* const kRouteHeaders[] = {"Cookie", "content-type", nullptr};
// What the handler asks for: its own, the guard's, and one nobody declared.
const char* const kAsked[] = {"cookie", "Content-Type", "X-Token", "User-Agent", nullptr};

// The order matters: the guard is told a route by its index, so the rows below expect 0 for /form
// and 1 for /plain. A body for /form may have 64 bytes. The cast drops const to fit the context
// pointer, and Headers puts it back.
const tarnvik_http_route kRoutes[] = {
    {"/form", TARNVIK_HTTP_GET | TARNVIK_HTTP_POST, 64, Headers, const_cast<char**>(kAsked),
     kRouteHeaders, nullptr},
    {"/plain", TARNVIK_HTTP_GET, 0, Headers, const_cast<char**>(kAsked), nullptr, nullptr},
};

// Each test gets an engine and a recorder of its own, so verdicts and notes do not pass from one
// test to another.
class HttpEngineGuard : public ::testing::Test {
  protected:
    // The image and its checksum are borrowed from the shared site, but routes and guard are set
    // on this fixture's engine, which leaves the shared one without them. The engine keeps the
    // address of guard_, which lives as long as the engine does.
    void SetUp() override {
        tarnvik_http_engine_init(&engine_, Site().Engine()->image, Site().Engine()->image_crc32);
        ASSERT_EQ(tarnvik_http_engine_set_routes(&engine_, kRoutes, 2), 0);
        ASSERT_EQ(
            tarnvik_http_engine_set_guard(&engine_, Record, &guard_, kGuardHeaders, "the device"),
            0);
    }
    // Each call opens a new connection, so a request that ends in a close does not disturb the
    // next one.
    std::string Answer(const std::string& input) {
        Connection connection(&engine_);
        connection.Offer(input);
        return connection.Output();
    }
    // Gives an empty string when there is no answer, so the comparison in the test fails instead
    // of reading past the end.
    std::string BodyOf(const std::string& input) {
        std::string rest = Answer(input);
        const std::vector<ParsedAnswer> answers = ParseAnswers(&rest, {false});
        return answers.empty() ? "" : answers[0].body;
    }
    tarnvik_http_engine engine_{};
    Recorder guard_;
};

TEST_F(HttpEngineGuard, SeesEveryRequestWithItsMethodDecodedPathAndRoute) {
    struct Row {
        std::string request;
        unsigned method;
        bool hasPath;
        const char* path;
        int route;
    };
    // Paths are expected decoded, without the leading slash and without the query: "/" is "", and
    // "/plain?q" is "plain". A path that matches nothing in the image and no route comes as null,
    // and a method the engine does not know as 0.
    const std::vector<Row> rows = {
        {Request("GET", "/"), TARNVIK_HTTP_GET, true, "", -1},
        {Request("HEAD", "/app.js"), TARNVIK_HTTP_HEAD, true, "app.js", -1},
        {Request("GET", "/caf%C3%A9/na%c3%afve%20%C3%BC.txt?x=1"), TARNVIK_HTTP_GET, true,
         "caf\xc3\xa9/na\xc3\xafve \xc3\xbc.txt", -1},
        {Request("GET", "/docs"), TARNVIK_HTTP_GET, true, "docs", -1},        // a folder: 301
        {Request("GET", "/ap"), TARNVIK_HTTP_GET, true, "ap", -1},            // a prefix: 404
        {Request("GET", "/missing"), TARNVIK_HTTP_GET, false, "", -1},        // nothing: 404
        {Request("DELETE", "/app.js"), 0, true, "app.js", -1},                // 405
        {Request("GET", "/docs/../app.js"), TARNVIK_HTTP_GET, false, "", -1}, // 400 after it
        {Request("POST", "/form", "", "a=1"), TARNVIK_HTTP_POST, true, "form", 0},
        {Request("GET", "/plain?q"), TARNVIK_HTTP_GET, true, "plain", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        guard_.seen.clear();
        Answer(row.request);
        // Exactly one call for each request, also where the answer is going to be a 301, 404 or
        // 405. It is an ASSERT because the lines below read the first entry.
        ASSERT_EQ(guard_.seen.size(), 1u);
        EXPECT_EQ(guard_.seen[0].method, row.method);
        EXPECT_EQ(guard_.seen[0].hasPath, row.hasPath);
        EXPECT_EQ(guard_.seen[0].path, row.path);
        EXPECT_EQ(guard_.seen[0].route, row.route);
    }
}

TEST_F(HttpEngineGuard, IsNotAskedAboutARequestRefusedForItsForm) {
    // Request always writes a Host line, so the request without one is spelled out. The long
    // target is one byte over its limit, with the slash before TARNVIK_HTTP_TARGET_MAX letters,
    // and the token is one byte over the space for declared values.
    for (const std::string& request :
         {Request("GET", "/%zz"), Request("GET", "/" + std::string(TARNVIK_HTTP_TARGET_MAX, 'a')),
          std::string("GET / HTTP/1.1\r\n\r\n"),
          Request("GET", "/", "Transfer-Encoding: chunked\r\n"),
          Request("GET", "/",
                  "X-Token: " + std::string(TARNVIK_HTTP_CAPTURE_MAX + 1, 't') + "\r\n")}) {
        SCOPED_TRACE(request);
        guard_.seen.clear();
        const std::vector<int> statuses = Statuses(Answer(request), 1);
        ASSERT_EQ(statuses.size(), 1u);
        // The refusals have different statuses, so just the range is checked; what matters here is
        // that the guard's list stays empty.
        EXPECT_GE(statuses[0], 400);
        EXPECT_TRUE(guard_.seen.empty());
    }
}

TEST_F(HttpEngineGuard, ReadsTheHeadersItDeclaresAndNoOther) {
    // Spaces and tabs around the value are dropped and the one inside it stays, and the name
    // matches in any case.
    Answer(Request("GET", "/", "x-TOKEN:  \t secret value \t \r\nUser-Agent: u\r\n"));
    ASSERT_EQ(guard_.seen.size(), 1u);
    EXPECT_TRUE(guard_.seen[0].hasToken);
    EXPECT_EQ(guard_.seen[0].token, "secret value");
    guard_.seen.clear();
    // One name is a letter longer than the declared one and the other a letter shorter, so a
    // comparison of prefixes in either direction would be caught.
    Answer(Request("GET", "/", "X-Tokens: a\r\nX-Toke: b\r\n"));
    ASSERT_EQ(guard_.seen.size(), 1u);
    EXPECT_FALSE(guard_.seen[0].hasToken);
    guard_.seen.clear();
    Answer(Request("GET", "/", "X-Token: a\r\nX-Token: a\r\n")); // twice: taken as absent
    ASSERT_EQ(guard_.seen.size(), 1u);
    EXPECT_FALSE(guard_.seen[0].hasToken);
    guard_.seen.clear();
    // A header with no value is present with length 0, which a guard can tell from a header that
    // was not sent.
    Answer(Request("GET", "/", "X-Token:\r\n"));
    ASSERT_EQ(guard_.seen.size(), 1u);
    EXPECT_TRUE(guard_.seen[0].hasToken);
    EXPECT_EQ(guard_.seen[0].token, "");
}

TEST_F(HttpEngineGuard, RefusesWith401And403AndKeepsTheConnection) {
    guard_.verdict = 401;
    Connection connection(&engine_);
    // Both requests go in at once. The second is answered correctly only if the three body bytes
    // of the refused POST are read and dropped, or they would be taken for the start of the next
    // request line.
    connection.Offer(Request("POST", "/form", "", "a=1") + Request("HEAD", "/app.js"));
    std::string rest = connection.Output();
    // The second flag is true because an answer to HEAD has a Content-Length but no body bytes
    // after it.
    const std::vector<ParsedAnswer> answers = ParseAnswers(&rest, {false, true});
    ASSERT_EQ(answers.size(), 2u);
    for (const ParsedAnswer& answer : answers) {
        EXPECT_EQ(answer.status, 401);
        EXPECT_EQ(answer.headers.at("www-authenticate"),
                  "Basic realm=\"the device\", charset=\"UTF-8\"");
        EXPECT_EQ(answer.headers.count("connection"), 0u);
    }
    EXPECT_EQ(answers[0].body, "401 Unauthorized\n"); // the handler did not run
    // Nothing may be left over; a body sent with the answer to HEAD would show up here.
    EXPECT_EQ(rest, "");
    EXPECT_FALSE(connection.Done());
    // A refused POST must not keep the engine's one buffer, or other sessions would wait for it.
    EXPECT_EQ(engine_.buffer_owner, nullptr);
    guard_.verdict = 403;
    // ParseAnswers needs a string it can change, hence the lambda with a local copy; at(0) throws
    // if there was no answer.
    const ParsedAnswer forbidden = [&] {
        std::string output = Answer(Request("GET", "/plain"));
        return ParseAnswers(&output, {false}).at(0);
    }();
    EXPECT_EQ(forbidden.status, 403);
    EXPECT_EQ(forbidden.headers.count("www-authenticate"), 0u);
    guard_.verdict = 302; // not a verdict: taken as 403
    EXPECT_EQ(Statuses(Answer(Request("GET", "/")), 1), std::vector<int>{403});
    guard_.verdict = 401; // a body over the limit: answered unread, and closed
    // The 300 bytes are over the 64 that /form takes, yet the answer is 401 and not 413: the
    // guard's verdict comes before the route's limit.
    EXPECT_EQ(Statuses(Answer(Request("POST", "/form", "", std::string(300, 'b'))), 1),
              std::vector<int>{401});
}

TEST_F(HttpEngineGuard, RoutesSeeTheHeadersTheyAndTheGuardDeclare) {
    // The "; " inside the cookie is part of its value, while the space after text/plain is
    // trimmed. User-Agent was sent but is reported absent, because neither the guard nor the route
    // declares it.
    EXPECT_EQ(BodyOf(Request("POST", "/form",
                             "Cookie: id=7; theme=dark\r\nContent-Type: text/plain \r\n"
                             "X-Token: t\r\nUser-Agent: u\r\n",
                             "a=1")),
              "cookie=id=7; theme=dark;Content-Type=text/plain;X-Token=t;User-Agent-;body=a=1");
    // Another route declares none: only the guard's.
    EXPECT_EQ(BodyOf(Request("GET", "/plain", "Cookie: id=7\r\nX-Token: t\r\n")),
              "cookie-;Content-Type-;X-Token=t;User-Agent-;body=");
    // Split at every byte, the values are the same.
    const std::string input = Request("GET", "/form", "cOOKIE:   c=1  \r\nX-Token: t\r\n");
    Connection whole(&engine_);
    whole.Offer(input);
    // The cut runs from 1 to one less than the size, so both parts hold at least one byte. It
    // falls inside names, around the colon, in the blanks to be trimmed and between CR and LF,
    // where state has to survive from one push to the next.
    for (std::size_t cut = 1; cut < input.size(); cut++) {
        Connection split(&engine_);
        split.Offer(input.substr(0, cut));
        split.Offer(input.substr(cut));
        ASSERT_EQ(split.Output(), whole.Output()) << "cut at " << cut;
    }
}

TEST_F(HttpEngineGuard, DeclaredValuesShareTheirBoundedSpace) {
    // The guard's X-Token and the route's Cookie and Content-Type: at the space's size exactly,
    // answered; a byte more, 431 and closed, whichever header passes it.
    const std::size_t room = TARNVIK_HTTP_CAPTURE_MAX;
    const std::string token(room / 2, 't');
    const std::string type(10, 'y');
    // The cookie takes what the other two leave, so the three values add up to the space exactly.
    // With a space of 100 they would be 50, 10 and 40 bytes. Since this is answered, names and
    // separators take no part of it.
    const std::string cookie(room - token.size() - type.size(), 'c');
    auto request = [&](const std::string& extra) {
        return Request("GET", "/form",
                       "X-Token: " + token + "\r\nCookie: " + cookie + extra +
                           "\r\nContent-Type: " + type + "\r\n");
    };
    EXPECT_EQ(Statuses(Answer(request("")), 1), std::vector<int>{200});
    Connection over(&engine_);
    // With one more byte the cookie itself still fits; it is the Content-Type after it that runs
    // over, by its last byte.
    over.Offer(request("c"));
    EXPECT_EQ(Statuses(over.Output(), 1), std::vector<int>{431});
    // The connection ends after a 431, unlike after a 401 or 403 for a request that was read
    // whole.
    EXPECT_TRUE(over.Done());
    // Undeclared headers take none of it, however long.
    EXPECT_EQ(
        Statuses(Answer(Request("GET", "/", "X-Other: " + std::string(4 * room, 'o') + "\r\n")), 1),
        std::vector<int>{200});
}

TEST(HttpEngineGuardSetup, RefusesTooManyNamesAndARealmThatCannotBeQuoted) {
    tarnvik_http_engine engine;
    // No image is needed, as no request is served here.
    tarnvik_http_engine_init(&engine, nullptr, 0);
    const char* const five[] = {"a", "b", "c", "d", "e", nullptr};
    const char* const four[] = {"a", "b", "c", "d", nullptr};
    Recorder recorder;
    EXPECT_EQ(tarnvik_http_engine_set_guard(&engine, Record, &recorder, five, nullptr), -1);
    // A refused call leaves the engine without a guard, so the return value has to be checked:
    // ignoring it would mean serving requests unguarded.
    EXPECT_EQ(engine.guard, nullptr);
    // The names are within the limit here, so it is the realm that is refused. It is sent between
    // quotes in WWW-Authenticate, where a quote, a backslash or a line break would change the
    // header.
    EXPECT_EQ(tarnvik_http_engine_set_guard(&engine, Record, &recorder, four, "say \"hi\""), -1);
    EXPECT_EQ(tarnvik_http_engine_set_guard(&engine, Record, &recorder, four, "a\\b"), -1);
    EXPECT_EQ(tarnvik_http_engine_set_guard(&engine, Record, &recorder, four, "line\nbreak"), -1);
    EXPECT_EQ(engine.guard, nullptr);
    // A null realm is allowed and stands for the default name checked below.
    EXPECT_EQ(tarnvik_http_engine_set_guard(&engine, Record, &recorder, four, nullptr), 0);
    EXPECT_STREQ(engine.realm, "tarnvik");
    tarnvik_http_route route = kRoutes[1];
    route.headers = five;
    EXPECT_EQ(tarnvik_http_engine_set_routes(&engine, &route, 1), -1);
    // The guard already has four names at this point and the route's four are still accepted, so
    // the limit is counted for each list and not for both together.
    route.headers = four;
    EXPECT_EQ(tarnvik_http_engine_set_routes(&engine, &route, 1), 0);
}

} // namespace
} // namespace tarnvik_test
