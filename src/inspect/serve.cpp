// The HTTP layer of `tarnvik-inspect serve`, on GNU libmicrohttpd (Debian: libmicrohttpd-dev).
//
// Why this library and not cpp-httplib, the other one Debian packages: the preview must send what
// the device sends, byte for byte, and libmicrohttpd leaves every such decision to us. It hands the
// request path over raw once its unescape callback is replaced (cpp-httplib decodes it first, and a
// "%2F" can then no longer be told from a "/"); it never compresses a body by itself, so the only
// coding is the image's own ".gz"; it sends a body straight from memory it does not own, the mapped
// image, without a copy; it passes every method to the handler, so that any but GET and HEAD gets
// 405; it keeps a connection alive for as many requests as the client sends; and it answers a
// request line too long for its buffer with 414 itself. It is C, with no exceptions to cross.
#include "serve.hpp"

#include "printable_name.hpp"
#include "serve_request.hpp"

#include "common/console.hpp"
#include "common/file_descriptor.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

namespace tarnvik_inspect {
namespace {

// Connections left idle this long are closed, so that a browser's spare connections do not pile
// up; well above anything a page load leaves between two requests.
constexpr unsigned kIdleSeconds = 60;
constexpr int kListenBacklog = 64;

// What the request handler needs: the image as the lookup reads it, and the lock that keeps the
// log's lines whole.
struct ServeContext {
    tarnvik_image image{};
    std::mutex logLock;
};

// A socket address for IPv4 or IPv6, whichever `text` is.
struct ListenAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_UNSPEC;
};

bool ParseListenAddress(const std::string& text, ListenAddress* pAddress) {
    sockaddr_in ipv4{};
    if (inet_pton(AF_INET, text.c_str(), &ipv4.sin_addr) == 1) {
        ipv4.sin_family = AF_INET;
        std::memcpy(&pAddress->storage, &ipv4, sizeof ipv4);
        pAddress->length = sizeof ipv4;
        pAddress->family = AF_INET;
        return true;
    }
    sockaddr_in6 ipv6{};
    if (inet_pton(AF_INET6, text.c_str(), &ipv6.sin6_addr) == 1) {
        ipv6.sin6_family = AF_INET6;
        std::memcpy(&pAddress->storage, &ipv6, sizeof ipv6);
        pAddress->length = sizeof ipv6;
        pAddress->family = AF_INET6;
        return true;
    }
    return false;
}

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

// The listening socket, made here rather than by the library so that a port in use or an address
// not on this host gets a message that says which and why. `pPort` becomes the port bound, which
// the system picks for 0.
tarnvik::FileDescriptor Listen(const std::string& text, std::uint16_t* pPort) {
    ListenAddress address;
    if (!ParseListenAddress(text, &address)) {
        tarnvik::ReportError("--bind takes a numeric IPv4 or IPv6 address, not \"%s\"",
                             text.c_str());
        return tarnvik::FileDescriptor();
    }
    SetPort(&address, *pPort);
    tarnvik::FileDescriptor socket(::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    if (!socket.IsOpen() ||
        setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) !=
            0 ||
        listen(socket.Get(), kListenBacklog) != 0) {
        tarnvik::ReportError("cannot listen on %s port %u: %s", text.c_str(),
                             static_cast<unsigned>(*pPort), std::strerror(errno));
        return tarnvik::FileDescriptor();
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    if (getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0) {
        tarnvik::ReportError("cannot tell the port bound on %s: %s", text.c_str(),
                             std::strerror(errno));
        return tarnvik::FileDescriptor();
    }
    *pPort = PortOf(bound);
    return socket;
}

// The lookup takes the C reader's record of the image. The loaded image hands out its files only
// through the C++ reader, so the record is opened again on the same bytes: the first file's
// contents lie `offset` bytes after the image's start. The image has verified already; this open
// repeats those checks on the same memory and cannot fail.
bool OpenForLookup(const LoadedImage& loaded, tarnvik_image* pImage) {
    tarnvik::FileView first;
    if (!loaded.reader.File(0, &first)) {
        return false;
    }
    const std::uint8_t* pStart = first.data - first.offset;
    return tarnvik_open(pImage, pStart, loaded.size, nullptr) == TARNVIK_FAULT_NONE;
}

// The library decodes "%HH" in the path before the handler sees it unless told otherwise; the path
// must reach DecodeRequestPath as the client sent it.
std::size_t KeepEscapes(void* /*pContext*/, MHD_Connection* /*pConnection*/, char* pText) {
    return std::strlen(pText);
}

// Every Accept-Encoding header of the request, joined as one list.
MHD_Result CollectAcceptEncoding(void* pJoined, MHD_ValueKind /*kind*/, const char* pKey,
                                 const char* pValue) {
    if (pKey != nullptr && pValue != nullptr && strcasecmp(pKey, "Accept-Encoding") == 0) {
        std::string& joined = *static_cast<std::string*>(pJoined);
        joined += joined.empty() ? "" : ",";
        joined += pValue;
    }
    return MHD_YES;
}

void AddHeaders(MHD_Response* pResponse, const ServeAnswer& answer) {
    MHD_add_response_header(pResponse, MHD_HTTP_HEADER_CONTENT_TYPE, answer.pContentType);
    MHD_add_response_header(pResponse, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    if (answer.gzip) {
        MHD_add_response_header(pResponse, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
        MHD_add_response_header(pResponse, MHD_HTTP_HEADER_VARY, "Accept-Encoding");
    }
    if (answer.status == MHD_HTTP_METHOD_NOT_ALLOWED) {
        MHD_add_response_header(pResponse, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    }
    if (!answer.location.empty()) {
        MHD_add_response_header(pResponse, MHD_HTTP_HEADER_LOCATION, answer.location.c_str());
    }
}

// "GET /app.js 200 app.js.gz": method, path as sent, status and the image's file, "-" for none.
void LogRequest(ServeContext* pContext, const char* pMethod, const char* pPath,
                const ServeAnswer& answer) {
    const std::string method = PrintableName(pMethod, std::strlen(pMethod));
    const std::string path = PrintableName(pPath, std::strlen(pPath));
    const std::string name = answer.imageName.empty() ? "-" : PrintableName(answer.imageName);
    const std::lock_guard<std::mutex> lock(pContext->logLock);
    std::printf("%s %s %u %s\n", method.c_str(), path.c_str(), answer.status, name.c_str());
    std::fflush(stdout);
}

// The library calls the handler first when the headers are in, then once per piece of a request
// body and once more after it. The answer is queued on that last call: a response queued earlier
// makes the library close the connection after it, and a body (of a POST the preview refuses) is
// read and dropped, so that the connection stays usable.
MHD_Result HandleRequest(void* pContextOpaque, MHD_Connection* pConnection, const char* pUrl,
                         const char* pMethod, const char* /*pVersion*/, const char* /*pUploadData*/,
                         std::size_t* pUploadDataSize, void** ppRequestState) {
    auto* pContext = static_cast<ServeContext*>(pContextOpaque);
    if (*ppRequestState == nullptr) {
        *ppRequestState = pContext; // any pointer but null: the headers have been seen
        return MHD_YES;
    }
    if (*pUploadDataSize != 0) {
        *pUploadDataSize = 0;
        return MHD_YES;
    }
    std::string acceptEncoding;
    MHD_get_connection_values(pConnection, MHD_HEADER_KIND, CollectAcceptEncoding, &acceptEncoding);
    const ServeAnswer answer = AnswerRequest(pContext->image, pMethod, pUrl, acceptEncoding);
    // Persistent: the library sends the bytes from where they are and never writes or frees them,
    // whatever its signature says.
    MHD_Response* pResponse = MHD_create_response_from_buffer(
        answer.bodySize, const_cast<std::uint8_t*>(answer.pBody), MHD_RESPMEM_PERSISTENT);
    if (pResponse == nullptr) {
        return MHD_NO; // out of memory: the library closes the connection
    }
    AddHeaders(pResponse, answer);
    const MHD_Result queued = MHD_queue_response(pConnection, answer.status, pResponse);
    MHD_destroy_response(pResponse);
    LogRequest(pContext, pMethod, pUrl, answer);
    return queued;
}

struct DaemonStopper {
    void operator()(MHD_Daemon* pDaemon) const { MHD_stop_daemon(pDaemon); }
};
using Daemon = std::unique_ptr<MHD_Daemon, DaemonStopper>;

Daemon StartDaemon(tarnvik::FileDescriptor* pSocket, int family, ServeContext* pContext) {
    const unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | (family == AF_INET6 ? MHD_USE_IPv6 : 0);
    Daemon daemon(MHD_start_daemon(flags, 0, nullptr, nullptr, HandleRequest, pContext,
                                   MHD_OPTION_LISTEN_SOCKET, pSocket->Get(),
                                   MHD_OPTION_UNESCAPE_CALLBACK, KeepEscapes, nullptr,
                                   MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_END));
    if (daemon) {
        pSocket->Release(); // the daemon closes it when it stops
    }
    return daemon;
}

// "127.0.0.1:8080", "[::1]:8080".
std::string HostAndPort(const std::string& address, int family, std::uint16_t port) {
    const std::string host = family == AF_INET6 ? "[" + address + "]" : address;
    return host + ":" + std::to_string(port);
}

} // namespace

bool IsListenAddress(const std::string& text) {
    ListenAddress address;
    return ParseListenAddress(text, &address);
}

int ServeImage(const LoadedImage& image, const std::string& address, std::uint16_t port) {
    ServeContext context;
    if (!OpenForLookup(image, &context.image)) {
        tarnvik::ReportError("%s: the image cannot be opened for serving", image.path.c_str());
        return 1;
    }
    ListenAddress parsed;
    const int family = ParseListenAddress(address, &parsed) ? parsed.family : AF_UNSPEC;
    tarnvik::FileDescriptor socket = Listen(address, &port);
    if (!socket.IsOpen()) {
        return 1;
    }
    // SIGINT and SIGTERM are blocked before the daemon's thread starts, which inherits the mask,
    // so that only sigwait below receives them; a client gone mid-send must not end the process.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const Daemon daemon = StartDaemon(&socket, family, &context);
    if (!daemon) {
        tarnvik::ReportError("cannot start the HTTP server on %s",
                             HostAndPort(address, family, port).c_str());
        return 1;
    }
    std::printf("serving %s at http://%s/\n", image.path.c_str(),
                HostAndPort(address, family, port).c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&stopSignals, &received);
    return 0;
}

} // namespace tarnvik_inspect
