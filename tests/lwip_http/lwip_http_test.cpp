// The HTTP server on lwIP, in-process: requests from a client pcb over the loopback netif, answers
// compared with the image's files, on a fake clock.
#include "hand_made_image.hpp"
#include "lwip_loopback.hpp"

#include "tarnvik_http.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using lwip_test::Answer;
using lwip_test::Client;
using lwip_test::RunFor;
using lwip_test::RunUntil;
using lwip_test::SplitAnswers;

// Each byte depends on its position, so a block that is lost, repeated or sent from the wrong
// offset shows up when a received body is compared with the original.
std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; i++) {
        // The second term breaks the cycle of 256 that i * 7 alone would have: byte 0 is 0, while
        // byte 256 is (1792 + 1) & 0xFF = 1. At i = 251 the sum is 1757 + 1 = 1758, which is
        // stored as 222.
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    }
    return bytes;
}

// Must stay larger than what a paused client can take in: the tests that stall a reader check that
// fewer bytes than this have arrived, and would prove nothing with a body that fits in the window.
const std::string kBig = Pattern(100000);
// An answer that fills a client's window and leaves a little in the server's send queue: once it
// is all queued the server may close, while a client that stops reading holds its window shut.
const std::string kOverWindow = Pattern(TCP_WND + TCP_MSS / 2);

// Every entry stands for one naming case: a plain file with a gzip sibling, a gzip form alone, a
// folder with either index name, a folder without an index, a space, UTF-8 bytes, and a
// status.json that a route shadows. Adding a sibling or an index here changes which statuses and
// Vary headers the tables below must expect.
std::string SiteImage() {
    return hand_made::BuildImage({
        {"index.html", "<h1>root</h1>"},
        {"index.html.gz", "gz:<h1>root</h1>"},
        {"app.js", "let a = 1;"},
        {"app.js.gz", "gz:let a = 1;"},
        {"style.css", "body{}"},
        {"bundle.js.gz", "gz:bundle"},
        {"docs/index.htm", "<docs>"},
        {"gzonly/index.html.gz", "gz:<gzonly>"},
        {"assets/logo.svg", "<svg/>"},
        {"my file.txt", "spaced"},
        {"caf\xc3\xa9/index.html", "<cafe>"},
        {"a.gz", "a file beside a folder"},
        {"big.bin", kBig},
        {"over-window.bin", kOverWindow},
        {"status.json", "{\"from\": \"image\"}"},
    });
}

// A POST route that echoes its body and query, a GET route, and one that both share.
void Echo(void* context, const tarnvik_http_request* request, tarnvik_http_reply* reply) {
    // The context is the fixture's counter, so a test can tell that a refused request did not
    // reach the handler as well as what an accepted one got.
    auto* calls = static_cast<int*>(context);
    ++*calls;
    std::string text = std::string(request->path, request->path_length) + "|";
    // A target without a question mark comes with a null query, which leaves the middle field
    // empty: a POST of "on" to /echo is answered "/echo||on".
    if (request->query != nullptr) {
        text += std::string(request->query, request->query_length);
    }
    text += "|" + std::string(request->body, request->body_length);
    // Copies at most the capacity and adds no terminating zero, which is why the reply's length
    // has to be set on its own.
    text.copy(reply->body, reply->body_capacity);
    // Uses the same bound as the copy above, so that the length never counts bytes that were not
    // written.
    reply->body_length = std::min(text.size(), reply->body_capacity);
    reply->content_type = "application/x-echo";
}

void Status(void* context, const tarnvik_http_request* request, tarnvik_http_reply* reply) {
    (void)request;
    // HEAD requests are counted here too, since the engine runs the GET handler to learn the
    // length it has to announce.
    ++*static_cast<int*>(context);
    const std::string text = "{\"uptime\": 7}";
    text.copy(reply->body, reply->body_capacity);
    // The text is 13 bytes, which the route tests expect as Content-Length. It is not clamped as
    // in Echo, so the reply's capacity must be at least that.
    reply->body_length = text.size();
    reply->content_type = "application/json";
}

void Teapot(void* context, const tarnvik_http_request* request, tarnvik_http_reply* reply) {
    (void)context;
    (void)request;
    // Only the status is set. A null content type is answered with 500 (see
    // AnswersAHandlersMistakeWith500), so this handler relies on the reply reaching it with a
    // content type already filled in.
    reply->status = 418;
}

// A handler that answers what its context says, mistakes included.
void Broken(void* context, const tarnvik_http_request* request, tarnvik_http_reply* reply) {
    (void)request;
    // The reply is read through the pointer at each call, so a test can change its wanted values
    // between requests without restarting the server.
    const tarnvik_http_reply& wanted = *static_cast<const tarnvik_http_reply*>(context);
    reply->status = wanted.status;
    reply->content_type = wanted.content_type;
    // Only the length is claimed and no byte of the body is written, so a test may compare the
    // size of such a body but not its contents.
    reply->body_length = wanted.body_length;
}

// The bytes to send, together with the one fact about them that is needed to read the answer back.
struct Request {
    std::string text;
    // A HEAD answer announces a Content-Length but carries no body. Whoever splits the received
    // bytes must know this, or would take the next answer for the missing body.
    bool head = false;
};

// Sends the text as it stands, for requests that the builders below cannot express. The head flag
// stays false, so the text must not be a HEAD request whose answer announces a body.
Request Raw(const std::string& text) {
    Request request;
    request.text = text;
    return request;
}

// Extra headers are whole lines, each with its own CRLF, because only the blank line that ends the
// head is added after them. A header passed without its CRLF would leave the head unfinished, and
// the server would wait for the rest.
Request Get(const std::string& target, const std::string& headers = "") {
    return {"GET " + target + " HTTP/1.1\r\nHost: device\r\n" + headers + "\r\n", false};
}

// Differs from Get in the method and in the flag, which Exchange passes on so that no body is
// looked for after the answer's head.
Request Head(const std::string& target, const std::string& headers = "") {
    return {"HEAD " + target + " HTTP/1.1\r\nHost: device\r\n" + headers + "\r\n", true};
}

// Content-Length is written for an empty body as well, as "Content-Length: 0": a POST to a route
// without that header is refused with 411.
Request Post(const std::string& target, const std::string& body) {
    return {"POST " + target + " HTTP/1.1\r\nHost: device\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body,
            false};
}

// Gives each test its own server on a port of its own, serving the image in bytes_ and the table
// in routes_. A test that changes the routes or the CRC has to stop the server and call Start
// again, as both are handed over only there. Expected bodies and tags are worked out from the same
// image bytes that the server reads.
class HttpServer : public testing::Test {
  protected:
    void SetUp() override {
        lwip_test::StartStack();
        // Connections are cleared before a test as well as after it, so that pcbs still present on
        // the stack do not use up the ones this test needs.
        lwip_test::AbortEveryPcb();
        // Filled before the image is opened, because image_ then points into this string. Giving
        // bytes_ a new value later would pull the bytes away from under the image and the server.
        bytes_ = SiteImage();
        ASSERT_EQ(tarnvik_open(&image_, bytes_.data(), bytes_.size(), nullptr), TARNVIK_FAULT_NONE);
        // The fields are the path, the methods, the largest body, the handler, its context and the
        // sink. The limit of 16 is what the 413 test measures against, /echo and /both share one
        // counter, and /status.json is also a file in the image, so that the order of lookup can
        // be seen.
        routes_ = {
            {"/echo", TARNVIK_HTTP_POST, 16, Echo, &echoCalls_, nullptr},
            {"/status.json", TARNVIK_HTTP_GET, 0, Status, &statusCalls_, nullptr},
            {"/both", TARNVIK_HTTP_GET | TARNVIK_HTTP_POST, 16, Echo, &echoCalls_, nullptr},
            {"/teapot", TARNVIK_HTTP_GET, 0, Teapot, nullptr, nullptr},
        };
        // Without a given CRC the server has to work out its own, which the tests then compare
        // with the one zlib computes in TagOf.
        Start(false, 0);
    }

    void TearDown() override {
        // The server goes first, while the image, the routes and the counters it was started with
        // still exist.
        tarnvik_http_stop(server_.get());
        lwip_test::AbortEveryPcb();
    }

    // The server must not be running when this is called. The CRC counts only when crcGiven is
    // true.
    void Start(bool crcGiven, std::uint32_t crc) {
        // A new port for every start keeps segments of earlier connections away from the new
        // server. Clients made before a restart still talk to the old port, so tests have to
        // connect again through port_.
        port_ = lwip_test::FreshPort();
        tarnvik_http_config config;
        tarnvik_http_config_init(&config, &image_);
        config.port = port_;
        config.image_crc32_given = crcGiven ? 1 : 0;
        config.image_crc32 = crc;
        config.routes = routes_.data();
        config.route_count = routes_.size();
        ASSERT_EQ(tarnvik_http_start(server_.get(), &config), ERR_OK);
    }

    // The answers to requests sent in one write on a fresh connection.
    std::vector<Answer> Exchange(const std::vector<Request>& requests, bool* pClosed = nullptr) {
        Client client(port_);
        std::string text;
        std::vector<bool> heads;
        for (const Request& request : requests) {
            text += request.text;
            // Kept in the order of the requests, since answers come back in that order and are
            // matched to these flags by position.
            heads.push_back(request.head);
        }
        client.Send(text);
        std::vector<Answer> answers;
        // Ends at the last expected answer or at the end of the connection, whichever comes first.
        // The result is not checked here: a missing answer shows up as a short vector, which the
        // callers compare with what they sent.
        RunUntil([&] {
            answers = SplitAnswers(client.Received(), heads);
            return answers.size() == requests.size() || client.ServerClosed() || client.Gone();
        });
        // Leaves time for what may follow the last answer, such as surplus bytes or the server's
        // FIN. Without this wait a connection that is about to close would be reported as kept
        // open.
        RunFor(50);
        answers = SplitAnswers(client.Received(), heads);
        if (pClosed != nullptr) {
            *pClosed = client.ServerClosed();
        }
        // Holds for every exchange, including those refused with input still unread: the server
        // has to end a connection with a FIN, not with a reset that could cost the client its
        // answer.
        EXPECT_FALSE(client.WasReset());
        return answers;
    }

    // Returns an empty Answer when nothing came, so that the caller's checks fail one by one
    // instead of indexing an empty vector.
    Answer One(const Request& request, bool* pClosed = nullptr) {
        std::vector<Answer> answers = Exchange({request}, pClosed);
        EXPECT_EQ(answers.size(), 1u) << request.text;
        return answers.empty() ? Answer() : answers[0];
    }

    // Takes the entry's name without a leading slash and returns its bytes as stored, so the name
    // of a gzip form gives the encoded bytes and not the unpacked text.
    std::string Contents(const std::string& name) const {
        tarnvik_file file{};
        EXPECT_TRUE(tarnvik_find(&image_, name.data(), name.size(), &file)) << name;
        return std::string(reinterpret_cast<const char*>(file.data), file.size);
    }

