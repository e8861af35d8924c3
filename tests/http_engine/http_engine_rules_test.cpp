// What the shared table cannot show from outside a server: that the engine takes no input while it
// answers, what its deadline and the peer's end do, the routes and the one buffer they share, and
// the head's form, each over the image of tests/http/site.
#include "http_engine_session.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tarnvik_test {
namespace {

// Loads the image on first use and gives the same one to each later caller. Tests that need routes
// take its image into an engine of their own, so this one stays as it was loaded.
const SiteImage& Site() {
    static SiteImage* const site = [] {
        auto* loaded = new SiteImage; // never freed: the engine points into it
        loaded->Load(TARNVIK_HTTP_SITE_IMAGE);
        return loaded;
    }();
    return *site;
}

// The headers must each end in CRLF, since the blank line follows them directly.
std::string Get(const std::string& target, const std::string& headers = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: tarnvik.test\r\n" + headers + "\r\n";
}

// The status of the first answer in `output`, 0 when there is none.
int StatusOf(const std::string& output) {
    // The prefix takes 9 characters, so the three digits after it are the status: "HTTP/1.1 200
    // OK" gives 200. Empty output fails the comparison and gives 0, which no test expects as a
    // status.
    return output.compare(0, 9, "HTTP/1.1 ") == 0 ? std::stoi(output.substr(9, 3)) : 0;
}

// Fails the test if there are more or fewer answers than one, or bytes after it. These are
// EXPECTs, so the test goes on, with an empty answer if none was parsed. For an answer to HEAD the
// flag must be set, or the parser would look for a body that is not sent.
ParsedAnswer OnlyAnswer(const std::string& output, bool head = false) {
    std::string rest = output;
    std::vector<ParsedAnswer> answers = ParseAnswers(&rest, {head});
    EXPECT_EQ(answers.size(), 1u) << output.substr(0, 300);
    EXPECT_EQ(rest, "");
    return answers.empty() ? ParsedAnswer() : answers[0];
}

// One request and what must follow it; closes is compared both with the session's state and with
// the Connection header.
struct HeadCase {
    const char* name;
    std::string request;
    int status;
    bool closes;
};

TEST(HttpEngineRules, EveryHeadGetsTheStatusItsFormCalls) {
    const std::string filler(100, 'f');
    // A head refused with 400 always closes here, while the 405 for an unknown method keeps the
    // connection. The value with a NUL is built with its length, 11 bytes, because the literal
    // alone would end at the NUL. A GET whose body is over the limit is still answered 200, but
    // then closes, as the unread body stands where the next request would begin.
    const std::vector<HeadCase> cases = {
        {"lines ended by LF alone", "GET / HTTP/1.1\nHost: x\n\n", 200, false},
        {"empty lines before the request line", "\r\n\n\r\n" + Get("/"), 200, false},
        {"a folded header line", Get("/", "X-A: 1\r\n  folded\r\n"), 400, true},
        {"a space before the colon", Get("/", "X-A : 1\r\n"), 400, true},
        {"a header line without a colon", Get("/", "X-A\r\n"), 400, true},
        {"a header name of no bytes", Get("/", ": 1\r\n"), 400, true},
        {"a bare CR in the request line", "GET / HTTP/1.1\rHost: x\r\n\r\n", 400, true},
        {"a bare CR in a value", Get("/", "X-A: 1\r2\r\n"), 400, true},
        {"a NUL in a value", Get("/", std::string("X-A: 1\0 2\r\n", 11)), 400, true},
        {"a control byte in a value", Get("/", "X-A: 1\x01\r\n"), 400, true},
        {"a tab in a value", Get("/", "X-A: 1\t2\r\n"), 200, false},
        {"bytes 0x80 to 0xFF in a value", Get("/", "X-A: caf\xc3\xa9\r\n"), 200, false},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 400, true},
        {"a version without its minor digit", "GET / HTTP/1.\r\nHost: x\r\n\r\n", 400, true},
        {"two spaces after the method", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400, true},
        {"a method in lower case is another method", "get / HTTP/1.1\r\nHost: x\r\n\r\n", 405,
         false},
        {"a method that is not a token", "G(T / HTTP/1.1\r\nHost: x\r\n\r\n", 400, true},
        {"a control byte in the target", "GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n", 400, true},
        {"a control byte in the query", "GET /?a\x7f HTTP/1.1\r\nHost: x\r\n\r\n", 400, true},
        {"a malformed Content-Length", Get("/", "Content-Length: 1x\r\n"), 400, true},
        {"an empty Content-Length", Get("/", "Content-Length: \r\n"), 400, true},
        {"a Content-Length of ten digits", Get("/", "Content-Length: 1234567890\r\n"), 400, true},
        {"two Content-Lengths that differ",
         Get("/", "Content-Length: 3\r\nContent-Length: 4\r\n") + "abcd", 400, true},
        {"two Content-Lengths that agree",
         Get("/", "Content-Length: 3\r\nContent-Length: 3\r\n") + "abc", 200, false},
        {"a body on a GET, read and dropped", Get("/", "Content-Length: 5\r\n") + "hello", 200,
         false},
        {"a body over the limit on a GET, not read",
         Get("/", "Content-Length: " + std::to_string(TARNVIK_HTTP_BODY_MAX + 1) + "\r\n"), 200,
         true},
        {"keep-alive and close: close wins", Get("/", "Connection: keep-alive, close\r\n"), 200,
         true},
        {"Connection names compared without case", Get("/", "Connection: CLOSE\r\n"), 200, true},
        {"HTTP/1.0 asking to be kept", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200,
         false},
        {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 200, true},
        {"Host compared without case", "GET / HTTP/1.1\r\nhOST: x\r\n\r\n", 200, false},
        {"an empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 200, false},
        {"a header named like one the engine reads, longer",
         "GET / HTTP/1.1\r\nHost: x\r\nHostname: y\r\n\r\n", 200, false},
    };
    for (const HeadCase& one : cases) {
        SCOPED_TRACE(one.name);
        // A new connection for each row, since many of them end closed.
        Connection connection(Site().Engine());
        connection.Offer(one.request);
        EXPECT_EQ(StatusOf(connection.Output()), one.status) << connection.Output().substr(0, 200);
        EXPECT_EQ(connection.Done(), one.closes);
        // The header and the state must agree: a peer that is not told of the close could send its
        // next request into it, and one told wrongly would give up a usable connection.
        EXPECT_EQ(connection.Output().find("Connection: close") != std::string::npos, one.closes);
    }
}

// The target is not kept: a redirect's Location is the folder's name as the image holds it,
// escaped where a path needs it, however the request spelled it.
TEST(HttpEngineRules, ARedirectNamesTheFolderAsTheImageHoldsIt) {
    // "%64" is the letter d, so the first target names docs. The escapes come back in upper case
    // even where the request had lower case or raw bytes. The query is carried over and the
    // fragment dropped; a query one byte too long to be kept is left out, and the redirect is
    // still sent.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/%64ocs", "/docs/"},
        {"/caf%c3%a9", "/caf%C3%A9/"},
        {"/caf\xc3\xa9?lang=en#top", "/caf%C3%A9/?lang=en"},
        {"/docs?" + std::string(TARNVIK_HTTP_QUERY_MAX + 1, 'q'), "/docs/"},
    };
    for (const auto& [target, location] : cases) {
        SCOPED_TRACE(target);
        Connection connection(Site().Engine());
        connection.Offer(Get(target));
        // Not const, because looking a header up with brackets adds an empty entry when it is
        // missing; a missing Location then fails the comparison.
        ParsedAnswer answer = OnlyAnswer(connection.Output());
        EXPECT_EQ(answer.status, 301);
        EXPECT_EQ(answer.headers["location"], location);
    }
}

