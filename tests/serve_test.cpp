// tarnvik-inspect serve, end to end: the built program serves an image packed by the built tarnvik
// on a loopback port, and a plain socket client sends it requests byte for byte as written here,
// so that nothing between the test and the server decodes, normalises or compresses anything.
#include "support/test_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using tarnvik_test::PatternBytes;
using tarnvik_test::ReadWholeFile;
using tarnvik_test::RunResult;
using tarnvik_test::TempTree;
using tarnvik_test::WriteWholeFile;

constexpr int kWaitSeconds = 20;

// The fixture: what a device's web folder holds, and names a browser must percent-encode. The
// ".gz" is not compressed: the server never decodes it, and bytes of their own show which of the
// two forms was sent.
std::map<std::string, std::string> SiteFiles() {
    std::string allBytes;
    for (int i = 0; i < 256; i++) {
        allBytes.push_back(static_cast<char>(i));
    }
    return {
        {"index.html", "<!DOCTYPE html><title>home</title>\n"},
        {"app.js", "function hello() { return 1; }\n"},
        {"app.js.gz", "\x1f\x8b" + PatternBytes(40, 7)},
        {"style.css", "body { color: #123; }\n"},
        {"docs/index.htm", "<p>docs</p>\n"},
        {"data.bin", allBytes + allBytes},
        {"my file.txt", "spaced\n"},
        {"caf\xc3\xa9/na\xc3\xafve \xc3\xbc.txt", "utf-8\n"},
    };
}

std::string PackSite(const TempTree& scratch) {
    for (const auto& [name, contents] : SiteFiles()) {
        scratch.WriteFile("site/" + name, contents);
    }
    const std::string image = scratch.Path("site.img");
    const RunResult run = tarnvik_test::RunTarnvik({scratch.Path("site"), image});
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    return image;
}

// The built tarnvik-inspect running `serve`, its standard output and error in files (a pipe the
// test did not drain could fill up and stall the server's log). Killed if the test leaves it
// running.
class ServerProcess {
  public:
    ServerProcess(const TempTree&, const std::vector<std::string>& arguments,
                  const std::optional<std::string>& standardOutputPath = std::nullopt)
        : program_(Request(arguments, standardOutputPath)) {}

    // The first line of standard output, once it is complete; "" if the program ended (or a
    // long time passed) before printing one.
    std::string FirstLine() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string out = program_.Out();
            const std::size_t end = out.find('\n');
            if (end != std::string::npos) {
                return out.substr(0, end);
            }
            if (program_.HasExited()) {
                return "";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "";
    }

    // The port of a "serving ... at http://127.0.0.1:PORT/" line, 0 if there is none.
    std::uint16_t Port() {
        const std::string line = FirstLine();
        const std::size_t colon = line.rfind(':');
        if (colon == std::string::npos || line.size() < colon + 2 || line.back() != '/') {
            return 0;
        }
        return static_cast<std::uint16_t>(
            std::stoul(line.substr(colon + 1, line.size() - colon - 2)));
    }

    // Sends `signal` and waits for the end: the exit status, -1 for none in time or a signal.
    int Stop(int signal) { return program_.Stop(signal); }
    int Wait() { return program_.Wait(); }

    std::string Out() const { return program_.Out(); }
    std::string Err() const { return program_.Err(); }

  private:
    static tarnvik_test::RunRequest Request(const std::vector<std::string>& arguments,
                                            const std::optional<std::string>& standardOutputPath) {
        tarnvik_test::RunRequest request = tarnvik_test::InspectRequest(arguments);
        request.timeoutSeconds = kWaitSeconds;
        request.standardOutputPath = standardOutputPath;
        return request;
    }

    tarnvik_test::BackgroundProgram program_;
};

