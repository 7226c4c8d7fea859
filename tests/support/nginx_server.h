#pragma once
// nginx on a free loopback port, serving a folder as a static web server does: range requests,
// ETags and If-Range as any object store answers them; under /whole/ the same files from a
// server that answers every request with the whole file; and under /busy/ a server that answers
// 429 with "Retry-After: 120" to everything. Every request it answers is logged
// with its status, range, If-Range, user agent and the bytes sent.
//
//   NginxServer server("www");       // www/world.pmtiles is http://127.0.0.1:<port>/world.pmtiles
//   ... read from server.Url("/world.pmtiles") ...
//   EXPECT_EQ(server.WaitForRequests(3).size(), 3u);

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// Why nginx cannot run here, or empty when it can.
std::string NginxMissing();

struct LoggedRequest {
    std::string path;
    int status = 0;
    uint64_t bytesSent = 0;
    std::string range;     // the "Range" header, or empty
    std::string ifRange;   // the "If-Range" header, or empty
    std::string userAgent;
};

class NginxServer {
public:
    // Serves folder (relative to the working directory or absolute) until destroyed.
    explicit NginxServer(const std::string& folder);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    bool Running() const { return pid > 0; }
    uint16_t Port() const { return port; }
    // "http://127.0.0.1:<port>" followed by path.
    std::string Url(const std::string& path) const;

    // The requests logged so far, in the order answered.
    std::vector<LoggedRequest> Requests() const;
    // The requests once at least count are logged (nginx logs an answer just after sending it),
    // or those logged within a minute.
    std::vector<LoggedRequest> WaitForRequests(size_t count) const;
    // Forgets the requests logged so far.
    void ClearLog();

private:
    std::string root;
    uint16_t port = 0;
    pid_t pid = -1;
};
