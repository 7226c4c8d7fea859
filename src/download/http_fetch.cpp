#include "download/http_fetch.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace {

// How often a transfer in progress looks at the abort flag and its time-out.
constexpr int kPollSliceMs = 50;

bool StartsWithNoCase(const char* text, size_t length, const char* prefix)
{
    size_t n = std::strlen(prefix);
    if (length < n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// Whether a comma-separated header value holds the token, compared without case.
bool HasToken(std::string value, const char* token)
{
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    size_t start = 0;
    while (start <= value.size()) {
        size_t end = value.find(',', start);
        if (end == std::string::npos)
            end = value.size();
        std::string item = value.substr(start, end - start);
        size_t first = item.find_first_not_of(" \t\r\n");
        size_t last = item.find_last_not_of(" \t\r\n");
        if (first != std::string::npos && item.substr(first, last - first + 1) == token)
            return true;
        start = end + 1;
    }
    return false;
}

size_t OnHeader(char* data, size_t size, size_t count, void* context)
{
    auto* session = static_cast<CHttpSession*>(context);
    size_t length = size * count;
    session->lastActivity = std::chrono::steady_clock::now();
    AnswerHead& head = session->head;
    if (StartsWithNoCase(data, length, "HTTP/")) {
        // A new answer begins (after a redirect or an interim answer): its own head counts.
        head = AnswerHead{};
        session->retryAfter.clear();
        session->etag.clear();
        session->contentRange.clear();
        head.http10 = StartsWithNoCase(data, length, "HTTP/1.0");
        return length;
    }
    std::string line(data, length);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        if (StartsWithNoCase(data, length, "connection:")) {
            if (HasToken(value, "close"))
                head.closeAnnounced = true;
            if (HasToken(value, "keep-alive"))
                head.keepAliveAnnounced = true;
        } else if (StartsWithNoCase(data, length, "content-length:")) {
            head.lengthKnown = true;
        } else if (StartsWithNoCase(data, length, "transfer-encoding:") && HasToken(value, "chunked")) {
            head.lengthKnown = true;
        } else if (StartsWithNoCase(data, length, "etag:") || StartsWithNoCase(data, length, "content-range:")) {
            const size_t first = value.find_first_not_of(" \t");
            const size_t last = value.find_last_not_of(" \t\r\n");
            // Either is a short token; a longer one is nothing this client compares.
            if (first != std::string::npos && last - first < 256)
                (data[0] == 'e' || data[0] == 'E' ? session->etag : session->contentRange) =
                    value.substr(first, last - first + 1);
        } else if (StartsWithNoCase(data, length, "retry-after:")) {
            const size_t first = value.find_first_not_of(" \t");
            const size_t last = value.find_last_not_of(" \t\r\n");
            // No reading of it needs more than an HTTP date's length.
            if (first != std::string::npos)
                session->retryAfter = value.substr(first, std::min<size_t>(last - first + 1, 64));
        }
        return length;
    }
    if (line == "\r\n" || line == "\n") {
        curl_easy_getinfo(session->easy, CURLINFO_RESPONSE_CODE, &head.code);
        if (AnnouncesClose(head))
            session->closeSeen = true;
        // The whole file where a part was asked for: not a byte of it is read.
        if (session->rangeAsked && head.code == 200) {
            session->wholeRefused = true;
            return 0;
        }
    }
    return length;
}

// Called before each request of a transfer is sent, on a new connection or a reused one.
int OnRequestReady(void* context, char* serverIp, char*, int serverPort, int localPort)
{
    auto* session = static_cast<CHttpSession*>(context);
    session->address = std::string(serverIp) + ":" + std::to_string(serverPort);
    auto& kept = session->keptConnections;
    auto found = kept.find(session->address);
    if (found != kept.end() && found->second.localPort != localPort)
        session->closeSeen = true;
    if (found == kept.end() && kept.size() >= size_t(session->keptLimit)) {
        // The client has closed the least recently used connection to make room: no server did.
        kept.erase(std::min_element(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
            return a.second.lastUse < b.second.lastUse;
        }));
    }
    kept[session->address] = {localPort, ++session->requestsSent};
    return CURL_PREREQFUNC_OK;
}

size_t OnBody(char* data, size_t size, size_t count, void* context)
{
    auto* session = static_cast<CHttpSession*>(context);
    size_t length = size * count;
    session->lastActivity = std::chrono::steady_clock::now();
    long code = 0;
    curl_easy_getinfo(session->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code != (session->rangeAsked ? 206 : 200)) {
        // Read to its end so that the connection can be kept, but not without bound.
        session->discarded += length;
        if (session->discarded > kMaxBodySize) {
            session->tooLarge = true;
            return 0;
        }
        return length;
    }
    if (session->body.size() + length > kMaxBodySize) {
        session->tooLarge = true;
        return 0;
    }
    session->body.insert(session->body.end(), data, data + length);
    return length;
}