// HTTP/1.0 closes by default, so a client that asked for the connection to be kept must be told
// that it was. The session is then idle, ready for another request.
TEST(HttpEngineRules, HttpOneZeroKeptAliveSaysSo) {
    Connection connection(Site().Engine());
    connection.Offer("GET /style.css HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(OnlyAnswer(connection.Output()).headers["connection"], "keep-alive");
    EXPECT_EQ(tarnvik_http_state(connection.Session()), TARNVIK_HTTP_IDLE);
}

TEST(HttpEngineRules, LimitsAreCountedNotStored) {
    // A head of exactly the limit is read; one byte more is refused, wherever it is split.
    const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX-Filler: ";
    // The 4 are the CRLF pairs that end the head. The start has 35 bytes, so the filler has the
    // limit less 39, and the three parts add up to the limit.
    const std::string at_limit =
        start + std::string(TARNVIK_HTTP_HEAD_MAX - start.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(at_limit.size(), TARNVIK_HTTP_HEAD_MAX);
    // One byte less is subtracted, so the filler is one longer and the head is the limit plus one.
    const std::string over =
        start + std::string(TARNVIK_HTTP_HEAD_MAX - start.size() - 3, 'a') + "\r\n\r\n";
    for (std::size_t piece : {std::size_t{1}, std::size_t{1000}, std::size_t{1} << 20}) {
        SCOPED_TRACE(piece);
        Connection fits(Site().Engine());
        Connection too_long(Site().Engine());
        // The loop runs over the longer text for both. In pieces of one byte its last step starts
        // at the very end of at_limit, where substr gives an empty string and does not throw.
        for (std::size_t at = 0; at < over.size(); at += piece) {
            fits.Offer(at_limit.substr(at, piece));
            too_long.Offer(over.substr(at, piece));
        }
        EXPECT_EQ(StatusOf(fits.Output()), 200);
        EXPECT_EQ(StatusOf(too_long.Output()), 431);
        EXPECT_TRUE(too_long.Done());
    }
    // A bound on the memory each connection costs. A field added to the session that passes it
    // fails here.
    EXPECT_LE(sizeof(tarnvik_http_session), 448u) << "the session holds no part of a head";
}

// Uses the engine's calls directly, without the Connection helper, to see how many bytes each one
// takes.
TEST(HttpEngineRules, TakesNoInputWhileItAnswers) {
    tarnvik_http_session session;
    tarnvik_http_session_begin(&session, Site().Engine());
    const std::string two = Get("/style.css") + Get("/app.js");
    // The return value is the number of bytes taken, which can be less than offered. The caller
    // has to keep the rest and offer it again once the answer is out.
    const std::size_t taken = tarnvik_http_push(&session, two.data(), two.size());
    EXPECT_EQ(taken, Get("/style.css").size()) << "it stops at the end of the first request";
    EXPECT_EQ(tarnvik_http_state(&session), TARNVIK_HTTP_ANSWERING);
    EXPECT_FALSE(tarnvik_http_can_push(&session));
    // While answering, a push takes nothing and returns 0; it is not an error and the bytes are
    // not lost.
    EXPECT_EQ(tarnvik_http_push(&session, two.data() + taken, two.size() - taken), 0u);
    // Nothing accepted: the answer waits, and so does the next request.
    char scratch[64];
    tarnvik_http_chunk chunk;
    ASSERT_EQ(tarnvik_http_pull(&session, 10, scratch, sizeof scratch, &chunk), 1);
    EXPECT_EQ(chunk.length, 10u);
    // Pulling does not move the answer on; what is reported as sent does. After 0 bytes sent, the
    // next pull hands out the same bytes from the start.
    tarnvik_http_sent(&session, 0);
    EXPECT_FALSE(tarnvik_http_can_push(&session));
    ASSERT_EQ(tarnvik_http_pull(&session, 10, scratch, sizeof scratch, &chunk), 1);
    // The first ten characters of the status line again, so nothing was skipped by the earlier
    // pull.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(chunk.data), 10), "HTTP/1.1 2");
    tarnvik_http_session_end(&session);
}

TEST(HttpEngineRules, ProgressCountsInputTakenAndOutputAccepted) {
    Connection connection(Site().Engine(), 65536, 512, 0);
    const std::uint32_t before = tarnvik_http_progress(connection.Session());
    connection.Offer("GET /sty");
    const std::uint32_t half = tarnvik_http_progress(connection.Session());
    // "GET /sty" has 8 bytes. The difference of unsigned counters is compared, not their values,
    // which also holds if the counter wraps round.
    EXPECT_EQ(half - before, 8u);
    EXPECT_EQ(tarnvik_http_state(connection.Session()), TARNVIK_HTTP_RECEIVING);
    connection.Offer("le.css HTTP/1.1\r\nHost: x\r\n\r\n");
    // The second step adds the 28 bytes that complete the request and each byte of the answer, so
    // a transport can see that a connection is alive from either direction.
    EXPECT_EQ(tarnvik_http_progress(connection.Session()) - half,
              std::string("le.css HTTP/1.1\r\nHost: x\r\n\r\n").size() +
                  connection.Output().size());
}

// What a timeout does depends on the state: 408 and a close for a head that has begun, a silent
// close when no request is under way, and nothing at all during an answer.
TEST(HttpEngineRules, TheDeadlineRefusesAHeadBegunAndClosesAnIdleConnection) {
    Connection begun(Site().Engine());
    begun.Offer("GET /index.html HTTP/1.1\r\nHo");
    begun.Timeout();
    EXPECT_EQ(StatusOf(begun.Output()), 408);
    EXPECT_TRUE(begun.Done());

    Connection idle(Site().Engine());
    idle.Offer(Get("/style.css"));
    // Takes the first answer away, so that the empty output checked below means the timeout itself
    // sent nothing.
    idle.TakeOutput();
    idle.Timeout();
    EXPECT_EQ(idle.Output(), "") << "an idle connection is closed without an answer";
    EXPECT_TRUE(idle.Done());

    // Empty lines before a request line are skipped and do not begin a request, so this connection
    // counts as idle and gets no 408.
    Connection empty_lines(Site().Engine());
    empty_lines.Offer("\r\n");
    empty_lines.Timeout();
    EXPECT_EQ(empty_lines.Output(), "");
    EXPECT_TRUE(empty_lines.Done());

    // An answer being sent is the transport's to judge: the deadline leaves it.
    Connection answering(Site().Engine(), 0);
    answering.Offer(Get("/style.css"));
    answering.Timeout();
    EXPECT_EQ(tarnvik_http_state(answering.Session()), TARNVIK_HTTP_ANSWERING);
}

TEST(HttpEngineRules, ThePeersEndRefusesAHeadBegunAndEndsAfterTheAnswer) {
    Connection begun(Site().Engine());
    begun.Offer("GET /index.html HTTP/1.1\r\n");
    // The end of input in a head is the peer's doing, so the status is 400, where the deadline
    // would have given 408.
    begun.End();
    EXPECT_EQ(StatusOf(begun.Output()), 400);
    EXPECT_TRUE(begun.Done());

    Connection body_cut(Site().Engine());
    // Ten bytes are announced and three arrive. Even a body that would be dropped has to be
    // complete before the request is answered.
    body_cut.Offer(Get("/", "Content-Length: 10\r\n") + "abc");
    body_cut.End();
    EXPECT_EQ(StatusOf(body_cut.Output()), 400);

    // Ended while answering: the answer is sent whole, and then the session is done.
    tarnvik_http_session session;
    tarnvik_http_session_begin(&session, Site().Engine());
    const std::string request = Get("/style.css");
    ASSERT_EQ(tarnvik_http_push(&session, request.data(), request.size()), request.size());
    // The peer may close its sending side and still read, so the end of input must not cut the
    // answer short.
    tarnvik_http_push_end(&session);
    EXPECT_EQ(tarnvik_http_state(&session), TARNVIK_HTTP_ANSWERING);
    char scratch[64];
    tarnvik_http_chunk chunk;
    // Each chunk is reported as sent in full before the next pull; without that report the same
    // chunk would come again and the loop would not end. A result other than 1 means there is
    // nothing more to send.
    while (tarnvik_http_pull(&session, 1000, scratch, sizeof scratch, &chunk) == 1) {
        tarnvik_http_sent(&session, chunk.length);
    }
    EXPECT_EQ(tarnvik_http_state(&session), TARNVIK_HTTP_DONE);
    tarnvik_http_session_end(&session);
}

// Two things are checked: the body's chunks point into the image and are not copied to the scratch
// space, and the 512 bytes still arrive whole when handed out in small pieces.
TEST(HttpEngineRules, FileBodiesAreHandedOutFromTheImage) {
    Connection connection(Site().Engine(), 100, 32);
    connection.Offer(Get("/data.bin"));
    EXPECT_TRUE(connection.BodiesFromTheImage());
    EXPECT_EQ(OnlyAnswer(connection.Output()).body.size(), 512u);
}

// The missing file also gets 503 and not 404, since without an image nothing can be said of any
// path. The connection stays open, so a client can ask again on it.
TEST(HttpEngineRules, WithoutAnImageEveryRequestGets503) {
    tarnvik_http_engine engine;
    tarnvik_http_engine_init(&engine, nullptr, 0);
    Connection connection(&engine);
    connection.Offer(Get("/index.html") + Get("/missing"));
    std::string rest = connection.Output();
    const std::vector<ParsedAnswer> answers = ParseAnswers(&rest, {false, false});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].status, 503);
    EXPECT_EQ(answers[1].status, 503);
    EXPECT_FALSE(connection.Done());
}

