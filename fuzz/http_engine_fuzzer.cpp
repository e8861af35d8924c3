// libFuzzer target for the HTTP engine: any bytes, read as what a client sends on one connection,
// fed to the engine once whole and once cut into random segments (the cuts, the room offered and
// the share of each chunk the transport accepts all drawn from the input's own hash, so that each
// input is one run and its mutations move the cuts too). Out-of-bound reads are the sanitizers' to
// find; this target checks that the two runs send the same bytes and end in the same state, that
// every answer begins with a status line, that every chunk handed out as stable lies inside the
// image, and that the engine's one buffer is free once the sessions are gone. POST /upload streams
// its body to a sink that takes pieces of odd sizes and is busy every third call: the sink must
// see begin, pieces within the length, and one end per begin, whatever the cuts. A stream of events
// (GET /events) gets events framed from the input's own bytes as it opens, the same in both runs,
// and ends at the peer's end; the input's hash decides whether a stream is free for it (else 503).
// Half the inputs (by their hash) meet the per-file tags and Cache-Control rules of the shared
// table, the other half the image-wide tags.
//
// The image is the file that TARNVIK_HTTP_FUZZ_IMAGE names (CI gives tests/http/site packed, so
// that the table's requests, the seeds, meet their entity tags), or else a small one made here.
//
// Each input is answered by two engines: one open to every request, and one whose guard asks every
// request for the Basic credentials of the table's "auth" setting (tests/http/http_cases.py), as
// serve --user does, with a route that declares headers of its own; the table's auth cases are the
// seeds that reach the credentials' check.
#include "fuzz_check.hpp"

#include "hand_made_image.hpp"

#include <tarnvik/http_basic_auth.h>
#include <tarnvik/http_engine.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string gImageBytes;
tarnvik_image gImage;
std::uint32_t gCrc = 0;
std::uint32_t gTags[4096];
bool gHasTags = false;

// As http_cases.SERVER_SETTINGS gives them, so that the seeds of the table meet them.
const tarnvik_cache_rule kCacheRules[] = {
    {"static/*.css", "max-age=600"},
    {"static/*", "max-age=31536000, immutable"},
};

void Status(void*, const tarnvik_http_request* request, tarnvik_http_reply* reply) {
    const std::size_t length =
        request->query_length < reply->body_capacity ? request->query_length : reply->body_capacity;
    if (request->query != nullptr) {
        std::memcpy(reply->body, request->query, length);
        reply->body_length = length;
    }
}

void Echo(void*, const tarnvik_http_request* request, tarnvik_http_reply* reply) {
    FUZZ_CHECK(request->body_length <= 32);
    if (request->body_length > 0) {
        std::memcpy(reply->body, request->body, request->body_length);
    }
    reply->body_length = request->body_length;
    reply->status = request->body_length == 3 ? 999 : 201; // a handler's mistake now and then
}

const char* const kRouteHeaders[] = {"Cookie", "Content-Type", nullptr};

// The declared headers a route reads lie within its session, and are whole.
void Headers(void*, const tarnvik_http_request* request, tarnvik_http_reply* reply) {
    std::size_t length = 0;
    const char* value = tarnvik_http_header(request->session, "cookie", &length);
    if (value != nullptr) {
        const auto* pSession = reinterpret_cast<const char*>(request->session);
        FUZZ_CHECK(value >= pSession && value + length <= pSession + sizeof *request->session);
        reply->body_length = length < reply->body_capacity ? length : reply->body_capacity;
        std::memcpy(reply->body, value, reply->body_length);
    }
    FUZZ_CHECK(tarnvik_http_header(request->session, "x-undeclared", &length) == nullptr);
}

// The streamed route's sink: what it took, and whether a call found it busy.
struct Stream {
    bool begun = false;
    bool busy = false;
    std::uint32_t length = 0;
    std::uint32_t taken = 0;
    std::uint32_t crc = 0;
    std::uint32_t calls = 0;
} gStream;

int StreamBegin(void*, const tarnvik_http_request* request, std::uint32_t length) {
    FUZZ_CHECK(!gStream.begun && request->body == nullptr);
    gStream = Stream();
    if (length % 61 == 7) {
        return 413; // a body refused now and then: no piece and no end follow
    }
    gStream.begun = true;
    gStream.length = length;
    return 0;
}

