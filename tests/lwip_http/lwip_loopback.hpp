// lwIP on the host for the lwIP port's tests: the stack started once, a fake clock that only the
// tests move, a client pcb over the loopback netif, and the answers it receives split by HTTP's
// framing.
#ifndef TARNVIK_TESTS_LWIP_LOOPBACK_HPP
#define TARNVIK_TESTS_LWIP_LOOPBACK_HPP

#include "lwip/tcp.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace lwip_test {

// Starts lwIP the first time; the clock starts at a time far from 0.
void StartStack();

std::uint32_t Now();

// Runs the stack for `milliseconds` of fake time: loopback packets delivered, timers fired.
void RunFor(std::uint32_t milliseconds);

// Runs until `done` holds or `limit` milliseconds have passed; whether it holds.
bool RunUntil(const std::function<bool()>& done, std::uint32_t limit = 10000);

// Aborts every pcb that is left, so that a test begins with none.
void AbortEveryPcb();

// A port of its own for each server a test starts.
std::uint16_t FreshPort();

class Client {
  public:
    explicit Client(std::uint16_t port);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Connected() const { return connected_; }
    // Queues bytes to send; they go out as the window allows while the stack runs.
    void Send(const std::string& bytes);
    // Shuts the sending side: the server sees the FIN after what was sent.
    void ShutdownSending();
    // While paused, received bytes are kept but not acknowledged to the window.
    void PauseReading();
    void ResumeReading();

    const std::string& Received() const { return received_; }
    bool ServerClosed() const { return serverClosed_; }
    bool WasReset() const { return reset_; }
    bool Gone() const { return pcb_ == nullptr; }

  private:
    static err_t OnConnected(void* arg, tcp_pcb* pcb, err_t err);
    static err_t OnReceived(void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
    static err_t OnSent(void* arg, tcp_pcb* pcb, std::uint16_t length);
    static void OnError(void* arg, err_t err);
    void Flush();

    tcp_pcb* pcb_ = nullptr;
    bool connected_ = false;
    bool serverClosed_ = false;
    bool reset_ = false;
    bool paused_ = false;
    std::size_t unacknowledged_ = 0;
    std::string outgoing_;
    std::string received_;
};

struct Answer {
    int status = 0;
    std::string head;                           // the status line and headers as received
    std::map<std::string, std::string> headers; // names lower-cased; repeated ones joined by ","
    std::string body;

    bool Has(const std::string& name) const { return headers.count(name) != 0; }
    std::string Header(const std::string& name) const;
};

// Splits what a client received into answers; `heads` says which requests were HEAD requests,
// whose answers have no body. Stops at an incomplete answer; `rest` receives what is left.
std::vector<Answer> SplitAnswers(const std::string& stream, const std::vector<bool>& heads,
                                 std::string* rest = nullptr);

} // namespace lwip_test

#endif