    // The tag that a 200 of `name` carries, worked out with zlib from the image's bytes.
    std::string TagOf(const std::string& name) const {
        tarnvik_file file{};
        EXPECT_TRUE(tarnvik_find(&image_, name.data(), name.size(), &file)) << name;
        // The CRC covers the whole image and not just the file, so a change to any entry gives
        // every file a new tag. The index then tells the entries of one image apart, a plain file
        // and its gzip form included.
        const unsigned long crc = crc32(0, reinterpret_cast<const Bytef*>(bytes_.data()),
                                        static_cast<uInt>(bytes_.size()));
        // The longest tag needs 22 bytes: two quotes, eight hex digits, a dash, ten digits of a
        // 32-bit index and the terminating zero.
        char tag[32];
        // The CRC is padded to eight digits, and the quotes belong to the tag. A CRC of 0x00c0ffee
        // with index 4 gives "00c0ffee-4" between quotes.
        std::snprintf(tag, sizeof(tag), "\"%08lx-%u\"", crc, file.index);
        return tag;
    }

    // The storage behind image_. It may be changed in place, as one test does, but it must not be
    // reallocated while the server runs.
    std::string bytes_;
    tarnvik_image image_{};
    std::vector<tarnvik_http_route> routes_;
    int echoCalls_ = 0;
    int statusCalls_ = 0;
    std::uint16_t port_ = 0;
    std::unique_ptr<tarnvik_http_server> server_ = std::make_unique<tarnvik_http_server>();
};

// ---- answers from the image -----------------------------------------------------------------

struct FileCase {
    std::string target;
    // Whole header lines with their CRLF, or empty for none, as Get expects them.
    std::string headers;
    std::string file; // the entry sent
    std::string contentType;
    bool gzip;
    // True where the answer depends on Accept-Encoding, which is the case for a name with a gzip
    // form beside it or with nothing but a gzip form. A name with a single plain form does not
    // vary.
    bool vary;
};

TEST_F(HttpServer, AnswersEveryFoundNameWithItsEntryAndHeaders) {
    // The query and the fragment play no part in the lookup, so even the bad escape in ?x=%zz does
    // no harm, while escapes in the path are decoded: /%61pp.js finds app.js. A gzip form asked
    // for by its own name is a plain application/gzip file without Content-Encoding; reached
    // through the name without .gz it is an encoding of that file. With no Accept-Encoding at all,
    // a name that has only a gzip form is still served.
    const std::vector<FileCase> cases = {
        {"/", "", "index.html", "text/html", false, true},
        {"/", "Accept-Encoding: gzip\r\n", "index.html.gz", "text/html", true, true},
        {"/index.html?x=%zz#frag", "", "index.html", "text/html", false, true},
        {"/app.js", "Accept-Encoding: gzip\r\n", "app.js.gz", "text/javascript", true, true},
        {"/app.js", "Accept-Encoding: identity\r\n", "app.js", "text/javascript", false, true},
        {"/app.js.gz", "Accept-Encoding: gzip\r\n", "app.js.gz", "application/gzip", false, false},
        {"/style.css", "Accept-Encoding: gzip\r\n", "style.css", "text/css", false, false},
        {"/bundle.js", "", "bundle.js.gz", "text/javascript", true, true},
        {"/gzonly/", "", "gzonly/index.html.gz", "text/html", true, true},
        {"/docs/", "", "docs/index.htm", "text/html", false, false},
        {"/my%20file.txt", "", "my file.txt", "text/plain", false, false},
        {"/caf%c3%A9/", "", "caf\xc3\xa9/index.html", "text/html", false, false},
        {"/%61pp.js", "", "app.js", "text/javascript", false, true},
        {"/big.bin", "", "big.bin", "application/octet-stream", false, false},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.target + " " + c.headers);
        const Answer answer = One(Get(c.target, c.headers));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.Header("content-type"), c.contentType);
        // The length is that of the entry sent, so for a gzip form it counts the encoded bytes.
        EXPECT_EQ(answer.Header("content-length"), std::to_string(Contents(c.file).size()));
        EXPECT_EQ(answer.Has("content-encoding"), c.gzip);
        if (c.gzip) {
            EXPECT_EQ(answer.Header("content-encoding"), "gzip");
        }
        // Header gives an empty string for a header that is absent, so this one comparison covers
        // both cases.
        EXPECT_EQ(answer.Header("vary"), c.vary ? "Accept-Encoding" : "");
        EXPECT_EQ(answer.Header("etag"), TagOf(c.file));
        EXPECT_EQ(answer.Header("cache-control"), "no-cache");
        // Compared as a truth value, since EXPECT_EQ would print both bodies when they differ, and
        // one of them has 100000 bytes.
        EXPECT_TRUE(answer.body == Contents(c.file)) << "the body differs from the entry";
    }
}

TEST_F(HttpServer, HeadGetsTheHeadersOfGetAndNoBody) {
    // The list covers an index, a file with two forms, a large body, a 404 and a 301, because the
    // rule holds for errors and redirects as well as for files.
    for (const std::string target : {"/", "/app.js", "/big.bin", "/missing", "/docs"}) {
        SCOPED_TRACE(target);
        const Answer get = One(Get(target));
        // Exchange is not used here: the test needs the raw bytes, to see whether anything at all
        // follows the head.
        Client client(port_);
        client.Send(Head(target).text);
        RunUntil([&] { return client.Received().find("\r\n\r\n") != std::string::npos; });
        // A body sent by mistake would come after the blank line the wait above stops at, so it is
        // given time to arrive.
        RunFor(100);
        const std::vector<Answer> heads = SplitAnswers(client.Received(), {true});
        ASSERT_EQ(heads.size(), 1u);
        // Byte for byte, so Content-Length has to announce the body that the GET would have
        // carried.
        EXPECT_EQ(heads[0].head, get.head);
        EXPECT_EQ(client.Received(), heads[0].head) << "a HEAD answer carries no body";
    }
}

// One whole request and what must come back. An empty location or allow means that the header has
// to be absent.
struct ErrorCase {
    std::string request;
    int status;
    std::string location;
    std::string allow;
    bool vary;
};

TEST_F(HttpServer, AnswersWhatTheImageCannotServeWithItsStatus) {
    // The end of the request line plus a Host header. A row adds its other headers and the blank
    // line itself, which lets it put anything at all into the target before this text.
    const std::string host = " HTTP/1.1\r\nHost: d\r\n";
    // A redirect keeps the path's escapes and the query as they were sent but drops the fragment:
    // /docs?x=1#frag leads to /docs/?x=1. Whether a form can be served is settled before
    // If-None-Match is looked at, so a star turns neither a 404 nor a 406 into a 304. Escaped
    // slashes and question marks, dot segments, empty segments and control characters in the
    // target are refused with 400. Method names are case-sensitive, so "get" is a method the image
    // does not take.
    const std::vector<ErrorCase> cases = {
        {"GET /missing.html" + host + "\r\n", 404, "", "", false},
        {"GET /assets/" + host + "\r\n", 404, "", "", false},
        {"GET /APP.JS" + host + "\r\n", 404, "", "", false},
        {"GET /docs" + host + "\r\n", 301, "/docs/", "", false},
        {"GET /docs?x=1&y" + host + "\r\n", 301, "/docs/?x=1&y", "", false},
        {"GET /docs?x=1#frag" + host + "\r\n", 301, "/docs/?x=1", "", false},
        {"GET /caf%C3%A9" + host + "\r\n", 301, "/caf%C3%A9/", "", false},
        {"GET /gzonly" + host + "Accept-Encoding: identity\r\n\r\n", 301, "/gzonly/", "", false},
        {"GET /bundle.js" + host + "Accept-Encoding: identity\r\n\r\n", 406, "", "", true},
        {"GET /bundle.js" + host + "Accept-Encoding:\r\n\r\n", 406, "", "", true},
        {"GET /gzonly/" + host + "Accept-Encoding: gzip;q=0\r\n\r\n", 406, "", "", true},
        {"GET /bundle.js" + host + "If-None-Match: *\r\nAccept-Encoding: br\r\n\r\n", 406, "", "",
         true},
        {"GET /missing" + host + "If-None-Match: *\r\n\r\n", 404, "", "", false},
        {"GET /bad%zz" + host + "\r\n", 400, "", "", false},
        {"GET /cut%4" + host + "\r\n", 400, "", "", false},
        {"GET /cut%" + host + "\r\n", 400, "", "", false},
        {"GET /a%00b" + host + "\r\n", 400, "", "", false},
        {"GET /docs%2Findex.htm" + host + "\r\n", 400, "", "", false},
        {"GET /docs%2findex.htm" + host + "\r\n", 400, "", "", false},
        {"GET /app%3F.js" + host + "\r\n", 400, "", "", false},
        {"GET /../index.html" + host + "\r\n", 400, "", "", false},
        {"GET /%2e%2e/index.html" + host + "\r\n", 400, "", "", false},
        {"GET //index.html" + host + "\r\n", 400, "", "", false},
        {"GET /docs?a\rSet-Cookie:x" + host + "\r\n", 400, "", "", false},
        {"GET /docs?a\tb" + host + "\r\n", 400, "", "", false},
        {"GET /docs?a\x7f" + host + "\r\n", 400, "", "", false},
        {std::string("GET /docs?a\0b", 13) + host + "\r\n", 400, "", "", false},
        {"GET http://d/index.html" + host + "\r\n", 400, "", "", false},
        {"GET * HTTP/1.1\r\nHost: d\r\n\r\n", 400, "", "", false},
        {"GET /index.html HTTP/1.1\r\n\r\n", 400, "", "", false},
        {"GET /index.html HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "", "", false},
        {"GET /index.html HTTP/2.0\r\nHost: d\r\n\r\n", 400, "", "", false},
        {"GET /index.html\r\n\r\n", 400, "", "", false},
        {"GET  /index.html HTTP/1.1\r\nHost: d\r\n\r\n", 400, "", "", false},
        {"GET /index.html HTTP/1.1\r\nHost: d\r\nNo colon here\r\n\r\n", 400, "", "", false},
        {"GET /index.html HTTP/1.1\r\nHost: d\r\n folded\r\n\r\n", 400, "", "", false},
        // A body only chunked framing tells the length of is not read (the engine takes bodies
        // with a Content-Length only): 411.
        {"POST /echo HTTP/1.1\r\nHost: d\r\nTransfer-Encoding: chunked\r\n\r\n", 411, "", "",
         false},
        {"POST /echo HTTP/1.1\r\nHost: d\r\nContent-Length: 1x\r\n\r\n", 400, "", "", false},
        {"POST /index.html" + host + "Content-Length: 5\r\n\r\nled=1", 405, "", "GET, HEAD", false},
        {"PUT /app.js" + host + "Content-Length: 1\r\n\r\nx", 405, "", "GET, HEAD", false},
        {"DELETE /index.html" + host + "\r\n", 405, "", "GET, HEAD", false},
        {"OPTIONS /" + host + "\r\n", 405, "", "GET, HEAD", false},
        {"get /index.html" + host + "\r\n", 405, "", "GET, HEAD", false},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.request);
        const Answer answer = One(Raw(c.request));
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.Header("location"), c.location);
        EXPECT_EQ(answer.Header("allow"), c.allow);
        EXPECT_EQ(answer.Header("vary"), c.vary ? "Accept-Encoding" : "");
        EXPECT_EQ(answer.Header("content-type"), "text/plain");
        // The body repeats the status line's code and reason. In "HTTP/1.1 404 Not Found" the code
        // takes positions 9 to 11, so the text from position 12 up to the CR is " Not Found", and
        // the expected body is "404 Not Found" with a newline.
        EXPECT_EQ(answer.body, std::to_string(c.status) +
                                   answer.head.substr(12, answer.head.find('\r') - 12) + "\n");
        EXPECT_FALSE(answer.Has("etag"));
    }
}

