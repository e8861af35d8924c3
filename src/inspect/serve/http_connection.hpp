// One client connection of `tarnvik-inspect serve`: its socket moved through the device's HTTP
// engine (<tarnvik/http_engine.h>), which decides every answer. The connection only moves bytes:
// it reads while the engine takes input, writes what the engine gives as the socket takes it, and
// keeps the image an answer is sent from alive until its last byte is written, so that a reload
// never changes a body in flight.
#ifndef TARNVIK_INSPECT_SERVE_HTTP_CONNECTION_HPP
#define TARNVIK_INSPECT_SERVE_HTTP_CONNECTION_HPP

#include "served_image.hpp"

#include "common/file_descriptor.hpp"

#include <tarnvik/http_basic_auth.h>
#include <tarnvik/http_engine.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarnvik_inspect {

// An engine over one version of the image; without a snapshot (the file does not verify) every
// request gets 503. With credentials (which must outlive it), a request without them gets 401;
// `fallback` names the page of app routes, empty for none, and a version of the image without it
// is served without one; `pCacheRules` (which must outlive it too), none when null.
struct EngineSettings {
    const tarnvik_http_basic_credentials* pCredentials = nullptr;
    std::string fallback;
    const std::vector<tarnvik_cache_rule>* pCacheRules = nullptr;
};

struct ServedEngine {
    // With the image's table of tags.
    ServedEngine(std::shared_ptr<const ImageSnapshot> image, const EngineSettings& settings);
    ServedEngine(const ServedEngine&) = delete;
    ServedEngine& operator=(const ServedEngine&) = delete;

    bool HasFallback() const { return hasFallback; }

    const std::shared_ptr<const ImageSnapshot> snapshot;
    tarnvik_http_engine engine{};
    bool hasFallback = false;
};

// What the connection asks of the server: the engine for a request that begins now, and the log.
struct ConnectionHooks {
    std::function<std::shared_ptr<ServedEngine>()> currentEngine;
    // "METHOD PATH STATUS NAME", as the log shows it.
    std::function<void(const std::string& line)> log;
};

using Clock = std::chrono::steady_clock;

class HttpConnection {
  public:
    HttpConnection(tarnvik::FileDescriptor socket, const ConnectionHooks& hooks,
                   Clock::time_point now);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    int Socket() const { return socket_.Get(); }
    // What to poll for.
    bool WantsInput() const;
    bool WantsOutput() const;
    // The socket is readable, writable, or a deadline may have passed: moves on as far as it goes.
    void OnReadable(Clock::time_point now);
    void OnWritable(Clock::time_point now);
    void OnTime(Clock::time_point now);
    // When OnTime is next needed.
    Clock::time_point Deadline() const;
    // Whether it waits for a request (an eviction may close it) and since when.
    bool WaitsForARequest() const;
    Clock::time_point WaitingSince() const { return since_; }
    // Whether it is over: the descriptor may be closed.
    bool Finished() const { return finished_; }

  private:
    void Advance(Clock::time_point now);
    bool TakeInput();
    bool SendOutput();
    void LogAnswer();
    void BeginDraining(Clock::time_point now);

    tarnvik::FileDescriptor socket_;
    const ConnectionHooks& hooks_;
    std::shared_ptr<ServedEngine> served_;
    tarnvik_http_session session_{};
    std::string pending_; // received, not yet taken by the engine
    std::string request_; // this request's bytes from its first that is not an empty line's
    bool peerEnded_ = false;
    bool endPushed_ = false;
    bool logged_ = false;
    bool draining_ = false; // answered and closing: input is read and dropped until the peer's end
    bool finished_ = false;
    Clock::time_point since_;    // began to wait for the current request
    Clock::time_point moved_;    // last took input or wrote output
    std::uint32_t progress_ = 0; // the engine's count at moved_
};

// A request's method or path, or an image's name, as one field of a safe log line: control bytes,
// bytes 0x80 to 0xFF (which need not be UTF-8), spaces and backslashes escaped; "-" for none.
std::string LoggedText(const std::string& text);

} // namespace tarnvik_inspect

#endif
