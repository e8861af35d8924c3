// The connections of `tarnvik-inspect serve`, kept from hostile clients: a connection whose peer
// has ended its side while no answer is due is closed (the HTTP library would wait for its idle
// timeout); each request must be whole within a deadline from the moment its connection begins to
// wait for it, however slowly its bytes drip in; and past a cap, a new connection closes the one
// that has waited longest for a request, so that it is answered. A connection is cut with
// shutdown(), which the HTTP library sees as the peer's end and closes on its own thread.
#ifndef TARNVIK_INSPECT_SERVE_CONNECTION_GUARD_HPP
#define TARNVIK_INSPECT_SERVE_CONNECTION_GUARD_HPP

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <thread>

#include <sys/socket.h>

namespace tarnvik_inspect {

class ConnectionGuard {
  public:
    ConnectionGuard(std::chrono::milliseconds requestDeadline, std::size_t cap);
    ~ConnectionGuard();
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;

    // `key` names the connection from when it opens until it closes; `socket` is its descriptor.
    void Opened(const void* key, int socket);
    void Closed(const void* key);
    // Its answer is queued: the deadline waits until the answer is sent.
    void Answering(const void* key);
    // Its answer is sent: the deadline of the next request begins.
    void Answered(const void* key);

  private:
    struct Entry {
        int socket = -1;
        sockaddr_storage peer{};
        socklen_t peerLength = 0;
        std::chrono::steady_clock::time_point since;
        bool answering = false;
        bool cut = false;
        bool endSeen = false; // the peer's end was seen at the last look, with no answer due
    };

    void Watch();
    void Look(Entry* pEntry, std::chrono::steady_clock::time_point now);
    void Cut(Entry* pEntry);
    void EvictOneBut(const void* key);

    const std::chrono::milliseconds deadline_;
    const std::size_t cap_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::map<const void*, Entry> entries_;
    std::thread watcher_;
};

} // namespace tarnvik_inspect

#endif