// Failures in which the server broke off the connection, or gave no answer on it.
bool IsBrokenOff(CURLcode result)
{
    return result == CURLE_GOT_NOTHING || result == CURLE_RECV_ERROR || result == CURLE_PARTIAL_FILE ||
           result == CURLE_SEND_ERROR;
}

} // namespace

bool AnnouncesClose(const AnswerHead& head)
{
    bool hasBody = head.code >= 200 && head.code != 204 && head.code != 304;
    return head.closeAnnounced || (head.http10 && !head.keepAliveAnnounced) || (hasBody && !head.lengthKnown);
}

CHttpSession* OpenHttpSession(const std::atomic<int32_t>* abortFlag, bool oneConnection)
{
    auto* session = new CHttpSession;
    session->abortFlag = abortFlag;
    session->keptLimit = oneConnection ? 1 : kMaxKeptConnections;
    session->multi = curl_multi_init();
    session->easy = curl_easy_init();
    session->headers = curl_slist_append(nullptr, "Pragma: no-cache");
    if (!session->multi || !session->easy || !session->headers) {
        CloseHttpSession(session);
        return nullptr;
    }
    curl_multi_setopt(session->multi, CURLMOPT_MAXCONNECTS, session->keptLimit);
    // At its total the client closes the oldest idle connection before it opens another.
    if (oneConnection)
        curl_multi_setopt(session->multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 1L);
    CURL* easy = session->easy;
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, session->headers);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    // Configured tile sources may be reached over https; the built-in service's URLs are http.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReadBufferSize);
    // A kept connection is reused for as long as the server keeps it open; the client's
    // own age limit would otherwise close it and make the server look like it had.
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, 86400L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, session);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, session);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, OnRequestReady);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, session);
    // Proxies come from the usual environment variables, which the client reads by itself.
    return session;
}

void CloseHttpSession(CHttpSession* session)
{
    if (!session)
        return;
    if (session->easy)
        curl_easy_cleanup(session->easy);
    if (session->multi)
        curl_multi_cleanup(session->multi);
    curl_slist_free_all(session->headers);
    curl_slist_free_all(session->rangeHeaders);
    delete session;
}

void PrepareRequests(CHttpSession* session, const std::string& userAgent, int64_t modifiedSince)
{
    if (!session)
        return;
    curl_easy_setopt(session->easy, CURLOPT_USERAGENT, userAgent.c_str());
    curl_easy_setopt(session->easy, CURLOPT_TIMECONDITION,
                     modifiedSince > 0 ? long{CURL_TIMECOND_IFMODSINCE} : long{CURL_TIMECOND_NONE});
    curl_easy_setopt(session->easy, CURLOPT_TIMEVALUE_LARGE, static_cast<curl_off_t>(std::max<int64_t>(modifiedSince, 0)));
}

std::string UrlOrigin(const std::string& url)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return std::string();
    return url.substr(0, url.find_first_of("/?#", scheme + 3));
}