struct Response {
    int status = 0;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

// One TCP connection to the server, which sends requests as given and reads responses by their
// Content-Length.
class Connection {
  public:
    explicit Connection(std::uint16_t port) : socket_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval timeout{kWaitSeconds, 0};
        setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        connected_ =
            connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Connection() { close(socket_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool IsConnected() const { return connected_; }

    bool Send(const std::string& request) {
        std::size_t sent = 0;
        while (sent < request.size()) {
            const ssize_t count =
                send(socket_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (count <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(count);
        }
        return true;
    }

    // The next response; nothing when the connection ended or stalled before it was whole. A
    // response to HEAD has no body, whatever its Content-Length says.
    std::optional<Response> Receive(bool head) {
        std::size_t headEnd = std::string::npos;
        while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!ReadMore()) {
                return std::nullopt;
            }
        }
        Response response;
        if (!ParseHead(buffer_.substr(0, headEnd), &response)) {
            return std::nullopt;
        }
        buffer_.erase(0, headEnd + 4);
        const auto length = response.headers.find("content-length");
        const std::size_t bodySize =
            head || length == response.headers.end() ? 0 : std::stoul(length->second);
        while (buffer_.size() < bodySize) {
            if (!ReadMore()) {
                return std::nullopt;
            }
        }
        response.body = buffer_.substr(0, bodySize);
        buffer_.erase(0, bodySize);
        return response;
    }

    // Whether the server closed the connection (or stalled) with nothing more sent.
    bool IsClosedByServer() { return buffer_.empty() && !ReadMore(); }

  private:
    bool ReadMore() {
        char chunk[65536];
        const ssize_t count = recv(socket_, chunk, sizeof chunk, 0);
        if (count <= 0) {
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(count));
        return true;
    }

    static bool ParseHead(const std::string& head, Response* pResponse) {
        if (head.compare(0, 9, "HTTP/1.1 ") != 0 || head.size() < 12) {
            return false;
        }
        pResponse->status = std::stoi(head.substr(9, 3));
        std::size_t at = head.find("\r\n");
        while (at != std::string::npos) {
            const std::size_t start = at + 2;
            at = head.find("\r\n", start);
            const std::string line = head.substr(start, at == std::string::npos ? at : at - start);
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos) {
                return false;
            }
            std::string name = line.substr(0, colon);
            for (char& c : name) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            const std::size_t value = line.find_first_not_of(' ', colon + 1);
            // A repeated header would show as two values joined, never as one of them.
            std::string& slot = pResponse->headers[name];
            slot += (slot.empty() ? "" : ", ") +
                    line.substr(value == std::string::npos ? colon + 1 : value);
        }
        return true;
    }

    int socket_;
    bool connected_ = false;
    std::string buffer_;
};

std::string Request(const std::string& method, const std::string& target,
                    const std::optional<std::string>& acceptEncoding) {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (acceptEncoding) {
        request += "Accept-Encoding: " + *acceptEncoding + "\r\n";
    }
    return request + "\r\n";
}

// A server on a free loopback port over the fixture image, started and stopped by the test.
class ServeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        image_ = PackSite(scratch_);
        server_.emplace(scratch_, std::vector<std::string>{"serve", "--port", "0", image_});
        port_ = server_->Port();
        ASSERT_NE(port_, 0) << server_->Out() << server_->Err();
    }
    void TearDown() override {
        if (server_) {
            EXPECT_EQ(server_->Stop(SIGTERM), 0) << server_->Err();
        }
    }

    TempTree scratch_;
    std::string image_;
    std::optional<ServerProcess> server_;
    std::uint16_t port_ = 0;
};

constexpr const char* kNone = nullptr;

struct ExchangeCase {
    const char* method;
    std::string target;
    std::optional<std::string> acceptEncoding;
    int status;
    const char* contentType; // kNone: only checked to be text for the short bodies of errors
    const char* sentFile;    // the fixture file whose bytes are the body, kNone for an error
    bool gzip;               // Content-Encoding: gzip, else none
    const char* location;    // for a redirect
};

const char* const kGzip = "gzip";
const std::optional<std::string> kNoHeader = std::nullopt;

std::vector<ExchangeCase> ExchangeCases() {
    const std::string utf8 = "/caf%C3%A9/na%c3%afve%20%C3%BC.txt";
    return {
        // The index of the root and of a folder; a folder without its "/" is redirected.
        {"GET", "/", kGzip, 200, "text/html", "index.html", false, kNone},
        {"GET", "/index.html?reload=1", kNoHeader, 200, "text/html", "index.html", false, kNone},
        {"GET", "/docs/", kGzip, 200, "text/html", "docs/index.htm", false, kNone},
        {"GET", "/docs", kNoHeader, 301, kNone, kNone, false, "/docs/"},
        {"GET", "/docs?x=1", kNoHeader, 301, kNone, kNone, false, "/docs/?x=1"},
        // The .gz form only when the request allows gzip, and never for a name that is a .gz.
        {"GET", "/app.js", kGzip, 200, "text/javascript", "app.js.gz", true, kNone},
        {"GET", "/app.js", kNoHeader, 200, "text/javascript", "app.js", false, kNone},
        {"GET", "/app.js", "", 200, "text/javascript", "app.js", false, kNone},
        {"GET", "/app.js", "deflate, br", 200, "text/javascript", "app.js", false, kNone},
        {"GET", "/app.js", "identity", 200, "text/javascript", "app.js", false, kNone},
        {"GET", "/app.js", "gzip;q=0", 200, "text/javascript", "app.js", false, kNone},
        {"GET", "/app.js", "br, gzip; q=0.000", 200, "text/javascript", "app.js", false, kNone},
        {"GET", "/app.js", "*;q=0", 200, "text/javascript", "app.js", false, kNone},
        {"GET", "/app.js", "*, gzip;q=0", 200, "text/javascript", "app.js", false, kNone},
        {"GET", "/app.js", "br;q=1.0, GZip;q=0.5", 200, "text/javascript", "app.js.gz", true,
         kNone},
        {"GET", "/app.js", "x-gzip", 200, "text/javascript", "app.js.gz", true, kNone},
        {"GET", "/app.js", "*", 200, "text/javascript", "app.js.gz", true, kNone},
        {"GET", "/app.js.gz", kGzip, 200, "application/gzip", "app.js.gz", false, kNone},
        {"GET", "/style.css", kGzip, 200, "text/css", "style.css", false, kNone},
        // HEAD: the headers of GET, no body.
        {"HEAD", "/app.js", kGzip, 200, "text/javascript", "app.js.gz", true, kNone},
        {"HEAD", "/data.bin", kNoHeader, 200, "application/octet-stream", "data.bin", false, kNone},
        // Bytes of every value, names with a space and with UTF-8, percent-encoded.
        {"GET", "/data.bin", kGzip, 200, "application/octet-stream", "data.bin", false, kNone},
        {"GET", "/my%20file.txt", kNoHeader, 200, "text/plain", "my file.txt", false, kNone},
        {"GET", utf8, kNoHeader, 200, "text/plain", "caf\xc3\xa9/na\xc3\xafve \xc3\xbc.txt", false,
         kNone},
        {"GET", "/%61pp.js", kNoHeader, 200, "text/javascript", "app.js", false, kNone},
        // Absent.
        {"GET", "/missing.html", kGzip, 404, kNone, kNone, false, kNone},
        {"GET", "/app", kNoHeader, 404, kNone, kNone, false, kNone},
        {"GET", "/my+file.txt", kNoHeader, 404, kNone, kNone, false, kNone},
        {"GET", "/" + std::string(4000, 'a'), kNoHeader, 404, kNone, kNone, false, kNone},
        // Hostile paths: every one refused, none of them reaching a file.
        {"GET", "/../index.html", kNoHeader, 400, kNone, kNone, false, kNone},
        {"GET", "/docs/../index.html", kNoHeader, 400, kNone, kNone, false, kNone},
        {"GET", "/%2e%2e/index.html", kNoHeader, 400, kNone, kNone, false, kNone},
        {"GET", "/docs/%2E%2E/index.html", kNoHeader, 400, kNone, kNone, false, kNone},
        {"GET", "/./index.html", kNoHeader, 400, kNone, kNone, false, kNone},
        {"GET", "//index.html", kNoHeader, 400, kNone, kNone, false, kNone},
        {"GET", "/docs//index.htm", kNoHeader, 400, kNone, kNone, false, kNone},
        {"GET", "/a%00b", kNoHeader, 400, kNone, kNone, false, kNone},
        {"GET", "/app.js%00.png", kNoHeader, 400, kNone, kNone, false, kNone},
        {"GET", "/a%2Fb", kNoHeader, 400, kNone, kNone, false, kNone},
        {"GET", "/docs%2Findex.htm", kNoHeader, 400, kNone, kNone, false, kNone},
        {"GET", "/docs%2findex.htm", kNoHeader, 400, kNone, kNone, false, kNone},
        {"GET", "/app.js%3F.gz", kNoHeader, 400, kNone, kNone, false, kNone},
        {"GET", "/app.js%23x", kNoHeader, 400, kNone, kNone, false, kNone},
        {"GET", "/bad%zzescape", kNoHeader, 400, kNone, kNone, false, kNone},
        {"GET", "/cut%4", kNoHeader, 400, kNone, kNone, false, kNone},
        {"GET", "http://127.0.0.1/index.html", kNoHeader, 400, kNone, kNone, false, kNone},
        // Methods but GET and HEAD, a known one with a body among them.
        {"POST", "/index.html", kNoHeader, 405, kNone, kNone, false, kNone},
        {"DELETE", "/index.html", kNoHeader, 405, kNone, kNone, false, kNone},
        {"OPTIONS", "/", kNoHeader, 405, kNone, kNone, false, kNone},
        {"BREW", "/", kNoHeader, 405, kNone, kNone, false, kNone},
    };
}

