/*
 * Runs lwIP in one thread over its loopback interface, with a fake clock that moves only inside
 * RunFor. StartStack has to come first; after that a Client connects, queues its bytes and
 * collects what comes back through lwIP's callbacks, which fire while RunFor polls. A test
 * therefore sends, runs the stack until a condition holds, and then looks at the received text,
 * which SplitAnswers can cut into HTTP answers.
 */
#include "lwip_loopback.hpp"

#include "lwip/init.h"
#include "lwip/netif.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/timeouts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace {

std::uint32_t fakeNow = 100000;
std::uint16_t nextPort = 8100;

} // namespace

// lwIP reads the time for its timeouts here, so long waits cost loop rounds rather than real time.
extern "C" u32_t sys_now(void) {
    return fakeNow;
}

namespace lwip_test {

void StartStack() {
    // A second lwip_init would set up the memory pools again under pcbs and timers still in use.
    static bool started = false;
    if (!started) {
        lwip_init();
        started = true;
    }
}

std::uint32_t Now() {
    return fakeNow;
}

void RunFor(std::uint32_t milliseconds) {
    for (std::uint32_t i = 0; i < milliseconds; i++) {
        // Loopback packets wait in a queue until polled. The extra poll after the loop delivers
        // what the last round's timers sent.
        netif_poll_all();
        sys_check_timeouts();
        fakeNow++;
    }
    netif_poll_all();
}

bool RunUntil(const std::function<bool()>& done, std::uint32_t limit) {
    for (std::uint32_t waited = 0; waited < limit; waited++) {
        if (done()) {
            return true;
        }
        RunFor(1);
    }
    // A last look, so a condition met during the final millisecond still counts.
    return done();
}

void AbortEveryPcb() {
    // tcp_abort unlinks the pcb, so the list head moves on each time. A Client still alive learns
    // of it through OnError. Listening pcbs are on another list and stay.
    while (tcp_active_pcbs != nullptr) {
        tcp_abort(tcp_active_pcbs);
    }
    while (tcp_tw_pcbs != nullptr) {
        tcp_abort(tcp_tw_pcbs);
    }
    RunFor(1);
}

std::uint16_t FreshPort() {
    return nextPort++;
}

Client::Client(std::uint16_t port) {
    ip_addr_t loopback;
    IP_ADDR4(&loopback, 127, 0, 0, 1);
    pcb_ = tcp_new();
    tcp_arg(pcb_, this);
    tcp_recv(pcb_, OnReceived);
    tcp_sent(pcb_, OnSent);
    tcp_err(pcb_, OnError);
    EXPECT_EQ(tcp_connect(pcb_, &loopback, port, OnConnected), ERR_OK);
    // Returns early if the connection is refused, since OnError then clears pcb_.
    RunUntil([this] { return connected_ || pcb_ == nullptr; }, 2000);
}

Client::~Client() {
    if (pcb_ != nullptr) {
        // tcp_abort calls the error callback; with a null argument OnError returns without
        // touching the object being destroyed.
        tcp_arg(pcb_, nullptr);
        tcp_abort(pcb_);
    }
}

void Client::Send(const std::string& bytes) {
    outgoing_ += bytes;
    Flush();
}

void Client::ShutdownSending() {
    Flush();
    // Nothing can be written after the sending side is shut, so leftover bytes would be lost. The
    // receiving side stays open for the answer.
    ASSERT_TRUE(outgoing_.empty()) << "shut down with bytes still to send";
    ASSERT_NE(pcb_, nullptr);
    ASSERT_EQ(tcp_shutdown(pcb_, 0, 1), ERR_OK);
}

// Data still arrives and is stored while paused, but OnReceived withholds tcp_recved, so the
// receive window shrinks until the server has to stop.
void Client::PauseReading() {
    paused_ = true;
}

void Client::ResumeReading() {
    paused_ = false;
    if (pcb_ != nullptr && unacknowledged_ > 0) {
        while (unacknowledged_ > 0) {
            // tcp_recved takes 16 bits: 70000 bytes are returned as 65535 and then 4465.
            const std::size_t chunk = std::min<std::size_t>(unacknowledged_, 0xFFFF);
            tcp_recved(pcb_, static_cast<std::uint16_t>(chunk));
            unacknowledged_ -= chunk;
        }
    }
}

void Client::Flush() {
    while (pcb_ != nullptr && connected_ && !outgoing_.empty()) {
        // Smaller writes where lwIP's send queue has room for fewer segments than the buffer.
        std::size_t chunk = std::min<std::size_t>({outgoing_.size(), tcp_sndbuf(pcb_), 0xFFFF});
        // A refused write is retried at half the size, 1000, 500, 250 and so on; at zero the rest
        // waits for OnSent to call Flush again. lwIP must copy the bytes because the erase below
        // moves them.
        while (chunk > 0 && tcp_write(pcb_, outgoing_.data(), static_cast<std::uint16_t>(chunk),
                                      TCP_WRITE_FLAG_COPY) != ERR_OK) {
            chunk /= 2;
        }
        if (chunk == 0) {
            break;
        }
        outgoing_.erase(0, chunk);
    }
    if (pcb_ != nullptr && connected_) {
        // tcp_write only queues; this asks lwIP to send now.
        tcp_output(pcb_);
    }
}

err_t Client::OnConnected(void* arg, tcp_pcb* pcb, err_t err) {
    (void)pcb;
    auto* client = static_cast<Client*>(arg);
    client->connected_ = err == ERR_OK;
    // Sends what was queued before the connection was up.
    client->Flush();
    return ERR_OK;
}

err_t Client::OnReceived(void* arg, tcp_pcb* pcb, pbuf* p, err_t err) {
    (void)err;
    auto* client = static_cast<Client*>(arg);
    // A null pbuf means the server closed its side; the pcb remains ours until the destructor
    // aborts it.
    if (p == nullptr) {
        client->serverClosed_ = true;
        return ERR_OK;
    }
    std::string bytes(p->tot_len, '\0');
    pbuf_copy_partial(p, &bytes[0], p->tot_len, 0);
    client->received_ += bytes;
    if (client->paused_) {
        client->unacknowledged_ += p->tot_len;
    } else {
        tcp_recved(pcb, p->tot_len);
    }
    // Returning ERR_OK takes ownership of the pbuf chain, so it must be freed here.
    pbuf_free(p);
    return ERR_OK;
}

err_t Client::OnSent(void* arg, tcp_pcb* pcb, std::uint16_t length) {
    (void)pcb;
    (void)length;
    static_cast<Client*>(arg)->Flush();
    return ERR_OK;
}

void Client::OnError(void* arg, err_t err) {
    auto* client = static_cast<Client*>(arg);
    if (client == nullptr) {
        return;
    }
    // lwIP has already freed the pcb when it reports an error, so the pointer may not be used
    // again.
    client->pcb_ = nullptr;
    client->reset_ = err == ERR_RST || err == ERR_ABRT;
}

// SplitAnswers stores names in lower case, so pass them that way. A missing header and an empty
// one both give "".
std::string Answer::Header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

// An entry in heads marks the request at that position as HEAD, whose answer may state a
// content-length yet has no body; positions past its end count as not HEAD.
std::vector<Answer> SplitAnswers(const std::string& stream, const std::vector<bool>& heads,
                                 std::string* rest) {
    std::vector<Answer> answers;
    std::size_t at = 0;
    while (at < stream.size()) {
        const std::size_t end = stream.find("\r\n\r\n", at);
        if (end == std::string::npos) {
            break;
        }
        Answer answer;
        answer.head = stream.substr(at, end + 4 - at);
        answer.status = std::atoi(answer.head.substr(9, 3).c_str());
        std::size_t line = answer.head.find("\r\n") + 2;
        // Stops at the blank line: a 25-byte head with one header ends its last line at 23, which
        // is size minus 2.
        while (line < answer.head.size() - 2) {
            const std::size_t lineEnd = answer.head.find("\r\n", line);
            const std::string text = answer.head.substr(line, lineEnd - line);
            const std::size_t colon = text.find(':');
            std::string name = text.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            std::string value = text.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            auto& slot = answer.headers[name];
            // Repeated headers are joined, so "a" and "b" become "a,b".
            slot = slot.empty() ? value : slot + "," + value;
            line = lineEnd + 2;
        }
        std::size_t bodyLength = 0;
        const bool isHead = answers.size() < heads.size() && heads[answers.size()];
        if (!isHead && answer.status != 304 && answer.Has("content-length")) {
            bodyLength = std::stoul(answer.Header("content-length"));
        }
        // With the body incomplete, at stays put and rest begins with this answer's head, ready to
        // be parsed again once more bytes arrive.
        if (stream.size() - (end + 4) < bodyLength) {
            break;
        }
        answer.body = stream.substr(end + 4, bodyLength);
        at = end + 4 + bodyLength;
        answers.push_back(answer);
    }
    if (rest != nullptr) {
        *rest = stream.substr(at);
    }
    return answers;
}

} // namespace lwip_test
