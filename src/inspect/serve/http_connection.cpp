#include "http_connection.hpp"

#include "common/assertion.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tarnvik_inspect {
namespace {

// Every request must be whole this long after its connection began to wait for it (when it
// opened, or when the previous answer was sent), however slowly its bytes drip in; an idle
// keep-alive connection is closed by the same rule.
constexpr auto kRequestDeadline = std::chrono::seconds(10);
// An answer of which the client takes nothing for this long is dropped: well above anything a
// browser leaves between two reads.
constexpr auto kStalledAnswer = std::chrono::seconds(60);
// A closing connection reads and drops what the client still sends, so that its unread bytes do
// not turn the close into a reset that loses the answer; for this long at most.
constexpr auto kDrainTime = std::chrono::seconds(2);
// The bytes of a request kept for its log line: its method and target, cut at a length past the
// target's limit.
constexpr std::size_t kLoggedRequestBytes = TARNVIK_HTTP_TARGET_MAX + 256;
constexpr std::size_t kReadBytes = 65536;
constexpr std::size_t kScratchBytes = 4096;
constexpr std::size_t kRoom = 262144;

} // namespace

ServedEngine::ServedEngine(std::shared_ptr<const ImageSnapshot> image,
                           const EngineSettings& settings)
    : snapshot(std::move(image)) {
    tarnvik_http_engine_init(&engine, snapshot ? &snapshot->image : nullptr,
                             snapshot ? snapshot->crc32 : 0u);
    if (snapshot) {
        tarnvik_http_engine_set_image(&engine, &snapshot->image, snapshot->crc32,
                                      snapshot->tags.data());
    }
    hasFallback = !settings.fallback.empty() && snapshot &&
                  tarnvik_http_engine_set_fallback(&engine, settings.fallback.c_str()) == 0;
    if (settings.pCredentials != nullptr) {
        // The guard of the device's own engine; the realm is this server's.
        tarnvik_http_engine_set_guard(
            &engine, tarnvik_http_basic_guard,
            const_cast<tarnvik_http_basic_credentials*>(settings.pCredentials),
            tarnvik_http_basic_headers, "tarnvik-inspect serve");
    }
    if (settings.pCacheRules != nullptr) {
        // Checked when the command line was read, by the rule the engine holds them to.
        const int set = tarnvik_http_engine_set_cache_rules(&engine, settings.pCacheRules->data(),
                                                            settings.pCacheRules->size());
        TARNVIK_ASSERT(set == 0);
    }
}

std::string LoggedText(const std::string& text) {
    static const char kHexDigits[] = "0123456789abcdef";
    if (text.empty()) {
        return "-";
    }
    std::string logged;
    logged.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            logged += "\\\\";
        } else if (byte <= 0x20 || byte >= 0x7F) {
            logged += "\\x";
            logged += kHexDigits[byte >> 4];
            logged += kHexDigits[byte & 0xF];
        } else {
            logged += c;
        }
    }
    return logged;
}

HttpConnection::HttpConnection(tarnvik::FileDescriptor socket, const ConnectionHooks& hooks,
                               Clock::time_point now)
    : socket_(std::move(socket)), hooks_(hooks), served_(hooks.currentEngine()), since_(now),
      moved_(now) {
    // Each answer's last bytes go out at once, not held back for the client's ACK.
    const int on = 1;
    setsockopt(socket_.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    tarnvik_http_session_begin(&session_, &served_->engine);
}

HttpConnection::~HttpConnection() {
    tarnvik_http_session_end(&session_);
}

bool HttpConnection::WantsInput() const {
    return !finished_ && (draining_ || (pending_.empty() && !peerEnded_));
}

bool HttpConnection::WantsOutput() const {
    return !finished_ && !draining_ && tarnvik_http_state(&session_) == TARNVIK_HTTP_ANSWERING;
}

bool HttpConnection::WaitsForARequest() const {
    const int state = tarnvik_http_state(&session_);
    return !draining_ && (state == TARNVIK_HTTP_IDLE || state == TARNVIK_HTTP_RECEIVING);
}

Clock::time_point HttpConnection::Deadline() const {
    if (draining_) {
        return moved_ + kDrainTime;
    }
    if (tarnvik_http_state(&session_) == TARNVIK_HTTP_ANSWERING) {
        return moved_ + kStalledAnswer;
    }
    return since_ + kRequestDeadline;
}

void HttpConnection::OnReadable(Clock::time_point now) {
    std::array<char, kReadBytes> buffer;
    const ssize_t count = recv(socket_.Get(), buffer.data(), buffer.size(), 0);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
    }
    if (count <= 0) {
        peerEnded_ = true;
        if (draining_ || count < 0) {
            finished_ = true;
            return;
        }
    } else if (!draining_) {
        pending_.append(buffer.data(), static_cast<std::size_t>(count));
    }
    Advance(now);
}

void HttpConnection::OnWritable(Clock::time_point now) {
    Advance(now);
}