std::optional<ByteBuffer> FetchUrl(const std::string& url, CHttpSession* session, int32_t& status,
                                   int32_t& connectionClosed, int timeoutMs)
{
    status = 0;
    connectionClosed = 0;
    if (!session)
        return std::nullopt;
    if (url.empty()) {
        connectionClosed = session->connectionClosed.load(std::memory_order_relaxed);
        return std::nullopt;
    }
    timeoutMs = std::max(timeoutMs, 1);

    session->body.clear();
    session->discarded = 0;
    session->tooLarge = false;
    session->head = AnswerHead{};
    session->retryAfter.clear();
    session->etag.clear();
    session->contentRange.clear();
    session->wholeRefused = false;
    session->failure = FetchFailure::None;
    session->closeSeen = false;
    session->address.clear();
    session->origin = UrlOrigin(url);
    session->lastActivity = std::chrono::steady_clock::now();

    CURL* easy = session->easy;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // A redirect stays on the scheme the request began with: an https source is never read
    // over plain http, and an http URL goes on where it always went.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, url.rfind("https:", 0) == 0 ? "https" : "http");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeoutMs));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(session->limits.deadlineMs, 1)));
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, session->limits.lowSpeedBytes);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, session->limits.lowSpeedBytes > 0 ? session->limits.lowSpeedSeconds : 0L);

    bool done = false;
    bool silentTooLong = false;
    CURLcode result = CURLE_OK;
    if (curl_multi_add_handle(session->multi, easy) == CURLM_OK) {
        const auto timeout = std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int running = 0;
            if (curl_multi_perform(session->multi, &running) != CURLM_OK)
                break;
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(session->multi, &left)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                    done = true;
                    result = message->data.result;
                }
            }
            if (done)
                break;
            if (session->abortFlag && session->abortFlag->load(std::memory_order_relaxed) != 0)
                break;
            auto silent = std::chrono::steady_clock::now() - session->lastActivity;
            if (silent >= timeout) {
                silentTooLong = true;
                break;
            }
            auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(timeout - silent).count() + 1;
            int slice = static_cast<int>(std::min<long long>(remaining, kPollSliceMs));
            curl_multi_poll(session->multi, nullptr, 0, slice, nullptr);
        }
    }

    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    // Removing an unfinished transfer closes its connection: that close is ours, not the server's.
    curl_multi_remove_handle(session->multi, easy);

    bool serverClosed = session->closeSeen || (done && IsBrokenOff(result));
    // Only a whole answer on a connection the server keeps leaves that connection open.
    if (!session->address.empty() && (!done || result != CURLE_OK || serverClosed))
        session->keptConnections.erase(session->address);
    if (serverClosed)
        session->connectionClosed.store(1, std::memory_order_relaxed);
    connectionClosed = session->connectionClosed.load(std::memory_order_relaxed);

    // A server whose answer began is there, however slow the rest.
    if ((silentTooLong || (done && result == CURLE_OPERATION_TIMEDOUT)) && code <= 0)
        session->failure = FetchFailure::TimedOut;
    else if (done && result == CURLE_COULDNT_CONNECT)
        session->failure = FetchFailure::Refused;
    else if (done && (result == CURLE_COULDNT_RESOLVE_HOST || result == CURLE_COULDNT_RESOLVE_PROXY))
        session->failure = FetchFailure::NoSuchHost;
    else if (done && result != CURLE_OK && code <= 0)
        session->failure = FetchFailure::Other;

    std::optional<ByteBuffer> answer;
    if (done) {
        if (result == CURLE_OK) {
            status = static_cast<int32_t>(code);
            if (code == (session->rangeAsked ? 206 : 200))
                answer = std::move(session->body);
        } else if ((code != 200 || session->wholeRefused) && code > 0 && !session->tooLarge) {
            // The status line and head arrived whole; only an unused body was cut.
            status = static_cast<int32_t>(code);
        }
    }
    session->body = ByteBuffer();
    return answer;
}

bool ParseContentRange(const std::string& value, ContentRange& range)
{
    if (value.rfind("bytes ", 0) != 0)
        return false;
    const char* at = value.data() + 6;
    const char* end = value.data() + value.size();
    const auto number = [&](uint64_t& out, char stop) {
        auto [next, error] = std::from_chars(at, end, out);
        if (error != std::errc() || next == at || (stop != 0 && (next == end || *next != stop)))
            return false;
        at = next + (stop != 0 ? 1 : 0);
        return stop != 0 || next == end;
    };
    return number(range.first, '-') && number(range.last, '/') && number(range.total, 0) &&
           range.first <= range.last && range.last < range.total;
}

std::optional<ByteBuffer> FetchRange(const std::string& url, const ByteRange& range, CHttpSession* session,
                                     int32_t& status, int32_t& connectionClosed, int timeoutMs)
{
    status = 0;
    connectionClosed = 0;
    if (!session || range.length == 0)
        return std::nullopt;
    const std::string bytes = std::to_string(range.first) + "-" + std::to_string(range.first + range.length - 1);
    if (!session->rangeHeaders || session->rangeHeadersFor != range.ifRange) {
        curl_slist_free_all(session->rangeHeaders);
        session->rangeHeaders = nullptr;
        for (curl_slist* item = session->headers; item; item = item->next)
            session->rangeHeaders = curl_slist_append(session->rangeHeaders, item->data);
        if (!range.ifRange.empty())
            session->rangeHeaders = curl_slist_append(session->rangeHeaders, ("If-Range: " + range.ifRange).c_str());
        session->rangeHeadersFor = range.ifRange;
    }
    curl_easy_setopt(session->easy, CURLOPT_RANGE, bytes.c_str());
    curl_easy_setopt(session->easy, CURLOPT_HTTPHEADER, session->rangeHeaders);
    session->rangeAsked = true;
    std::optional<ByteBuffer> answer = FetchUrl(url, session, status, connectionClosed, timeoutMs);
    session->rangeAsked = false;
    curl_easy_setopt(session->easy, CURLOPT_RANGE, nullptr);
    curl_easy_setopt(session->easy, CURLOPT_HTTPHEADER, session->headers);
    return answer;
}
