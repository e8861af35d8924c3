#include "connection_guard.hpp"

#include <cstring>

namespace tarnvik_inspect {
namespace {

// How often the deadlines are looked at: a cut comes at most this late.
constexpr std::chrono::milliseconds kWatchPeriod(100);

bool SamePeer(const sockaddr_storage& left, socklen_t leftLength, const sockaddr_storage& right,
              socklen_t rightLength) {
    return leftLength == rightLength &&
           std::memcmp(&left, &right, static_cast<std::size_t>(leftLength)) == 0;
}

} // namespace

ConnectionGuard::ConnectionGuard(std::chrono::milliseconds requestDeadline, std::size_t cap)
    : deadline_(requestDeadline), cap_(cap), watcher_([this] { Watch(); }) {}

ConnectionGuard::~ConnectionGuard() {
    {
        const std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    wake_.notify_all();
    watcher_.join();
}

void ConnectionGuard::Opened(const void* key, int socket) {
    Entry entry;
    entry.socket = socket;
    entry.peerLength = sizeof entry.peer;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&entry.peer), &entry.peerLength) != 0) {
        entry.peerLength = 0;
    }
    entry.since = std::chrono::steady_clock::now();
    const std::lock_guard<std::mutex> hold(lock_);
    entries_[key] = entry;
    if (entries_.size() > cap_) {
        EvictOneBut(key);
    }
}

void ConnectionGuard::Closed(const void* key) {
    const std::lock_guard<std::mutex> hold(lock_);
    entries_.erase(key);
}

void ConnectionGuard::Answering(const void* key) {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(key);
    if (found != entries_.end()) {
        found->second.answering = true;
        found->second.endSeen = false;
        found->second.since = std::chrono::steady_clock::now();
    }
}

void ConnectionGuard::Answered(const void* key) {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto found = entries_.find(key);
    if (found != entries_.end()) {
        found->second.answering = false;
        found->second.endSeen = false;
        found->second.since = std::chrono::steady_clock::now();
    }
}

// The library closes the descriptor only after it has said the connection closed, which takes
// this lock: an entry's descriptor is still that connection's while it is held. The peer is
// compared all the same, so that a descriptor reused by then is never cut.
void ConnectionGuard::Cut(Entry* pEntry) {
    if (pEntry->cut) {
        return;
    }
    pEntry->cut = true;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    if (getpeername(pEntry->socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
        SamePeer(peer, peerLength, pEntry->peer, pEntry->peerLength)) {
        shutdown(pEntry->socket, SHUT_RDWR);
    }
}

// The connection that has waited longest for a request; one still sending an answer only when
// every other one is.
void ConnectionGuard::EvictOneBut(const void* key) {
    Entry* pVictim = nullptr;
    for (auto& [otherKey, entry] : entries_) {
        if (otherKey == key || entry.cut) {
            continue;
        }
        if (pVictim == nullptr || (pVictim->answering && !entry.answering) ||
            (pVictim->answering == entry.answering && entry.since < pVictim->since)) {
            pVictim = &entry;
        }
    }
    if (pVictim != nullptr) {
        Cut(pVictim);
    }
}

// The peer's end shows as a peek that reads nothing: the library has read every byte before it.
// It must be seen on two looks in a row, so that a whole request that arrived with the end is
// taken up by the library (and marked as answering) before its connection could be cut.
void ConnectionGuard::Look(Entry* pEntry, std::chrono::steady_clock::time_point now) {
    if (pEntry->cut || pEntry->answering) {
        return;
    }
    if (now - pEntry->since > deadline_) {
        Cut(pEntry);
        return;
    }
    char byte = 0;
    const bool ended = recv(pEntry->socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    if (ended && pEntry->endSeen) {
        Cut(pEntry);
    }
    pEntry->endSeen = ended;
}

void ConnectionGuard::Watch() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stopping_) {
        wake_.wait_for(hold, kWatchPeriod);
        const auto now = std::chrono::steady_clock::now();
        for (auto& [key, entry] : entries_) {
            Look(&entry, now);
        }
    }
}

} // namespace tarnvik_inspect