// ---- routes ------------------------------------------------------------------------------------

void Status(void*, const tarnvik_http_request* request, tarnvik_http_reply* reply) {
    std::string text = "status";
    // The engine tells no query from an empty one: "/status.json" gives null, "/status.json?" a
    // pointer with length 0. The text shows it, as "status path=" against "status query= path=".
    if (request->query != nullptr) {
        text += " query=" + std::string(request->query, request->query_length);
    }
    text += " path=" + std::string(request->path, request->path_length);
    std::memcpy(reply->body, text.data(), text.size());
    reply->body_length = text.size();
    // The status is not set, so the answer goes out with the one the engine filled in, 200.
    reply->content_type = "application/json";
}

// Sends the body back after "led:", so a test can see which request's bytes were in the shared
// buffer. It sets 201 to show that a handler's status reaches the client, and leaves the content
// type as the engine set it.
void Led(void*, const tarnvik_http_request* request, tarnvik_http_reply* reply) {
    const std::string text = "led:" + std::string(request->body, request->body_length);
    std::memcpy(reply->body, text.data(), text.size());
    reply->body_length = text.size();
    reply->status = 201;
}

// Spoils one field of the reply and leaves the others as the engine prepared them, so each 500 has
// a single cause. The context points to the number that chooses which.
void Broken(void* context, const tarnvik_http_request*, tarnvik_http_reply* reply) {
    const int how = *static_cast<const int*>(context);
    if (how == 0) {
        reply->status = 99;
    } else if (how == 1) {
        // Just the length is wrong, by one byte; nothing is written past the buffer.
        reply->body_length = reply->body_capacity + 1;
    } else {
        reply->content_type = nullptr;
    }
}

