// The HTTP server on lwIP, reachable from the host's own sockets: serves an image file on lwIP's
// loopback netif and forwards every connection accepted on 127.0.0.1 to it through a client pcb,
// byte for byte both ways, FINs included. It lets a client that speaks real TCP (the shared table
// of cases) test the server as the device runs it, on the host's clock.
//
//   lwip_http_bridge IMAGE [PORT [FALLBACK [EVENT_STREAM_PATH [GLOB=VALUE]...]]]
//       prints "listening on port N" when ready; runs until killed. FALLBACK: the page of app
//       routes (the shared table's SERVER_SETTINGS; "" for none); with a path, a stream of events
//       there; each GLOB=VALUE a Cache-Control rule, beside a table of per-file tags.
// The system's socket headers come before lwIP's, whose byte-order macros would rename theirs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tarnvik_http.h"

#include "lwip/init.h"
#include "lwip/netif.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <list>
#include <string>
#include <vector>

// Joins host sockets to lwIP in a single thread. The loop in main waits briefly in poll, accepts
// host clients, pumps the links and then runs lwIP's loopback and timers, whose callbacks work on
// the same links. A Link holds a queue for either direction and flags for the two FINs, so an end
// is passed on after the bytes that came before it. This clock counts milliseconds from its first
// call and wraps at 32 bits.
extern "C" u32_t sys_now(void) {
    static const auto start = std::chrono::steady_clock::now();
    return static_cast<u32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count());
}

