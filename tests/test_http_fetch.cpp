// HTTP fetch over loopback: outcomes, request headers, time-outs, the body limit, aborting,
// and the sticky report of a connection closed by the server.

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "download/http_fetch.h"
#include "support/loopback_service.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return bytes;
}

std::string AsString(const ByteBuffer& buffer)
{
    return std::string(buffer.begin(), buffer.end());
}

struct FetchResult {
    std::optional<ByteBuffer> body;
    int32_t status = -1;
    int32_t closed = -1;
};

FetchResult Fetch(CHttpSession* session, const std::string& url, int timeoutMs = 2000)
{
    FetchResult result;
    result.body = FetchUrl(url, session, result.status, result.closed, timeoutMs);
    return result;
}

// RAII over a session.
struct Session {
    explicit Session(const std::atomic<int32_t>* abortFlag = nullptr) : session(OpenHttpSession(abortFlag)) {}
    ~Session() { CloseHttpSession(session); }
    CHttpSession* session;
};

// A bare TCP server for answers the loopback service cannot give (HTTP/1.0, bodies without
// a length, connections dropped without notice). Each accepted connection runs script(fd, n)
// with n counting connections from 0; the connection is closed when the script returns.
class RawServer {
public:
    explicit RawServer(std::function<void(int, int)> script) : script(std::move(script))
    {
        listening = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        listen(listening, 16);
        acceptor = std::thread([this] {
            for (int n = 0;; ++n) {
                int fd = accept(listening, nullptr, nullptr);
                if (fd < 0)
                    return;
                this->script(fd, n);
                close(fd);
            }
        });
    }
    ~RawServer()
    {
        shutdown(listening, SHUT_RDWR);
        close(listening);
        acceptor.join();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/t"; }

    // Reads one request head; false when the client closed first.
    static bool ReadRequest(int fd)
    {
        std::string head;
        char c;
        while (head.size() < 65536) {
            if (recv(fd, &c, 1, 0) != 1)
                return false;
            head += c;
            if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0)
                return true;
        }
        return false;
    }
    static void Send(int fd, const std::string& text) { send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

private:
    std::function<void(int, int)> script;
    int listening = -1;
    int port = 0;
    std::thread acceptor;
};

// A port on which nothing listens.
int ClosedPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

} // namespace

struct OutcomeCase {
    const char* name;
    Answer answer;
    bool hasBody;
    int32_t status;
    std::string body;
    int32_t closed = 0;
};

TEST(HttpFetch, OutcomesOfTheAnswers)
{
    const std::string tile = Pattern(3000);
    const std::string large = Pattern(100000); // several read buffers
    const OutcomeCase cases[] = {
        {"tile", Answer::Tile(tile), true, 200, tile},
        {"large tile", Answer::Tile(large), true, 200, large},
        {"html page", Answer::Html(), true, 200, Answer::Html().body},
        {"empty 200", Answer::Empty(), true, 200, ""},
        {"one byte", Answer::Tile("x"), true, 200, "x"},
        {"404", Answer::NotFound(), false, 404, ""},
        {"403", Answer::Forbidden(), false, 403, ""},
        {"500", Answer::Status(500), false, 500, ""},
        {"cut mid-body", Answer::CutMidBody(large), false, 0, "", 1},
        // On a fresh connection: nothing else can show that the server dropped it.
        {"no answer at all", Answer::Drop(), false, 0, "", 1},
        {"404 page at the cap", Answer::LargePage(404, kMaxBodySize), false, 404, ""},
        // Not known to be a whole answer, so not to be taken for one.
        {"404 page over the cap", Answer::LargePage(404, kMaxBodySize + 1), false, 0, ""},
    };
    LoopbackService service;
    int n = 0;
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        TileKey key{n++, 0, 10, Map};
        service.SetAnswer(key, c.answer);
        // A fresh session per case keeps a case that breaks the connection from flagging the next.
        Session own;
        // No case here waits on silence: the wide limit only keeps a loaded machine, slow to
        // send 16 MiB, from failing a case for its slowness.
        FetchResult result = Fetch(own.session,
                                   service.Url("/mt?n=404&v=w2.52&x=" + std::to_string(key.x) + "&y=0&zoom=10"),
                                   15000);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.closed, c.closed);
        ASSERT_EQ(result.body.has_value(), c.hasBody);
        if (c.hasBody) {
            EXPECT_EQ(AsString(*result.body), c.body);
        }
    }
}