void HttpConnection::OnTime(Clock::time_point now) {
    if (finished_ || now < Deadline()) {
        return;
    }
    if (draining_ || tarnvik_http_state(&session_) == TARNVIK_HTTP_ANSWERING) {
        finished_ = true; // the answer would never arrive, or the client lingers after it
        return;
    }
    tarnvik_http_timeout(&session_);
    Advance(now);
}

// Hands the engine what it takes of the received bytes. A request that begins now is read by the
// engine of the image as it is now.
bool HttpConnection::TakeInput() {
    if (pending_.empty() || !tarnvik_http_can_push(&session_)) {
        return false;
    }
    if (tarnvik_http_state(&session_) == TARNVIK_HTTP_IDLE) {
        std::shared_ptr<ServedEngine> current = hooks_.currentEngine();
        if (current != served_) {
            tarnvik_http_session_end(&session_);
            served_ = std::move(current);
            tarnvik_http_session_begin(&session_, &served_->engine);
        }
    }
    const std::size_t taken = tarnvik_http_push(&session_, pending_.data(), pending_.size());
    for (std::size_t i = 0; i < taken && request_.size() < kLoggedRequestBytes; i++) {
        if (!request_.empty() || (pending_[i] != '\r' && pending_[i] != '\n')) {
            request_.push_back(pending_[i]);
        }
    }
    pending_.erase(0, taken);
    return taken > 0;
}

// Writes what the engine gives, as far as the socket takes it.
bool HttpConnection::SendOutput() {
    std::array<char, kScratchBytes> scratch;
    tarnvik_http_chunk chunk;
    bool moved = false;
    while (tarnvik_http_pull(&session_, kRoom, scratch.data(), scratch.size(), &chunk) == 1) {
        // A head and its body leave in one segment where they fit: the kernel holds the head
        // while more of the answer follows.
        const int more = (chunk.flags & TARNVIK_HTTP_CHUNK_MORE) != 0 ? MSG_MORE : 0;
        const ssize_t count = send(socket_.Get(), chunk.data, chunk.length, MSG_NOSIGNAL | more);
        if (count < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                finished_ = true; // the client is gone
            }
            tarnvik_http_sent(&session_, 0);
            return moved;
        }
        tarnvik_http_sent(&session_, static_cast<std::size_t>(count));
        moved = moved || count > 0;
        if (static_cast<std::size_t>(count) < chunk.length) {
            return moved; // the socket is full: POLLOUT comes back here
        }
    }
    return moved;
}

// "GET /app.js 200 app.js.gz": the method, the path as sent (up to "?" or "#"), the status and
// the image's file sent, "-" for none.
void HttpConnection::LogAnswer() {
    tarnvik_http_outcome outcome;
    tarnvik_http_outcome_of(&session_, &outcome);
    // The target as received, read on past where the engine stopped when it refused it early.
    const std::string seen = request_ + pending_.substr(0, kLoggedRequestBytes);
    const std::size_t method_end = std::min<std::size_t>(outcome.method_bytes, seen.size());
    std::string path;
    if (method_end < seen.size() && seen[method_end] == ' ') {
        const std::size_t begin = method_end + 1;
        const std::size_t end = seen.find_first_of(" \r\n?#", begin);
        path = seen.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
    std::string name;
    tarnvik_file file;
    if (outcome.entry != TARNVIK_HTTP_NO_ENTRY && served_->snapshot &&
        tarnvik_file_at(&served_->snapshot->image, outcome.entry, &file)) {
        name.assign(file.name, file.name_length);
    }
    hooks_.log(LoggedText(seen.substr(0, method_end)) + " " + LoggedText(path) + " " +
               std::to_string(outcome.status) + " " + LoggedText(name));
}

void HttpConnection::BeginDraining(Clock::time_point now) {
    shutdown(socket_.Get(), SHUT_WR);
    draining_ = true;
    moved_ = now;
    pending_.clear();
    if (peerEnded_) {
        finished_ = true;
    }
}

void HttpConnection::Advance(Clock::time_point now) {
    bool moved = true;
    while (moved && !finished_ && !draining_) {
        moved = TakeInput();
        if (pending_.empty() && peerEnded_ && !endPushed_ &&
            tarnvik_http_state(&session_) != TARNVIK_HTTP_ANSWERING) {
            endPushed_ = true;
            tarnvik_http_push_end(&session_);
            moved = true;
        }
        const int state = tarnvik_http_state(&session_);
        if (!logged_ && state == TARNVIK_HTTP_ANSWERING) {
            logged_ = true;
            LogAnswer();
        }
        if (SendOutput()) {
            moved = true;
        }
        if (tarnvik_http_progress(&session_) != progress_) {
            progress_ = tarnvik_http_progress(&session_);
            moved_ = now;
        }
        if (logged_ && tarnvik_http_state(&session_) == TARNVIK_HTTP_IDLE) {
            // The answer is sent: the next request's deadline begins.
            logged_ = false;
            request_.clear();
            since_ = now;
        }
        if (tarnvik_http_state(&session_) == TARNVIK_HTTP_DONE) {
            BeginDraining(now);
        }
    }
}

} // namespace tarnvik_inspect
