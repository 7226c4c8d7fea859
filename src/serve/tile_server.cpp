/*
 * Answers HTTP requests for tiles and documents through libmicrohttpd. Start opens the listening
 * socket and a pool of threads, which call ServerCallbacks::Answer; once a request is complete it
 * goes on to AnswerRequest, which parses the path and queues a tile, a document or a short text.
 * The answers are made from the catalogue, which is only read, so the threads share it without a
 * lock here. Stop ends the threads and must come before the server or its catalogue goes away.
 */
#include "serve/tile_server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <microhttpd.h>
#include <thread>

#include "serve/served_documents.h"
#include "serve/served_request.h"
#include "serve/validators.h"

namespace {

// What a source that never goes stale is kept for: a year, as long as HTTP caches keep anything.
constexpr int64_t kNeverStaleSeconds = 365 * 86400;

// Answers of fixed text for what is not served.
bool QueueText(MHD_Connection* connection, unsigned status, const char* text)
{
    // With MHD_RESPMEM_PERSISTENT the library neither copies nor frees the text, so callers must
    // pass string literals or text that lives as long. The cast is there because the parameter is
    // not const; the text is not written to.
    MHD_Response* response =
        MHD_create_response_from_buffer(std::strlen(text), const_cast<char*>(text), MHD_RESPMEM_PERSISTENT);
    if (!response)
        return false;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    const bool queued = MHD_queue_response(connection, status, response) == MHD_YES;
    // This gives up our own reference. A queued response holds another until it has been sent.
    MHD_destroy_response(response);
    return queued;
}

// The answer takes the string and frees it when it has been sent.
MHD_Response* ResponseOwning(std::string&& body)
{
    // The string moves to the heap because the response is sent after the caller has returned.
    auto* owned = new std::string(std::move(body));
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        owned->size(), owned->data(), [](void* cls) { delete static_cast<std::string*>(cls); }, owned);
    // Without a response the free callback will not run, so the string is freed here.
    if (!response)
        delete owned;
    return response;
}

bool QueueDocument(MHD_Connection* connection, std::string&& body, const char* mediaType)
{
    MHD_Response* response = ResponseOwning(std::move(body));
    if (!response)
        return false;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, mediaType);
    // The client may keep the document but has to ask again before reusing it. The next header
    // lets scripts of web maps from other origins read it.
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-cache");
    MHD_add_response_header(response, MHD_HTTP_HEADER_ACCESS_CONTROL_ALLOW_ORIGIN, "*");
    const bool queued = MHD_queue_response(connection, MHD_HTTP_OK, response) == MHD_YES;
    MHD_destroy_response(response);
    return queued;
}

// Null when the request has no such header, which callers must allow for.
const char* Header(MHD_Connection* connection, const char* name)
{
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

// A Host header that names a host and port and nothing else, fit to go into the documents.
bool IsPlainHost(const char* host)
{
    const size_t n = host ? std::strlen(host) : 0;
    if (n == 0 || n > 255)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (!IsHostChar(host[i]) && host[i] != ':' && host[i] != '[' && host[i] != ']')
            return false;
    return true;
}

// Looks the tile up, then answers 200 with its bytes or 304 without them if the client's copy
// still holds. The request must be of kind Tile, as its layer is used without a check.
bool QueueTile(MHD_Connection* connection, const CServedCatalog& catalog, const ServedRequest& request)
{
    const ServedLayer& layer = *request.layer;
    const TileSource* source = &catalog.SourceOf(layer);
    const CTileStore& store = catalog.StoreOf(layer);
    // What the view would never read from its cache is not served either.
    StoredTile tile;
    if (!SourceCovers(*source, request.key.x, request.key.y, request.key.zoom))
        return QueueText(connection, MHD_HTTP_NOT_FOUND, "outside what the source serves\n");
    if (!store.ReadStoredTile(request.key, tile))
        return QueueText(connection, MHD_HTTP_NOT_FOUND,
                         store.MarkerExists(request.key) ? "the tile's server has no such tile\n" : "tile not held\n");

    // An entity tag is quoted in HTTP, and StillValid compares it in that form.
    const std::string etag = "\"" + tile.tag + "\"";
    const std::string modified = HttpDate(tile.modified);
    // Seven days become 604800 seconds; 0 or less means the source never goes stale. The cast
    // makes the product 64 bits wide.
    const int64_t maxAge = source->maxAgeDays > 0 ? int64_t{source->maxAgeDays} * 86400 : kNeverStaleSeconds;
    const std::string cacheControl = "public, max-age=" + std::to_string(maxAge);
    const bool notModified =
        StillValid(Header(connection, MHD_HTTP_HEADER_IF_NONE_MATCH), Header(connection, MHD_HTTP_HEADER_IF_MODIFIED_SINCE),
                   etag, tile.modified);
    // The bytes are moved out of tile, not copied; its tag and time have been used by now.
    MHD_Response* response = notModified ? MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT)
                                         : ResponseOwning(std::move(tile.bytes));
    if (!response)
        return false;
    if (!notModified)
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, ServedMediaType(*source, layer.type));
    // These headers also go with a 304, so that the client can renew the lifetime of the copy it
    // holds.
    MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, etag.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_LAST_MODIFIED, modified.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, cacheControl.c_str());
    MHD_add_response_header(response, MHD_HTTP_HEADER_ACCESS_CONTROL_ALLOW_ORIGIN, "*");
    const bool queued =
        MHD_queue_response(connection, notModified ? MHD_HTTP_NOT_MODIFIED : MHD_HTTP_OK, response) == MHD_YES;
    MHD_destroy_response(response);
    return queued;
}

} // namespace