// Objects with static storage, because the route table holds their addresses and the handler reads
// them at each request.
const int kBadStatus = 0;
const int kBodyTooLong = 1;
const int kNoType = 2;

// The members left out at the end are null, so these routes declare no request headers.
// /index.html is also a file in the image, which lets a test see that the route is chosen first.
// /led takes at most 8 body bytes.
const tarnvik_http_route kRoutes[] = {
    {"/status.json", TARNVIK_HTTP_GET, 0, Status, nullptr},
    {"/led", TARNVIK_HTTP_POST, 8, Led, nullptr},
    {"/index.html", TARNVIK_HTTP_GET | TARNVIK_HTTP_POST, 0, Status, nullptr},
    {"/bad-status", TARNVIK_HTTP_GET, 0, Broken, const_cast<int*>(&kBadStatus)},
    {"/long-body", TARNVIK_HTTP_GET, 0, Broken, const_cast<int*>(&kBodyTooLong)},
    {"/no-type", TARNVIK_HTTP_GET, 0, Broken, const_cast<int*>(&kNoType)},
};

class HttpEngineRoutes : public ::testing::Test {
  protected:
    // The routes go on an engine of this fixture over the shared image. The count must match the
    // table: with a smaller number the last routes would be answered as missing files.
    void SetUp() override {
        tarnvik_http_engine_init(&engine_, Site().Engine()->image, Site().Engine()->image_crc32);
        ASSERT_EQ(tarnvik_http_engine_set_routes(&engine_, kRoutes, 6), 0);
    }
    tarnvik_http_engine engine_{};
};

