// Streams of server-sent events: how an event is framed and what is refused, the stream's answer
// and what becomes of input after it, and the bounded buffer of each stream, whose reader is
// dropped once it falls a whole buffer behind while the others get every event.
#include "http_engine_session.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnvik_test {
namespace {

void Unused(void*, const tarnvik_http_request*, tarnvik_http_reply* reply) {
    reply->body_length = 0;
}

const tarnvik_http_route kRoutes[] = {
    {"/events", TARNVIK_HTTP_GET | TARNVIK_HTTP_EVENT_STREAM, 0, nullptr, nullptr, nullptr,
     nullptr},
    {"/other-events", TARNVIK_HTTP_GET | TARNVIK_HTTP_EVENT_STREAM, 0, nullptr, nullptr, nullptr,
     nullptr},
    {"/status.json", TARNVIK_HTTP_GET, 0, Unused, nullptr, nullptr, nullptr},
};

const char kStreamHead[] = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                           "Cache-Control: no-cache\r\nConnection: close\r\n\r\n";

std::string Get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: tarnvik.test\r\n\r\n";
}

class HttpEngineEvents : public ::testing::Test {
  protected:
    void SetUp() override {
        site_.Load(TARNVIK_HTTP_SITE_IMAGE);
        ASSERT_EQ(tarnvik_http_engine_set_routes(Engine(), kRoutes, 3), 0);
        ASSERT_EQ(tarnvik_http_engine_set_streams(Engine(), streams_, 3), 0);
    }
    tarnvik_http_engine* Engine() { return site_.Engine(); }
    int Send(const std::string& data, const char* event = nullptr, const char* path = "/events") {
        return tarnvik_http_engine_send_event(Engine(), path, event, data.data(), data.size());
    }
    // A connection whose stream is open, its head read.
    void Open(Connection* connection, const char* path = "/events") {
        connection->Offer(Get(path));
        ASSERT_EQ(connection->TakeOutput(), kStreamHead);
        ASSERT_EQ(tarnvik_http_event_state_of(connection->Session()), TARNVIK_HTTP_EVENTS_OPEN);
    }

    SiteImage site_;
    tarnvik_http_stream streams_[3]{};
};

TEST_F(HttpEngineEvents, AnEventIsFramedLineByLine) {
    struct Case {
        const char* name;
        const char* event;
        std::string data;
        std::string framed;
    };
    const std::vector<Case> cases = {
        {"one line", nullptr, "{\"uptime\": 3}", "data: {\"uptime\": 3}\n\n"},
        {"a name", "status", "1", "event: status\ndata: 1\n\n"},
        {"an empty name is none", "", "1", "data: 1\n\n"},
        {"each LF begins a data line", "n", "a\nb\nc", "event: n\ndata: a\ndata: b\ndata: c\n\n"},
        {"an LF at the end gives an empty last line", nullptr, "a\n", "data: a\ndata: \n\n"},
        {"no data", nullptr, "", "data: \n\n"},
        {"a colon and spaces are data", nullptr, ": x  ", "data: : x  \n\n"},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        Connection connection(Engine());
        Open(&connection);
        EXPECT_EQ(tarnvik_http_event_size(one.event, one.data.data(), one.data.size()),
                  one.framed.size());
        EXPECT_EQ(Send(one.data, one.event), 1);
        connection.Move();
        EXPECT_EQ(connection.TakeOutput(), one.framed);
    }
}