std::size_t StreamPiece(void*, const void* bytes, std::size_t length) {
    FUZZ_CHECK(gStream.begun && length > 0 && length <= gStream.length - gStream.taken);
    if (++gStream.calls % 3 == 0) {
        gStream.busy = true;
        return 0;
    }
    const std::size_t take = gStream.calls % 2 == 0 && length > 1 ? length / 2 : length;
    gStream.crc = tarnvik_http_crc32(gStream.crc, bytes, take);
    gStream.taken += static_cast<std::uint32_t>(take);
    return take;
}

void StreamEnd(void*, int complete) {
    FUZZ_CHECK(gStream.begun && (complete == 0 || gStream.taken == gStream.length));
    gStream.begun = false;
}

void Uploaded(void*, const tarnvik_http_request* request, tarnvik_http_reply* reply) {
    FUZZ_CHECK(request->body == nullptr && request->body_length == gStream.taken);
    const int length =
        std::snprintf(reply->body, reply->body_capacity, "%u %08x",
                      static_cast<unsigned>(gStream.taken), static_cast<unsigned>(gStream.crc));
    reply->body_length = static_cast<std::size_t>(length);
}

const tarnvik_http_body_sink kSink = {StreamBegin, StreamPiece, StreamEnd};

const tarnvik_http_route kRoutes[] = {
    {"/status.json", TARNVIK_HTTP_GET, 0, Status, nullptr, nullptr, nullptr},
    {"/led", TARNVIK_HTTP_POST, 32, Echo, nullptr, nullptr, nullptr},
    {"/form", TARNVIK_HTTP_GET | TARNVIK_HTTP_POST, 32, Headers, nullptr, kRouteHeaders, nullptr},
    {"/upload", TARNVIK_HTTP_POST, 0, Uploaded, nullptr, nullptr, &kSink},
    {"/events", TARNVIK_HTTP_GET | TARNVIK_HTTP_EVENT_STREAM, 0, nullptr, nullptr, nullptr,
     nullptr},
};
const std::size_t kRouteCount = sizeof kRoutes / sizeof kRoutes[0];

tarnvik_http_stream gStreams[1];

const tarnvik_http_basic_credentials kCredentials = {"table-user", "open: sesame 2"};

// The Basic guard, with what it is told checked: a path is the image's or the route's bytes.
int Guard(void* context, const tarnvik_http_guarded* request) {
    FUZZ_CHECK(request->path != nullptr || request->path_length == 0);
    FUZZ_CHECK(request->route >= -1 && request->route < static_cast<int>(kRouteCount));
    if (request->route >= 0) {
        FUZZ_CHECK(request->path_length + 1 == std::strlen(kRoutes[request->route].path));
    }
    return tarnvik_http_basic_guard(context, request);
}

std::string BuiltInImage() {
    return hand_made::BuildImage({{"index.html", "<p>home</p>\n"},
                                  {"app.js", "let a = 1;\n"},
                                  {"app.js.gz", "\x1f\x8b gzip form"},
                                  {"bundle.js.gz", "\x1f\x8b only gzip"},
                                  {"docs/index.htm", "<p>docs</p>\n"},
                                  {"gzonly/index.html.gz", "\x1f\x8b index"},
                                  {"caf\xc3\xa9/na\xc3\xafve \xc3\xbc.txt", "utf-8\n"},
                                  {"my file.txt", "spaced\n"},
                                  {"a/b/c/deep.txt", "deep\n"},
                                  {"static/theme.css", "p { }\n"},
                                  {"static/theme.css.gz", "\x1f\x8b theme"},
                                  {"static/font.woff2", "wOF2"}});
}

// A small generator of the run's choices, seeded by the input.
struct Draw {
    std::uint64_t state;
    std::uint32_t Next(std::uint32_t bound) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>((state >> 33) % bound);
    }
};

std::uint64_t Hash(const std::uint8_t* pData, std::size_t size) {
    std::uint64_t hash = 1469598103934665603ull;
    for (std::size_t i = 0; i < size; i++) {
        hash = (hash ^ pData[i]) * 1099511628211ull;
    }
    return hash;
}

struct Outcome {
    std::string sent;
    int state = 0;
    std::size_t left = 0;
};

// The room a transport offers for one pull: often little, now and then enough for a route's
// whole answer, which waits for it.
std::size_t RoomOf(Draw* pDraw) {
    if (pDraw == nullptr || pDraw->Next(4) == 0) {
        return 4096;
    }
    return 1 + pDraw->Next(700);
}

