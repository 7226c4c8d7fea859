#pragma once
// The HTTP server that gives other programs what is stored: the tiles of every served layer
// and the documents that describe them, read only, on a pool of event-driven threads.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "serve/serve_address.h"
#include "serve/served_catalog.h"

struct MHD_Daemon;
struct MHD_Connection;

// One thread per processor, at most 8.
unsigned DefaultServeThreads();

struct ServeOptions {
    ServeAddress address;
    // Threads, each watching its share of the connections; 0: DefaultServeThreads().
    unsigned threads = 0;
    // Connections open at once; a client beyond them is closed at once.
    unsigned maxConnections = 1000;
    // A connection that sends nothing, or takes nothing of its answer, for this long is closed.
    unsigned idleSeconds = 15;
    // Room for a request line and its headers; a longer request gets an error answer.
    size_t requestBytes = 16 * 1024;
};

class CTileServer {
public:
    // The catalogue outlives the server.
    explicit CTileServer(const CServedCatalog& catalog);
    ~CTileServer();
    CTileServer(const CTileServer&) = delete;
    CTileServer& operator=(const CTileServer&) = delete;

    // Listens and answers from now on; false, with the reason, when the address cannot be had.
    bool Start(const ServeOptions& options, std::string& error);
    // Closes every connection and waits for the threads; nothing when not serving.
    void Stop();
    bool Serving() const { return daemon != nullptr; }
    // The port listened on, and "http://host:port" without a '/' at the end.
    uint16_t Port() const { return port; }
    std::string BaseUrl() const;
    // Connections open at this moment.
    unsigned OpenConnections() const;

private:
    friend struct ServerCallbacks;
    // Queues the answer to a GET or HEAD; runs on the server's threads, several at once.
    bool AnswerRequest(MHD_Connection* connection, const char* url) const;

    const CServedCatalog& catalog;
    MHD_Daemon* daemon = nullptr;
    std::string host;
    uint16_t port = 0;
};