TEST_F(HttpEngineEvents, AValueThatCouldBeginALineOfItsOwnIsRefused) {
    struct Case {
        const char* name;
        const char* path;
        const char* event;
        std::string data;
    };
    const std::vector<Case> cases = {
        {"a CR in the data", "/events", nullptr, "1\r\nevent: forged"},
        {"a bare CR in the data", "/events", nullptr, "1\revent: forged"},
        {"a NUL in the data", "/events", nullptr,
         std::string("1\0"
                     "2",
                     3)},
        {"an LF in the name", "/events", "a\ndata: forged", "1"},
        {"a CR in the name", "/events", "a\r", "1"},
        {"longer framed than the buffer", "/events", nullptr,
         std::string(TARNVIK_HTTP_EVENT_BUFFER - 7, 'x')},
        {"no stream route at the path", "/nowhere", nullptr, "1"},
        {"a route that opens no stream", "/status.json", nullptr, "1"},
        {"no path", nullptr, nullptr, "1"},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        Connection connection(Engine());
        Open(&connection);
        EXPECT_EQ(Send(one.data, one.event, one.path), -1);
        connection.Move();
        EXPECT_EQ(connection.TakeOutput(), "");
        EXPECT_EQ(tarnvik_http_event_state_of(connection.Session()), TARNVIK_HTTP_EVENTS_OPEN);
    }
    // The longest event that fits the buffer is taken.
    Connection connection(Engine());
    Open(&connection);
    const std::string longest(TARNVIK_HTTP_EVENT_BUFFER - 8, 'x');
    EXPECT_EQ(Send(longest), 1);
    connection.Move();
    EXPECT_EQ(connection.TakeOutput(), "data: " + longest + "\n\n");
}

TEST_F(HttpEngineEvents, AStreamRouteAnswersEachRequestAsAStreamOrNot) {
    struct Case {
        const char* name;
        std::string request;
        int status;
        bool stream;
        bool closes;
    };
    const std::vector<Case> cases = {
        {"GET opens a stream", Get("/events"), 200, true, true},
        {"a query is the route's", Get("/events?since=3"), 200, true, true},
        {"HEAD gets the head alone, kept alive", "HEAD /events HTTP/1.1\r\nHost: x\r\n\r\n", 200,
         false, false},
        {"POST is not taken", "POST /events HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405,
         false, false},
        {"a path below it is not it", Get("/events/x"), 404, false, false},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        Connection connection(Engine());
        connection.Offer(one.request);
        const std::string output = connection.Output();
        EXPECT_EQ(output.substr(0, 12), "HTTP/1.1 " + std::to_string(one.status)) << output;
        EXPECT_EQ(tarnvik_http_event_state_of(connection.Session()) == TARNVIK_HTTP_EVENTS_OPEN,
                  one.stream);
        EXPECT_EQ(tarnvik_http_closes(connection.Session()) != 0, one.closes);
        if (one.stream) {
            EXPECT_EQ(output, kStreamHead);
            EXPECT_EQ(tarnvik_http_state(connection.Session()), TARNVIK_HTTP_ANSWERING);
        } else if (one.status == 200) {
            EXPECT_EQ(output, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                              "Cache-Control: no-cache\r\n\r\n");
            EXPECT_EQ(tarnvik_http_state(connection.Session()), TARNVIK_HTTP_IDLE);
        }
        if (one.status == 405) {
            EXPECT_NE(output.find("Allow: GET, HEAD\r\n"), std::string::npos);
        }
    }
}

TEST_F(HttpEngineEvents, AStreamBeyondTheLastFreeOneGets503UntilOneEnds) {
    Connection first(Engine());
    Connection second(Engine());
    Connection third(Engine());
    Open(&first);
    Open(&second);
    Open(&third, "/other-events");
    Connection refused(Engine());
    refused.Offer(Get("/events"));
    EXPECT_EQ(refused.TakeOutput().substr(0, 12), "HTTP/1.1 503");
    EXPECT_FALSE(refused.Done()); // kept alive: other requests may follow
    // Each route's events reach its own streams alone.
    EXPECT_EQ(Send("a"), 2);
    EXPECT_EQ(Send("b", nullptr, "/other-events"), 1);
    third.Move();
    EXPECT_EQ(third.TakeOutput(), "data: b\n\n");

    // The peer's end ends its stream: closed gently, not dropped, and the stream is free again.
    first.End();
    EXPECT_TRUE(first.Done());
    EXPECT_EQ(tarnvik_http_event_state_of(first.Session()), TARNVIK_HTTP_EVENTS_NONE);
    refused.Offer(Get("/events"));
    EXPECT_EQ(refused.TakeOutput(), kStreamHead);
    // A session ended by the transport frees its stream too.
    tarnvik_http_session_end(second.Session());
    Connection fourth(Engine());
    Open(&fourth);
}