TEST(HttpFetch, SendsTheUserAgentAndAsksForAFreshCopy)
{
    LoopbackService service;
    service.SetFallback(Answer::Tile("abc"));
    Session session;
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(Fetch(session.session, service.Url("/kh?n=404&v=17&t=tq")).body);
    auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const ServiceRequest& request : requests) {
        EXPECT_EQ(request.target, "/kh?n=404&v=17&t=tq");
        EXPECT_EQ(request.userAgent, "Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 5.1; .NET CLR 1.1.4322)");
        EXPECT_EQ(request.pragma, "no-cache");
    }
}

TEST(HttpFetch, KeepsTheConnectionBetweenRequests)
{
    LoopbackService service;
    service.SetFallback(Answer::Tile("abc"));
    Session session;
    for (int i = 0; i < 5; ++i) {
        FetchResult result = Fetch(session.session, service.Url("/mt?n=404&v=w2.52&x=1&y=2&zoom=3"));
        EXPECT_EQ(result.status, 200);
        EXPECT_EQ(result.closed, 0);
    }
    auto requests = service.Requests();
    ASSERT_EQ(requests.size(), 5u);
    for (const ServiceRequest& request : requests)
        EXPECT_EQ(request.remotePort, requests[0].remotePort);
}

TEST(HttpFetch, FailsWithoutAnswer)
{
    Session session;
    for (const std::string& url : {std::string(), "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/mt",
                                   std::string("not a url")}) {
        SCOPED_TRACE(url);
        FetchResult result = Fetch(session.session, url);
        EXPECT_FALSE(result.body);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.closed, 0);
    }
    // Without a session there is nothing to fetch with.
    FetchResult none = Fetch(nullptr, "http://127.0.0.1:1/");
    EXPECT_FALSE(none.body);
    EXPECT_EQ(none.status, 0);
}

TEST(HttpFetch, TimesOutOnASilentServerAndOnAStalledBody)
{
    const int timeoutMs = 300;
    for (const Answer& answer : {Answer::Silent(), Answer::StallMidBody(Pattern(50000))}) {
        LoopbackService service;
        service.SetFallback(answer);
        Session session;
        auto start = Clock::now();
        FetchResult result = Fetch(session.session, service.Url("/mt?n=404&v=w2.52&x=1&y=2&zoom=3"), timeoutMs);
        auto elapsed = Clock::now() - start;
        EXPECT_FALSE(result.body);
        EXPECT_EQ(result.status, 0);
        EXPECT_GE(elapsed, std::chrono::milliseconds(timeoutMs));
        // Giving up is the client's doing: the connection is not reported closed, and the new
        // connection the next request needs is not mistaken for one the server dropped.
        EXPECT_EQ(result.closed, 0);
        service.SetFallback(Answer::Tile("abc"));
        FetchResult next = Fetch(session.session, service.Url("/mt?n=404&v=w2.52&x=1&y=2&zoom=3"));
        EXPECT_EQ(next.status, 200);
        EXPECT_EQ(next.closed, 0);
    }
}

TEST(HttpFetch, TheTimeOutCountsSilenceNotTheWholeTransfer)
{
    LoopbackService service;
    const std::string body = Pattern(1500);
    // 15 pieces, 100 ms apart: longer in all than the time-out, never silent that long.
    service.SetFallback(Answer::Trickle(body, 100, 100));
    Session session;
    FetchResult result = Fetch(session.session, service.Url("/mt?n=404&v=w2.52&x=1&y=2&zoom=3"), 1000);
    EXPECT_EQ(result.status, 200);
    ASSERT_TRUE(result.body);
    EXPECT_EQ(AsString(*result.body), body);
}

TEST(HttpFetch, ATransferPastItsDeadlineOrBelowTheLowestSpeedIsAbandoned)
{
    // A head dripped out a line at a time, each line within the time-out on silence.
    RawServer dripping([](int fd, int) {
        if (!RawServer::ReadRequest(fd))
            return;
        RawServer::Send(fd, "HTTP/1.1 200 OK\r\n");
        for (int line = 0; line < 40; ++line) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            if (send(fd, "X-Pad: 1\r\n", 10, MSG_NOSIGNAL) != 10)
                return;
        }
        RawServer::Send(fd, "Content-Length: 3\r\n\r\nabc");
    });
    LoopbackService service;
    struct Case {
        const char* name;
        TransferLimits limits;
        Answer answer; // none: the dripping head
    };
    // Every answer would come whole in the end, never silent for the time-out: only the bounds
    // of the whole transfer end them.
    const Case cases[] = {
        {"body past the deadline", {1500, 0, 0}, Answer::Trickle(Pattern(4000), 200, 150)},
        {"head past the deadline", {1500, 0, 0}, Answer{}},
        {"body below the lowest speed", {600000, 1024, 1}, Answer::Trickle(Pattern(60), 1, 150)},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Session session;
        session.session->limits = c.limits;
        std::string url = dripping.Url();
        if (c.answer.trickleBytes > 0) {
            const TileKey key{n++, 0, 10, Map};
            service.SetAnswer(key, c.answer);
            url = service.Url("/mt?n=404&v=w2.52&x=" + std::to_string(key.x) + "&y=0&zoom=10");
        }
        FetchResult result = Fetch(session.session, url, 2000);
        EXPECT_EQ(result.status, 0);
        EXPECT_FALSE(result.body);
        // Giving up is the client's doing, as after a time-out.
        EXPECT_EQ(result.closed, 0);
    }
}

