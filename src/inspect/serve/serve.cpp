// The HTTP layer of `tarnvik-inspect serve`, on GNU libmicrohttpd (Debian: libmicrohttpd-dev).
//
// Why this library and not cpp-httplib, the other one Debian packages: the preview must send what
// the device sends, byte for byte, and libmicrohttpd leaves every such decision to us. It hands
// the request target over raw (the URI callback sees it whole, query included, and the unescape
// callback is replaced); it never compresses a body by itself, so the only coding is the image's
// own ".gz"; it sends a body straight from memory it does not own without a copy; it passes every
// method to the handler, so that any but GET and HEAD gets 405; it keeps a connection alive for as
// many requests as the client sends; and it refuses a header block too large for its buffer with
// 431 itself. It is C, with no exceptions to cross.
//
// Its strict mode is left off: in the version Debian ships it answers HTTP/1.1 without Host with
// its own 400 whose head is sent twice, and closes on a space in the target without any answer.
// Both are refused here instead, with the framing it takes as it comes: two different
// Content-Lengths, Content-Length beside Transfer-Encoding, and a Transfer-Encoding that is not
// "chunked" get 400 before any body is read, and the connection closes after it. A malformed
// Content-Length ("-1") it refuses itself before the handler sees the request: with 400 and
// "Connection: close", after which its head is repeated in what it sends as the body.
#include "serve.hpp"

#include "connection_guard.hpp"
#include "printable_name.hpp"
#include "serve_request.hpp"
#include "served_image.hpp"