// A stream's answer never ends, so a request after it could never be answered: its bytes are
// taken and thrown away (never left pinned with the transport), are no progress, and get no
// answer; an over-long head among them is no 431 either.
TEST_F(HttpEngineEvents, InputAfterTheStreamsRequestIsTakenAndThrownAway) {
    Connection connection(Engine());
    connection.Offer(Get("/events") + Get("/status.json"));
    EXPECT_EQ(connection.TakeOutput(), kStreamHead);
    EXPECT_EQ(connection.Pending(), "");
    const uint32_t progress = tarnvik_http_progress(connection.Session());
    connection.Offer(std::string(TARNVIK_HTTP_HEAD_MAX + 10, 'x'));
    EXPECT_EQ(connection.Pending(), "");
    EXPECT_EQ(connection.TakeOutput(), "");
    EXPECT_EQ(tarnvik_http_progress(connection.Session()), progress);
    EXPECT_EQ(tarnvik_http_state(connection.Session()), TARNVIK_HTTP_ANSWERING);
    tarnvik_http_timeout(connection.Session()); // a head deadline does not touch a stream
    EXPECT_EQ(Send("still"), 1);
    connection.Move();
    EXPECT_EQ(connection.TakeOutput(), "data: still\n\n");
}

// A reader that takes nothing is dropped by the first event its buffer has no room left for;
// the reader beside it, which takes a few bytes at a time through the ring's wrap, gets every
// event in order, and the dropped one's stream is free for another.
TEST_F(HttpEngineEvents, AReaderThatStopsIsDroppedOnceItsBufferIsFull) {
    Connection reader(Engine(), 65536, 512, 7);
    Connection stalled(Engine(), 0); // room for nothing, its head not even
    Open(&reader);
    stalled.Offer(Get("/events"));
    ASSERT_EQ(tarnvik_http_event_state_of(stalled.Session()), TARNVIK_HTTP_EVENTS_OPEN);
    std::string expected;
    std::size_t queued_for_stalled = 0;
    int dropped_at = -1;
    for (int n = 0; n < 200; n++) {
        const std::string data = "event number " + std::to_string(n);
        const std::size_t size = tarnvik_http_event_size(nullptr, data.data(), data.size());
        const int queued = Send(data);
        expected += "data: " + data + "\n\n";
        if (dropped_at < 0 && queued_for_stalled + size > TARNVIK_HTTP_EVENT_BUFFER) {
            dropped_at = n;
        }
        queued_for_stalled += size;
        EXPECT_EQ(queued, dropped_at < 0 ? 2 : 1) << n;
        reader.Move();
        // The freest stream is the reader's, emptied by each Move.
        EXPECT_EQ(tarnvik_http_engine_event_room(Engine(), "/events"), TARNVIK_HTTP_EVENT_BUFFER);
    }
    EXPECT_EQ(reader.TakeOutput(), expected);
    ASSERT_GT(dropped_at, 0);
    EXPECT_EQ(tarnvik_http_event_state_of(stalled.Session()), TARNVIK_HTTP_EVENTS_DROPPED);
    EXPECT_TRUE(stalled.Done());
    Connection next(Engine());
    Open(&next);
}

TEST_F(HttpEngineEvents, AKeepAliveIsACommentLineAndDropsAStalledReaderToo) {
    Connection reader(Engine());
    Connection stalled(Engine(), 0);
    Open(&reader);
    stalled.Offer(Get("/events"));
    EXPECT_EQ(tarnvik_http_event_keepalive(reader.Session()), 1);
    reader.Move();
    EXPECT_EQ(reader.TakeOutput(), ":\n");
    for (std::size_t n = 0; n < TARNVIK_HTTP_EVENT_BUFFER / 2; n++) {
        EXPECT_EQ(tarnvik_http_event_keepalive(stalled.Session()), 1) << n;
    }
    EXPECT_EQ(tarnvik_http_engine_event_room(Engine(), "/events"), TARNVIK_HTTP_EVENT_BUFFER);
    EXPECT_EQ(tarnvik_http_event_keepalive(stalled.Session()), 0);
    EXPECT_EQ(tarnvik_http_event_state_of(stalled.Session()), TARNVIK_HTTP_EVENTS_DROPPED);
    EXPECT_EQ(tarnvik_http_engine_event_room(Engine(), "/other-events"), 0u);
    Connection plain(Engine());
    EXPECT_EQ(tarnvik_http_event_keepalive(plain.Session()), 0);
}

} // namespace
} // namespace tarnvik_test