// As HeadCase, with the body and the Allow header, where nullptr in allow means that the header
// must be absent.
struct RouteCase {
    const char* name;
    std::string request;
    int status;
    const char* body;  // nullptr: not compared
    const char* allow; // nullptr: none
    bool closes;
};

// Content-Length is written even for an empty body, as 0, so "a POST without a body" is a request
// that says so.
std::string Post(const std::string& target, const std::string& body) {
    return "POST " + target +
           " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

TEST_F(HttpEngineRoutes, EveryRouteRequestGetsItsAnswer) {
    // A GET route allows HEAD as well, so Allow lists both. The path is decoded before routes are
    // compared but the query is handed over as it came, "%41" and all, without its fragment. Eight
    // bytes fit /led and nine give 413. A 413 or 414 closes the connection, while a wrong method
    // or a handler's bad reply does not.
    const std::vector<RouteCase> cases = {
        {"a GET route", Get("/status.json"), 200, "status path=/status.json", nullptr, false},
        {"its query as received", Get("/status.json?a=%41&b#frag"), 200,
         "status query=a=%41&b path=/status.json", nullptr, false},
        {"an empty query", Get("/status.json?"), 200, "status query= path=/status.json", nullptr,
         false},
        {"the path decoded first", Get("/status%2Ejson"), 200, "status path=/status.json", nullptr,
         false},
        {"a route shadows a file", Get("/index.html"), 200, "status path=/index.html", nullptr,
         false},
        {"a prefix of a route is not it", Get("/status"), 404, nullptr, nullptr, false},
        {"a route's path and more is not it", Get("/status.jsonx"), 404, nullptr, nullptr, false},
        {"POST to a GET route", Post("/status.json", "x"), 405, nullptr, "GET, HEAD", false},
        {"GET to a POST route", Get("/led"), 405, nullptr, "POST", false},
        {"PUT to a GET and POST route", "PUT /index.html HTTP/1.1\r\nHost: x\r\n\r\n", 405, nullptr,
         "GET, HEAD, POST", false},
        {"a POST body handed over", Post("/led", "on"), 201, "led:on", nullptr, false},
        {"a POST without a body", Post("/led", ""), 201, "led:", nullptr, false},
        {"a body at the route's limit", Post("/led", "12345678"), 201, "led:12345678", nullptr,
         false},
        {"a body over the route's limit", Post("/led", "123456789"), 413, nullptr, nullptr, true},
        {"a body over the engine's limit",
         Post("/led", std::string(TARNVIK_HTTP_BODY_MAX + 1, 'b')), 413, nullptr, nullptr, true},
        {"a query over the kept length",
         Get("/status.json?" + std::string(TARNVIK_HTTP_QUERY_MAX + 1, 'q')), 414, nullptr, nullptr,
         true},
        {"a status outside 200-599", Get("/bad-status"), 500, nullptr, nullptr, false},
        {"a body longer than the reply's room", Get("/long-body"), 500, nullptr, nullptr, false},
        {"no Content-Type", Get("/no-type"), 500, nullptr, nullptr, false},
    };
    for (const RouteCase& one : cases) {
        SCOPED_TRACE(one.name);
        Connection connection(&engine_);
        connection.Offer(one.request);
        ParsedAnswer answer = OnlyAnswer(connection.Output());
        EXPECT_EQ(answer.status, one.status);
        // Rows with a body are those where a handler's reply was accepted, and such a reply must
        // not be reused from a cache without asking.
        if (one.body != nullptr) {
            EXPECT_EQ(answer.body, one.body);
            EXPECT_EQ(answer.headers["cache-control"], "no-cache");
        }
        // Counted before the brackets are used below, because they would add an empty "allow"
        // entry and make it look present.
        EXPECT_EQ(answer.headers.count("allow") != 0, one.allow != nullptr);
        if (one.allow != nullptr) {
            EXPECT_EQ(answer.headers["allow"], one.allow);
        }
        EXPECT_EQ(connection.Done(), one.closes);
        // Checked after each row, errors included: a path that kept the buffer would block every
        // later route request on this engine.
        EXPECT_EQ(engine_.buffer_owner, nullptr) << "the buffer is free after the answer";
    }
}

// HEAD runs the same handler to learn the length: "status path=/status.json" has 24 characters.
// The GET sent along with it parses as the second answer only if no body bytes came between the
// two.
TEST_F(HttpEngineRoutes, HeadOnAGetRouteHasItsHeadersAndNoBody) {
    Connection connection(&engine_);
    connection.Offer("HEAD /status.json HTTP/1.1\r\nHost: x\r\n\r\n" + Get("/style.css"));
    std::string rest = connection.Output();
    const std::vector<ParsedAnswer> answers = ParseAnswers(&rest, {true, false});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].headers.at("content-length"), "24");
    EXPECT_EQ(answers[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(answers[1].status, 200);
}

// The room asked for is the largest head plus the largest body, not the size of this answer, whose
// body has just 24 bytes. One byte less and the handler is not run and the buffer not taken; the
// request waits.
TEST_F(HttpEngineRoutes, ARouteRunsOnlyWhenItsWholeAnswerHasRoom) {
    Connection tight(&engine_, TARNVIK_HTTP_ROUTE_HEAD_MAX + TARNVIK_HTTP_REPLY_MAX - 1);
    tight.Offer(Get("/status.json"));
    EXPECT_EQ(tight.Output(), "");
    EXPECT_EQ(engine_.buffer_owner, nullptr);
    Connection roomy(&engine_, TARNVIK_HTTP_ROUTE_HEAD_MAX + TARNVIK_HTTP_REPLY_MAX);
    roomy.Offer(Get("/status.json"));
    EXPECT_EQ(OnlyAnswer(roomy.Output()).status, 200);
}

TEST_F(HttpEngineRoutes, TwoPostsTakeTheOneBufferInTurn) {
    Connection first(&engine_);
    Connection second(&engine_);
    const std::string a = Post("/led", "aaaa");
    const std::string b = Post("/led", "bbbb");
    first.Offer(a.substr(0, a.size() - 2)); // its body begun: the buffer is the first's
    // The second request's head is read, but its body is not taken while the buffer belongs to the
    // first. The session reports that it cannot be pushed to, and the four bytes stay outside the
    // engine.
    second.Offer(b);
    EXPECT_EQ(tarnvik_http_state(second.Session()), TARNVIK_HTTP_RECEIVING);
    EXPECT_FALSE(tarnvik_http_can_push(second.Session()));
    EXPECT_EQ(second.Pending(), "bbbb") << "its body waits with the transport";
    first.Offer(a.substr(a.size() - 2));
    EXPECT_EQ(OnlyAnswer(first.Output()).body, "led:aaaa");
    // The first answer has freed the buffer, but the waiting session goes on only when its
    // transport offers the input again, which this call does.
    second.Move();
    EXPECT_EQ(OnlyAnswer(second.Output()).body, "led:bbbb");
}

TEST_F(HttpEngineRoutes, AnEndedSessionGivesTheBufferBack) {
    {
        Connection gone(&engine_);
        const std::string post = Post("/led", "aaaa");
        gone.Offer(post.substr(0, post.size() - 2));
        // The buffer is held from the body's first bytes, before the handler has run, by the
        // session that is reading them.
        EXPECT_EQ(engine_.buffer_owner, gone.Session());
    }
    // Leaving the block destroys the connection in the middle of its body. If the owner stayed
    // set, it would point to a session that is gone and other requests would wait for it for good.
    EXPECT_EQ(engine_.buffer_owner, nullptr);
}

TEST(HttpEngineRouteTable, IsRefusedOverItsLimits) {
    tarnvik_http_engine engine;
    tarnvik_http_engine_init(&engine, nullptr, 0);
    // Copies of one route, one more than the table may have. The next two calls show the limit
    // from both sides, and that a path given more than once is no ground for refusal.
    std::vector<tarnvik_http_route> many(TARNVIK_HTTP_ROUTES_MAX + 1, kRoutes[0]);
    EXPECT_EQ(tarnvik_http_engine_set_routes(&engine, many.data(), many.size()), -1);
    EXPECT_EQ(tarnvik_http_engine_set_routes(&engine, many.data(), many.size() - 1), 0);
    tarnvik_http_route big = kRoutes[1];
    big.body_max = TARNVIK_HTTP_BODY_MAX + 1;
    EXPECT_EQ(tarnvik_http_engine_set_routes(&engine, &big, 1), -1);
    tarnvik_http_route relative = kRoutes[0];
    // A route's path must start with a slash, unlike the paths the guard is shown.
    relative.path = "status.json";
    EXPECT_EQ(tarnvik_http_engine_set_routes(&engine, &relative, 1), -1);
    // A full table was accepted two calls earlier and the count is still 0, so a refused table
    // also removes the one before it. After a failure the engine has no routes, not the old ones.
    EXPECT_EQ(engine.route_count, 0u);
}

} // namespace
} // namespace tarnvik_test
