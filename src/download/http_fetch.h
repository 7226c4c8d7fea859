#pragma once
// An HTTP client session, a download worker's own or one of a configured source's connections
// that the workers take turns on: GETs of whole tiles over a kept-alive connection, each with a
// time-out on silence, and a sticky report of whether the server closed (or announced it would
// close) the connection at any time during the session.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

inline constexpr const char* kUserAgent = "Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 5.1; .NET CLR 1.1.4322)";
inline constexpr long kReadBufferSize = 16384;
// No answer may grow a body past this: a larger one is abandoned as a failed fetch.
inline constexpr size_t kMaxBodySize = size_t(16) << 20;
// Idle connections a session keeps; the client closes the least recently used beyond these.
inline constexpr long kMaxKeptConnections = 4;

using ByteBuffer = std::vector<uint8_t>;

// What bounds a whole transfer beside the time-out on silence: a tile is small, so a server
// that drips an answer out is abandoned as a failed fetch rather than holding its worker.
struct TransferLimits {
    // The longest a transfer may take in all, from the request to the end of the body.
    int deadlineMs = 30000;
    // Abandoned when fewer than lowSpeedBytes a second arrive over lowSpeedSeconds; 0 never.
    long lowSpeedBytes = 1024;
    long lowSpeedSeconds = 10;
};

// Why a fetch got no complete answer, as far as the window tells it; None when it got one or
// was abandoned because the program stops.
enum class FetchFailure { None, Refused, NoSuchHost, TimedOut, Other };

// What the head of one answer says about its connection.
struct AnswerHead {
    long code = 0;
    bool http10 = false;
    bool keepAliveAnnounced = false;
    bool closeAnnounced = false; // "Connection: close"
    bool lengthKnown = false;    // a length or chunks, so the body does not end with the connection
};

// Whether the server closes the connection after this answer: it says so, it speaks HTTP/1.0
// without asking to keep the connection, or its body can only end with the connection
// (answers that carry no body, 1xx, 204 and 304, need no length).
bool AnnouncesClose(const AnswerHead& head);

struct CHttpSession {
    // The client; the connection cache lives in the multi handle, so connections stay
    // open from one request of the session to the next.
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    // 0 when opened; 1 once the server closed or announced closing; never reset.
    std::atomic<int32_t> connectionClosed{0};
    // When set and non-zero, a transfer in progress is abandoned (the program is stopping).
    const std::atomic<int32_t>* abortFlag = nullptr;
    // Bounds of every transfer of the session.
    TransferLimits limits;
    // The connections the server meant to keep open, by server address ("ip:port"), each
    // named by its local port. A request that must open a new connection to one of these
    // addresses finds that the server dropped the kept one; one to any other address (another
    // host, or a redirect) needs a connection of its own and says nothing about the server.
    struct KeptConnection {
        long localPort = 0;
        uint64_t lastUse = 0;
    };
    std::map<std::string, KeptConnection> keptConnections;
    // The most connections the client keeps open for the session.
    long keptLimit = kMaxKeptConnections;
    // Scheme, host and port of the last URL fetched, whose connection the session may still hold.
    std::string origin;
    uint64_t requestsSent = 0;

    // State of the transfer in progress, touched only by the fetching thread.
    ByteBuffer body;
    size_t discarded = 0;
    bool tooLarge = false;
    AnswerHead head;
    // An answer head announced the close, or a kept connection had been dropped.
    bool closeSeen = false;
    // Server address of the connection the transfer's last request went over; empty before it.
    std::string address;
    std::chrono::steady_clock::time_point lastActivity;
    // The "Retry-After" value of the fetch's last answer, trimmed; empty when it sent none.
    // Stays readable after the fetch.
    std::string retryAfter;
    // Why the last fetch got no answer; stays readable after the fetch.
    FetchFailure failure = FetchFailure::None;
    // Set by FetchRange for its transfer: the part is asked for, and a 200 (the whole file)
    // is broken off at its head. The last answer's "ETag" and "Content-Range" stay readable.
    bool rangeAsked = false;
    bool wholeRefused = false;
    // The headers of range requests: the session's and the "If-Range" of rangeHeadersFor,
    // kept while the ETag asked for stays the same.
    curl_slist* rangeHeaders = nullptr;
    std::string rangeHeadersFor;
    std::string etag;
    std::string contentRange;
};

// A new session, or none when the client cannot be set up (FetchUrl then fails at once).
// abortFlag, when given, is watched during every transfer. A session of one connection never
// has more than one open: before it connects to another host it closes the one it kept.
CHttpSession* OpenHttpSession(const std::atomic<int32_t>* abortFlag = nullptr, bool oneConnection = false);
void CloseHttpSession(CHttpSession* session);

// What the session's next requests send: the user agent, and with modifiedSince (seconds since
// the epoch) above 0 an "If-Modified-Since" of that time, so that an unchanged tile comes back
// as status 304 without a body; 0 sends none. Until called, the built-in kUserAgent and none.
void PrepareRequests(CHttpSession* session, const std::string& userAgent, int64_t modifiedSince);

// The scheme, host and port of a URL ("http://a.example.org:8080"), as it is written.
std::string UrlOrigin(const std::string& url);

// GET of a full "http" URL. Returns the body only when the status is 200 and the whole body
// arrived (it may be empty). status is the HTTP status, or 0 when there was no complete answer:
// no connection, nothing within timeoutMs, a body that stopped arriving for timeoutMs, a
// transfer past the session's limits, a body cut short, one larger than kMaxBodySize, or a
// transfer abandoned through the abort flag.
// connectionClosed is 1 when the server closed, or announced it would close, a connection of
// the session during this fetch or any earlier one.
std::optional<ByteBuffer> FetchUrl(const std::string& url, CHttpSession* session, int32_t& status,
                                   int32_t& connectionClosed, int timeoutMs);

// A part of a file on a server: length bytes from first on, asked for only while the file is the
// one of the ETag ifRange (any file when ifRange is empty).
struct ByteRange {
    uint64_t first = 0;
    uint64_t length = 0;
    std::string ifRange;
};

// What the "Content-Range" of a 206 says: the first and last byte sent and the file's size.
struct ContentRange {
    uint64_t first = 0, last = 0, total = 0;
};
// False for a value that is not "bytes first-last/total" with first <= last < total.
bool ParseContentRange(const std::string& value, ContentRange& range);

// GET of a part of a file, as FetchUrl, with a "Range" (and an "If-Range" where given). Returns
// the body only when the status is 206. A 200, the whole file sent in place of the part (a server
// without ranges, or an If-Range that no longer holds), is broken off as soon as its head
// arrives: status is 200 and session->wholeRefused is set, with no body.
std::optional<ByteBuffer> FetchRange(const std::string& url, const ByteRange& range, CHttpSession* session,
                                     int32_t& status, int32_t& connectionClosed, int timeoutMs);