// ---- Accept-Encoding --------------------------------------------------------------------------

TEST_F(HttpServer, ChoosesTheGzipFormAsAcceptEncodingSays) {
    // The flag says whether the gzip form is expected. An entry naming gzip outweighs a star
    // whichever comes first, a gzip entry that accepts outweighs one that refuses, and several
    // header lines count as one list. A weight must lie between 0 and 1 with at most three
    // decimals: 0.001 accepts, while 0.0001, 1.001 and an empty value are malformed and count as a
    // refusal. Since app.js has a plain form too, a refusal here ends in a 200 and not in a 406.
    const std::vector<std::pair<std::string, bool>> rows = {
        {"Accept-Encoding: gzip\r\n", true},
        {"Accept-Encoding: GZip\r\n", true},
        {"Accept-Encoding: x-gzip\r\n", true},
        {"Accept-Encoding: *\r\n", true},
        {"Accept-Encoding: gzip;q=1\r\n", true},
        {"Accept-Encoding: gzip;q=1.000\r\n", true},
        {"Accept-Encoding: gzip;Q=0.001\r\n", true},
        {"Accept-Encoding: br;q=1.0, *;q=0.1\r\n", true},
        {"Accept-Encoding:   br ,  gzip ; q=0.5  \r\n", true},
        {"Accept-Encoding: br\r\nAccept-Encoding: gzip\r\n", true},
        {"Accept-Encoding: gzip;q=0, gzip\r\n", true},
        {"", false},
        {"Accept-Encoding:\r\n", false},
        {"Accept-Encoding: identity\r\n", false},
        {"Accept-Encoding: deflate, br\r\n", false},
        {"Accept-Encoding: gzip;q=0\r\n", false},
        {"Accept-Encoding: gzip; q=0.000\r\n", false},
        {"Accept-Encoding: gzip;q=0.\r\n", false},
        {"Accept-Encoding: gzip;q=-1\r\n", false},
        {"Accept-Encoding: gzip;q=1e-3\r\n", false},
        {"Accept-Encoding: gzip;q=2\r\n", false},
        {"Accept-Encoding: gzip;q=1.5\r\n", false},
        {"Accept-Encoding: gzip;q=1.001\r\n", false},
        {"Accept-Encoding: gzip;q=0.0001\r\n", false},
        {"Accept-Encoding: gzip;q=\r\n", false},
        {"Accept-Encoding: *;q=0\r\n", false},
        {"Accept-Encoding: *, gzip;q=0\r\n", false},
        {"Accept-Encoding: gzip;q=0, *\r\n", false},
        {"Accept-Encoding: gzipx, gzip2\r\n", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.first);
        const Answer answer = One(Get("/app.js", row.first));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, Contents(row.second ? "app.js.gz" : "app.js"));
        EXPECT_EQ(answer.Has("content-encoding"), row.second);
        // Present on the plain form as well: a cache that stored it without Vary could hand it to
        // a client that asked for gzip, and the other way round.
        EXPECT_EQ(answer.Header("vary"), "Accept-Encoding");
    }
}

// ---- ETag and 304 -----------------------------------------------------------------------------

TEST_F(HttpServer, AnswersAMatchingIfNoneMatchWith304) {
    const std::string gzTag = TagOf("app.js.gz");
    const std::string plainTag = TagOf("app.js");
    // Were the two forms to share a tag, the row below that sends the plain form's tag and expects
    // a 200 could not tell them apart.
    ASSERT_NE(gzTag, plainTag);
    struct Row {
        std::string headers;
        int status;
    };
    // The weak prefix is ignored when comparing, lists and repeated header lines are searched to
    // the end, and a star matches whatever is there. The last row cuts the quotes off the right
    // tag, which makes it no tag at all.
    const std::vector<Row> rows = {
        {"If-None-Match: " + gzTag + "\r\n", 304},
        {"If-None-Match: W/" + gzTag + "\r\n", 304},
        {"If-None-Match: \"00000000-0\", " + gzTag + ", \"x\"\r\n", 304},
        {"If-None-Match: \"x\"\r\nIf-None-Match: " + gzTag + "\r\n", 304},
        {"If-None-Match: *\r\n", 304},
        {"If-None-Match: " + plainTag + "\r\n", 200},
        {"If-None-Match: \"nothing\"\r\n", 200},
        {"If-None-Match: " + gzTag.substr(1, gzTag.size() - 2) + "\r\n", 200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.headers);
        // Every row asks for gzip, so the form chosen is app.js.gz. The plain form's tag is then a
        // tag for other bytes and must not give a 304.
        const Answer answer = One(Get("/app.js", "Accept-Encoding: gzip\r\n" + row.headers));
        EXPECT_EQ(answer.status, row.status);
        EXPECT_EQ(answer.Header("etag"), gzTag);
        EXPECT_EQ(answer.Header("vary"), "Accept-Encoding");
        EXPECT_EQ(answer.Header("cache-control"), "no-cache");
        // A 304 keeps the headers that describe the stored answer, which are checked above for
        // every row, but none of those that describe a body.
        if (row.status == 304) {
            EXPECT_FALSE(answer.Has("content-type") || answer.Has("content-length") ||
                         answer.Has("content-encoding"))
                << answer.head;
        }
    }
    // A 304 has no body: the next answer on the connection starts right after its head.
    const std::vector<Answer> answers = Exchange(
        {Head("/style.css", "If-None-Match: " + TagOf("style.css") + "\r\n"),
         Get("/style.css", "If-None-Match: " + TagOf("style.css") + "\r\n"), Get("/style.css")});
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].status, 304);
    EXPECT_EQ(answers[1].status, 304);
    // style.css has no gzip form, so its 304 carries no Vary, just as its 200 carries none.
    EXPECT_FALSE(answers[1].Has("vary"));
    EXPECT_EQ(answers[2].status, 200);
    EXPECT_EQ(answers[2].body, "body{}");
}

TEST_F(HttpServer, TagsWithTheCrcTheFirmwareGives) {
    tarnvik_http_stop(server_.get());
    // The number is not the image's real CRC, so finding it in the tag proves that it is used as
    // given. Its leading zeros also show that the tag is padded to eight digits.
    Start(true, 0x00c0ffeeu);
    tarnvik_file file{};
    ASSERT_TRUE(tarnvik_find(&image_, "style.css", 9, &file));
    EXPECT_EQ(One(Get("/style.css")).Header("etag"),
              "\"00c0ffee-" + std::to_string(file.index) + "\"");
}

// ---- limits -----------------------------------------------------------------------------------

TEST_F(HttpServer, AnswersTargetsAndHeadsOverTheLimitsAndCloses) {
    struct Row {
        std::string request;
        int status;
    };
    // Exactly the longest target allowed, the slash included. It names no file, so the answer is
    // 404; the second row adds one more character and gets 414.
    const std::string target = "/" + std::string(TARNVIK_HTTP_TARGET_MAX - 1, 'a');
    // Around the filler, the request line, the Host line, the header's name and the line ends take
    // 26 + 9 + 10 + 4 = 49 bytes. A filler of TARNVIK_HTTP_HEAD_MAX - 60 therefore gives a head 11
    // bytes under the limit, and one of the full limit goes over it. The longest rows check that
    // an answer still arrives when much of the request is left unread.
    const std::vector<Row> rows = {
        {"GET " + target + " HTTP/1.1\r\nHost: d\r\n\r\n", 404},
        {"GET " + target + "a HTTP/1.1\r\nHost: d\r\n\r\n", 414},
        {"GET /" + std::string(16384, 'a') + " HTTP/1.1\r\nHost: d\r\n\r\n", 414},
        {"GET /index.html HTTP/1.1\r\nHost: d\r\nX-Filler: " +
             std::string(TARNVIK_HTTP_HEAD_MAX - 60, 'a') + "\r\n\r\n",
         200},
        {"GET /index.html HTTP/1.1\r\nHost: d\r\nX-Filler: " +
             std::string(TARNVIK_HTTP_HEAD_MAX, 'a') + "\r\n\r\n",
         431},
        {"GET /index.html HTTP/1.1\r\nHost: d\r\nX-Filler: " + std::string(65536, 'a') + "\r\n\r\n",
         431},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        bool closed = false;
        const Answer answer = One(Raw(row.request), &closed);
        EXPECT_EQ(answer.status, row.status);
        // A target or head over its limit was not read to its end, so the server cannot tell where
        // a next request would start and has to close. The 404 and the 200 leave the connection
        // open.
        EXPECT_EQ(closed, row.status >= 414);
        if (row.status >= 414) {
            EXPECT_EQ(answer.Header("connection"), "close");
        }
    }
}

// ---- connections ------------------------------------------------------------------------------

TEST_F(HttpServer, AnswersPipelinedRequestsInOrder) {
    // Starts as true, so that the check at the end holds only if the exchange really reported an
    // open connection.
    bool closed = true;
    // The POST to a file is the critical one: its 405 comes from the head alone, yet the five
    // bytes of its body have to be skipped, or they would be read as the start of the next
    // request. The large file in the middle makes later requests wait until its body has been
    // sent.
    const std::vector<Answer> answers = Exchange(
        {Get("/app.js", "Accept-Encoding: gzip\r\n"), Head("/style.css"), Get("/missing.html"),
         Post("/index.html", "led=1"), Get("/big.bin"), Post("/echo", "on"), Get("/")},
        &closed);
    ASSERT_EQ(answers.size(), 7u);
    EXPECT_EQ(answers[0].body, Contents("app.js.gz"));
    EXPECT_EQ(answers[1].status, 200);
    EXPECT_EQ(answers[1].body, "");
    EXPECT_EQ(answers[2].status, 404);
    EXPECT_EQ(answers[3].status, 405);
    EXPECT_TRUE(answers[4].body == kBig);
    EXPECT_EQ(answers[5].body, "/echo||on");
    EXPECT_EQ(answers[6].body, Contents("index.html"));
    EXPECT_FALSE(closed);
}

