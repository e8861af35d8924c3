// `tarnvik-inspect serve` on the device's own HTTP engine (<tarnvik/http_engine.h>), over host
// sockets on one thread: a poll loop that accepts, reads, writes and keeps the deadlines, while
// the engine decides every answer exactly as it does on the device.
#include "serve.hpp"

#include "http_connection.hpp"
#include "served_image.hpp"

#include "common/console.hpp"
#include "common/file_descriptor.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace tarnvik_inspect {
namespace {

// Past this many connections a new one closes the one that has waited longest for a request,
// far below the descriptors a process may hold.
constexpr std::size_t kConnectionCap = 256;
constexpr int kListenBacklog = 64;

void SetPort(ListenAddress* pAddress, std::uint16_t port) {
    if (pAddress->family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&pAddress->storage)->sin_port = htons(port);
    } else {
        reinterpret_cast<sockaddr_in6*>(&pAddress->storage)->sin6_port = htons(port);
    }
}

std::uint16_t PortOf(const sockaddr_storage& storage) {
    if (storage.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
}

// 127.0.0.0/8, ::1 and the IPv4-mapped form of the first: only this host can connect.
bool IsLoopback(const ListenAddress& address) {
    if (address.family == AF_INET) {
        const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(address.storage);
        return (ntohl(ipv4.sin_addr.s_addr) >> 24) == 127;
    }
    const auto& ipv6 = reinterpret_cast<const sockaddr_in6&>(address.storage);
    return IN6_IS_ADDR_LOOPBACK(&ipv6.sin6_addr) ||
           (IN6_IS_ADDR_V4MAPPED(&ipv6.sin6_addr) && ipv6.sin6_addr.s6_addr[12] == 127);
}

// The listening socket, non-blocking. A port in use or an address not on this host gets a message
// that says which and why. `pPort` becomes the port bound, which the system picks for 0.
tarnvik::FileDescriptor Listen(ListenAddress address, std::uint16_t* pPort) {
    SetPort(&address, *pPort);
    tarnvik::FileDescriptor socket(
        ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int on = 1;
    if (!socket.IsOpen() ||
        setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) !=
            0 ||
        listen(socket.Get(), kListenBacklog) != 0) {
        const int error = errno;
        tarnvik::ReportError("cannot listen on %s port %u: %s%s", address.text.c_str(),
                             static_cast<unsigned>(*pPort), std::strerror(error),
                             error == EADDRINUSE ? " (--port 0 picks a free one)" : "");
        return tarnvik::FileDescriptor();
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    if (getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
        tarnvik::ReportError("cannot tell the port bound on %s: %s", address.text.c_str(),
                             std::strerror(errno));
        return tarnvik::FileDescriptor();
    }
    *pPort = PortOf(bound);
    return socket;
}

// "127.0.0.1:8080", "[::1]:8080".
std::string HostAndPort(const ListenAddress& address, std::uint16_t port) {
    const std::string host = address.family == AF_INET6 ? "[" + address.text + "]" : address.text;
    return host + ":" + std::to_string(port);
}

// The server's state on its one thread: the image, the connections and the log.
class Server {
  public:
    Server(const std::string& path, ImageSource* pSource, EngineSettings settings)
        : path_(path), pSource_(pSource), settings_(std::move(settings)) {
        hooks_.currentEngine = [this] { return CurrentEngine(); };
        hooks_.log = [this](const std::string& line) { WriteLogLine(line + "\n"); };
    }

    // Writes a line of the log; one that cannot be written ends the server with its error.
    void WriteLogLine(const std::string& line) {
        if (logError_ != 0) {
            return;
        }
        if (std::fputs(line.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
            logError_ = errno != 0 ? errno : EIO;
        }
    }
    int LogError() const { return logError_; }

    // Serves until SIGINT or SIGTERM arrives on `signals` (true), or the log or the wait fails.
    bool Run(int listener, int signals);

  private:
    std::shared_ptr<ServedEngine> CurrentEngine();
    void Accept(int listener, Clock::time_point now);

    const std::string path_;
    ImageSource* pSource_;
    const EngineSettings settings_;
    ConnectionHooks hooks_;
    std::shared_ptr<ServedEngine> current_;
    std::list<std::unique_ptr<HttpConnection>> connections_;
    Clock::time_point acceptPausedUntil_;
    int logError_ = 0;
};

// The engine of the image as it is on disk now; a new one when the file changed since.
std::shared_ptr<ServedEngine> Server::CurrentEngine() {
    bool reloaded = false;
    std::shared_ptr<const ImageSnapshot> snapshot = pSource_->Current(&reloaded);
    if (reloaded) {
        WriteLogLine("reloaded " + path_ + "\n");
    }
    if (!current_ || current_->snapshot != snapshot) {
        current_ = std::make_shared<ServedEngine>(std::move(snapshot), settings_);
    }
    return current_;
}

void Server::Accept(int listener, Clock::time_point now) {
    for (;;) {
        tarnvik::FileDescriptor socket(
            accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!socket.IsOpen()) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors until one closes: the listener is left alone a moment
                // rather than polled in a busy loop.
                acceptPausedUntil_ = now + std::chrono::milliseconds(100);
            }
            return; // none waits now
        }
        if (connections_.size() >= kConnectionCap) {
            // Those that wait for a request first, the longest-waiting of them first.
            const auto oldest = std::min_element(
                connections_.begin(), connections_.end(), [](const auto& left, const auto& right) {
                    if (left->WaitsForARequest() != right->WaitsForARequest()) {
                        return left->WaitsForARequest();
                    }
                    return left->WaitingSince() < right->WaitingSince();
                });
            if (!(*oldest)->WaitsForARequest()) {
                continue; // every one is answering: the newcomer is closed
            }
            connections_.erase(oldest);
        }
        connections_.push_back(std::make_unique<HttpConnection>(std::move(socket), hooks_, now));
    }
}

bool Server::Run(int listener, int signals) {
    std::vector<pollfd> polled;
    while (logError_ == 0) {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = now + std::chrono::seconds(1);
        const bool accepting = now >= acceptPausedUntil_;
        polled.assign(
            {{listener, static_cast<short>(accepting ? POLLIN : 0), 0}, {signals, POLLIN, 0}});
        if (!accepting) {
            next = std::min(next, acceptPausedUntil_);
        }
        for (const auto& connection : connections_) {
            const short events = static_cast<short>((connection->WantsInput() ? POLLIN : 0) |
                                                    (connection->WantsOutput() ? POLLOUT : 0));
            polled.push_back({connection->Socket(), events, 0});
            next = std::min(next, connection->Deadline());
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
        const int ready =
            poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait, 0) + 1));
        if (ready < 0 && errno != EINTR) {
            tarnvik::ReportError("cannot wait for connections: %s", std::strerror(errno));
            return false;
        }
        if (ready > 0 && (polled[1].revents & POLLIN) != 0) {
            return true;
        }
        const Clock::time_point woken = Clock::now();
        std::size_t index = 2;
        for (auto it = connections_.begin(); it != connections_.end(); ++index) {
            HttpConnection& connection = **it;
            const int revents = ready > 0 ? polled[index].revents : 0;
            if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                connection.OnReadable(woken);
            }
            if ((revents & POLLOUT) != 0) {
                connection.OnWritable(woken);
            }
            connection.OnTime(woken);
            it = connection.Finished() ? connections_.erase(it) : std::next(it);
        }
        if (ready > 0 && (polled[0].revents & POLLIN) != 0) {
            Accept(listener, woken);
        }
    }
    return false;
}

} // namespace