namespace {

constexpr std::uint16_t kServerPort = 80;
// Checked before a read, so toServer can pass it by at most one read buffer. Past it the bytes
// stay in the kernel's socket, which slows the host client down.
constexpr std::size_t kMostQueued = 256 * 1024;

// One forwarded connection: a host socket and the lwIP pcb that stands for it.
struct Link {
    int fd = -1;
    // Null once lwIP has reported an error, because the pcb is freed by then.
    tcp_pcb* pcb = nullptr;
    bool connected = false;
    bool hostEnded = false;   // the host client sent its FIN
    bool serverEnded = false; // the server sent its FIN
    bool hostShut = false;    // that FIN was passed on to the host client
    bool pcbShut = false;
    bool failed = false;
    std::string toServer;
    std::string toHost;
};

// A list, because lwIP keeps the address of a Link as callback argument: adding or erasing other
// links must not move it.
std::list<Link> links;

void FlushToServer(Link& link) {
    while (link.pcb != nullptr && link.connected && !link.toServer.empty()) {
        // tcp_write takes a 16-bit length, hence the 0xFFFF. With 100000 bytes queued and 5000
        // free in the send buffer, 5000 go now.
        const std::size_t chunk =
            std::min<std::size_t>({link.toServer.size(), tcp_sndbuf(link.pcb), 0xFFFF});
        // The copy flag lets the bytes be erased from the queue right after. What lwIP has no
        // memory for stays queued until OnSent or the next Pump.
        if (chunk == 0 || tcp_write(link.pcb, link.toServer.data(), static_cast<u16_t>(chunk),
                                    TCP_WRITE_FLAG_COPY) != ERR_OK) {
            break;
        }
        link.toServer.erase(0, chunk);
    }
    // The FIN waits until toServer is empty, or it would cut off the end of a request. Just the
    // sending half is shut, so the answer can still come in.
    if (link.pcb != nullptr && link.connected && link.toServer.empty() && link.hostEnded &&
        !link.pcbShut) {
        tcp_shutdown(link.pcb, 0, 1);
        link.pcbShut = true;
    }
    if (link.pcb != nullptr && link.connected) {
        tcp_output(link.pcb);
    }
}

err_t OnConnected(void* arg, tcp_pcb* pcb, err_t err) {
    (void)pcb;
    // Bytes the host client sent during the handshake have collected in toServer and go out from
    // here.
    Link& link = *static_cast<Link*>(arg);
    link.connected = err == ERR_OK;
    FlushToServer(link);
    return ERR_OK;
}

err_t OnReceived(void* arg, tcp_pcb* pcb, pbuf* p, err_t err) {
    (void)err;
    Link& link = *static_cast<Link*>(arg);
    // A null pbuf is lwIP's sign for the peer's FIN. The pcb stays usable for sending.
    if (p == nullptr) {
        link.serverEnded = true;
        return ERR_OK;
    }
    // The pbuf may be a chain; tot_len covers the whole of it.
    std::string bytes(p->tot_len, '\0');
    pbuf_copy_partial(p, &bytes[0], p->tot_len, 0);
    link.toHost += bytes;
    // Reopens the receive window; without this the server would stall once the window was used up.
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
    return ERR_OK;
}

err_t OnSent(void* arg, tcp_pcb* pcb, u16_t length) {
    (void)pcb;
    (void)length;
    FlushToServer(*static_cast<Link*>(arg));
    return ERR_OK;
}

void OnError(void* arg, err_t err) {
    (void)err;
    Link& link = *static_cast<Link*>(arg);
    // lwIP has already freed the pcb when it calls this, so it is forgotten here, not closed. Pump
    // still delivers what toHost holds.
    link.pcb = nullptr;
    link.failed = true;
}

void Open(int fd) {
    links.emplace_back();
    Link& link = links.back();
    link.fd = fd;
    // Pump reads until the socket would block; a blocking socket would stop lwIP and the other
    // links too.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    ip_addr_t loopback;
    IP_ADDR4(&loopback, 127, 0, 0, 1);
    link.pcb = tcp_new();
    tcp_arg(link.pcb, &link);
    tcp_recv(link.pcb, OnReceived);
    tcp_sent(link.pcb, OnSent);
    tcp_err(link.pcb, OnError);
    tcp_connect(link.pcb, &loopback, kServerPort, OnConnected);
}

// Moves bytes between the host socket and the pcb; false when the link is done with.
bool Pump(Link& link) {
    char buffer[16384];
    while (!link.hostEnded && link.toServer.size() < kMostQueued) {
        const ssize_t got = recv(link.fd, buffer, sizeof(buffer), 0);
        if (got > 0) {
            link.toServer.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            link.hostEnded = true;
        } else {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                link.hostEnded = true;
                link.failed = true;
            }
            break;
        }
    }
    FlushToServer(link);
    while (!link.toHost.empty()) {
        // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that ends
        // the process. Unsent bytes wait for the next pass.
        const ssize_t put = send(link.fd, link.toHost.data(), link.toHost.size(), MSG_NOSIGNAL);
        if (put <= 0) {
            break;
        }
        link.toHost.erase(0, static_cast<std::size_t>(put));
    }
    if (link.toHost.empty() && (link.serverEnded || link.failed) && !link.hostShut) {
        shutdown(link.fd, SHUT_WR);
        link.hostShut = true;
    }
    const bool done = link.hostShut && (link.hostEnded || link.failed);
    if (done || (link.failed && link.toHost.empty())) {
        if (link.pcb != nullptr) {
            // The pcb can outlive the link inside lwIP while it closes, so the callbacks are
            // detached first; a late one would reach an erased Link.
            tcp_arg(link.pcb, nullptr);
            tcp_err(link.pcb, nullptr);
            tcp_recv(link.pcb, nullptr);
            tcp_sent(link.pcb, nullptr);
            if (tcp_close(link.pcb) != ERR_OK) {
                tcp_abort(link.pcb);
            }
        }
        close(link.fd);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: lwip_http_bridge IMAGE [PORT [FALLBACK [EVENT_STREAM_PATH "
                             "[GLOB=VALUE]...]]]\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    tarnvik_image image;
    if (!file || tarnvik_open(&image, bytes.data(), bytes.size(), nullptr) != TARNVIK_FAULT_NONE) {
        std::fprintf(stderr, "lwip_http_bridge: %s is no image\n", argv[1]);
        return 1;
    }
    lwip_init();
    static tarnvik_http_server server;
    tarnvik_http_config config;
    tarnvik_http_config_init(&config, &image);
    config.port = kServerPort;
    config.fallback = argc > 3 && argv[3][0] != '\0' ? argv[3] : nullptr;
    // The shared table's stream of events, at the path it asks (no event is ever sent to it).
    static tarnvik_http_route routes[1];
    if (argc > 4 && argv[4][0] != '\0') {
        routes[0] = tarnvik_http_route{};
        routes[0].path = argv[4];
        routes[0].methods = TARNVIK_HTTP_GET | TARNVIK_HTTP_EVENT_STREAM;
        config.routes = routes;
        config.route_count = 1;
    }
    // The per-file tags, and the Cache-Control rules given after the path, as a device has them.
    static std::vector<std::uint32_t> tags;
    tags.assign(image.file_count, 0);
    config.file_tags = tags.data();
    config.file_tag_capacity = tags.size();
    static std::vector<std::pair<std::string, std::string>> ruleTexts;
    static std::vector<tarnvik_cache_rule> rules;
    for (int i = 5; i < argc; i++) {
        const std::string text = argv[i];
        const std::size_t equals = text.find('=');
        ruleTexts.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    }
    for (const auto& rule : ruleTexts) { // once the list is whole, so that the texts stay put
        rules.push_back({rule.first.c_str(), rule.second.c_str()});
    }
    config.cache_rules = rules.data();
    config.cache_rule_count = rules.size();
    if (tarnvik_http_start(&server, &config) != ERR_OK) {
        std::fprintf(stderr, "lwip_http_bridge: the server did not start\n");
        return 1;
    }

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(argc > 2 ? std::atoi(argv[2]) : 0));
    socklen_t length = sizeof(address);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 64) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::perror("lwip_http_bridge");
        return 1;
    }
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
    std::printf("listening on port %u\n", static_cast<unsigned>(ntohs(address.sin_port)));
    std::fflush(stdout);

    for (;;) {
        std::vector<pollfd> waits;
        waits.push_back({listener, POLLIN, 0});
        for (const Link& link : links) {
            waits.push_back({link.fd, static_cast<short>(link.hostEnded ? 0 : POLLIN), 0});
        }
        poll(waits.data(), waits.size(), 1);
        for (;;) {
            const int fd = accept(listener, nullptr, nullptr);
            if (fd < 0) {
                break;
            }
            Open(fd);
        }
        for (auto at = links.begin(); at != links.end();) {
            at = Pump(*at) ? std::next(at) : links.erase(at);
        }
        netif_poll_all();
        sys_check_timeouts();
    }
}