void ExpectExchange(const ExchangeCase& row, const Response& response) {
    const auto header = [&response](const char* pName) {
        const auto found = response.headers.find(pName);
        return found == response.headers.end() ? std::string("(none)") : found->second;
    };
    EXPECT_EQ(response.status, row.status);
    // A file's answer may be cached only once it is checked again; an error's is the server's.
    EXPECT_EQ(header("cache-control"), row.sentFile != kNone ? "no-cache" : "(none)");
    EXPECT_EQ(header("content-encoding"), row.gzip ? "gzip" : "(none)");
    // Both forms of a file that has a ".gz" depend on Accept-Encoding.
    const bool vary = row.gzip || (row.sentFile != kNone &&
                                   SiteFiles().count(std::string(row.sentFile) + ".gz") != 0);
    EXPECT_EQ(header("vary"), vary ? "Accept-Encoding" : "(none)");
    EXPECT_EQ(header("location"), row.location != kNone ? row.location : "(none)");
    EXPECT_EQ(header("allow"), row.status == 405 ? "GET, HEAD" : "(none)");
    const bool head = std::string(row.method) == "HEAD";
    if (row.sentFile != kNone) {
        const std::string contents = SiteFiles().at(row.sentFile);
        EXPECT_EQ(header("content-type"), row.contentType);
        EXPECT_EQ(header("content-length"), std::to_string(contents.size()));
        EXPECT_EQ(response.body, head ? "" : contents);
        return;
    }
    // An answer of the server's own: a short text that says what happened.
    EXPECT_EQ(header("content-type"), "text/plain");
    EXPECT_EQ(header("content-length"), std::to_string(response.body.size()));
    EXPECT_EQ(response.body.rfind(std::to_string(row.status) + " ", 0), 0u) << response.body;
    EXPECT_LT(response.body.size(), 100u);
}

TEST_F(ServeTest, AnswersEachRequestAsTheDeviceWould) {
    for (const ExchangeCase& row : ExchangeCases()) {
        SCOPED_TRACE(std::string(row.method) + " " + row.target.substr(0, 80) +
                     " Accept-Encoding: " + row.acceptEncoding.value_or("(none)"));
        Connection connection(port_);
        ASSERT_TRUE(connection.IsConnected()) << std::strerror(errno);
        std::string request = Request(row.method, row.target, row.acceptEncoding);
        if (std::string(row.method) == "POST") {
            request.insert(request.size() - 2, "Content-Length: 5\r\n");
            request += "led=1";
        }
        ASSERT_TRUE(connection.Send(request));
        const std::optional<Response> response =
            connection.Receive(row.method == std::string("HEAD"));
        ASSERT_TRUE(response) << "no whole response";
        ExpectExchange(row, *response);
    }
}