TEST_F(HttpServer, ServesAThousandRequestsOnOneConnection) {
    Client client(port_);
    std::size_t answered = 0;
    for (int i = 0; i < 1000; i++) {
        // HEAD at i = 1, 4, 7 and so on, while the target alternates with every step. Both methods
        // thus meet both files: i = 1 is a HEAD of /app.js, and i = 4 one of /style.css.
        const bool head = i % 3 == 1;
        const std::string target = i % 2 == 0 ? "/style.css" : "/app.js";
        client.Send((head ? Head(target) : Get(target)).text);
        // The client keeps everything it has received, so each look splits the whole stream again
        // from the start and needs the flags of all requests so far, not just of the newest.
        std::vector<bool> heads(static_cast<std::size_t>(i) + 1);
        for (int j = 0; j <= i; j++) {
            heads[static_cast<std::size_t>(j)] = j % 3 == 1;
        }
        std::vector<Answer> answers;
        ASSERT_TRUE(RunUntil([&] {
            answers = SplitAnswers(client.Received(), heads);
            // One request is out at a time, so one more answer than before is what tells that it
            // has been served.
            return answers.size() == answered + 1;
        })) << "request "
            << i;
        const Answer& answer = answers.back();
        ASSERT_EQ(answer.status, 200);
        // The target without its leading slash is the entry's name.
        ASSERT_EQ(answer.body, head ? "" : Contents(target.substr(1)));
        answered++;
    }
    EXPECT_FALSE(client.ServerClosed());
}

TEST_F(HttpServer, ClosesAfterTheAnswerWhenTheClientAsks) {
    struct Row {
        std::string request;
        bool closes;
        std::string connection;
    };
    // HTTP/1.0 closes unless keep-alive is asked for, and HTTP/1.1 stays open unless close is. The
    // options form a list whose names ignore case, and close wins over keep-alive. The Connection
    // header is sent only where it says something: a 1.1 connection that stays open has none,
    // which reads as an empty string. An error answer follows the same rules.
    const std::vector<Row> rows = {
        {"GET /style.css HTTP/1.0\r\n\r\n", true, "close"},
        {"GET /style.css HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "keep-alive"},
        {"GET /style.css HTTP/1.0\r\nConnection: Keep-Alive, close\r\n\r\n", true, "close"},
        {"GET /style.css HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n", true, "close"},
        {"GET /style.css HTTP/1.1\r\nHost: d\r\nConnection: TE, Close\r\n\r\n", true, "close"},
        {"GET /style.css HTTP/1.1\r\nHost: d\r\n\r\n", false, ""},
        {"GET /missing HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n", true, "close"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request);
        bool closed = false;
        const Answer answer = One(Raw(row.request), &closed);
        EXPECT_EQ(closed, row.closes);
        EXPECT_EQ(answer.Header("connection"), row.connection);
    }
}

// However the bytes are cut into segments, the answers are the same.
TEST_F(HttpServer, AnswersRequestsThatArriveInAnyPieces) {
    const std::vector<Request> requests = {Get("/app.js", "Accept-Encoding: gzip\r\n"),
                                           Post("/echo", "0123456789"), Head("/docs"),
                                           Get("/my%20file.txt")};
    // The reference is the same text sent in one write, so the test compares the server with
    // itself and needs no table of expected heads.
    const std::vector<Answer> whole = Exchange(requests);
    ASSERT_EQ(whole.size(), requests.size());
    std::string text;
    for (const Request& request : requests) {
        text += request.text;
    }
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}}) {
        SCOPED_TRACE(piece);
        Client client(port_);
        for (std::size_t at = 0; at < text.size(); at += piece) {
            client.Send(text.substr(at, piece));
            // Lets the stack deliver this piece before the next is sent. With pieces of one byte,
            // the parser has to stop and go on at every position of a request line, a header and a
            // body.
            RunFor(3);
        }
        std::vector<Answer> answers;
        ASSERT_TRUE(RunUntil([&] {
            // The flags follow the order of the requests above, of which the third is the HEAD.
            answers = SplitAnswers(client.Received(), {false, false, true, false});
            return answers.size() == requests.size();
        }));
        for (std::size_t i = 0; i < answers.size(); i++) {
            // Whole heads are compared, which works only as long as an answer carries nothing that
            // changes with time.
            EXPECT_EQ(answers[i].head, whole[i].head);
            EXPECT_EQ(answers[i].body, whole[i].body);
        }
    }
}

// Made-up requests from pieces of real ones, cut anywhere: every connection ends in answers or a
// close (never a crash, a hang or a reset), and the server serves normally afterwards.
TEST_F(HttpServer, SurvivesGarbledRequests) {
    const std::vector<std::string> pieces = {"GET ",
                                             "HEAD ",
                                             "POST ",
                                             "PUT ",
                                             "/",
                                             "/index.html",
                                             "%",
                                             "%2",
                                             "%2F",
                                             "%00",
                                             "%41",
                                             "?",
                                             "#",
                                             " HTTP/1.1",
                                             " HTTP/1.0",
                                             " HTTP/9.9",
                                             "\r\n",
                                             "\n",
                                             "\r",
                                             "Host: d\r\n",
                                             "Content-Length: 3\r\n",
                                             "Content-Length: 99999999\r\n",
                                             "Accept-Encoding: gzip;q=",
                                             "If-None-Match: W/\"",
                                             "Connection: close\r\n",
                                             ":",
                                             " ",
                                             "\t",
                                             std::string(1, '\0'),
                                             "\xff",
                                             std::string(300, 'a'),
                                             "\r\n\r\n"};
    // A fixed seed makes each run send the same bytes in the same cuts, so a round that fails can
    // be repeated by its number.
    std::uint32_t seed = 12345;
    // A linear congruential generator on 32 bits that wraps around on overflow. The low bits of
    // such a generator repeat after a short cycle, so the lowest eight are dropped before the
    // remainder is taken.
    auto next = [&seed](std::uint32_t bound) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % bound;
    };
    for (int round = 0; round < 200; round++) {
        std::string text;
        const std::uint32_t count = 1 + next(30);
        for (std::uint32_t i = 0; i < count; i++) {
            text += pieces[next(static_cast<std::uint32_t>(pieces.size()))];
        }
        Client client(port_);
        for (std::size_t at = 0; at < text.size();) {
            // Pieces of 1 to 100 bytes. The last may be longer than what is left: substr stops at
            // the end of the text, and the loop ends once the position has passed it.
            const std::size_t piece = 1 + next(100);
            client.Send(text.substr(at, piece));
            at += piece;
            RunFor(next(3));
        }
        // Many of these texts never complete a head or a body. The FIN tells the server that
        // nothing more will come, so that every round has an end to wait for.
        client.ShutdownSending();
        ASSERT_TRUE(RunUntil([&] { return client.ServerClosed() || client.Gone(); }, 40000))
            << "round " << round << " never ended: " << text;
        EXPECT_FALSE(client.WasReset()) << "round " << round << ": " << text;
    }
    // The connections above must leave no slot or buffer taken, or this ordinary request would go
    // unanswered.
    EXPECT_EQ(One(Get("/style.css")).body, "body{}");
}

// lwIP answers a close with unread input by a reset, which would drop the queued answer: the
// server must acknowledge what it did not read, and send its FIN after the answer.
TEST_F(HttpServer, DeliversTheWholeAnswerWhenItClosesWithUnreadInput) {
    Client client(port_);
    // The 20000 bytes come after a request that asks to close, so the server has no reason to read
    // them as another request, and they are still around when it wants to end the connection.
    client.Send("GET /big.bin HTTP/1.1\r\nHost: d\r\nConnection: close\r\n\r\n" +
                std::string(20000, 'x'));
    ASSERT_TRUE(RunUntil([&] { return client.ServerClosed() || client.Gone(); }));
    EXPECT_FALSE(client.WasReset());
    const std::vector<Answer> answers = SplitAnswers(client.Received(), {false});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].body == kBig);
    // More input after the server's FIN is still taken quietly until the client closes.
    client.Send(std::string(5000, 'y'));
    RunFor(500);
    EXPECT_FALSE(client.WasReset());
}

// After the server's FIN has been acknowledged, a client that keeps its side open is not waited
// for: the closing pcb is dropped, so that such clients cannot use up lwIP's pcbs.
TEST_F(HttpServer, DropsAClosedConnectionWhoseClientNeverCloses) {
    Client client(port_);
    client.Send(Get("/style.css", "Connection: close\r\n").text);
    ASSERT_TRUE(RunUntil([&] { return client.ServerClosed(); }));
    // The two sends fall on either side of the time a close lingers. One second after the server's
    // FIN, input is still taken; by the second send at least 11.5 seconds have passed, the pcb is
    // gone, and lwIP answers the segment with a reset.
    RunFor(1000);
    client.Send("late");
    RunFor(500);
    EXPECT_FALSE(client.WasReset()) << "input is discarded quietly while the close lingers";
    RunFor(10000);
    client.Send("later");
    RunFor(500);
    EXPECT_TRUE(client.WasReset());
    EXPECT_EQ(SplitAnswers(client.Received(), {false}).size(), 1u);
}

TEST_F(HttpServer, AnswersWhatArrivedBeforeTheClientsFin) {
    Client client(port_);
    client.Send(Get("/style.css").text + Get("/app.js").text);
    // Closes only the client's sending side, so it can still receive. The server must not take
    // this FIN as the end of the exchange while a request that came before it is unanswered.
    client.ShutdownSending();
    ASSERT_TRUE(RunUntil([&] { return client.ServerClosed() || client.Gone(); }));
    EXPECT_FALSE(client.WasReset());
    const std::vector<Answer> answers = SplitAnswers(client.Received(), {false, false});
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].body, Contents("app.js"));
}

TEST_F(HttpServer, ClosesTheLongestIdleConnectionWhenEverySlotIsTaken) {
    std::vector<std::unique_ptr<Client>> clients;
    // Fills every slot with a connection that has been answered and is idle. The second between
    // them gives each a different idle time, which makes the choice of the longest idle one
    // certain.
    for (int i = 0; i < TARNVIK_HTTP_CONNECTIONS; i++) {
        clients.push_back(std::make_unique<Client>(port_));
        clients.back()->Send(Get("/style.css").text);
        RunFor(1000);
    }
    // The second one is busy again: the first is now the longest idle.
    clients[1]->Send(Get("/style.css").text);
    RunFor(100);
    Client latecomer(port_);
    latecomer.Send(Get("/app.js").text);
    ASSERT_TRUE(RunUntil([&] { return !SplitAnswers(latecomer.Received(), {false}).empty(); }));
    RunFor(100);
    // The idle connection makes room through an orderly close: it sees a FIN, not a reset, and the
    // answer it got before is untouched.
    EXPECT_TRUE(clients[0]->ServerClosed());
    EXPECT_FALSE(clients[0]->WasReset());
    for (std::size_t i = 1; i < clients.size(); i++) {
        EXPECT_FALSE(clients[i]->ServerClosed()) << i;
    }
    EXPECT_EQ(SplitAnswers(clients[0]->Received(), {false}).size(), 1u);
    // The ones kept are still served.
    clients[2]->Send(Get("/").text);
    EXPECT_TRUE(RunUntil([&] {
        return SplitAnswers(clients[2]->Received(), {false, false}).size() == 2;
    }));
}