void CheckChunk(const tarnvik_http_engine* pEngine, const tarnvik_http_chunk& chunk,
                const unsigned char* pScratch, std::size_t scratchSize, std::size_t room) {
    FUZZ_CHECK(chunk.length > 0 && chunk.length <= room);
    const auto* pBase = reinterpret_cast<const unsigned char*>(gImageBytes.data());
    const auto* pBuffer = reinterpret_cast<const unsigned char*>(pEngine->buffer);
    if ((chunk.flags & TARNVIK_HTTP_CHUNK_STABLE) != 0) {
        FUZZ_CHECK(chunk.data >= pBase && chunk.length <= gImageBytes.size() &&
                   static_cast<std::size_t>(chunk.data - pBase) <=
                       gImageBytes.size() - chunk.length);
    } else if (chunk.data >= reinterpret_cast<const unsigned char*>(gStreams) &&
               chunk.data < reinterpret_cast<const unsigned char*>(gStreams + 1)) {
        FUZZ_CHECK(chunk.data + chunk.length <= reinterpret_cast<const unsigned char*>(
                                                    gStreams[0].bytes + sizeof gStreams[0].bytes));
    } else if (chunk.data == pScratch) {
        FUZZ_CHECK(chunk.length <= scratchSize);
    } else {
        FUZZ_CHECK(chunk.data >= pBuffer &&
                   chunk.data + chunk.length <= pBuffer + sizeof pEngine->buffer);
    }
}

// As a stream opens: three events whose names and data are cut from the input (a CR, an LF in a
// name or a NUL refuses one), framed well within the stream's buffer, so that neither run drops it.
void SendEvents(tarnvik_http_engine* pEngine, const std::uint8_t* pData, std::size_t size) {
    const char* pText = reinterpret_cast<const char*>(pData);
    std::size_t at = 0;
    for (int n = 0; n < 3; n++) {
        const std::size_t nameLength = size - at < 8 ? size - at : 8;
        const std::string name(pText + at, nameLength);
        at += nameLength;
        const std::size_t length = size - at < 40 ? size - at : 40;
        const int queued =
            tarnvik_http_engine_send_event(pEngine, "/events", name.c_str(), pText + at, length);
        FUZZ_CHECK(queued == -1 || queued == 1);
        FUZZ_CHECK((queued == 1) ==
                   (tarnvik_http_event_size(name.c_str(), pText + at, length) > 0));
        at += length;
    }
}

// One connection: the input received in cuts (one piece without a draw), the output pulled into
// the room offered, a share of each chunk accepted, and the peer's end after the last byte.
Outcome Run(tarnvik_http_engine* pEngine, const std::uint8_t* pData, std::size_t size,
            Draw* pDraw) {
    tarnvik_http_session session;
    tarnvik_http_session_begin(&session, pEngine);
    Outcome outcome;
    std::size_t received = 0; // bytes the transport holds
    std::size_t taken = 0;    // of them, the engine's
    unsigned char scratch[512];
    const std::size_t scratchSize =
        pDraw != nullptr ? 16 + pDraw->Next(sizeof scratch - 16) : sizeof scratch;
    bool ended = false;
    bool streamed = false;
    for (unsigned round = 0; round < 1u << 22; round++) {
        bool moved = false;
        if (received < size) {
            received += pDraw != nullptr
                            ? 1 + pDraw->Next(static_cast<std::uint32_t>(size - received))
                            : size - received;
            moved = true;
        }
        if (taken < received && tarnvik_http_can_push(&session) != 0) {
            const std::size_t count = tarnvik_http_push(&session, pData + taken, received - taken);
            FUZZ_CHECK(count <= received - taken);
            taken += count;
            moved = moved || count > 0 || gStream.busy; // a busy sink is offered the rest again
            gStream.busy = false;
        }
        tarnvik_http_chunk chunk;
        std::size_t room = RoomOf(pDraw);
        while (tarnvik_http_pull(&session, room, scratch, scratchSize, &chunk) == 1) {
            CheckChunk(pEngine, chunk, scratch, scratchSize, room);
            std::size_t accepted = chunk.length;
            if (pDraw != nullptr && pDraw->Next(4) == 0) {
                accepted = pDraw->Next(static_cast<std::uint32_t>(chunk.length) + 1);
            }
            outcome.sent.append(reinterpret_cast<const char*>(chunk.data), accepted);
            tarnvik_http_sent(&session, accepted);
            moved = true;
            room = RoomOf(pDraw);
        }
        if (!streamed && tarnvik_http_event_state_of(&session) == TARNVIK_HTTP_EVENTS_OPEN) {
            streamed = true;
            SendEvents(pEngine, pData, size);
            moved = true;
        }
        if (moved) {
            continue;
        }
        if (tarnvik_http_state(&session) == TARNVIK_HTTP_DONE || ended) {
            break;
        }
        if (taken == size && (tarnvik_http_state(&session) != TARNVIK_HTTP_ANSWERING ||
                              tarnvik_http_event_state_of(&session) == TARNVIK_HTTP_EVENTS_OPEN)) {
            tarnvik_http_push_end(&session);
            ended = true;
        } else if (tarnvik_http_state(&session) != TARNVIK_HTTP_ANSWERING) {
            FUZZ_CHECK(tarnvik_http_can_push(&session) == 0); // input waits for no reason
        }
    }
    outcome.state = tarnvik_http_state(&session);
    outcome.left = size - taken;
    tarnvik_http_session_end(&session);
    FUZZ_CHECK(pEngine->buffer_owner == nullptr);
    FUZZ_CHECK(!gStream.begun); // every body begun was ended
    return outcome;
}