// A request line longer than the library's buffer is answered 414 by the library; the server
// goes on serving.
TEST_F(ServeTest, RefusesARequestLineTooLongWith414) {
    {
        Connection connection(port_);
        ASSERT_TRUE(connection.Send(Request("GET", "/" + std::string(100000, 'a'), kNoHeader)));
        const std::optional<Response> response = connection.Receive(false);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 414);
    }
    Connection next(port_);
    ASSERT_TRUE(next.Send(Request("GET", "/app.js", kNoHeader)));
    const std::optional<Response> response = next.Receive(false);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, SiteFiles().at("app.js"));
}

// A browser loads a whole page over one connection; the server must not end it after a few.
TEST_F(ServeTest, KeepsOneConnectionForAThousandRequests) {
    Connection connection(port_);
    for (int i = 0; i < 1000; i++) {
        SCOPED_TRACE("request " + std::to_string(i + 1));
        const bool gzip = i % 2 == 0;
        const bool head = i % 5 == 4;
        ASSERT_TRUE(
            connection.Send(Request(head ? "HEAD" : "GET", "/app.js",
                                    gzip ? std::optional<std::string>("gzip") : kNoHeader)));
        const std::optional<Response> response = connection.Receive(head);
        ASSERT_TRUE(response) << "the connection ended";
        ASSERT_EQ(response->status, 200);
        ASSERT_EQ(response->headers.count("connection"), 0u) << response->headers.at("connection");
        const std::string expected = SiteFiles().at(gzip ? "app.js.gz" : "app.js");
        ASSERT_EQ(response->body, head ? "" : expected);
    }
}

// One line per request: method, path as sent, status and the image's file that was sent, each
// with the bytes a line could be misread by escaped (a space, control bytes, 0x80 to 0xFF).
TEST_F(ServeTest, LogsOneLinePerRequest) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> requests = {
        {"GET /app.js", "gzip"},
        {"HEAD /my%20file.txt", kNoHeader},
        {"GET /docs", kNoHeader},
        {"GET /nothing?q=1", kNoHeader},
        {"GET /caf\xc3\xa9\x1b\\", kNoHeader},
        {"GET /caf%C3%A9/na%C3%AFve%20%C3%BC.txt", kNoHeader},
        {"POST /led", kNoHeader}};
    for (const auto& [line, acceptEncoding] : requests) {
        const std::size_t space = line.find(' ');
        const std::string method = line.substr(0, space);
        std::string request = Request(method, line.substr(space + 1), acceptEncoding);
        if (method == "POST") {
            request.insert(request.size() - 2, "Content-Length: 0\r\n");
        }
        Connection connection(port_); // a refused request line closes its connection
        ASSERT_TRUE(connection.Send(request));
        ASSERT_TRUE(connection.Receive(method == "HEAD"));
    }
    EXPECT_EQ(server_->Stop(SIGINT), 0);
    EXPECT_EQ(server_->Out(), "serving " + image_ +
                                  " at http://127.0.0.1:" + std::to_string(port_) +
                                  "/\n"
                                  "GET /app.js 200 app.js.gz\n"
                                  "HEAD /my%20file.txt 200 my\\x20file.txt\n"
                                  "GET /docs 301 -\n"
                                  "GET /nothing 404 -\n"
                                  "GET /caf\\xc3\\xa9\\x1b\\\\ 400 -\n"
                                  "GET /caf%C3%A9/na%C3%AFve%20%C3%BC.txt 200 "
                                  "caf\\xc3\\xa9/na\\xc3\\xafve\\x20\\xc3\\xbc.txt\n"
                                  "POST /led 405 -\n");
    EXPECT_EQ(server_->Err(), "");
    server_.reset();
}

// Ends with status 0 on either signal, with open connections, and leaves nothing on stderr.
TEST(ServeProcess, EndsWithStatusZeroOnSigintAndSigterm) {
    const TempTree scratch;
    const std::string image = PackSite(scratch);
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        ServerProcess server(scratch, {"serve", "--port", "0", image});
        const std::uint16_t port = server.Port();
        ASSERT_NE(port, 0) << server.Err();
        Connection idle(port);
        ASSERT_TRUE(idle.IsConnected());
        EXPECT_EQ(server.Stop(signal), 0);
        EXPECT_EQ(server.Err(), "");
        EXPECT_TRUE(idle.IsClosedByServer());
    }
}

// The image is verified before anything listens; a damaged one is refused as by every command,
// and one inside a FLASH binary is found with --offset auto.
TEST(ServeProcess, VerifiesTheImageBeforeServing) {
    const TempTree scratch;
    const std::string image = PackSite(scratch);
    const std::string contents = ReadWholeFile(image);
    WriteWholeFile(scratch.Path("cut.img"), contents.substr(0, contents.size() - 1));
    ServerProcess cut(scratch, {"serve", "--port", "0", scratch.Path("cut.img")});
    EXPECT_EQ(cut.Wait(), 1);
    EXPECT_EQ(cut.Out(), "");
    EXPECT_EQ(cut.Err().rfind("error: " + scratch.Path("cut.img") + ": ", 0), 0u) << cut.Err();

    WriteWholeFile(scratch.Path("flash.bin"), PatternBytes(5000, 3) + contents);
    ServerProcess flash(scratch,
                        {"serve", "--offset", "auto", "--port=0", scratch.Path("flash.bin")});
    const std::uint16_t port = flash.Port();
    ASSERT_NE(port, 0) << flash.Err();
    Connection connection(port);
    ASSERT_TRUE(connection.Send(Request("GET", "/style.css", kNoHeader)));
    const std::optional<Response> response = connection.Receive(false);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, SiteFiles().at("style.css"));
    EXPECT_EQ(flash.Stop(SIGTERM), 0);
}