// While every slot is busy a new connection waits, its request kept by lwIP, and is served as soon
// as a connection turns idle; past the waiting room a new one is reset, and nobody else is.
TEST_F(HttpServer, LetsANewConnectionWaitWhileEverySlotIsBusy) {
    std::vector<std::unique_ptr<Client>> busy;
    for (int i = 0; i < TARNVIK_HTTP_CONNECTIONS; i++) {
        busy.push_back(std::make_unique<Client>(port_));
        // A request line without the end of its head keeps the connection busy. An idle one would
        // simply be closed in favour of the newcomers.
        busy.back()->Send("GET /style.css HTTP/1.1\r\n");
        RunFor(10);
    }
    std::vector<std::unique_ptr<Client>> waiting;
    for (int i = 0; i < TARNVIK_HTTP_WAITING; i++) {
        waiting.push_back(std::make_unique<Client>(port_));
        waiting.back()->Send(Get("/app.js").text);
    }
    // Must stay shorter than the slow-head limit, or an unfinished head would count as stalled and
    // lose its slot to a waiting connection.
    RunFor(500);
    for (const auto& client : waiting) {
        EXPECT_EQ(client->Received(), "") << "answered before a slot was free";
    }
    Client turnedAway(port_);
    RunFor(100);
    // Depending on when the reset arrives, the client sees it as a reset or as a connection that
    // never came to be. Both mean that it was turned away.
    EXPECT_TRUE(turnedAway.WasReset() || !turnedAway.Connected());

    // Two busy ones finish their requests: each answer is delivered, then each makes room.
    busy[0]->Send("Host: d\r\n\r\n");
    busy[1]->Send("Host: d\r\n\r\n");
    for (const auto& client : waiting) {
        // The request was sent while no slot was free and is not sent again, so an answer proves
        // that its bytes were kept during the wait.
        ASSERT_TRUE(RunUntil([&] { return !SplitAnswers(client->Received(), {false}).empty(); }));
        EXPECT_EQ(SplitAnswers(client->Received(), {false})[0].body, Contents("app.js"));
        EXPECT_FALSE(client->WasReset());
    }
    // These two turned idle after their answers, which made them the ones to give way. Each still
    // has its one answer and was closed with a FIN.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(SplitAnswers(busy[static_cast<std::size_t>(i)]->Received(), {false}).size(), 1u);
        EXPECT_TRUE(busy[static_cast<std::size_t>(i)]->ServerClosed());
        EXPECT_FALSE(busy[static_cast<std::size_t>(i)]->WasReset());
    }
    // The others still hold their slots and are answered.
    busy[2]->Send("Host: d\r\n\r\n");
    EXPECT_TRUE(RunUntil([&] { return !SplitAnswers(busy[2]->Received(), {false}).empty(); }));
    // Its head is still unfinished, and nothing that happened to the others may have touched it.
    EXPECT_FALSE(busy[3]->WasReset());
}

// Every slot is held by connections that make no progress: heads that trickle in, or answers the
// client takes nothing of. A newcomer waits only until one of them has stalled for its limit, and
// takes the slot of the one stalled longest: a slow head gets its 408, a stalled answer is aborted.
struct StallCase {
    const char* name;
    bool slowHeads; // else stalled answers
    // How long, in milliseconds, a connection of this kind may stand still before a waiting
    // newcomer can take its slot.
    std::uint32_t limit;
};

class StalledSlots : public HttpServer, public testing::WithParamInterface<StallCase> {};

TEST_P(StalledSlots, GiveTheirSlotToANewcomerOnceStalledForTheirLimit) {
    const StallCase& stall = GetParam();
    std::vector<std::unique_ptr<Client>> holders;
    for (int i = 0; i < TARNVIK_HTTP_CONNECTIONS; i++) {
        holders.push_back(std::make_unique<Client>(port_));
        if (stall.slowHeads) {
            holders.back()->Send("GET /style.css HTTP/1.1\r\n");
        } else {
            // Paused before the request goes out, so that the answer fills the window and then
            // stands still.
            holders.back()->PauseReading();
            holders.back()->Send(Get("/big.bin").text);
        }
        // Holders start 50 ms apart, which makes the first the one stalled longest and so the one
        // that has to go.
        RunFor(50);
    }
    // Bytes that trickle in are no progress.
    for (int i = 0; i < 5; i++) {
        for (const auto& holder : holders) {
            // Each slow head gets another byte every 40 ms, which must not restart its stall. The
            // stalled readers send nothing, as their stall is on the receiving side.
            holder->Send(stall.slowHeads ? "X" : "");
        }
        RunFor(40);
    }
    Client newcomer(port_);
    newcomer.Send(Get("/app.js").text);
    const std::uint32_t arrived = lwip_test::Now();
    // The holders have been standing for a while already: 50 ms for each one opened, plus 5 times
    // 40 ms for the trickle. The wait is therefore shorter than the limit, so that it ends before
    // the first holder's time is up.
    RunFor(stall.limit - 400);
    EXPECT_EQ(newcomer.Received(), "") << "a slot was taken before any stalled for its limit";
    ASSERT_TRUE(RunUntil([&] { return !SplitAnswers(newcomer.Received(), {false}).empty(); },
                         stall.limit + 2000));
    // The stall begins once the window is shut, and the waiting connection looks every second.
    EXPECT_LE(lwip_test::Now() - arrived, stall.limit + 2500);
    EXPECT_EQ(SplitAnswers(newcomer.Received(), {false})[0].body, "let a = 1;");
    RunFor(100);
    const Client& first = *holders[0];
    if (stall.slowHeads) {
        const std::vector<Answer> answers = SplitAnswers(first.Received(), {false});
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status, 408);
        EXPECT_TRUE(first.ServerClosed());
    } else {
        // The reset went out while the client's window was shut; its next segment meets no pcb.
        holders[0]->ResumeReading();
        holders[0]->Send("x");
        RunFor(500);
        EXPECT_TRUE(first.WasReset());
    }
    // One newcomer costs one slot: the other holders have stalled almost as long but must be left
    // alone.
    for (std::size_t i = 1; i < holders.size(); i++) {
        EXPECT_FALSE(holders[i]->ServerClosed() || holders[i]->WasReset()) << "holder " << i;
    }
}

// Both kinds of stall run through the same steps, each with its own limit and on its own server.
INSTANTIATE_TEST_SUITE_P(HttpServer, StalledSlots,
                         testing::Values(StallCase{"SlowHeads", true, TARNVIK_HTTP_SLOW_HEAD_MS},
                                         StallCase{"StalledAnswers", false,
                                                   TARNVIK_HTTP_STALLED_ANSWER_MS}),
                         [](const testing::TestParamInfo<StallCase>& stalled) {
                             // GoogleTest accepts only letters, digits and underscores in the name
                             // of a test, so the names in the cases must keep to these.
                             return std::string(stalled.param.name);
                         });

// A closed connection whose client stops reading keeps its answer and FIN unsent behind a shut
// window, which lwIP would probe for minutes: it is aborted at the close's deadline, so that such
// clients cannot use up lwIP's pcbs.
TEST_F(HttpServer, AbortsAClosingConnectionWhoseClientHoldsItsWindowShut) {
    Client client(port_);
    client.PauseReading();
    client.Send(Get("/over-window.bin", "Connection: close\r\n").text);
    // One second short of the deadline the client has seen neither a FIN nor a reset, because both
    // the rest of the answer and the FIN are stuck behind its shut window.
    RunFor(TARNVIK_HTTP_CLOSE_TIMEOUT_MS - 1000);
    EXPECT_FALSE(client.WasReset() || client.ServerClosed());
    EXPECT_LT(client.Received().size(), kOverWindow.size());
    // Goes 1500 ms past the deadline, which leaves room for a timer that looks only now and then.
    RunFor(2500);
    // The reset went out while the client's window was shut; its next segment meets no pcb.
    client.ResumeReading();
    client.Send("x");
    RunFor(500);
    EXPECT_TRUE(client.WasReset());
    EXPECT_LT(client.Received().size(), kOverWindow.size());
}

TEST_F(HttpServer, ClosesAConnectionIdleForTheTimeout) {
    Client client(port_);
    client.Send(Get("/style.css").text);
    RunFor(TARNVIK_HTTP_IDLE_TIMEOUT_MS - 2000);
    EXPECT_FALSE(client.ServerClosed());
    client.Send(Get("/style.css").text);
    // By now the time since the first request is twice the timeout less 4 seconds, while the time
    // since the second is still 2 seconds short of it. Only a timeout that starts again with each
    // request leaves the connection open here.
    RunFor(TARNVIK_HTTP_IDLE_TIMEOUT_MS - 2000);
    EXPECT_FALSE(client.ServerClosed()) << "a request restarts the timeout";
    // Brings the idle time to 2 seconds past the timeout, counted from the second request.
    RunFor(4000);
    EXPECT_TRUE(client.ServerClosed());
    EXPECT_FALSE(client.WasReset());
    EXPECT_EQ(SplitAnswers(client.Received(), {false, false}).size(), 2u);
}

TEST_F(HttpServer, ClosesAConnectionWhoseHeadTakesLongerThanTheDeadline) {
    Client client(port_);
    const std::string request = Get("/style.css").text;
    // One byte a second: the head is never whole before the deadline.
    for (std::size_t i = 0; i < request.size() && !client.ServerClosed(); i++) {
        client.Send(request.substr(i, 1));
        RunFor(1000);
    }
    EXPECT_TRUE(client.ServerClosed());
    const std::vector<Answer> answers = SplitAnswers(client.Received(), {false});
    ASSERT_EQ(answers.size(), 1u);
    // The client is told why: the 408 is sent before the close, although its request never became
    // whole.
    EXPECT_EQ(answers[0].status, 408);
}

TEST_F(HttpServer, ServesOthersWhileAClientReadsNothing) {
    Client stalled(port_);
    stalled.PauseReading();
    stalled.Send(Get("/big.bin").text);
    RunFor(500);
    // Makes sure that the reader really is stuck in the middle of its answer; otherwise the
    // requests below would not be served beside a stalled one.
    ASSERT_LT(stalled.Received().size(), kBig.size());
    Client dribbling(port_);
    dribbling.Send("GET /sty");
    for (int i = 0; i < 3; i++) {
        const Answer answer = One(Get("/", "Accept-Encoding: gzip\r\n"));
        EXPECT_EQ(answer.body, Contents("index.html.gz"));
    }
    // The rest of a request whose start was sent before the others were served. Its half-read head
    // must have been kept apart from theirs.
    dribbling.Send("le.css HTTP/1.1\r\nHost: d\r\n\r\n");
    stalled.ResumeReading();
    ASSERT_TRUE(RunUntil([&] {
        stalled.ResumeReading();
        return !SplitAnswers(stalled.Received(), {false}).empty() &&
               !SplitAnswers(dribbling.Received(), {false}).empty();
    }));
    EXPECT_TRUE(SplitAnswers(stalled.Received(), {false})[0].body == kBig);
    EXPECT_EQ(SplitAnswers(dribbling.Received(), {false})[0].body, "body{}");
}