TEST(HttpFetch, BodiesAreLimitedTo16MiB)
{
    LoopbackService service;
    service.SetAnswer({0, 0, 10, Map}, Answer::Tile(std::string(kMaxBodySize, 'a')));
    service.SetAnswer({1, 0, 10, Map}, Answer::Tile(std::string(kMaxBodySize + 1, 'b')));
    Session session;
    FetchResult atLimit = Fetch(session.session, service.Url("/mt?n=404&v=w2.52&x=0&y=0&zoom=10"), 5000);
    EXPECT_EQ(atLimit.status, 200);
    ASSERT_TRUE(atLimit.body);
    EXPECT_EQ(atLimit.body->size(), kMaxBodySize);
    FetchResult over = Fetch(session.session, service.Url("/mt?n=404&v=w2.52&x=1&y=0&zoom=10"), 5000);
    EXPECT_EQ(over.status, 0);
    EXPECT_FALSE(over.body);
}

TEST(HttpFetch, AbortFlagEndsATransferAtOnce)
{
    LoopbackService service;
    service.SetFallback(Answer::Silent());
    std::atomic<int32_t> stop{0};
    Session session(&stop);
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.store(1);
    });
    auto start = Clock::now();
    // The time-out is far beyond the test's patience; only the flag can end this fetch early.
    FetchResult result = Fetch(session.session, service.Url("/mt?n=404&v=w2.52&x=1&y=2&zoom=3"), 60000);
    auto elapsed = Clock::now() - start;
    setter.join();
    EXPECT_FALSE(result.body);
    EXPECT_EQ(result.status, 0);
    EXPECT_LT(elapsed, std::chrono::seconds(20));
}

TEST(HttpFetch, ConnectionCloseIsReportedFromThatFetchOnForTheSession)
{
    LoopbackService service;
    service.SetFallback(Answer::Tile("abc"));
    service.CloseEvery(3);
    const std::string url = service.Url("/mt?n=404&v=w2.52&x=1&y=2&zoom=3");
    Session session;
    std::vector<int32_t> flags;
    for (int i = 0; i < 5; ++i) {
        FetchResult result = Fetch(session.session, url);
        EXPECT_EQ(result.status, 200);
        flags.push_back(result.closed);
    }
    EXPECT_EQ(flags, (std::vector<int32_t>{0, 0, 1, 1, 1}));
    EXPECT_EQ(session.session->connectionClosed.load(), 1);
    // A new session starts unflagged.
    service.CloseEvery(0);
    Session fresh;
    EXPECT_EQ(Fetch(fresh.session, url).closed, 0);
}

TEST(HttpFetch, TwoHostsAndRedirectsBetweenThemAreNoClose)
{
    LoopbackService maps;
    LoopbackService satellites;
    maps.SetFallback(Answer::Tile("map"));
    satellites.SetFallback(Answer::Tile("sat"));
    const std::string mapUrl = maps.Url("/mt?n=404&v=w2.52&x=1&y=2&zoom=3");
    const std::string satUrl = satellites.Url("/kh?n=404&v=17&t=tq");
    maps.SetAnswer({5, 2, 3, Map}, Answer::Redirect(satUrl));
    Session session;
    // Each request to the other host needs a connection of its own; both stay kept.
    for (int i = 0; i < 4; ++i) {
        for (const std::string& url : {mapUrl, satUrl}) {
            FetchResult result = Fetch(session.session, url);
            EXPECT_EQ(result.status, 200);
            EXPECT_EQ(result.closed, 0) << url << " fetch " << i;
        }
    }
    FetchResult redirected = Fetch(session.session, maps.Url("/mt?n=404&v=w2.52&x=5&y=2&zoom=3"));
    EXPECT_EQ(redirected.status, 200);
    ASSERT_TRUE(redirected.body);
    EXPECT_EQ(AsString(*redirected.body), "sat");
    EXPECT_EQ(redirected.closed, 0);
    for (LoopbackService* service : {&maps, &satellites}) {
        auto requests = service->Requests();
        ASSERT_GE(requests.size(), 4u);
        for (const ServiceRequest& request : requests)
            EXPECT_EQ(request.remotePort, requests[0].remotePort);
    }
}