bool ParseListenAddress(const std::string& text, ListenAddress* pAddress) {
    ListenAddress address;
    address.text = text;
    sockaddr_in ipv4{};
    sockaddr_in6 ipv6{};
    if (inet_pton(AF_INET, text.c_str(), &ipv4.sin_addr) == 1) {
        ipv4.sin_family = AF_INET;
        std::memcpy(&address.storage, &ipv4, sizeof ipv4);
        address.length = sizeof ipv4;
        address.family = AF_INET;
    } else if (inet_pton(AF_INET6, text.c_str(), &ipv6.sin6_addr) == 1) {
        ipv6.sin6_family = AF_INET6;
        std::memcpy(&address.storage, &ipv6, sizeof ipv6);
        address.length = sizeof ipv6;
        address.family = AF_INET6;
    } else {
        return false;
    }
    *pAddress = address;
    return true;
}

bool ReadPasswordFile(const std::string& path, std::size_t longest, std::string* pPassword) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         std::fclose);
    if (!file) {
        tarnvik::ReportError("cannot read the password file %s: %s", path.c_str(),
                             std::strerror(errno));
        return false;
    }
    // The first line only, read a byte at a time up to its end: a file without one (a device,
    // say) is read no further than the longest password.
    std::string line;
    int c = 0;
    while (line.size() <= longest && (c = std::fgetc(file.get())) != EOF && c != '\n') {
        line += static_cast<char>(c);
    }
    if (c == EOF && std::ferror(file.get()) != 0) {
        tarnvik::ReportError("cannot read the password file %s: %s", path.c_str(),
                             std::strerror(errno));
        return false;
    }
    if (!line.empty() && line.back() == '\r' && c == '\n') {
        line.pop_back();
    }
    if (line.empty()) {
        tarnvik::ReportError("the password file %s is empty: its first line is the password",
                             path.c_str());
        return false;
    }
    if (line.size() > longest) {
        tarnvik::ReportError("the password in %s is longer than %zu bytes", path.c_str(), longest);
        return false;
    }
    if (line.find('\0') != std::string::npos) {
        tarnvik::ReportError("the password in %s holds a NUL byte", path.c_str());
        return false;
    }
    *pPassword = line;
    return true;
}