// File bodies are handed to lwIP where they lie in the image: bytes changed after the answer
// was queued, but before lwIP sent them, arrive as changed.
TEST_F(HttpServer, SendsFileBodiesFromTheImageItself) {
    Client client(port_);
    client.PauseReading();
    client.Send(Get("/big.bin").text);
    RunFor(500);
    tarnvik_file file{};
    ASSERT_TRUE(tarnvik_find(&image_, "big.bin", 7, &file));
    const std::size_t sentSoFar = client.Received().size();
    // The last ten bytes of the file must still be unsent when they are changed, so the client has
    // to be well short of the end at this point.
    ASSERT_LT(sentSoFar + 1000, static_cast<std::size_t>(file.size));
    // The entry's offset in the image plus its size less ten is where its last ten bytes start
    // within bytes_.
    const std::size_t at = static_cast<std::size_t>(file.data - image_.base) + file.size - 10;
    // Replaces ten bytes by ten, so the string keeps its length and its storage, and the pointers
    // that the image and lwIP hold into it stay valid.
    bytes_.replace(at, 10, "0123456789");
    ASSERT_TRUE(RunUntil([&] {
        client.ResumeReading();
        return !SplitAnswers(client.Received(), {false}).empty();
    }));
    const std::string body = SplitAnswers(client.Received(), {false})[0].body;
    EXPECT_EQ(body.substr(body.size() - 10), "0123456789");
}

// An image swapped in while answers are being sent: they finish from the old image, new
// requests get the new one and its tags, and the old image counts as read until lwIP holds no
// segment of it, a closing connection's too.
TEST_F(HttpServer, AnAnswerBegunFinishesFromTheOldImageAndNewRequestsGetTheSwappedOne) {
    const std::string next =
        hand_made::BuildImage({{"style.css", "body{color:red}"}, {"big.bin", "a small file now"}});
    tarnvik_image nextImage{};
    ASSERT_EQ(tarnvik_open(&nextImage, next.data(), next.size(), nullptr), TARNVIK_FAULT_NONE);
    // Asks the server whether anything still to be sent lies within these bytes. An owner of the
    // memory has to wait for a no before reusing it.
    const auto reads = [this](const std::string& bytes) {
        return tarnvik_http_reads(server_.get(), bytes.data(), bytes.size()) != 0;
    };
    const std::string oldTag = One(Get("/style.css")).Header("etag");
    // Being the image in service does not count as being read: once an answer has been delivered
    // in full, the range is free although new requests would still use it.
    EXPECT_FALSE(reads(bytes_));

    Client big(port_);
    // Two answers are held up in different states. This one is too large to be queued at once, so
    // the server still has to fetch the rest from the old image; the closing one fits into lwIP's
    // queue, where only its segments still point there.
    big.PauseReading();
    big.Send(Get("/big.bin").text);
    Client closing(port_);
    closing.PauseReading();
    closing.Send(Get("/over-window.bin", "Connection: close\r\n").text);
    RunFor(500);
    ASSERT_LT(big.Received().size(), kBig.size());
    const std::uint32_t nextCrc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(next.data()), static_cast<uInt>(next.size())));
    // The new image comes with its CRC, which goes into the tags from here on.
    tarnvik_http_swap_image(server_.get(), &nextImage, nextCrc);

    const Answer fresh = One(Get("/style.css"));
    EXPECT_EQ(fresh.body, "body{color:red}");
    EXPECT_NE(fresh.Header("etag"), oldTag);
    // The file has the same name in both images, but the old tag must not match any more, or the
    // client would keep the old contents.
    EXPECT_EQ(One(Get("/style.css", "If-None-Match: " + oldTag + "\r\n")).status, 200);
    EXPECT_EQ(One(Get("/index.html")).status, 404);
    EXPECT_TRUE(reads(bytes_));
    EXPECT_FALSE(reads(next));

    // The answer that was being sent ends; the closing one's segments are still queued.
    ASSERT_TRUE(RunUntil([&] {
        big.ResumeReading();
        return !SplitAnswers(big.Received(), {false}).empty();
    }));
    EXPECT_TRUE(SplitAnswers(big.Received(), {false})[0].body == kBig);
    // The large answer is done, so what still holds the old image is the queue of the closing
    // connection alone.
    EXPECT_TRUE(reads(bytes_));
    ASSERT_TRUE(RunUntil([&] {
        closing.ResumeReading();
        return closing.ServerClosed();
    }));
    EXPECT_TRUE(SplitAnswers(closing.Received(), {false})[0].body == kOverWindow);
    // The client has all the bytes by now, but lwIP lets go of a segment only when its
    // acknowledgement has come back, so this may take a little longer.
    EXPECT_TRUE(RunUntil([&] { return !reads(bytes_); }));
    const Answer again = One(Get("/big.bin"));
    EXPECT_EQ(again.body, "a small file now");
    EXPECT_FALSE(reads(bytes_));
}

TEST_F(HttpServer, AbortsAClientThatTakesNothingForTheIdleTimeout) {
    Client client(port_);
    client.PauseReading();
    client.Send(Get("/big.bin").text);
    RunFor(TARNVIK_HTTP_IDLE_TIMEOUT_MS + 3000);
    // The reset went out while the client's window was shut; its next segment meets no pcb.
    client.ResumeReading();
    client.Send("x");
    RunFor(500);
    EXPECT_TRUE(client.WasReset());
    EXPECT_LT(client.Received().size(), kBig.size());
    // The aborted connection must have given back its slot, and the server must go on serving.
    Client next(port_);
    next.Send(Get("/style.css").text);
    EXPECT_TRUE(RunUntil([&] { return !SplitAnswers(next.Received(), {false}).empty(); }));
}

// ---- dynamic routes ---------------------------------------------------------------------------

TEST_F(HttpServer, AnswersRoutesBeforeTheImage) {
    // The query is not part of the path that a route is matched by. The image has a file of this
    // name too, so the body shows which of them was asked first.
    const Answer status = One(Get("/status.json?fresh"));
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.Header("content-type"), "application/json");
    EXPECT_EQ(status.body, "{\"uptime\": 7}");
    EXPECT_EQ(status.Header("content-length"), "13");
    EXPECT_FALSE(status.Has("etag"));

    // A HEAD runs the route's GET handler in full and then drops the body, so the length is the
    // real one and the handler's counter goes up.
    const Answer head = One(Head("/status.json"));
    EXPECT_EQ(head.Header("content-length"), "13");
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(statusCalls_, 2);

    EXPECT_EQ(One(Post("/echo?led=1", "toggle")).body, "/echo|led=1|toggle");
    EXPECT_EQ(One(Post("/echo", "")).body, "/echo||");
    EXPECT_EQ(One(Post("/both", "x")).body, "/both||x");
    EXPECT_EQ(One(Get("/both")).body, "/both||");
    EXPECT_EQ(One(Get("/teapot")).status, 418);
    // Two posts to /echo plus a POST and a GET of /both, which uses the same counter.
    EXPECT_EQ(echoCalls_, 4);
}

TEST_F(HttpServer, AnswersAHandlersMistakeWith500) {
    tarnvik_http_reply wanted{};
    routes_.push_back({"/broken", TARNVIK_HTTP_GET, 0, Broken, &wanted, nullptr});
    // The table is handed over only at a start, so the server has to be restarted to see the route
    // just added.
    tarnvik_http_stop(server_.get());
    Start(false, 0);
    struct Row {
        int status;
        const char* contentType;
        std::size_t bodyLength;
        int answered;
    };
    // The rows stand on both sides of each limit: 599 is accepted while 199 and 600 are not, and a
    // body of exactly the largest size passes where one more byte fails. A missing content type is
    // a mistake of the handler too, even with no body to describe.
    const std::vector<Row> rows = {
        {204, "text/plain", 0, 204}, {599, "text/plain", TARNVIK_HTTP_REPLY_MAX, 599},
        {199, "text/plain", 0, 500}, {600, "text/plain", 0, 500},
        {200, nullptr, 0, 500},      {200, "text/plain", TARNVIK_HTTP_REPLY_MAX + 1, 500},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        wanted.status = row.status;
        wanted.content_type = row.contentType;
        wanted.body_length = row.bodyLength;
        const Answer answer = One(Get("/broken"));
        EXPECT_EQ(answer.status, row.answered);
        // A 500 carries the engine's own text in place of the handler's body, so the length asked
        // for says nothing about it.
        if (row.answered != 500) {
            EXPECT_EQ(answer.body.size(), row.bodyLength);
        }
    }
}

TEST_F(HttpServer, RefusesMethodsARouteDoesNotTake) {
    struct Row {
        Request request;
        std::string allow;
    };
    // HEAD is listed wherever GET is, although the routes name only GET. For /status.json the
    // route's methods decide: the request is not passed on to the image's file of the same name.
    const std::vector<Row> rows = {
        {Get("/echo"), "POST"},
        {Head("/echo"), "POST"},
        {Post("/status.json", "x"), "GET, HEAD"},
        {Raw("PUT /both HTTP/1.1\r\nHost: d\r\n\r\n"), "GET, HEAD, POST"},
        {Raw("DELETE /echo HTTP/1.1\r\nHost: d\r\n\r\n"), "POST"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.request.text);
        const Answer answer = One(row.request);
        EXPECT_EQ(answer.status, 405);
        EXPECT_EQ(answer.Header("allow"), row.allow);
    }
    EXPECT_EQ(echoCalls_ + statusCalls_, 0);
}

TEST_F(HttpServer, RefusesABodyOverTheRoutesLimitWith413) {
    struct Row {
        std::string body;
        int status;
    };
    // The route takes 16 bytes, so 16 pass and 17 do not. The other two are also far over the
    // route's limit, one of them just over the engine's own largest body.
    const std::vector<Row> rows = {
        {std::string(16, 'b'), 200},
        {std::string(17, 'b'), 413},
        {std::string(TARNVIK_HTTP_BODY_MAX + 1, 'b'), 413},
        {std::string(5000, 'b'), 413},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body.size());
        bool closed = false;
        const Answer answer = One(Post("/echo", row.body), &closed);
        EXPECT_EQ(answer.status, row.status);
        // The refused body is left unread, so what follows on the connection could not be told
        // from a new request, and it has to close.
        EXPECT_EQ(closed, row.status == 413);
    }
    // Only the body of 16 bytes reached the handler.
    EXPECT_EQ(echoCalls_, 1);
}

