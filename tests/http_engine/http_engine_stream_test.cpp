// Streamed bodies: a route's sink takes the POST body piece by piece as the transport hands it
// over, busy or not, and is told once how the body ended, whichever way the client stopped.
#include "http_engine_session.hpp"

#include <tarnvik/crc32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarnvik_test {
namespace {

// What a sink saw, and how busy it is: each call of piece takes at most the next of `limits`
// (the last repeats; none: all it is offered).
struct Recorder {
    // With {4, 0} the first call takes up to 4 bytes and each later one takes none, so the body
    // stalls for good.
    std::vector<std::size_t> limits;
    // 0 lets the body through; any other value refuses it.
    int refuse = 0; // what begin returns
    // Begin and end in the order they came. Pieces are left out because their number depends on
    // how the transport splits the body.
    std::string events;
    std::string body;
    // Counts calls that took nothing too, since it is the index into `limits`.
    std::size_t pieces = 0;
    int begun = 0;
    int ended = 0;
    uint32_t crc = 0;
};

// The request's body is null here because a sink route gets its bytes through Piece, not gathered
// in memory.
int Begin(void* context, const tarnvik_http_request* request, uint32_t length) {
    auto* recorder = static_cast<Recorder*>(context);
    EXPECT_EQ(request->body, nullptr);
    recorder->events += "begin:" + std::to_string(length) + ";";
    recorder->begun++;
    return recorder->refuse;
}

// Returning less than `length` leaves the remainder to be offered again. With limits {3, 0, 0, 5}
// the calls take 3, 0 and 0 bytes, then up to 5 each from the fourth on.
std::size_t Piece(void* context, const void* bytes, std::size_t length) {
    auto* recorder = static_cast<Recorder*>(context);
    EXPECT_GT(length, 0u) << "a piece has bytes";
    std::size_t limit = length;
    // An empty list has to be kept out: size() - 1 would wrap round and the lookup would read past
    // the vector.
    if (!recorder->limits.empty()) {
        const std::size_t at = std::min(recorder->pieces, recorder->limits.size() - 1);
        limit = std::min(length, recorder->limits[at]);
    }
    recorder->pieces++;
    recorder->body.append(static_cast<const char*>(bytes), limit);
    // Feeding the previous value back in makes the checksum independent of the split: it equals
    // the one Answer computes over the whole body in one call.
    recorder->crc = tarnvik_crc32(recorder->crc, bytes, limit);
    return limit;
}

void End(void* context, int complete) {
    auto* recorder = static_cast<Recorder*>(context);
    recorder->events += complete ? "end:1;" : "end:0;";
    recorder->ended++;
}

const tarnvik_http_body_sink kSink = {Begin, Piece, End};

// The handler of the streamed route: the length and the CRC-32 of what its sink took.
void Uploaded(void* context, const tarnvik_http_request* request, tarnvik_http_reply* reply) {
    // The sink and the handler share one context, so the checksum left by the last Piece is read
    // here. A GET to /both reaches this without a sink call and reports length 0 and the initial
    // checksum 0.
    const auto* recorder = static_cast<const Recorder*>(context);
    EXPECT_EQ(request->body, nullptr);
    const std::string text =
        "length=" + std::to_string(request->body_length) + " crc=" + std::to_string(recorder->crc);
    std::copy(text.begin(), text.end(), reply->body);
    reply->body_length = text.size();
}

void Small(void*, const tarnvik_http_request* request, tarnvik_http_reply* reply) {
    // Echoes the body, so a test can compare it byte for byte. On /small the route's limit of 8
    // bounds the copy; a request without a body gets an empty answer.
    std::copy(request->body, request->body + request->body_length, reply->body);
    reply->body_length = request->body_length;
}

// The length is taken from `body`, so head and body agree, and the body starts at request.size() -
// body.size(). Tests that cut or resume a request count back from the end that way.
std::string Post(const std::string& target, const std::string& body,
                 const std::string& headers = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The last CRLF is the blank line that ends the head, so `headers` must bring its own line ends.
std::string PostWithout(const std::string& target, const std::string& headers = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
}

// Being in the unnamed namespace, it hides the Get of the shared header from the tests here. Were
// both visible in one scope, a call with one argument would be ambiguous, as the other has a
// default for its second.
std::string Get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// What Uploaded writes when the sink took exactly `body`. The checksum shows a byte that was lost,
// doubled or moved even where the length still fits.
std::string Answer(const std::string& body) {
    return "length=" + std::to_string(body.size()) +
           " crc=" + std::to_string(tarnvik_crc32(0, body.data(), body.size()));
}

// A body of every byte value, in an order that a piece shifted by one byte would not match.
std::string Body(std::size_t length) {
    std::string body(length, '\0');
    for (std::size_t i = 0; i < length; i++) {
        // Within a block of 256 bytes the step of 7 visits each value once, and i / 256 shifts the
        // next block by one. Byte 0 is 0 and byte 1 is 7, while byte 256 is (1792 + 1) & 0xFF = 1,
        // so blocks next to each other differ.
        body[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    }
    return body;
}

// Gives each test its own engine over the shared image, so the routes set here do not reach the
// engine of Site(). The routes hold the address of recorder_; tests reset it by assignment, which
// keeps that address valid.
class HttpEngineStream : public ::testing::Test {
  protected:
    void SetUp() override {
        // The sink routes give 0 as their body limit and still take bodies of any length, while
        // /small takes 8 bytes and answers 413 to a ninth.
        routes_ = {
            {"/upload", TARNVIK_HTTP_POST, 0, Uploaded, &recorder_, &kSink},
            {"/both", TARNVIK_HTTP_GET | TARNVIK_HTTP_POST, 0, Uploaded, &recorder_, &kSink},
            {"/small", TARNVIK_HTTP_POST, 8, Small, nullptr, nullptr},
            {"/status", TARNVIK_HTTP_GET, 0, Small, nullptr, nullptr},
        };
        tarnvik_http_engine_init(&engine_, Site().Engine()->image, Site().Engine()->image_crc32);
        // A failed ASSERT in SetUp keeps the test body from running against an engine without
        // routes.
        ASSERT_EQ(tarnvik_http_engine_set_routes(&engine_, routes_.data(), routes_.size()), 0);
    }

    Recorder recorder_;
    std::vector<tarnvik_http_route> routes_;
    tarnvik_http_engine engine_{};
};

// Reads the first status without asking that the answer be whole or the only one; 0 means that the
// output does not begin with a status line.
int StatusOfFirst(const std::string& output) {
    return output.compare(0, 9, "HTTP/1.1 ") == 0 ? std::stoi(output.substr(9, 3)) : 0;
}

struct StreamCase {
    const char* name;
    std::string request;
    int status;
    std::string body;   // compared when not empty
    std::string events; // the sink's
    // Whether the engine is done with the connection once the answer is out.
    bool closes;
};

TEST_F(HttpEngineStream, EveryPostGetsTheAnswerItsRouteAndLengthCall) {
    // Far over what the engine keeps of a body, and 3 bytes off a multiple, so the last piece
    // cannot line up with a full buffer.
    const std::string big = Body(TARNVIK_HTTP_BODY_MAX * 16 + 3);
    // The rows also fix which refusal wins. A missing length gives 411 only where the route takes
    // POST; a file or a GET route answers 405 first and keeps the connection open. Framing errors
    // and an overlong query are settled before the sink hears of the request, so their event log
    // is empty.
    const std::vector<StreamCase> cases = {
        {"a body streamed", Post("/upload", "hello"), 200, Answer("hello"), "begin:5;end:1;",
         false},
        {"a body of no bytes", Post("/upload", ""), 200, Answer(""), "begin:0;end:1;", false},
        {"a body many times the engine's buffer", Post("/upload", big), 200, Answer(big),
         "begin:" + std::to_string(big.size()) + ";end:1;", false},
        {"a GET to a streamed route", Get("/both"), 200, Answer(""), "", false},
        {"no Content-Length to a streamed route", PostWithout("/upload"), 411, "", "", true},
        {"no Content-Length to a route that reads its body whole", PostWithout("/small"), 411, "",
         "", true},
        {"no Content-Length to a file: its method is still refused", PostWithout("/index.html"),
         405, "", "", false},
        {"no Content-Length to a GET route: its method is still refused", PostWithout("/status"),
         405, "", "", false},
        {"a chunked body keeps its 411 of the framing",
         PostWithout("/upload", "Transfer-Encoding: chunked\r\n") + "0\r\n\r\n", 411, "", "", true},
        {"Transfer-Encoding beside Content-Length keeps its 400",
         Post("/upload", "x", "Transfer-Encoding: chunked\r\n"), 400, "", "", true},
        {"a query over the kept length is refused before the sink",
         Post("/upload?" + std::string(TARNVIK_HTTP_QUERY_MAX + 1, 'q'), "x"), 414, "", "", true},
        {"a body whole as before on a route without a sink", Post("/small", "12345678"), 200,
         "12345678", "", false},
        {"its limit as before", Post("/small", "123456789"), 413, "", "", true},
    };
    for (const StreamCase& one : cases) {
        SCOPED_TRACE(one.name);
        recorder_ = Recorder();
        {
            // The connection lives in a block of its own, so its destructor has run before the log
            // is compared: a second end on closing would show up there.
            Connection connection(&engine_);
            connection.Offer(one.request);
            const ParsedAnswer answer = OnlyAnswer(connection.Output());
            EXPECT_EQ(answer.status, one.status);
            if (!one.body.empty()) {
                EXPECT_EQ(answer.body, one.body);
            }
            EXPECT_EQ(connection.Done(), one.closes);
        }
        EXPECT_EQ(recorder_.events, one.events);
        // The buffer is shared by the engine's sessions; an owner left behind would keep it from
        // the next case.
        EXPECT_EQ(engine_.buffer_owner, nullptr);
    }
}

TEST_F(HttpEngineStream, ASinkThatRefusesTheBodyHasItsStatusAnsweredAndTheConnectionClosed) {
    // Pairs of what begin returns and what the client is told. Here 409, 413, 422 and 503 pass
    // through, and the others become 500. Even 200 is a refusal, since only 0 accepts the body.
    const std::vector<std::pair<int, int>> rows = {{409, 409}, {413, 413}, {422, 422}, {503, 503},
                                                   {507, 500}, {200, 500}, {-1, 500},  {600, 500}};
    for (const auto& [refused, status] : rows) {
        SCOPED_TRACE(refused);
        recorder_ = Recorder();
        recorder_.refuse = refused;
        {
            Connection connection(&engine_);
            // The GET behind the refused body is there to stay unanswered: OnlyAnswer fails if
            // either the six body bytes or the GET were read as a further request.
            connection.Offer(Post("/upload", "abcdef") + Get("/status"));
            EXPECT_EQ(OnlyAnswer(connection.Output()).status, status);
            EXPECT_TRUE(connection.Done());
        }
        EXPECT_EQ(recorder_.events, "begin:6;") << "no piece, no end for a body refused";
    }
}

TEST_F(HttpEngineStream, EverySplitOfTheRequestReachesTheSinkByteForByte) {
    const std::string body = Body(40);
    const std::string request = Post("/upload", body);
    // Cuts the request into three parts at `first` and `second`. Both ends are included, so some
    // parts are empty: 0, 0 sends everything in the last one. The step of 3 keeps the number of
    // pairs down, while `first` still tries each position.
    for (std::size_t first = 0; first <= request.size(); first++) {
        for (std::size_t second = first; second <= request.size(); second += 3) {
            SCOPED_TRACE(std::to_string(first) + ", " + std::to_string(second));
            recorder_ = Recorder();
            Connection connection(&engine_);
            connection.Offer(request.substr(0, first));
            connection.Offer(request.substr(first, second - first));
            connection.Offer(request.substr(second));
            // ASSERT stops at the first bad split, whose two positions the trace names, instead of
            // reporting thousands.
            ASSERT_EQ(recorder_.body, body);
            ASSERT_EQ(recorder_.events, "begin:40;end:1;");
            ASSERT_EQ(OnlyAnswer(connection.Output()).body, Answer(body));
        }
    }
}

TEST_F(HttpEngineStream, ABusySinkTakesWhatItCanAndTheRestWaitsWithTheTransport) {
    const std::string body = Body(100);
    // Each schedule has to end in a number above 0, because the last entry repeats and a final 0
    // would stall the body for good. {99, 0, 1} stalls with a single byte left; in {0, 1000} the
    // limit is over the body, so one call takes all 100 bytes.
    const std::vector<std::vector<std::size_t>> schedules = {{0, 0, 1},  {0, 7}, {3, 0, 0, 5}, {1},
                                                             {99, 0, 1}, {100},  {0, 1000}};
    for (const std::vector<std::size_t>& schedule : schedules) {
        SCOPED_TRACE(::testing::PrintToString(schedule));
        recorder_ = Recorder();
        recorder_.limits = schedule;
        Connection connection(&engine_);
        tarnvik_http_session* session = connection.Session();
        connection.Offer(Post("/upload", body) + Get("/status"));
        std::size_t turns = 0;
        // Output stays empty until the upload is answered. A schedule without a 0, such as {100},
        // finishes inside Offer and skips the loop; the cap of 1000 turns makes a stuck upload
        // fail instead of hang.
        while (connection.Output().empty() && turns++ < 1000) {
            EXPECT_TRUE(tarnvik_http_streaming(session));
            EXPECT_EQ(tarnvik_http_state(session), TARNVIK_HTTP_RECEIVING);
            EXPECT_TRUE(tarnvik_http_can_push(session));
            EXPECT_EQ(engine_.buffer_owner, nullptr) << "streaming never takes the buffer";
            // With {3, 0, 0, 5} the first stall comes after 3 bytes, so 97 bytes of body and the
            // whole GET are still pending.
            EXPECT_EQ(connection.Pending().size(),
                      body.size() - recorder_.body.size() + Get("/status").size())
                << "what the sink did not take stays with the transport";
            connection.Move(); // the transport's next turn offers it again
        }
        EXPECT_FALSE(tarnvik_http_streaming(session));
        EXPECT_EQ(recorder_.body, body);
        EXPECT_EQ(recorder_.events, "begin:100;end:1;");
        // ParseAnswers erases what it reads, so it gets a copy.
        std::string rest = connection.Output();
        const std::vector<ParsedAnswer> answers = ParseAnswers(&rest, {false, false});
        ASSERT_EQ(answers.size(), 2u) << "the pipelined GET is answered after the upload";
        EXPECT_EQ(answers[0].body, Answer(body));
        EXPECT_EQ(answers[1].status, 200);
    }
}

TEST_F(HttpEngineStream, PushReturnsOnlyWhatTheSinkTook) {
    recorder_.limits = {4, 0};
    Connection connection(&engine_);
    const std::string request = Post("/upload", "0123456789");
    // The body is 10 bytes, so this is the length of the head with its blank line.
    const std::size_t head = request.size() - 10;
    tarnvik_http_session* session = connection.Session();
    // Calls push directly, because Offer would hide the count it returns. The first call takes the
    // head and the 4 bytes the sink allows; the second offers the remaining 6 and the sink takes
    // none.
    EXPECT_EQ(tarnvik_http_push(session, request.data(), request.size()), head + 4);
    EXPECT_EQ(tarnvik_http_push(session, request.data() + head + 4, 6), 0u);
    EXPECT_EQ(recorder_.body, "0123");
}

TEST_F(HttpEngineStream, AStreamingSessionLeavesTheBufferToAnotherRoutesBody) {
    // A lone 0 repeats, so the upload stays in the middle of its body for the whole test while the
    // second session needs the shared buffer.
    recorder_.limits = {0};
    Connection upload(&engine_);
    upload.Offer(Post("/upload", "stuck"));
    EXPECT_TRUE(tarnvik_http_streaming(upload.Session()));
    Connection other(&engine_);
    other.Offer(Post("/small", "abc"));
    EXPECT_EQ(OnlyAnswer(other.Output()).body, "abc");
}

// How a body stops short: the engine's own answer, and the sink's end(0), once.
struct StopCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*stop)(Connection* connection);
    int status; // 0: nothing answered
};

TEST_F(HttpEngineStream, ABodyCutShortEndsTheSinkOnceWhateverStopsIt) {
    // The first two leave a session that can still answer. Ending the session itself leaves nobody
    // to answer, so its status is 0 and the output is not looked at.
    const std::vector<StopCase> stops = {
        {"the peer's end of input", [](Connection* c) { c->End(); }, 400},
        {"the transport's deadline", [](Connection* c) { c->Timeout(); }, 408},
        {"the connection gone", [](Connection* c) { tarnvik_http_session_end(c->Session()); }, 0},
    };
    const std::string request = Post("/upload", "0123456789");
    const std::size_t head = request.size() - 10;
    for (const StopCase& stop : stops) {
        // Cut after the head, inside the body, and with bytes held by a busy sink.
        for (const std::size_t cut : {head, head + 1, head + 9}) {
            for (const bool busy : {false, true}) {
                SCOPED_TRACE(std::string(stop.name) + " at " + std::to_string(cut) +
                             (busy ? ", busy" : ""));
                recorder_ = Recorder();
                if (busy) {
                    // Bytes after the head then wait in the connection's pending input. At the
                    // first cut there are none, so busy or not makes no difference there.
                    recorder_.limits = {0};
                }
                {
                    Connection connection(&engine_);
                    connection.Offer(request.substr(0, cut));
                    stop.stop(&connection);
                    // Begin has been called even when the cut falls right after the head: it
                    // follows from the complete head, not from the first body byte.
                    EXPECT_EQ(recorder_.events, "begin:10;end:0;");
                    EXPECT_FALSE(tarnvik_http_streaming(connection.Session()));
                    if (stop.status != 0) {
                        EXPECT_EQ(OnlyAnswer(connection.Output()).status, stop.status);
                        EXPECT_TRUE(connection.Done());
                    }
                    // Stops the session twice more, and the destructor ends it again. Each is a
                    // chance for a second end call, which the count after the block would show.
                    // The session calls must therefore bear being repeated in any of these orders.
                    connection.End();
                    connection.Timeout();
                }
                EXPECT_EQ(recorder_.ended, 1) << "end once, whatever follows";
            }
        }
    }
}

TEST_F(HttpEngineStream, ACompleteBodyIsNotEndedAgainWhenTheConnectionGoes) {
    {
        Connection connection(&engine_);
        connection.Offer(Post("/upload", "abc"));
        // The body is already complete, so neither the end of input, the deadline nor the
        // destructor at the end of the block may add an end:0.
        connection.End();
        connection.Timeout();
    }
    EXPECT_EQ(recorder_.events, "begin:3;end:1;");
}

// ParseAnswers would take this for an answer with an empty body, so tests cut it off before they
// call OnlyAnswer.
const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

struct ContinueCase {
    const char* name;
    std::string head; // the request without its body
    std::string body;
    bool interim; // whether "100 Continue" comes before the body
    // The final status; 409 also makes the test set the sink to refuse.
    int status;
};

// Unlike Post it states a length without adding the body, so a test can look at the output before
// the body is sent.
std::string PostHead(const std::string& target, std::size_t length, const std::string& headers,
                     const std::string& version = "HTTP/1.1") {
    return "POST " + target + " " + version + "\r\nHost: x\r\n" + headers +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST_F(HttpEngineStream, AClientThatExpects100ContinueIsToldOnceItsBodyIsTaken) {
    const std::string expect = "Expect: 100-continue\r\n";
    // The expectation matches in any letter case but only as a whole: 100-continues is ignored and
    // the request still gets its 200. Only the sink route sends the interim answer; /small takes
    // the same header without one.
    const std::vector<ContinueCase> cases = {
        {"a streamed body", PostHead("/upload", 5, expect), "hello", true, 200},
        {"the expectation's case", PostHead("/upload", 5, "Expect: 100-Continue\r\n"), "hello",
         true, 200},
        {"among other headers", PostHead("/upload", 5, "X-A: 1\r\n" + expect + "X-B: 2\r\n"),
         "hello", true, 200},
        {"another expectation", PostHead("/upload", 5, "Expect: 100-continues\r\n"), "hello", false,
         200},
        {"an HTTP/1.0 client is never told", PostHead("/upload", 5, expect, "HTTP/1.0"), "hello",
         false, 200},
        {"a body of no bytes is over at once", PostHead("/upload", 0, expect), "", false, 200},
        {"a body refused gets its status alone", PostHead("/upload", 6, expect), "abcdef", false,
         409},
        {"a route that reads its body whole", PostHead("/small", 3, expect), "abc", false, 200},
    };
    for (const ContinueCase& one : cases) {
        SCOPED_TRACE(one.name);
        recorder_ = Recorder();
        // Set once for both scratch sizes, as the refusal has to hold for each; the sink's log is
        // not compared in this test.
        recorder_.refuse = one.status == 409 ? 409 : 0;
        // A scratch of a byte: the interim answer comes in pieces, whole.
        for (const std::size_t scratch : {std::size_t{512}, std::size_t{1}}) {
            Connection connection(&engine_, 65536, scratch);
            connection.Offer(one.head);
            // Taking the output empties it, so the answer read after the body is the final one
            // alone.
            const std::string interim = connection.TakeOutput();
            // A refused or empty body leaves nothing to wait for, so the final answer is already
            // in the first output and no body is offered.
            if (one.status == 409 || one.body.empty()) { // answered at once, finally
                EXPECT_EQ(StatusOfFirst(interim), one.status);
                EXPECT_EQ(interim.find(" 100 "), std::string::npos);
                continue;
            }
            EXPECT_EQ(interim, one.interim ? kContinue : "") << "before the body is sent";
            connection.Offer(one.body);
            EXPECT_EQ(OnlyAnswer(connection.TakeOutput()).status, one.status);
        }
    }
}

TEST_F(HttpEngineStream, AnInterimAnswerNotYetSentComesBeforeTheFinalOne) {
    Connection connection(&engine_, 65536, 512, 3); // the transport takes 3 bytes a chunk
    tarnvik_http_session* session = connection.Session();
    const std::string request = PostHead("/upload", 5, "Expect: 100-continue\r\n") + "hello";
    // Pushes head and body in one call, before anything is pulled, so the final answer is due
    // while the interim one is still unsent. At 3 bytes a chunk, the 25 bytes of the interim
    // answer need at least nine pulls.
    EXPECT_EQ(tarnvik_http_push(session, request.data(), request.size()), request.size());
    connection.Move();
    std::string output = connection.TakeOutput();
    // Has to be an ASSERT: with shorter output the substr below would throw.
    ASSERT_EQ(output.compare(0, kContinue.size(), kContinue), 0) << output;
    EXPECT_EQ(OnlyAnswer(output.substr(kContinue.size())).body, Answer("hello"));
}

TEST(HttpEngineStreamRoutes, ASinkRouteHasNoBodyLimitButNeedsEveryCallback) {
    tarnvik_http_engine engine;
    // No image and no session are needed, since only the checks made when routes are set are
    // looked at.
    tarnvik_http_engine_init(&engine, nullptr, 0);
    // The limit is one over the maximum, and the route is still accepted because it has a sink.
    tarnvik_http_route route = {"/upload", TARNVIK_HTTP_POST, TARNVIK_HTTP_BODY_MAX + 1,
                                Uploaded,  nullptr,           &kSink};
    EXPECT_EQ(tarnvik_http_engine_set_routes(&engine, &route, 1), 0);
    // Each row lacks a different callback. The route is otherwise the one accepted above, so the
    // -1 can only come from the sink.
    const tarnvik_http_body_sink missing[] = {
        {nullptr, Piece, End}, {Begin, nullptr, End}, {Begin, Piece, nullptr}};
    for (const tarnvik_http_body_sink& sink : missing) {
        route.sink = &sink;
        EXPECT_EQ(tarnvik_http_engine_set_routes(&engine, &route, 1), -1);
    }
}

} // namespace
} // namespace tarnvik_test