// The library takes a plain function pointer, so the callback is static and finds its server
// through cls, which Start sets to this.
struct ServerCallbacks {
    // Called once the headers are in, then for each piece of a body, then once more at its end.
    // A GET or HEAD is answered at the end, so that the connection stays open for the next
    // request; any other method at once, which closes the connection without reading its body.
    static MHD_Result Answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                             const char* /*version*/, const char* /*upload*/, size_t* uploadSize, void** state)
    {
        // Just its address matters, as a mark in *state that the headers call has been made. The
        // value is neither read nor written, so all threads can share it.
        static int headersSeen;
        const bool read = std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 || std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
        if (!read)
            return QueueText(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET and HEAD are answered\n") ? MHD_YES : MHD_NO;
        if (*state != &headersSeen) {
            *state = &headersSeen;
            // Returning yes with no answer queued makes the library go on to the body or the end
            // of the request.
            return MHD_YES;
        }
        if (*uploadSize != 0) {
            *uploadSize = 0; // a body nobody asked for
            // Setting the size to 0 reports the piece as used up; the library then goes on to the
            // next.
            return MHD_YES;
        }
        // For HEAD the library sends the headers and leaves out the body, so both methods take the
        // same path.
        return static_cast<const CTileServer*>(cls)->AnswerRequest(connection, url) ? MHD_YES : MHD_NO;
    }
};

unsigned DefaultServeThreads()
{
    // hardware_concurrency may return 0 when the count is unknown, which becomes 1; 32 becomes 8.
    return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

// A catalogue cannot be copied, so the server refers to the caller's, which must outlive it.
CTileServer::CTileServer(const CServedCatalog& catalog) : catalog(catalog) {}

CTileServer::~CTileServer()
{
    Stop();
}

bool CTileServer::Start(const ServeOptions& options, std::string& error)
{
    // A running server is stopped first, so after a failed Start nothing is listening.
    Stop();
    // Large and aligned enough for either address family, and zeroed so that fields not set below
    // are 0.
    sockaddr_storage address{};
    // A numeric IPv6 address has a colon in it and an IPv4 one has none.
    const bool v6 = options.address.host.find(':') != std::string::npos;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(options.address.port);
        if (inet_pton(AF_INET6, options.address.host.c_str(), &a->sin6_addr) != 1) {
            error = "not an IPv6 address: " + options.address.host;
            return false;
        }
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(options.address.port);
        if (inet_pton(AF_INET, options.address.host.c_str(), &a->sin_addr) != 1) {
            error = "not an IPv4 address: " + options.address.host;
            return false;
        }
    }
    const unsigned threads = options.threads > 0 ? options.threads : DefaultServeThreads();
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
    if (v6)
        flags |= MHD_USE_IPv6;
    // The pool's threads live from here to MHD_stop_daemon in Stop, each answering the
    // connections it accepted.
    daemon = MHD_start_daemon(flags, options.address.port, nullptr, nullptr, &ServerCallbacks::Answer,
                              const_cast<CTileServer*>(this), MHD_OPTION_SOCK_ADDR, &address,
                              MHD_OPTION_THREAD_POOL_SIZE, threads, MHD_OPTION_CONNECTION_LIMIT,
                              options.maxConnections, MHD_OPTION_CONNECTION_TIMEOUT, options.idleSeconds,
                              MHD_OPTION_CONNECTION_MEMORY_LIMIT, options.requestBytes, MHD_OPTION_STRICT_FOR_CLIENT,
                              1, MHD_OPTION_END);
    if (!daemon) {
        error = "cannot listen on " + UrlHost(options.address.host) + ":" + std::to_string(options.address.port) +
                ": " + std::strerror(errno);
        return false;
    }
    // With port 0 the system picks a free one, so the library is asked which it was. BaseUrl needs
    // the real number.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    port = info ? info->port : options.address.port;
    host = options.address.host;
    return true;
}

void CTileServer::Stop()
{
    if (daemon)
        MHD_stop_daemon(daemon);
    // Cleared so that a second Stop, such as the destructor's after an explicit one, does nothing.
    daemon = nullptr;
}

std::string CTileServer::BaseUrl() const
{
    return "http://" + UrlHost(host) + ":" + std::to_string(port);
}

unsigned CTileServer::OpenConnections() const
{
    const MHD_DaemonInfo* info = daemon ? MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS) : nullptr;
    return info ? info->num_connections : 0;
}

bool CTileServer::AnswerRequest(MHD_Connection* connection, const char* url) const
{
    const ServedRequest request = ParseRequestPath(url, catalog);
    const char* hostHeader = Header(connection, MHD_HTTP_HEADER_HOST);
    // Documents repeat the host the client itself used, so their links work under that name. A
    // missing or unusual Host header falls back to the listening address.
    const std::string baseUrl = IsPlainHost(hostHeader) ? std::string("http://") + hostHeader : BaseUrl();
    switch (request.kind) {
    case RequestKind::Tile:
        return QueueTile(connection, catalog, request);
    case RequestKind::TileJson:
        return QueueDocument(connection, TileJsonDocument(catalog, *request.layer, baseUrl), "application/json");
    case RequestKind::Capabilities:
        return QueueDocument(connection, CapabilitiesDocument(catalog, baseUrl), "application/xml");
    case RequestKind::Index:
        return QueueDocument(connection, IndexPage(catalog, baseUrl), "text/html; charset=utf-8");
    case RequestKind::Unknown:
        break;
    }
    return QueueText(connection, MHD_HTTP_NOT_FOUND, "not found\n");
}