TEST(ServeProcess, ReportsAPortInUse) {
    const TempTree scratch;
    const std::string image = PackSite(scratch);
    ServerProcess first(scratch, {"serve", "--port", "0", image});
    const std::uint16_t port = first.Port();
    ASSERT_NE(port, 0) << first.Err();
    const RunResult second =
        tarnvik_test::RunInspect({"serve", "--port", std::to_string(port), image});
    EXPECT_EQ(second.exitStatus, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "error: cannot listen on 127.0.0.1 port " + std::to_string(port) +
                              ": Address already in use (--port 0 picks a free one)\n");
    EXPECT_EQ(first.Stop(SIGTERM), 0);
}

// --fallback names a file of the image: one it lacks is refused before anything listens.
TEST(ServeProcess, RefusesAFallbackPageTheImageLacks) {
    const TempTree scratch;
    const std::string image = PackSite(scratch);
    const RunResult run =
        tarnvik_test::RunInspect({"serve", "--port", "0", "--fallback", "app.html", image});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "error: --fallback app.html: " + image + " holds no file of that name\n");
}

TEST(ServeProcess, RefusesCommandLinesItCannotUse) {
    const TempTree scratch;
    const std::string image = PackSite(scratch);
    const std::vector<std::pair<std::vector<std::string>, std::string>> lines = {
        {{"serve", "--port", "65536", image}, "--port takes a port number"},
        {{"serve", "--port", "-1", image}, "--port takes a port number"},
        {{"serve", "--port", "", image}, "--port takes a port number"},
        {{"serve", "--port", "0x50", image}, "--port takes a port number"},
        {{"serve", "--port", "1", "--port", "2", image}, "--port given twice"},
        {{"serve", image, "--port"}, "--port needs a value"},
        {{"serve", "--bind", "localhost", image}, "--bind takes a numeric IPv4 or IPv6"},
        {{"serve", "--bind", "127.0.0.256", image}, "--bind takes a numeric IPv4 or IPv6"},
        {{"serve", "--bind=::1", "--bind", "::1", image}, "--bind given twice"},
        {{"serve", "--fallback", "", image}, "--fallback takes the name of a file in the image"},
        {{"list", "--port", "0", image},
         "--port, --bind, --fallback, --user, --password-file and --cache are options of serve"},
        {{"cat", "--bind", "127.0.0.1", image, "app.js"},
         "--port, --bind, --fallback, --user, --password-file and --cache are options of serve"},
        {{"serve", "--user", "admin", image}, "--user and --password-file go together"},
        {{"serve", "--user", "ad:min", "--password-file", image, image}, "--user takes a name"},
        {{"serve", "--cache", "*.css", image}, "--cache takes GLOB=VALUE"},
        {{"serve", "--cache", "*.css=a\nb", image}, "--cache *.css: the value holds a control"},
        {{"serve"}, "serve takes IMAGE"},
        {{"serve", image, "extra"}, "serve takes IMAGE"},
    };
    for (const auto& [line, message] : lines) {
        std::string joined;
        for (const std::string& word : line) {
            joined += "[" + word + "] ";
        }
        SCOPED_TRACE(joined);
        const RunResult run = tarnvik_test::RunInspect(line);
        EXPECT_EQ(run.exitStatus, 2);
        EXPECT_EQ(run.err.rfind("error: " + message, 0), 0u) << run.err;
        EXPECT_EQ(run.err.find("error: ", 1), std::string::npos) << "more than one error line";
        EXPECT_NE(run.err.find("Try 'tarnvik-inspect --help'"), std::string::npos);
        EXPECT_EQ(run.out, "");
    }
}

// --user and --password-file: every request asks for Basic credentials; the password is read
// from the file's first line, never from the command line.
TEST(ServeProcess, AsksEveryRequestForTheUserAndThePasswordOfItsFile) {
    const TempTree scratch;
    const std::string image = PackSite(scratch);
    // CR LF ends the line, and a second line is not the password's.
    WriteWholeFile(scratch.Path("password"), "open sesame\r\nnot this line\n");
    ServerProcess server(scratch, {"serve", "--port", "0", "--user", "admin", "--password-file",
                                   scratch.Path("password"), image});
    const std::uint16_t port = server.Port();
    ASSERT_NE(port, 0) << server.Err();
    // "admin:open sesame", and with the second line as the password.
    const std::string good = "Authorization: Basic YWRtaW46b3BlbiBzZXNhbWU=\r\n";
    const std::string second = "Authorization: Basic YWRtaW46bm90IHRoaXMgbGluZQ==\r\n";
    const std::string get = "GET /style.css HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    Connection connection(port);
    for (const auto& [headers, status] : std::vector<std::pair<std::string, int>>{
             {"", 401}, {second, 401}, {"Authorization: Basic %%%\r\n", 401}, {good, 200}}) {
        SCOPED_TRACE(headers);
        ASSERT_TRUE(connection.Send(get + headers + "\r\n"));
        const std::optional<Response> response = connection.Receive(false);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, status);
        if (status == 401) {
            EXPECT_EQ(response->headers.at("www-authenticate"),
                      "Basic realm=\"tarnvik-inspect serve\", charset=\"UTF-8\"");
        } else {
            EXPECT_EQ(response->body, SiteFiles().at("style.css"));
        }
    }
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    EXPECT_NE(server.Out().find("GET /style.css 401"), std::string::npos) << server.Out();
    EXPECT_EQ(server.Err(), "");
}