TEST(AnnouncesClose, TableOfAnswerHeads)
{
    const struct {
        const char* name;
        AnswerHead head;
        bool close;
    } cases[] = {
        {"1.1 with a length", {200, false, false, false, true}, false},
        {"1.1 chunked or with a length, close", {200, false, false, true, true}, true},
        {"1.1 without a length", {200, false, false, false, false}, true},
        {"1.0", {200, true, false, false, true}, true},
        {"1.0 keep-alive", {200, true, true, false, true}, false},
        {"1.0 keep-alive, close", {200, true, true, true, true}, true},
        {"204 without a length", {204, false, false, false, false}, false},
        {"304 without a length", {304, false, false, false, false}, false},
        {"404 without a length", {404, false, false, false, false}, true},
        {"302 with a length", {302, false, false, false, true}, false},
        {"interim 100", {100, false, false, false, false}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AnnouncesClose(c.head), c.close) << c.name;
}

struct RawCase {
    const char* name;
    // Answers for the requests of the first connection; the connection then ends.
    std::vector<std::string> firstConnection;
    // Flag expected after each of three fetches.
    std::vector<int32_t> flags;
    // Status of the first fetch; the others are answered 200 "abc".
    int32_t firstStatus = 200;
};

TEST(HttpFetch, ClosesNoticedWithoutConnectionCloseHeader)
{
    const std::string ok11 = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
    const RawCase cases[] = {
        // The server keeps its connection: nothing to report.
        {"kept", {ok11, ok11, ok11}, {0, 0, 0}},
        // HTTP/1.0 without keep-alive closes after the answer.
        {"http 1.0", {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc"}, {1, 1, 1}},
        // HTTP/1.0 that asks to keep the connection is not a close.
        {"http 1.0 keep-alive",
         {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabc",
          "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 3\r\n\r\nabc", ok11},
         {0, 0, 0}},
        // A body that ends only with the connection.
        {"no length", {"HTTP/1.1 200 OK\r\n\r\nabc"}, {1, 1, 1}},
        // A kept connection dropped without notice: seen when the next request needs a new one.
        {"silent drop", {ok11}, {0, 1, 1}},
        // Answers that never have a body need no length to be kept.
        {"204 without a length", {"HTTP/1.1 204 No Content\r\n\r\n", ok11, ok11}, {0, 0, 0}, 204},
        {"304 without a length", {"HTTP/1.1 304 Not Modified\r\n\r\n", ok11, ok11}, {0, 0, 0}, 304},
    };
    for (const RawCase& c : cases) {
        SCOPED_TRACE(c.name);
        RawServer server([&](int fd, int connection) {
            if (connection == 0) {
                for (const std::string& answer : c.firstConnection) {
                    if (!RawServer::ReadRequest(fd))
                        return;
                    RawServer::Send(fd, answer);
                }
                return;
            }
            while (RawServer::ReadRequest(fd))
                RawServer::Send(fd, ok11);
        });
        Session session;
        std::vector<int32_t> flags;
        for (int i = 0; i < 3; ++i) {
            FetchResult result = Fetch(session.session, server.Url());
            flags.push_back(result.closed);
            int32_t status = i == 0 ? c.firstStatus : 200;
            EXPECT_EQ(result.status, status) << "fetch " << i;
            ASSERT_EQ(result.body.has_value(), status == 200);
            if (status == 200) {
                EXPECT_EQ(AsString(*result.body), "abc");
            }
            if (std::string(c.name) == "silent drop" && i == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let the drop arrive
        }
        EXPECT_EQ(flags, c.flags);
    }
}

TEST(HttpFetch, ABodyCutShortIsAFailureAndAClose)
{
    // Announced 10 bytes, sent 4, then the connection ends.
    RawServer server([](int fd, int) {
        if (RawServer::ReadRequest(fd))
            RawServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd");
    });
    Session session;
    FetchResult result = Fetch(session.session, server.Url());
    EXPECT_FALSE(result.body);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.closed, 1);
}