int ServeImage(const std::string& path, const ImageOffset& offset, const ListenAddress& address,
               std::uint16_t port, const ServeSettings& settings) {
    const ServeAccess& access = settings.access;
    const std::string& fallback = settings.fallback;
    std::string password;
    tarnvik_http_basic_credentials credentials{};
    if (!access.user.empty()) {
        // The credentials' base64 after "Basic " must fit the engine's space for Authorization.
        const std::size_t room = (std::size_t{TARNVIK_HTTP_CAPTURE_MAX} - 6) / 4 * 3;
        if (access.user.size() + 1 >= room) {
            tarnvik::ReportError("the user name is longer than %zu bytes", room - 2);
            return 1;
        }
        if (!ReadPasswordFile(access.passwordFile, room - 1 - access.user.size(), &password)) {
            return 1;
        }
        credentials = {access.user.c_str(), password.c_str()};
    }
    // The rules point into `settings`, which outlives the server.
    std::vector<tarnvik_cache_rule> cacheRules(settings.cacheRules.size());
    std::transform(settings.cacheRules.begin(), settings.cacheRules.end(), cacheRules.begin(),
                   [](const auto& rule) {
                       return tarnvik_cache_rule{rule.first.c_str(), rule.second.c_str()};
                   });
    const EngineSettings engineSettings{access.user.empty() ? nullptr : &credentials, fallback,
                                        &cacheRules};
    std::shared_ptr<const ImageSnapshot> first = LoadSnapshot(path, offset);
    if (!first) {
        return 1;
    }
    if (!fallback.empty() && !ServedEngine(first, engineSettings).HasFallback()) {
        tarnvik::ReportError("--fallback %s: %s holds no file of that name", fallback.c_str(),
                             path.c_str());
        return 1;
    }
    ImageSource source(path, offset, std::move(first));
    if (!IsLoopback(address)) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "warning: %s is not a loopback address: other hosts can read the image; "
                     "serve is a preview server, not one for production\n",
                     address.text.c_str());
        if (!access.user.empty()) {
            std::fprintf(stderr, "warning: the password of --user crosses the network in clear: "
                                 "anyone who sees a request can read it\n");
        }
    }
    tarnvik::FileDescriptor listener = Listen(address, &port);
    if (!listener.IsOpen()) {
        return 1;
    }
    // SIGINT and SIGTERM arrive through a descriptor the loop polls; a client gone mid-send must
    // not end the process.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    tarnvik::FileDescriptor signals(signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals.IsOpen()) {
        tarnvik::ReportError("cannot wait for signals: %s", std::strerror(errno));
        return 1;
    }
    Server server(path, &source, engineSettings);
    server.WriteLogLine("serving " + path + " at http://" + HostAndPort(address, port) + "/\n");
    const bool stopped = server.LogError() == 0 && server.Run(listener.Get(), signals.Get());
    if (server.LogError() != 0) {
        tarnvik::ReportError("cannot write to standard output: %s",
                             std::strerror(server.LogError()));
        return 1;
    }
    return stopped ? 0 : 1;
}

} // namespace tarnvik_inspect