TEST_F(HttpServer, WaitsForABodyThatArrivesInPieces) {
    Client client(port_);
    client.Send("POST /echo HTTP/1.1\r\nHost: d\r\nContent-Length: 10\r\n\r\n01234");
    RunFor(300);
    EXPECT_EQ(client.Received(), "");
    // The end of the body and the next request arrive together. Content-Length is what separates
    // them: after the first five bytes the body is complete, and the rest starts a new request.
    client.Send("56789" + Get("/style.css").text);
    ASSERT_TRUE(RunUntil([&] {
        return SplitAnswers(client.Received(), {false, false}).size() == 2;
    }));
    const std::vector<Answer> answers = SplitAnswers(client.Received(), {false, false});
    EXPECT_EQ(answers[0].body, "/echo||0123456789");
    EXPECT_EQ(answers[1].body, "body{}");
}

// A POST body that stops half-way holds the engine's one buffer, which every route's answer needs:
// once it has stalled for the slow-head limit while others want the buffer, it gets its 408, and
// the others are answered long before the head deadline.
TEST_F(HttpServer, AStalledPostBodyGivesUpTheBufferOthersWait) {
    Client stalled(port_);
    stalled.Send("POST /echo HTTP/1.1\r\nHost: d\r\nContent-Length: 10\r\n\r\n01234");
    RunFor(100);
    Client status(port_);
    status.Send(Get("/status.json").text);
    // A second connection that needs the buffer, this time to collect a body, so both uses of it
    // are shown to recover.
    Client poster(port_);
    poster.Send(Post("/echo", "abc").text);
    const std::uint32_t asked = lwip_test::Now();
    ASSERT_TRUE(RunUntil(
        [&] {
            return !SplitAnswers(status.Received(), {false}).empty() &&
                   !SplitAnswers(poster.Received(), {false}).empty();
        },
        TARNVIK_HTTP_HEAD_TIMEOUT_MS));
    // The bound leaves 1.5 seconds on top of the limit for the timer that notices the stall and
    // for the answers to travel.
    EXPECT_LE(lwip_test::Now() - asked, TARNVIK_HTTP_SLOW_HEAD_MS + 1500);
    EXPECT_EQ(SplitAnswers(status.Received(), {false})[0].body, "{\"uptime\": 7}");
    EXPECT_EQ(SplitAnswers(poster.Received(), {false})[0].body, "/echo||abc");
    const std::vector<Answer> refused = SplitAnswers(stalled.Received(), {false});
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].status, 408);
}

TEST_F(HttpServer, StopsListeningAndDropsItsConnections) {
    Client client(port_);
    client.Send(Get("/style.css").text);
    RunFor(100);
    // Stopping does not wait for clients: a connection that is open and idle is reset at once.
    tarnvik_http_stop(server_.get());
    RunFor(100);
    EXPECT_TRUE(client.WasReset());
    Client refused(port_);
    RunFor(100);
    EXPECT_FALSE(refused.Connected());
    // Started again, so that the stop in TearDown meets a running server as it does after the
    // other tests.
    Start(false, 0);
}

// ---- streamed bodies ----------------------------------------------------------------------------

// A route's sink that takes at most `most` bytes a call, none while `busy`, and counts its ends.
struct Sink {
    bool busy = false;
    // The largest value of the type, which means no limit.
    std::size_t most = static_cast<std::size_t>(-1);
    std::string body;
    int begun = 0;
    int complete = 0;
    int aborted = 0;
};

int SinkBegin(void* context, const tarnvik_http_request* request, std::uint32_t length) {
    (void)request;
    (void)length;
    // Counts the starts, so that a test can tell a body that was refused up front from one that
    // was begun. Returning 0 lets the body go ahead.
    static_cast<Sink*>(context)->begun++;
    return 0;
}

// The return value is the number of bytes taken. Bytes that are not taken stay with the server and
// are offered again, so the sink must store just what it reports, or the body would have gaps or
// repeats.
std::size_t SinkPiece(void* context, const void* bytes, std::size_t length) {
    auto* sink = static_cast<Sink*>(context);
    if (sink->busy) {
        return 0;
    }
    const std::size_t taken = std::min(length, sink->most);
    sink->body.append(static_cast<const char*>(bytes), taken);
    return taken;
}

void SinkEnd(void* context, int complete) {
    auto* sink = static_cast<Sink*>(context);
    (complete != 0 ? sink->complete : sink->aborted)++;
}

const tarnvik_http_body_sink kSink = {SinkBegin, SinkPiece, SinkEnd};

// The length and CRC-32 of what the sink took, worked out with zlib.
void Uploaded(void* context, const tarnvik_http_request* request, tarnvik_http_reply* reply) {
    // The body went through the sink and not into the request, so it is read from there. This
    // works because the route gives the handler and the sink the same context.
    const std::string& body = static_cast<const Sink*>(context)->body;
    const unsigned long crc =
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    // The length comes from the request and the CRC from the sink, so the answer can be right only
    // if the two agree.
    const std::string text = std::to_string(request->body_length) + " " + std::to_string(crc);
    text.copy(reply->body, reply->body_capacity);
    reply->body_length = text.size();
}

// Announces a length without sending a body, so that a test can send fewer bytes than promised or
// cut them as it likes.
std::string UploadHead(std::size_t length) {
    return "POST /upload HTTP/1.1\r\nHost: d\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
}

class HttpServerStream : public HttpServer {
  protected:
    void SetUp() override {
        HttpServer::SetUp();
        // The body limit is 0, yet uploads of 200000 bytes go through: a route with a sink takes
        // its body piece by piece and is not held to the size of a buffer.
        routes_.push_back({"/upload", TARNVIK_HTTP_POST, 0, Uploaded, &sink_, &kSink});
        tarnvik_http_stop(server_.get());
        Start(false, 0);
    }

    // The connection whose session streams a body to the sink, or NULL.
    const tarnvik_http_connection* Streaming() const {
        for (const tarnvik_http_connection& connection : server_->connections) {
            // A slot without a pcb is not in use, so its session is not asked.
            if (connection.pcb != nullptr && tarnvik_http_streaming(&connection.session)) {
                return &connection;
            }
        }
        return nullptr;
    }

    Sink sink_;
};

TEST_F(HttpServerStream, ABusySinkShutsTheClientsWindowAndItsBytesWaitInTheReceivedPbufs) {
    // Far more than a window, so that most of the body has to wait at the client while the sink is
    // busy.
    const std::string body = Pattern(200000);
    sink_.busy = true;
    Client client(port_);
    client.Send(UploadHead(body.size()) + body);
    RunFor(2500); // two polls, the sink busy at both
    const tarnvik_http_connection* connection = Streaming();
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(sink_.body, "");
    ASSERT_NE(connection->pending, nullptr);
    // The received bytes wait as they came from lwIP, and as they are not acknowledged as read,
    // the window cannot open again. That bounds the memory a slow sink can cost.
    EXPECT_LE(connection->pending->tot_len, TCP_WND) << "no more than the window is held";
    EXPECT_EQ(connection->pcb->rcv_ann_wnd, 0u) << "the client's window is shut";
    EXPECT_EQ(server_->engine.buffer_owner, nullptr) << "the engine's buffer is never taken";
    // A slow sink from then on, given a turn by the main loop at every millisecond.
    sink_.busy = false;
    // With at most 700 bytes a call, the 200000 bytes need at least 286 calls, so pieces get split
    // in many places on the way.
    sink_.most = 700;
    ASSERT_TRUE(RunUntil(
        [&] {
            tarnvik_http_service(server_.get());
            return !SplitAnswers(client.Received(), {false}).empty();
        },
        60000));
    const Answer answer = SplitAnswers(client.Received(), {false})[0];
    EXPECT_EQ(answer.status, 200);
    EXPECT_TRUE(sink_.body == body) << "the body differs, " << sink_.body.size() << " bytes";
    EXPECT_EQ(answer.body, std::to_string(body.size()) + " " +
                               std::to_string(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                    static_cast<uInt>(body.size()))));
    EXPECT_EQ(sink_.complete, 1);
    EXPECT_EQ(sink_.aborted, 0);
}

TEST_F(HttpServerStream, TheMainLoopsTurnOffersHeldBytesWithoutWaitingForThePoll) {
    sink_.busy = true;
    Client client(port_);
    client.Send(UploadHead(20000) + Pattern(20000));
    RunFor(50);
    // Setting the flag tells the server nothing. It learns that the sink is free only when it next
    // offers bytes, at a poll or at a call from the main loop.
    sink_.busy = false;
    RunFor(1);
    EXPECT_EQ(sink_.body, "") << "nothing arrives while the window is shut; the poll is far";
    tarnvik_http_service(server_.get());
    // Checked with no time passing in between, so the bytes must have been offered within the call
    // itself.
    EXPECT_GT(sink_.body.size(), 0u);
    ASSERT_TRUE(RunUntil([&] { return !client.Received().empty(); }));
    EXPECT_EQ(SplitAnswers(client.Received(), {false})[0].status, 200);
}

TEST_F(HttpServerStream, ABodyThatKeepsComingOutlivesTheHeadDeadlineAndOneThatStopsGets408) {
    Client client(port_);
    client.Send(UploadHead(1000) + Pattern(300));
    // Two waits of 60 percent make 120 percent of the deadline, so a limit counted from the
    // request's first byte would cut the upload during the second one.
    RunFor(TARNVIK_HTTP_HEAD_TIMEOUT_MS * 6 / 10);
    client.Send(Pattern(300)); // progress: the deadline runs from here
    RunFor(TARNVIK_HTTP_HEAD_TIMEOUT_MS * 6 / 10);
    EXPECT_EQ(client.Received(), "") << "cut at the deadline from the request's first byte";
    EXPECT_EQ(sink_.aborted, 0);
    // The moment of the last progress, worked out by going back over the wait just made.
    const std::uint32_t stopped = lwip_test::Now() - TARNVIK_HTTP_HEAD_TIMEOUT_MS * 6 / 10;
    ASSERT_TRUE(RunUntil([&] { return client.ServerClosed(); }, TARNVIK_HTTP_HEAD_TIMEOUT_MS));
    EXPECT_GE(lwip_test::Now() - stopped, TARNVIK_HTTP_HEAD_TIMEOUT_MS);
    const std::vector<Answer> answers = SplitAnswers(client.Received(), {false});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 408);
    // Everything that arrived was handed to the sink before the body was given up; the end
    // reported as aborted is what tells it that 600 bytes are not the whole.
    EXPECT_EQ(sink_.body.size(), 600u);
    EXPECT_EQ(sink_.aborted, 1);
    EXPECT_EQ(sink_.complete, 0);
}

struct CutCase {
    const char* name;
    bool busy;
    bool reset; // else the client's FIN
    int status; // 0: nothing can be answered
};

