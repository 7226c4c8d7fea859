// Any bytes as the service's answer on the wire: the HTTP session reads them from a loopback
// server of this target's own, and the worker's classification and storing act on what it
// returns. Nothing may crash or hang, a body comes back only with status 200, and what is
// stored is exactly that body, inside the working folder.
//
// Input: byte 0 picks the map type, the rest is sent as the whole answer, after which the
// server closes the connection. Every connection the client makes, redirected ones included,
// reaches this server.

#include <arpa/inet.h>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include <curl/curl.h>

#include "download/download_worker.h"

namespace fs = std::filesystem;

namespace {

int listener = -1;
int port = 0;
std::mutex answerLock;
std::string answer;

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// Reads the request head, sends the current answer whole and closes.
void Serve()
{
    for (;;) {
        int connection = accept(listener, nullptr, nullptr);
        if (connection < 0)
            continue;
        timeval wait{0, 200000};
        setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            ssize_t n = recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<size_t>(n));
        }
        std::string bytes;
        {
            std::lock_guard<std::mutex> guard(answerLock);
            bytes = answer;
        }
        size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
        shutdown(connection, SHUT_WR);
        while (recv(connection, buffer, sizeof buffer, 0) > 0) {
        }
        close(connection);
    }
}

std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::signal(SIGPIPE, SIG_IGN);
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        __builtin_trap();
    port = ntohs(address.sin_port);
    std::thread(Serve).detach();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static CTileStore store;
    fs::remove_all("cache");
    {
        std::lock_guard<std::mutex> guard(answerLock);
        answer.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    }
    const TileKey key{5, 3, 14, data[0] % kMapTypeCount};
    ServiceEndpoints endpoints;
    endpoints.mapHost = endpoints.satelliteHost = "127.0.0.1:" + std::to_string(port);

    CHttpSession* session = OpenHttpSession();
    Check(session != nullptr);
    // A redirection to any other host lands here too: fuzzing never leaves the machine.
    curl_slist* connectTo = curl_slist_append(nullptr, ("::127.0.0.1:" + std::to_string(port)).c_str());
    curl_easy_setopt(session->easy, CURLOPT_CONNECT_TO, connectTo);
    int32_t status = -1;
    int32_t connectionClosed = -1;
    std::optional<ByteBuffer> body = FetchUrl(TileUrl(key, endpoints), session, status, connectionClosed, 2000);
    CloseHttpSession(session);
    curl_slist_free_all(connectTo);

    Check(connectionClosed == 0 || connectionClosed == 1);
    Check(!body || status == 200);
    Check(!body || body->size() <= kMaxBodySize);
    const std::optional<ByteBuffer> fetched = body;
    const FetchOutcome outcome = StoreAnswer(store, key, body, status);
    const std::string tilePath = TilePath(key);
    switch (outcome) {
    case FetchOutcome::Stored: {
        const std::string stored = Read(tilePath);
        Check(fetched && stored.size() == fetched->size() &&
              std::memcmp(stored.data(), fetched->data(), stored.size()) == 0);
        break;
    }
    case FetchOutcome::Missing:
        Check(fs::is_regular_file(MarkerPath(key)) && !fs::exists(tilePath));
        break;
    case FetchOutcome::Failed:
        Check(store.retrySet.Contains(key) && !fs::exists("cache"));
        break;
    case FetchOutcome::Unwritten:
        Check(store.writeFailures.Count() > 0 && !fs::exists(tilePath));
        break;
    }
    for (auto& entry : fs::directory_iterator("."))
        Check(entry.path().filename() == "cache");

    TileKey drained;
    while (store.retrySet.PopFirst(drained)) {
    }
    return 0;
}