TEST(ServeProcess, RefusesAPasswordFileItCannotUseWithOneLine) {
    const TempTree scratch;
    const std::string image = PackSite(scratch);
    WriteWholeFile(scratch.Path("empty"), "");
    WriteWholeFile(scratch.Path("blank"), "\nsecond line\n");
    WriteWholeFile(scratch.Path("long"), std::string(1000, 'p'));
    WriteWholeFile(scratch.Path("nul"), std::string("pass\0word\n", 10));
    const std::string missing = scratch.Path("missing");
    const std::vector<std::pair<std::string, std::string>> files = {
        {missing, "cannot read the password file " + missing + ": No such file or directory"},
        {scratch.Path(""),
         "cannot read the password file " + scratch.Path("") + ": Is a directory"},
        {scratch.Path("empty"), "the password file " + scratch.Path("empty") +
                                    " is empty: its first line is the password"},
        {scratch.Path("blank"), "the password file " + scratch.Path("blank") +
                                    " is empty: its first line is the password"},
        {scratch.Path("long"), "the password in " + scratch.Path("long") + " is longer than"},
        {scratch.Path("nul"), "the password in " + scratch.Path("nul") + " holds a NUL byte"},
    };
    for (const auto& [file, message] : files) {
        SCOPED_TRACE(file);
        const RunResult run = tarnvik_test::RunInspect(
            {"serve", "--port", "0", "--user", "admin", "--password-file", file, image});
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("error: " + message, 0), 0u) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
}

TEST(ServeProcess, HelpSaysItIsAPreview) {
    const RunResult help = tarnvik_test::RunInspect({"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_NE(help.out.find("  serve IMAGE "), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("not a\n                        server for production"),
              std::string::npos)
        << help.out;
    EXPECT_NE(help.out.find("--bind ADDRESS"), std::string::npos);
}

// Requests whose framing a server could read in two ways, or that HTTP/1.1 forbids, are refused
// before any body is read, with one answer, and the connection closes; the server goes on.
TEST_F(ServeTest, RefusesAmbiguousFramingAndClosesTheConnection) {
    struct FramingCase {
        const char* what;
        std::string request;
        int status;
        bool closes;
    };
    const std::string get = "GET /style.css HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const std::vector<FramingCase> cases = {
        {"two different lengths", get + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400,
         true},
        {"the same length twice", get + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 200,
         false},
        {"a length beside chunks",
         get + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400,
         true},
        {"a coding that is not chunked", get + "Transfer-Encoding: gzip\r\n\r\n", 400, true},
        {"chunks alone: a body without a length",
         get + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411, true},
        {"HTTP/1.1 without Host", "GET /style.css HTTP/1.1\r\n\r\n", 400, true},
        {"HTTP/1.0 without Host", "GET /style.css HTTP/1.0\r\n\r\n", 200, true},
        {"a space in the target", "GET /my file.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400,
         true},
        {"a negative length", get + "Content-Length: -1\r\n\r\n", 400, true},
        {"a length that is no number", get + "Content-Length: abc\r\n\r\n", 400, true},
    };
    for (const FramingCase& row : cases) {
        SCOPED_TRACE(row.what);
        Connection connection(port_);
        ASSERT_TRUE(connection.Send(row.request));
        const std::optional<Response> response = connection.Receive(false);
        ASSERT_TRUE(response) << "no whole answer";
        EXPECT_EQ(response->status, row.status);
        if (row.status == 400) {
            // One head, then the short text.
            EXPECT_EQ(response->body, "400 Bad Request\n");
        }
        if (row.closes) {
            EXPECT_TRUE(connection.IsClosedByServer());
        }
    }
    Connection next(port_);
    ASSERT_TRUE(next.Send(Request("GET", "/style.css", kNoHeader)));
    const std::optional<Response> response = next.Receive(false);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, SiteFiles().at("style.css"));
}