TEST_F(HttpServerStream, AClientThatGoesMidBodyEndsTheSinkOnce) {
    const std::vector<CutCase> cases = {
        {"a FIN", false, false, 400},
        {"a FIN while the sink is busy", true, false, 400},
        {"a reset", false, true, 0},
        {"a reset while the sink is busy", true, true, 0},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Assigned in place and not replaced, because the route holds the address of this object
        // as its context.
        sink_ = Sink();
        sink_.busy = c.busy;
        // Held by pointer so that a row can destroy the client, which is how the reset is made.
        auto client = std::make_unique<Client>(port_);
        client->Send(UploadHead(50000) + Pattern(1500));
        RunFor(100);
        EXPECT_EQ(sink_.begun, 1);
        if (c.reset) {
            client.reset();
        } else {
            client->ShutdownSending();
            RunFor(100);
            if (c.busy) {
                EXPECT_EQ(sink_.aborted, 0) << "the bytes before the FIN are the sink's first";
                EXPECT_EQ(sink_.body, "");
            }
            sink_.busy = false;
            // Offers the held bytes now that the sink is free. Only after they are taken can the
            // server act on the FIN behind them.
            tarnvik_http_service(server_.get());
        }
        RunUntil([&] { return sink_.aborted != 0 && Streaming() == nullptr; });
        RunFor(100);
        EXPECT_EQ(sink_.aborted, 1);
        EXPECT_EQ(sink_.complete, 0);
        // After a reset there is no client left to answer, so what can be checked is that the sink
        // was ended.
        if (client != nullptr) {
            EXPECT_TRUE(sink_.body == Pattern(1500)) << "every byte before the FIN";
            const std::vector<Answer> answers = SplitAnswers(client->Received(), {false});
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0].status, c.status);
            EXPECT_TRUE(client->ServerClosed());
        }
        // Waits past the head deadline, in case a timer still running for the lost body would end
        // the sink a second time.
        RunFor(TARNVIK_HTTP_HEAD_TIMEOUT_MS);
        EXPECT_EQ(sink_.aborted, 1) << "once";
    }
}

TEST_F(HttpServerStream, AClientThatExpects100ContinueGetsItBeforeItSendsTheBody) {
    Client client(port_);
    client.Send("POST /upload HTTP/1.1\r\nHost: d\r\nExpect: 100-continue\r\n"
                "Content-Length: 5\r\n\r\n");
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    // Must come within 100 ms, since the client is holding its body back until it sees this line.
    ASSERT_TRUE(RunUntil([&] { return client.Received().size() >= interim.size(); }, 100));
    EXPECT_EQ(client.Received(), interim);
    client.Send("hello");
    ASSERT_TRUE(RunUntil([&] { return client.Received().size() > interim.size() + 20; }));
    RunFor(10);
    const std::vector<Answer> answers =
        SplitAnswers(client.Received().substr(interim.size()), {false});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(sink_.body, "hello");
}

TEST_F(HttpServerStream, APostWithoutContentLengthToARouteGets411) {
    // Without a length the server cannot know whether a body follows, so it refuses and closes, on
    // a route with a sink as on one with a buffer. An empty body has to be announced as length 0,
    // which /echo does accept.
    for (const std::string target : {"/upload", "/echo"}) {
        SCOPED_TRACE(target);
        bool closed = false;
        const Answer answer = One(Raw("POST " + target + " HTTP/1.1\r\nHost: d\r\n\r\n"), &closed);
        EXPECT_EQ(answer.status, 411);
        EXPECT_TRUE(closed);
    }
    EXPECT_EQ(sink_.begun, 0);
    EXPECT_EQ(echoCalls_, 0);
}

// ---- streams of events --------------------------------------------------------------------------

class HttpServerEvents : public HttpServer {
  protected:
    void SetUp() override {
        HttpServer::SetUp();
        tarnvik_http_stop(server_.get());
        // The route is cleared and given only a path and its methods. It has no handler: the event
        // flag makes the engine answer it with a stream, which is then fed through
        // tarnvik_http_event_send.
        tarnvik_http_route events{};
        events.path = "/events";
        events.methods = TARNVIK_HTTP_GET | TARNVIK_HTTP_EVENT_STREAM;
        routes_.push_back(events);
        Start(false, 0);
    }
    // A client whose stream is open, its head received.
    std::unique_ptr<Client> Subscribe() {
        // Waits for the head because an event sent before the stream is open would not reach this
        // client.
        auto client = std::make_unique<Client>(port_);
        client->Send(Get("/events").text);
        EXPECT_TRUE(RunUntil([&] { return Received(*client).find("\r\n\r\n") != npos; }));
        EXPECT_EQ(
            Received(*client).rfind("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n", 0),
            0u)
            << Received(*client);
        return client;
    }
    // Returns the number of streams that took the event, which the tests use to count open
    // streams.
    int Send(const std::string& data) {
        return tarnvik_http_event_send(server_.get(), "/events", "n", data.data(), data.size());
    }
    static const std::string& Received(const Client& client) { return client.Received(); }
    static constexpr std::size_t npos = std::string::npos;
};

// A reader that holds its window shut is dropped, its connection aborted, once its stream's
// buffer has no room for the next event; the reader beside it gets every event, in order, and
// the slot and the stream are free again.
TEST_F(HttpServerEvents, AReaderThatStopsIsDroppedAndTheOtherGetsEveryEvent) {
    auto reader = Subscribe();
    auto stalled = Subscribe();
    // Paused only after its stream is open, so that it counts as a subscriber until its buffer is
    // full.
    stalled->PauseReading();
    std::string expected;
    // The number of the first event that only one stream took, or -1 while both still do.
    int dropped_after = -1;
    // Each event is 109 to 111 bytes on the wire, so the 400 come to 44290 bytes, which has to be
    // enough to fill the stalled client's window and its stream's buffer.
    for (int n = 0; n < 400; n++) {
        const std::string data = std::to_string(n) + " " + std::string(90, '.');
        const int sent = Send(data);
        if (sent == 1 && dropped_after < 0) {
            dropped_after = n;
        }
        // The count falls in the very call that finds no room, and it must not rise again: a
        // dropped reader stays dropped.
        EXPECT_EQ(sent, dropped_after < 0 ? 2 : 1) << n;
        expected += "event: n\ndata: " + data + "\n\n";
        RunFor(5);
    }
    ASSERT_TRUE(RunUntil([&] { return Received(*reader).size() >= expected.size(); }));
    const std::string& got = Received(*reader);
    // The events start after the blank line that ends the head. Comparing everything from there on
    // proves that none was lost, repeated or mixed with those of the dropped reader.
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), expected);
    // At least the first event had room for both readers, so the drop came from a full buffer and
    // not from the pause itself.
    EXPECT_GT(dropped_after, 0);
    // The reset went out while the client's window was shut; its next segment meets no pcb.
    stalled->ResumeReading();
    stalled->Send("x");
    RunFor(500);
    EXPECT_TRUE(stalled->WasReset());
    EXPECT_FALSE(reader->WasReset() || reader->ServerClosed());
    auto next = Subscribe();
    // The new subscriber takes the place of the dropped one, which brings the count back to two.
    EXPECT_EQ(Send("again"), 2);
}

// An open stream is an answer that waits for events, not a stalled one: with every other slot
// held by a client that reads nothing and a newcomer waiting, those give up their slots, never
// the stream; past the idle timeout it still stands, kept in use by its comment lines.
TEST_F(HttpServerEvents, AnIdleStreamKeepsItsSlotAndIsKeptAlive) {
    auto stream = Subscribe();
    std::vector<std::unique_ptr<Client>> holders;
    // Counts from 1 because the stream already holds one of the slots.
    for (int i = 1; i < TARNVIK_HTTP_CONNECTIONS; i++) {
        holders.push_back(std::make_unique<Client>(port_));
        holders.back()->PauseReading();
        holders.back()->Send(Get("/big.bin").text);
        RunFor(50);
    }
    // One newcomer after another takes a slot; each is answered once a holder has stalled for
    // its limit (or, later, once an earlier newcomer is idle).
    std::vector<std::unique_ptr<Client>> newcomers;
    for (int i = 1; i < TARNVIK_HTTP_CONNECTIONS; i++) {
        newcomers.push_back(std::make_unique<Client>(port_));
        newcomers.back()->Send(Get("/app.js").text);
        ASSERT_TRUE(
            RunUntil([&] { return !SplitAnswers(newcomers.back()->Received(), {false}).empty(); },
                     TARNVIK_HTTP_STALLED_ANSWER_MS + 3000))
            << "newcomer " << i;
        EXPECT_FALSE(stream->WasReset() || stream->ServerClosed()) << "newcomer " << i;
    }
    RunFor(TARNVIK_HTTP_IDLE_TIMEOUT_MS + 5000);
    EXPECT_FALSE(stream->WasReset() || stream->ServerClosed());
    // A line that starts with a colon is a comment in an event stream. Clients ignore it, but it
    // keeps the connection in use.
    EXPECT_NE(Received(*stream).find("\r\n\r\n:\n"), npos) << "no keep-alive comment";
    EXPECT_EQ(Send("still here"), 1);
    EXPECT_TRUE(RunUntil([&] { return Received(*stream).find("data: still here\n\n") != npos; }));
}

// Streams are fewer than the slots: one more gets 503, and the slots left serve files; input after
// a stream's request is taken and thrown away, and the client's end ends the stream.
TEST_F(HttpServerEvents, StreamsBeyondTheirCountGet503AndLeaveSlotsForOthers) {
    std::vector<std::unique_ptr<Client>> streams;
    for (int i = 0; i < TARNVIK_HTTP_STREAMS; i++) {
        streams.push_back(Subscribe());
    }
    const Answer refused = One(Get("/events"));
    EXPECT_EQ(refused.status, 503);
    // Even with every stream taken, a slot must remain for an ordinary request.
    EXPECT_EQ(One(Get("/style.css")).body, "body{}");
    // This would be a valid request on an ordinary connection. An answer to it in the middle of a
    // stream would be read as events, so it must be dropped.
    streams[0]->Send(Get("/style.css").text + std::string(3000, 'x'));
    RunFor(500);
    EXPECT_EQ(Received(*streams[0]).find("body{}"), npos);
    EXPECT_FALSE(streams[0]->WasReset() || streams[0]->ServerClosed());
    streams[0]->ShutdownSending();
    EXPECT_TRUE(RunUntil([&] { return streams[0]->ServerClosed(); }));
    EXPECT_FALSE(streams[0]->WasReset());
    auto next = Subscribe();
    // All streams are in use again, the new one in place of the one its client ended. The count
    // would be one short had that stream not been freed.
    EXPECT_EQ(Send("x"), TARNVIK_HTTP_STREAMS);
}

// A stream waits for events, not for the engine's one buffer: a head that takes its time beside
// it is not cut short at the slow-head limit, as it would be for a session waiting for that buffer.
TEST_F(HttpServerEvents, AStreamDoesNotHurryAnotherRequestsHead) {
    auto stream = Subscribe();
    Client slow(port_);
    slow.Send("GET /style.css HTTP/1.1\r\n");
    // Well past the slow-head limit, yet this must remain shorter than the head deadline, which
    // applies even when nobody is waiting.
    RunFor(TARNVIK_HTTP_SLOW_HEAD_MS + 2500);
    slow.Send("Host: d\r\n\r\n");
    ASSERT_TRUE(RunUntil([&] { return !SplitAnswers(slow.Received(), {false}).empty(); }));
    EXPECT_EQ(SplitAnswers(slow.Received(), {false})[0].status, 200);
}

} // namespace