#include "common/console.hpp"
#include "common/file_descriptor.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace tarnvik_inspect {
namespace {

// A connection that sends nothing while it waits for an answer to be read is closed after this
// long; well above anything a browser leaves between two reads.
constexpr unsigned kIdleSeconds = 60;
// Every request must be whole (head and any body) this long after its connection began to wait
// for it: after it opened, or after the previous answer was sent. An idle keep-alive connection
// is closed by the same rule.
constexpr std::chrono::milliseconds kRequestDeadline(10000);
// Past this many connections a new one closes the one that has waited longest for a request,
// far below the descriptors a process may hold.
constexpr std::size_t kConnectionCap = 256;
// The library may hold a few more for the moment between a new connection and the eviction it
// causes.
constexpr unsigned kLibraryConnectionLimit = kConnectionCap + 16;
constexpr int kListenBacklog = 64;

// What the request handler needs: the image, the guard of the connections and the lock that
// keeps the log's lines whole.
struct ServeContext {
    ImageSource* pSource = nullptr;
    std::string imagePath;
    ConnectionGuard* pGuard = nullptr;
    std::mutex logLock;
    std::atomic<int> logError{0}; // the errno of a log line that could not be written
};

// The request a connection is on, from its target to its answer being sent. One per connection,
// made when it opens and freed when it closes, since the library says nothing at the end of a
// request it refused itself.
struct RequestState {
    std::string rawTarget;
    bool headersSeen = false;
    bool refused = false; // answered at once: its framing cannot be trusted
};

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

// The listening socket, made here rather than by the library so that a port in use or an address
// not on this host gets a message that says which and why. `pPort` becomes the port bound, which
// the system picks for 0.
tarnvik::FileDescriptor Listen(ListenAddress address, std::uint16_t* pPort) {
    SetPort(&address, *pPort);
    tarnvik::FileDescriptor socket(::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    if (!socket.IsOpen() ||
        setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) !=
            0 ||
        listen(socket.Get(), kListenBacklog) != 0) {
        tarnvik::ReportError("cannot listen on %s port %u: %s", address.text.c_str(),
                             static_cast<unsigned>(*pPort), std::strerror(errno));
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

// A request's method or path as one field of a safe log line: control bytes, bytes 0x80 to 0xFF
// (which a client may send raw, and which need not be UTF-8), spaces and backslashes escaped.
std::string LoggedText(const std::string& text) {
    static const char kHexDigits[] = "0123456789abcdef";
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

// A log line that cannot be written ends the server: the process signals itself, and the main
// thread, waiting for that signal, returns with the error.
void WriteLogLine(ServeContext* pContext, const std::string& line) {
    const std::lock_guard<std::mutex> hold(pContext->logLock);
    if (pContext->logError != 0) {
        return;
    }
    if (std::fputs(line.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
        pContext->logError = errno != 0 ? errno : EIO;
        kill(getpid(), SIGTERM);
    }
}

// "GET /app.js 200 app.js.gz": method, path as sent, status and the image's file, "-" for none.
void LogRequest(ServeContext* pContext, const char* pMethod, const std::string& rawTarget,
                const ServeAnswer& answer) {
    const std::string name = answer.imageName.empty() ? "-" : PrintableName(answer.imageName);
    WriteLogLine(pContext, LoggedText(pMethod) + " " + LoggedText(TargetPath(rawTarget)) + " " +
                               std::to_string(answer.status) + " " + name + "\n");
}

// The library decodes "%HH" in the path before the handler sees it unless told otherwise; the
// target is read raw from the URI callback in any case.
std::size_t KeepEscapes(void* /*pContext*/, MHD_Connection* /*pConnection*/, char* pText) {
    return std::strlen(pText);
}

void* BeginRequest(void* /*pContext*/, const char* pUri, MHD_Connection* pConnection) {
    const MHD_ConnectionInfo* pInfo =
        MHD_get_connection_info(pConnection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (pInfo == nullptr || pInfo->socket_context == nullptr) {
        return nullptr;
    }
    auto* pState = static_cast<RequestState*>(pInfo->socket_context);
    try {
        *pState = RequestState();
        pState->rawTarget = pUri != nullptr ? pUri : "";
    } catch (const std::exception&) {
        return nullptr;
    }
    return pState;
}

struct HeaderScan {
    RequestHeaders headers;
    int contentLengths = 0;
    std::string firstContentLength;
    bool differentContentLengths = false;
    bool transferEncoding = false;
    bool chunkedOnly = true; // every Transfer-Encoding is "chunked" alone
    bool host = false;
};

void Join(std::string* pJoined, const char* pValue) {
    *pJoined += pJoined->empty() ? "" : ",";
    *pJoined += pValue;
}

MHD_Result ScanHeader(void* pScanOpaque, MHD_ValueKind /*kind*/, const char* pKey,
                      const char* pValue) {
    if (pKey == nullptr) {
        return MHD_YES;
    }
    auto& scan = *static_cast<HeaderScan*>(pScanOpaque);
    const char* pText = pValue != nullptr ? pValue : "";
    if (strcasecmp(pKey, "Accept-Encoding") == 0) {
        scan.headers.hasAcceptEncoding = true;
        Join(&scan.headers.acceptEncoding, pText);
    } else if (strcasecmp(pKey, "If-None-Match") == 0) {
        scan.headers.hasIfNoneMatch = true;
        Join(&scan.headers.ifNoneMatch, pText);
    } else if (strcasecmp(pKey, "Content-Length") == 0) {
        if (scan.contentLengths++ == 0) {
            scan.firstContentLength = pText;
        } else if (scan.firstContentLength != pText) {
            scan.differentContentLengths = true;
        }
    } else if (strcasecmp(pKey, "Transfer-Encoding") == 0) {
        scan.transferEncoding = true;
        scan.chunkedOnly = scan.chunkedOnly && strcasecmp(pText, "chunked") == 0;
    } else if (strcasecmp(pKey, "Host") == 0) {
        scan.host = true;
    }
    return MHD_YES;
}

HeaderScan ScanHeaders(MHD_Connection* pConnection) {
    HeaderScan scan;
    MHD_get_connection_values(pConnection, MHD_HEADER_KIND, ScanHeader, &scan);
    return scan;
}

void ReleaseSnapshot(void* pHeld) {
    delete static_cast<std::shared_ptr<const ImageSnapshot>*>(pHeld);
}

// A 304 has no body, and must not say Content-Length: 0. The library adds a Content-Length to
// every response of known size and chunks one of unknown size on a kept connection, so a 304 is
// one of unknown size that ends at once, sent as HTTP/1.0 would: no length, and the connection
// closes after it.
ssize_t NoBody(void* /*pContext*/, std::uint64_t /*position*/, char* /*pBuffer*/,
               std::size_t /*size*/) {
    return MHD_CONTENT_READER_END_OF_STREAM;
}

// The body is sent from where it lies: a static text, or the snapshot's bytes, which the
// response holds until it is destroyed after sending.
MHD_Response* CreateResponse(const ServeAnswer& answer,
                             const std::shared_ptr<const ImageSnapshot>& snapshot) {
    void* pBody = const_cast<std::uint8_t*>(answer.pBody);
    if (answer.status == 304) {
        MHD_Response* pNone =
            MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 1, NoBody, nullptr, nullptr);
        if (pNone != nullptr) {
            MHD_set_response_options(pNone, MHD_RF_HTTP_1_0_COMPATIBLE_STRICT, MHD_RO_END);
        }
        return pNone;
    }
    if (answer.fromImage && answer.bodySize != 0) {
        auto* pHeld = new (std::nothrow) std::shared_ptr<const ImageSnapshot>(snapshot);
        if (pHeld == nullptr) {
            return nullptr;
        }
        MHD_Response* pResponse = MHD_create_response_from_buffer_with_free_callback_cls(
            answer.bodySize, pBody, ReleaseSnapshot, pHeld);
        if (pResponse == nullptr) {
            delete pHeld;
        }
        return pResponse;
    }
    return MHD_create_response_from_buffer(answer.bodySize, pBody, MHD_RESPMEM_PERSISTENT);
}

void AddHeaders(MHD_Response* pResponse, const ServeAnswer& answer) {
    if (answer.status != 304) {
        MHD_add_response_header(pResponse, MHD_HTTP_HEADER_CONTENT_TYPE, answer.pContentType);
        if (answer.gzip) {
            MHD_add_response_header(pResponse, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
        }
    }
    MHD_add_response_header(pResponse, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    if (answer.vary) {
        MHD_add_response_header(pResponse, MHD_HTTP_HEADER_VARY, "Accept-Encoding");
    }
    if (!answer.etag.empty()) {
        MHD_add_response_header(pResponse, MHD_HTTP_HEADER_ETAG, answer.etag.c_str());
    }
    if (answer.status == MHD_HTTP_METHOD_NOT_ALLOWED) {
        MHD_add_response_header(pResponse, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    }
    if (!answer.location.empty()) {
        MHD_add_response_header(pResponse, MHD_HTTP_HEADER_LOCATION, answer.location.c_str());
    }
}

MHD_Result QueueAnswer(ServeContext* pContext, MHD_Connection* pConnection, const char* pMethod,
                       const RequestState& state, const ServeAnswer& answer,
                       const std::shared_ptr<const ImageSnapshot>& snapshot) {
    MHD_Response* pResponse = CreateResponse(answer, snapshot);
    if (pResponse == nullptr) {
        return MHD_NO; // out of memory: the library closes the connection
    }
    AddHeaders(pResponse, answer);
    const MHD_Result queued = MHD_queue_response(pConnection, answer.status, pResponse);
    MHD_destroy_response(pResponse);
    pContext->pGuard->Answering(pConnection);
    LogRequest(pContext, pMethod, state.rawTarget, answer);
    return queued;
}

ServeAnswer Answer(ServeContext* pContext, const char* pMethod, const RequestState& state,
                   const RequestHeaders& headers, std::shared_ptr<const ImageSnapshot>* pSnapshot) {
    bool reloaded = false;
    *pSnapshot = pContext->pSource->Current(&reloaded);
    if (reloaded) {
        WriteLogLine(pContext, "reloaded " + pContext->imagePath + "\n");
    }
    if (!*pSnapshot) {
        return UnavailableAnswer();
    }
    ServedBytes bytes;
    bytes.pImage = &(*pSnapshot)->image;
    bytes.crc32 = (*pSnapshot)->crc32;
    return AnswerRequest(bytes, pMethod, state.rawTarget, headers);
}

// Whether the request cannot be answered safely: its body's end is ambiguous, or it is HTTP/1.1
// without the Host header that version requires.
bool IsMalformed(const HeaderScan& scan, const char* pVersion) {
    const bool ambiguousBody = scan.differentContentLengths ||
                               (scan.contentLengths > 0 && scan.transferEncoding) ||
                               !scan.chunkedOnly;
    return ambiguousBody || (!scan.host && std::strcmp(pVersion, "HTTP/1.1") == 0);
}

// The library calls the handler first when the headers are in, then once per piece of a request
// body and once more after it. The answer is queued on that last call: a response queued earlier
// makes the library close the connection after it, and a body (of a POST the preview refuses) is
// read and dropped, so that the connection stays usable. A request whose body cannot be framed
// is the exception: it is answered at once, and the connection closes.
MHD_Result HandleRequestOrThrow(void* pContextOpaque, MHD_Connection* pConnection, const char* pUrl,
                                const char* pMethod, const char* pVersion,
                                std::size_t* pUploadDataSize, void** ppRequestState) {
    auto* pContext = static_cast<ServeContext*>(pContextOpaque);
    if (*ppRequestState == nullptr) {
        *ppRequestState = BeginRequest(pContext, pUrl, pConnection);
        if (*ppRequestState == nullptr) {
            return MHD_NO; // a connection the library never said it opened
        }
    }
    auto& state = *static_cast<RequestState*>(*ppRequestState);
    if (!state.headersSeen) {
        state.headersSeen = true;
        const HeaderScan scan = ScanHeaders(pConnection);
        if (IsMalformed(scan, pVersion)) {
            state.refused = true;
            return QueueAnswer(pContext, pConnection, pMethod, state, BadRequestAnswer(), nullptr);
        }
        return MHD_YES;
    }
    if (state.refused) {
        *pUploadDataSize = 0;
        return MHD_YES;
    }
    if (*pUploadDataSize != 0) {
        *pUploadDataSize = 0;
        return MHD_YES;
    }
    std::shared_ptr<const ImageSnapshot> snapshot;
    const ServeAnswer answer =
        Answer(pContext, pMethod, state, ScanHeaders(pConnection).headers, &snapshot);
    return QueueAnswer(pContext, pConnection, pMethod, state, answer, snapshot);
}

// No exception crosses the library: one (no memory left for a header) closes the connection.
MHD_Result HandleRequest(void* pContextOpaque, MHD_Connection* pConnection, const char* pUrl,
                         const char* pMethod, const char* pVersion, const char* /*pUploadData*/,
                         std::size_t* pUploadDataSize, void** ppRequestState) {
    try {
        return HandleRequestOrThrow(pContextOpaque, pConnection, pUrl, pMethod, pVersion,
                                    pUploadDataSize, ppRequestState);
    } catch (const std::exception&) {
        return MHD_NO;
    }
}

void EndRequest(void* pContextOpaque, MHD_Connection* pConnection, void** ppRequestState,
                MHD_RequestTerminationCode /*code*/) {
    *ppRequestState = nullptr;
    static_cast<ServeContext*>(pContextOpaque)->pGuard->Answered(pConnection);
}

void NoteConnection(void* pContextOpaque, MHD_Connection* pConnection, void** ppSocketContext,
                    MHD_ConnectionNotificationCode code) {
    ConnectionGuard& guard = *static_cast<ServeContext*>(pContextOpaque)->pGuard;
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        *ppSocketContext = new (std::nothrow) RequestState;
        const MHD_ConnectionInfo* pInfo =
            MHD_get_connection_info(pConnection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (pInfo != nullptr) {
            guard.Opened(pConnection, pInfo->connect_fd);
        }
    } else {
        guard.Closed(pConnection);
        delete static_cast<RequestState*>(*ppSocketContext);
        *ppSocketContext = nullptr;
    }
}

struct DaemonStopper {
    void operator()(MHD_Daemon* pDaemon) const { MHD_stop_daemon(pDaemon); }
};
using Daemon = std::unique_ptr<MHD_Daemon, DaemonStopper>;

Daemon StartDaemon(tarnvik::FileDescriptor* pSocket, int family, ServeContext* pContext) {
    const unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | (family == AF_INET6 ? MHD_USE_IPv6 : 0);
    Daemon daemon(MHD_start_daemon(
        flags, 0, nullptr, nullptr, HandleRequest, pContext, MHD_OPTION_LISTEN_SOCKET,
        pSocket->Get(), MHD_OPTION_UNESCAPE_CALLBACK, KeepEscapes, nullptr,
        MHD_OPTION_URI_LOG_CALLBACK, BeginRequest, pContext, MHD_OPTION_NOTIFY_COMPLETED,
        EndRequest, pContext, MHD_OPTION_NOTIFY_CONNECTION, NoteConnection, pContext,
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds, MHD_OPTION_CONNECTION_LIMIT,
        kLibraryConnectionLimit, MHD_OPTION_STRICT_FOR_CLIENT, 0, MHD_OPTION_END));
    if (daemon) {
        pSocket->Release(); // the daemon closes it when it stops
    }
    return daemon;
}

// "127.0.0.1:8080", "[::1]:8080".
std::string HostAndPort(const ListenAddress& address, std::uint16_t port) {
    const std::string host = address.family == AF_INET6 ? "[" + address.text + "]" : address.text;
    return host + ":" + std::to_string(port);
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

int ServeImage(const std::string& path, const ImageOffset& offset, const ListenAddress& address,
               std::uint16_t port) {
    std::shared_ptr<const ImageSnapshot> first = LoadSnapshot(path, offset);
    if (!first) {
        return 1;
    }
    ImageSource source(path, offset, std::move(first));
    if (!IsLoopback(address)) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "warning: %s is not a loopback address: other hosts can read the image; "
                     "serve is a preview server, not one for production\n",
                     address.text.c_str());
    }
    tarnvik::FileDescriptor socket = Listen(address, &port);
    if (!socket.IsOpen()) {
        return 1;
    }
    // SIGINT and SIGTERM are blocked before the library's threads start, which inherit the mask,
    // so that only sigwait below receives them; a client gone mid-send must not end the process.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    ConnectionGuard guard(kRequestDeadline, kConnectionCap);
    ServeContext context;
    context.pSource = &source;
    context.imagePath = path;
    context.pGuard = &guard;
    const Daemon daemon = StartDaemon(&socket, address.family, &context);
    if (!daemon) {
        tarnvik::ReportError("cannot start the HTTP server on %s",
                             HostAndPort(address, port).c_str());
        return 1;
    }
    WriteLogLine(&context, "serving " + path + " at http://" + HostAndPort(address, port) + "/\n");
    if (context.logError == 0) {
        int received = 0;
        sigwait(&stopSignals, &received);
    }
    if (context.logError != 0) {
        tarnvik::ReportError("cannot write to standard output: %s",
                             std::strerror(context.logError));
        return 1;
    }
    return 0;
}

} // namespace tarnvik_inspect
