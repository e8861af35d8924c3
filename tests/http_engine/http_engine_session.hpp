// A connection to the HTTP engine in a test: bytes offered as a transport receives them, taken as
// the engine allows, and the answers drained with a given room, as a transport sends them.
#ifndef TARNVIK_TESTS_HTTP_ENGINE_SESSION_HPP
#define TARNVIK_TESTS_HTTP_ENGINE_SESSION_HPP

#include <tarnvik/http_engine.h>

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarnvik_test {

// An image file loaded and opened, with an engine over it: with the table of per-file tags, or
// with `fileTags` false the image-wide ones; and the Cache-Control rules set.
class SiteImage {
  public:
    SiteImage() = default;
    SiteImage(const SiteImage&) = delete; // the engine points into it
    SiteImage& operator=(const SiteImage&) = delete;
    void Load(const std::string& path, bool fileTags = true);
    void SetCacheRules(const std::vector<std::pair<std::string, std::string>>& rules);
    tarnvik_http_engine* Engine() const { return &engine_; }
    const std::string& Bytes() const { return bytes_; }
    const tarnvik_image* Image() const { return &image_; }

  private:
    std::string bytes_;
    tarnvik_image image_{};
    std::vector<uint32_t> tags_;
    std::vector<std::pair<std::string, std::string>> ruleTexts_;
    std::vector<tarnvik_cache_rule> rules_;
    mutable tarnvik_http_engine engine_{};
};

class Connection {
  public:
    // `room`: what the transport offers each pull; `scratch`: its buffer for head bytes;
    // `accept`: the most it accepts of one chunk (0: all of it).
    explicit Connection(tarnvik_http_engine* engine, std::size_t room = 65536,
                        std::size_t scratch = 512, std::size_t accept = 0);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Received bytes: taken as far as the engine takes them, the answers sent.
    void Offer(const std::string& bytes);
    // Moves the connection on as far as it goes: input taken, output drained.
    void Move();
    void End();
    void Timeout();

    tarnvik_http_session* Session() { return &session_; }
    const std::string& Output() const { return output_; }
    std::string TakeOutput();
    const std::string& Pending() const { return pending_; }
    bool Done() const { return tarnvik_http_state(&session_) == TARNVIK_HTTP_DONE; }
    // Whether every body byte handed out lay inside the image (zero copy) and was marked so.
    bool BodiesFromTheImage() const { return bodiesFromImage_; }

  private:
    tarnvik_http_session session_{};
    tarnvik_http_engine* engine_;
    std::size_t room_;
    std::vector<char> scratch_;
    std::size_t accept_;
    std::string pending_;
    std::string output_;
    bool bodiesFromImage_ = true;
};

// The image of tests/http/site (TARNVIK_HTTP_SITE_IMAGE), loaded once, with an engine over it
// that has no routes and no fallback page.
const SiteImage& Site();

// A GET of `target` on HTTP/1.1 with a Host and `headers` (lines ended by CRLF).
std::string Get(const std::string& target, const std::string& headers = "");

struct ParsedAnswer {
    int status = 0;
    std::map<std::string, std::string> headers; // lower-case names
    std::string body;
};

// Reads answers off the front of `stream`, one per request (`heads`: which were HEAD), as a client
// does: by Content-Length, no body after HEAD or on a 304. Stops at the first that is not whole.
std::vector<ParsedAnswer> ParseAnswers(std::string* stream, const std::vector<bool>& heads);

// The one answer that `output` holds (a test failure when it holds another count or more bytes).
ParsedAnswer OnlyAnswer(const std::string& output, bool head = false);

} // namespace tarnvik_test

#endif
