// libFuzzer target for the HTTP engine: any bytes, read as what a client sends on one connection,
// fed to the engine once whole and once cut into random segments (the cuts, the room offered and
// the share of each chunk the transport accepts all drawn from the input's own hash, so that each
// input is one run and its mutations move the cuts too). Out-of-bound reads are the sanitizers' to
// find; this target checks that the two runs send the same bytes and end in the same state, that
// every answer begins with a status line, that every chunk handed out as stable lies inside the
// image, and that the engine's one buffer is free once the sessions are gone. Half the inputs (by
// their hash) meet the per-file tags and Cache-Control rules of the shared table, the other half
// the image-wide tags.
//
// The image is the file that TARNVIK_HTTP_FUZZ_IMAGE names (CI gives tests/http/site packed, so
// that the table's requests, the seeds, meet their entity tags), or else a small one made here.
#include "fuzz_check.hpp"

#include "hand_made_image.hpp"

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

const tarnvik_http_route kRoutes[] = {
    {"/status.json", TARNVIK_HTTP_GET, 0, Status, nullptr},
    {"/led", TARNVIK_HTTP_POST, 32, Echo, nullptr},
};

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
    } else if (chunk.data == pScratch) {
        FUZZ_CHECK(chunk.length <= scratchSize);
    } else {
        FUZZ_CHECK(chunk.data >= pBuffer &&
                   chunk.data + chunk.length <= pBuffer + sizeof pEngine->buffer);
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
            moved = moved || count > 0;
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
        if (moved) {
            continue;
        }
        if (tarnvik_http_state(&session) == TARNVIK_HTTP_DONE || ended) {
            break;
        }
        if (taken == size && tarnvik_http_state(&session) != TARNVIK_HTTP_ANSWERING) {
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
    tarnvik_http_engine engine;
    const std::uint64_t hash = Hash(pData, size);
    tarnvik_http_engine_init(&engine, &gImage, gCrc);
    FUZZ_CHECK(tarnvik_http_engine_set_routes(&engine, kRoutes, 2) == 0);
    if (gHasTags && (hash >> 63) == 0) {
        tarnvik_http_engine_set_image(&engine, &gImage, gCrc, gTags);
        FUZZ_CHECK(tarnvik_http_engine_set_cache_rules(&engine, kCacheRules, 2) == 0);
    }
    const Outcome whole = Run(&engine, pData, size, nullptr);
    Draw draw{hash};
    const Outcome split = Run(&engine, pData, size, &draw);
    FUZZ_CHECK(whole.sent == split.sent);
    FUZZ_CHECK(whole.state == split.state);
    FUZZ_CHECK(whole.left == split.left);
    FUZZ_CHECK(whole.state == TARNVIK_HTTP_DONE);
    CheckAnswers(whole.sent);
    return 0;
}