// A raw socket that is connected and left as the test says.
class RawClient {
  public:
    explicit RawClient(std::uint16_t port) : socket_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ =
            connect(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { close(socket_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool IsConnected() const { return connected_; }
    bool Send(const std::string& bytes) {
        return send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    void EndSending() { shutdown(socket_, SHUT_WR); }

    // Whether the server has closed the connection, waiting at most `milliseconds` for it.
    // Whether the server closes the connection within the time, after any answer it sends (a
    // request cut short gets 400 first, one that never ends 408).
    bool IsClosedWithin(int milliseconds) {
        timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
        setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char chunk[256];
        for (;;) {
            const ssize_t count = recv(socket_, chunk, sizeof chunk, 0);
            if (count <= 0) {
                return count == 0 || errno == ECONNRESET;
            }
        }
    }

  private:
    int socket_;
    bool connected_ = false;
};

// Descriptors for `count` more sockets in this process, raised up to the hard limit if need be.
bool HasDescriptorsFor(rlim_t count) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    if (limit.rlim_cur >= count + 64) {
        return true;
    }
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, count + 64);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur >= count + 64;
}

std::optional<Response> AskFor(std::uint16_t port, const std::string& target) {
    Connection connection(port);
    if (!connection.Send(Request("GET", target, kNoHeader))) {
        return std::nullopt;
    }
    return connection.Receive(false);
}

// More clients than a process has descriptors by default, each sending half a request line and
// ending its side: the server closes every one, and answers a normal request meanwhile.
TEST_F(ServeTest, ClosesHalfRequestsWhoseClientEnded) {
    constexpr int kClients = 1030;
    if (!HasDescriptorsFor(kClients)) {
        GTEST_SKIP() << "this process may not open " << kClients << " sockets";
    }
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < kClients; i++) {
        clients.push_back(std::make_unique<RawClient>(port_));
        ASSERT_TRUE(clients.back()->IsConnected()) << "client " << i << std::strerror(errno);
        ASSERT_TRUE(clients.back()->Send("GET /ind"));
        clients.back()->EndSending();
    }
    const std::optional<Response> answer = AskFor(port_, "/style.css");
    ASSERT_TRUE(answer) << "a normal request was not answered";
    EXPECT_EQ(answer->body, SiteFiles().at("style.css"));
    int open = 0;
    for (const auto& client : clients) {
        open += client->IsClosedWithin(kWaitSeconds * 1000) ? 0 : 1;
    }
    EXPECT_EQ(open, 0);
}

// Clients that connect and send nothing, more of them than the server keeps, and one that drips
// a request a byte at a time: new requests are still answered, and each of the others is closed
// once its request has taken longer than the server allows.
TEST_F(ServeTest, ClosesConnectionsThatNeverFinishARequest) {
    constexpr int kSilent = 300;
    if (!HasDescriptorsFor(kSilent)) {
        GTEST_SKIP() << "this process may not open " << kSilent << " sockets";
    }
    std::vector<std::unique_ptr<RawClient>> silent;
    for (int i = 0; i < kSilent; i++) {
        silent.push_back(std::make_unique<RawClient>(port_));
        ASSERT_TRUE(silent.back()->IsConnected());
    }
    const std::optional<Response> answer = AskFor(port_, "/style.css");
    ASSERT_TRUE(answer) << "a normal request was not answered";
    EXPECT_EQ(answer->body, SiteFiles().at("style.css"));

    // The request deadline is 10 s; the drip would take 40 s.
    RawClient drip(port_);
    const std::string request = Request("GET", "/style.css", kNoHeader);
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    for (std::size_t i = 0; i < request.size() && !closed; i++) {
        drip.Send(request.substr(i, 1));
        closed = drip.IsClosedWithin(1000);
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_TRUE(closed) << "the dripping client was never closed";
    EXPECT_GE(seconds, 9);
    EXPECT_LE(seconds, 14);
    int open = 0;
    for (const auto& client : silent) {
        open += client->IsClosedWithin(1000) ? 0 : 1;
    }
    EXPECT_EQ(open, 0);
}

// The image rewritten while it is served: each request is answered from the image as it is on
// disk once it verifies, never from bytes that were not verified; a damaged one gets 503 and one
// error line, until it verifies again.
TEST(ServeProcess, ServesTheImageAsItIsNow) {
    const TempTree scratch;
    const std::string image = PackSite(scratch);
    ServerProcess server(scratch, {"serve", "--port", "0", image});
    const std::uint16_t port = server.Port();
    ASSERT_NE(port, 0) << server.Err();
    const std::optional<Response> first = AskFor(port, "/style.css");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, SiteFiles().at("style.css"));

    // Repacked over it with the same names and a much larger file.
    const std::string larger = PatternBytes(200000, 5);
    scratch.WriteFile("site/style.css", larger);
    const RunResult repack = tarnvik_test::RunTarnvik({scratch.Path("site"), image});
    ASSERT_EQ(repack.exitStatus, 0) << repack.err;
    const std::optional<Response> grown = AskFor(port, "/style.css");
    ASSERT_TRUE(grown);
    EXPECT_EQ(grown->status, 200);
    EXPECT_EQ(grown->body, larger);
    EXPECT_NE(grown->headers.at("etag"), first->headers.at("etag"));

    // Cut short, twice: refused until it verifies again, with one error line for the version.
    const std::string whole = ReadWholeFile(image);
    WriteWholeFile(image, whole.substr(0, whole.size() / 2));
    for (int i = 0; i < 2; i++) {
        const std::optional<Response> cut = AskFor(port, "/style.css");
        ASSERT_TRUE(cut);
        EXPECT_EQ(cut->status, 503);
    }
    const std::string err = server.Err();
    EXPECT_EQ(err.rfind("error: " + image + ": ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

    // Copied back whole, in place.
    WriteWholeFile(image, whole);
    const std::optional<Response> back = AskFor(port, "/style.css");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, 200);
    EXPECT_EQ(back->body, larger);
    EXPECT_EQ(back->headers.at("etag"), grown->headers.at("etag"));
    const std::optional<Response> other = AskFor(port, "/app.js");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->body, SiteFiles().at("app.js"));

    EXPECT_EQ(server.Stop(SIGTERM), 0);
    const std::string out = server.Out();
    EXPECT_NE(out.find("\nreloaded " + image + "\nGET /style.css 200 style.css\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\nGET /style.css 503 -\nGET /style.css 503 -\nreloaded " + image + "\n"),
              std::string::npos)
        << out;
}

// An answer in flight when the image is repacked goes on from the version it began with, byte for
// byte, while the next request is answered from the new one.
TEST(ServeProcess, KeepsABodyInFlightFromItsOwnVersionOfTheImage) {
    const TempTree scratch;
    // Larger than the kernel holds in the two sockets' buffers: the server is still sending it
    // when the image changes.
    const std::string before = PatternBytes(32u << 20, 11);
    const std::string after = PatternBytes(32u << 20, 12);
    scratch.WriteFile("site/big.bin", before);
    scratch.WriteFile("site/style.css", "body {}\n");
    const std::string image = scratch.Path("site.img");
    ASSERT_EQ(tarnvik_test::RunTarnvik({scratch.Path("site"), image}).exitStatus, 0);
    ServerProcess server(scratch, {"serve", "--port", "0", image});
    const std::uint16_t port = server.Port();
    ASSERT_NE(port, 0) << server.Err();

    Connection slow(port);
    ASSERT_TRUE(slow.Send(Request("GET", "/big.bin", kNoHeader)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    scratch.WriteFile("site/big.bin", after);
    ASSERT_EQ(tarnvik_test::RunTarnvik({scratch.Path("site"), image}).exitStatus, 0);
    const std::optional<Response> other = AskFor(port, "/style.css");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200);

    const std::optional<Response> old = slow.Receive(false);
    ASSERT_TRUE(old);
    EXPECT_TRUE(old->body == before) << "the body in flight changed";
    const std::optional<Response> fresh = AskFor(port, "/big.bin");
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->body == after);
    EXPECT_EQ(server.Stop(SIGTERM), 0);
    EXPECT_NE(server.Out().find("\nreloaded " + image + "\nGET /style.css 200 style.css\n"),
              std::string::npos)
        << server.Out();
}

// Standard output that cannot be written is an error before anything is served.
TEST(ServeProcess, FailsWhenStandardOutputCannotBeWritten) {
    const TempTree scratch;
    const std::string image = PackSite(scratch);
    struct stat full {};
    if (stat("/dev/full", &full) != 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    ServerProcess server(scratch, {"serve", "--port", "0", image}, std::string("/dev/full"));
    EXPECT_EQ(server.Wait(), 1);
    EXPECT_EQ(server.Err(), "error: cannot write to standard output: No space left on device\n");
}

// A log line that cannot be written later (its reader gone) ends the server with the error.
TEST(ServeProcess, EndsWhenItsLogCannotBeWrittenAnyMore) {
    const TempTree scratch;
    const std::string image = PackSite(scratch);
    const std::string fifo = scratch.Path("log.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // Open for reading first, so that the server's open for writing does not wait.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    ServerProcess server(scratch, {"serve", "--port", "0", image}, fifo);
    std::string first;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
    while (first.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        char chunk[256];
        const ssize_t count = read(reader, chunk, sizeof chunk);
        if (count > 0) {
            first.append(chunk, static_cast<std::size_t>(count));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    close(reader);
    const std::size_t colon = first.rfind(':');
    ASSERT_NE(colon, std::string::npos) << first << server.Err();
    const auto port = static_cast<std::uint16_t>(std::stoul(first.substr(colon + 1)));
    AskFor(port, "/style.css"); // answered, but its log line has no reader
    EXPECT_EQ(server.Wait(), 1);
    EXPECT_EQ(server.Err(), "error: cannot write to standard output: Broken pipe\n");
}

// An address other hosts can reach gets a warning line first; loopback gets none.
TEST(ServeProcess, WarnsWhenOtherHostsCanConnect) {
    const TempTree scratch;
    const std::string image = PackSite(scratch);
    const std::vector<std::pair<std::string, bool>> addresses = {
        {"0.0.0.0", true}, {"127.0.0.1", false}, {"127.1.2.3", false}};
    for (const auto& [address, warns] : addresses) {
        SCOPED_TRACE(address);
        ServerProcess server(scratch, {"serve", "--bind", address, "--port", "0", image});
        const std::uint16_t port = server.Port();
        ASSERT_NE(port, 0) << server.Err();
        EXPECT_EQ(server.FirstLine(),
                  "serving " + image + " at http://" + address + ":" + std::to_string(port) + "/");
        const std::string warning = "warning: " + address +
                                    " is not a loopback address: other hosts can read the image; "
                                    "serve is a preview server, not one for production\n";
        EXPECT_EQ(server.Err(), warns ? warning : "");
        EXPECT_EQ(server.Stop(SIGTERM), 0);
    }
    // With a password, a second line says that it crosses the network in clear.
    WriteWholeFile(scratch.Path("password"), "secret\n");
    ServerProcess guarded(scratch, {"serve", "--bind", "0.0.0.0", "--port", "0", "--user", "admin",
                                    "--password-file", scratch.Path("password"), image});
    ASSERT_NE(guarded.Port(), 0) << guarded.Err();
    EXPECT_NE(guarded.Err().find("\nwarning: the password of --user crosses the network in clear: "
                                 "anyone who sees a request can read it\n"),
              std::string::npos)
        << guarded.Err();
    EXPECT_EQ(guarded.Stop(SIGTERM), 0);
}

} // namespace