// Every answer begins with a status line, and a head ends in an empty line.
void CheckAnswers(const std::string& sent) {
    if (!sent.empty()) {
        FUZZ_CHECK(sent.compare(0, 9, "HTTP/1.1 ") == 0);
        FUZZ_CHECK(sent.find("\r\n\r\n") != std::string::npos);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* pPath = std::getenv("TARNVIK_HTTP_FUZZ_IMAGE");
    if (pPath != nullptr) {
        std::ifstream stream(pPath, std::ios::binary);
        gImageBytes.assign(std::istreambuf_iterator<char>(stream),
                           std::istreambuf_iterator<char>());
    }
    if (gImageBytes.empty()) {
        gImageBytes = BuiltInImage();
    }
    FUZZ_CHECK(tarnvik_open(&gImage, gImageBytes.data(), gImageBytes.size(), nullptr) ==
               TARNVIK_FAULT_NONE);
    gCrc = tarnvik_http_crc32(0, gImageBytes.data(), gImageBytes.size());
    gHasTags = tarnvik_http_file_tags(&gImage, gTags, sizeof gTags / sizeof gTags[0]) == 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* pData, std::size_t size) {
    const std::uint64_t hash = Hash(pData, size);
    for (const bool guarded : {false, true}) {
        tarnvik_http_engine engine;
        tarnvik_http_engine_init(&engine, &gImage, gCrc);
        if (gHasTags && (hash >> 63) == 0) {
            tarnvik_http_engine_set_image(&engine, &gImage, gCrc, gTags);
            FUZZ_CHECK(tarnvik_http_engine_set_cache_rules(&engine, kCacheRules, 2) == 0);
        }
        FUZZ_CHECK(tarnvik_http_engine_set_routes(&engine, kRoutes, kRouteCount) == 0);
        FUZZ_CHECK(tarnvik_http_engine_set_streams(&engine, gStreams, Hash(pData, size) & 1u) == 0);
        // The shared table's fallback page (SERVER_SETTINGS in tests/http/http_cases.py), so that
        // its seeds reach the app routes; an image without it serves none.
        tarnvik_http_engine_set_fallback(&engine, "index.html");
        if (guarded) {
            FUZZ_CHECK(tarnvik_http_engine_set_guard(
                           &engine, Guard,
                           const_cast<tarnvik_http_basic_credentials*>(&kCredentials),
                           tarnvik_http_basic_headers, "fuzz") == 0);
        }
        const Outcome whole = Run(&engine, pData, size, nullptr);
        Draw draw{hash};
        const Outcome split = Run(&engine, pData, size, &draw);
        FUZZ_CHECK(whole.sent == split.sent);
        FUZZ_CHECK(whole.state == split.state);
        FUZZ_CHECK(whole.left == split.left);
        FUZZ_CHECK(whole.state == TARNVIK_HTTP_DONE);
        FUZZ_CHECK(gStreams[0].session == nullptr); // the stream is free once its session ends
        CheckAnswers(whole.sent);
    }
    // The credentials' check on the input as an Authorization value: malformed is nobody's.
    const int match =
        tarnvik_http_basic_check(reinterpret_cast<const char*>(pData), size, &kCredentials);
    FUZZ_CHECK(match == 0 || match == 1);
    return 0;
}
