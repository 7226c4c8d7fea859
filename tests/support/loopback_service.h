#pragma once
// A map service of the tests' own on a free loopback port. It speaks the three tile URL forms
// and is told, per test, how to answer: tiles from a folder or from memory, 404, an HTML page,
// 403, empty or tiny bodies, "Connection: close" every N requests, late answers, bodies that
// stall or break off part-way, no answer at all, redirects; or it serves a plain tree of files,
// as tile servers of the usual URL templates do. It records every request it receives and the
// most connections open to it at once.
//
//   LoopbackService service;
//   service.ServeFolder("tiles");                    // tiles/<type folder>/<zoom>/<y>/<x>.<ext>
//   service.SetAnswer({1, 0, 16, Map}, Answer::Html());
//   ... fetch from service.Url(...) or hand service.Endpoints() to the workers ...
//   EXPECT_EQ(service.RequestCount(), 2);

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download/download_worker.h"
#include "tiles/tile_key.h"

// One answer of the service.
struct Answer {
    int status = 200;
    std::string body;
    std::string contentType = "image/png";
    // Wait this long before sending anything (a late or a silent server).
    int delayMs = 0;
    // Send only this many bytes of the announced body, then hold the connection for stallMs
    // and drop it without the rest. npos sends the whole body.
    size_t stallAfter = std::string::npos;
    int stallMs = 0;
    // Send the body in pieces of trickleBytes with trickleMs of silence before each piece.
    size_t trickleBytes = 0;
    int trickleMs = 0;
    // Announce "Connection: close" with this answer.
    bool close = false;
    // Where the body stops (stallAfter), reset the connection rather than close it.
    bool reset = false;
    // Close the connection without answering at all.
    bool drop = false;
    // Sent as the "Location" header.
    std::string location;
    // Sent as the "Retry-After" header when not empty.
    std::string retryAfter;

    static Answer Tile(std::string bytes, std::string type = "image/png");
    static Answer NotFound();
    // 200 with an HTML page where a tile was expected.
    static Answer Html();
    static Answer Forbidden();
    static Answer Status(int status);
    // 200 with no body at all.
    static Answer Empty();
    // Nothing within ms (the request is held open that long).
    static Answer Silent(int ms = kLongHoldMs);
    // Half of the body, then nothing for ms, then the connection is dropped.
    static Answer StallMidBody(std::string bytes, int ms = kLongHoldMs);
    // Part of the body, then the connection breaks at once.
    static Answer CutMidBody(std::string bytes);
    // Part of the body, then the connection is reset (the client gets a reset, not an end).
    static Answer ResetMidBody(std::string bytes);
    // The whole body, a piece of bytes at a time, each after ms of silence.
    static Answer Trickle(std::string bytes, size_t bytesPerPiece, int ms);
    // The request is read, then the connection is closed without a byte of answer.
    static Answer Drop();
    // 302 to url.
    static Answer Redirect(std::string url);
    // A status other than 200 with a page of the given size.
    static Answer LargePage(int status, size_t size);
    // 429 or 503 with the given "Retry-After" (none when empty).
    static Answer SlowDown(int status, std::string retryAfter);
    // 304 with no body.
    static Answer NotModified();

    // Long holds end early when the service stops, so tests never wait on them.
    static constexpr int kLongHoldMs = 60000;
};

// What one received request asked for.
struct ServiceRequest {
    std::string target;     // path and query exactly as received
    std::string userAgent;  // the "User-Agent" header
    std::string pragma;     // the "Pragma" header
    std::string ifModifiedSince; // the "If-Modified-Since" header
    std::string range;      // the "Range" header
    std::chrono::steady_clock::time_point at; // when it arrived
    int remotePort = 0;     // the client's port: equal ports mean one kept connection
    int connection = 0;     // the connection it came over, numbered in the order accepted
    bool isTile = false;    // the target is one of the three URL forms
    TileKey key;            // the tile it names (the column as sent, so already wrapped)
};

class LoopbackService {
public:
    // Listens on address (127.0.0.1 or another loopback address) at onPort, or at a port the
    // system picks; answers 404 until told otherwise.
    explicit LoopbackService(std::string address = "127.0.0.1", int onPort = 0);
    // Stops listening, ends every held answer and joins the server's threads.
    ~LoopbackService();
    LoopbackService(const LoopbackService&) = delete;
    LoopbackService& operator=(const LoopbackService&) = delete;

    // Stops listening (connections are refused) and ends every held answer; Restart listens
    // again on the same port with the same answers.
    void Stop();
    void Restart();

    int Port() const { return port; }
    // "<address>:<port>"
    std::string Host() const;
    // "http://127.0.0.1:<port>" followed by target.
    std::string Url(const std::string& target) const;
    // Both endpoints on this service.
    ServiceEndpoints Endpoints() const;

    // Answers are looked for, in this order: the handler, an answer set for the key, a tile in
    // the folder, the fallback (404 unless set). Everything may be changed while running.
    void SetHandler(std::function<std::optional<Answer>(const ServiceRequest&)> handler);
    void SetAnswer(const TileKey& key, Answer answer);
    // Tiles as files laid out like the cache tree below folder: <folder>/<type>/<zoom>/<y>/<x>.<ext>.
    void ServeFolder(const std::string& folder);
    // Any other plain path ("/3/1/2.png", "/q/021.jpg") as the file of that name below folder;
    // a range request as a static web server answers it, with the part asked for.
    void ServeTree(const std::string& folder);
    void SetFallback(Answer answer);
    // Every n-th request (counted from the start) announces "Connection: close"; 0 never.
    void CloseEvery(int n);

    int RequestCount() const;
    std::vector<ServiceRequest> Requests() const;
    // Requests that named this tile.
    int RequestCountFor(const TileKey& key) const;
    // The most requests that were being answered at one time (from arrival until the
    // answer's head and body were handed to the connection).
    int MostAtOnce() const;
    // From now on, counts the connections open to the service's port at each accept, from the
    // accept until the client closed its end; services on one port at two loopback addresses,
    // the two hosts of one source, count together. Each count reads the system's table of TCP
    // sockets, which takes its time: only tests that ask for the count pay for it.
    void CountConnectionsOpen();
    // The most connections counted open at one time; 0 before counting.
    int MostConnectionsOpen() const;

    // Decodes one of the three URL forms; false for any other target.
    static bool ParseTileTarget(const std::string& target, TileKey& key);

private:
    struct Server;

    void Listen(int onPort);
    Answer Choose(const ServiceRequest& request, int number);
    // Sleeps up to ms, less when the service stops.
    void Hold(int ms);

    std::unique_ptr<Server> server;
    std::thread listener;
    std::atomic<bool> listening{false};
    std::string address;
    int port = 0;

    mutable std::mutex mutex;
    std::condition_variable stopping;
    bool stopped = false;
    std::function<std::optional<Answer>(const ServiceRequest&)> handler;
    std::map<TileKey, Answer> answers;
    std::string folder;
    std::string treeFolder;
    Answer fallback;
    int closeEvery = 0;
    std::vector<ServiceRequest> requests;
    int atOnce = 0;
    int mostAtOnce = 0;
    int mostConnectionsOpen = 0;
    std::atomic<bool> countingConnections{false};
    // Connections accepted, across restarts of the server.
    std::atomic<int> connectionsAccepted{0};
};
