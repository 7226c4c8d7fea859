#include "support/loopback_service.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <netinet/in.h>
#include <sys/socket.h>

#include <httplib.h>

// The server library is built without ThreadSanitizer: its own memory accesses reach the
// sanitizer only through the C library's interceptors, without the synchronisation around
// them, and would be reported as races. The tests' code and the program's are still checked.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libcpp-httplib.so\n";
}

Answer Answer::Tile(std::string bytes, std::string type)
{
    Answer answer;
    answer.body = std::move(bytes);
    answer.contentType = std::move(type);
    return answer;
}

Answer Answer::NotFound()
{
    Answer answer;
    answer.status = 404;
    answer.body = "<html><body>Not Found</body></html>";
    answer.contentType = "text/html";
    return answer;
}

Answer Answer::Html()
{
    Answer answer;
    answer.body = "<html><head><title>Sorry</title></head><body>We are sorry, but we cannot process your "
                  "request right now.</body></html>";
    answer.contentType = "text/html";
    return answer;
}

Answer Answer::Forbidden()
{
    Answer answer = Html();
    answer.status = 403;
    return answer;
}

Answer Answer::Status(int status)
{
    Answer answer;
    answer.status = status;
    answer.body = "<html><body>Status " + std::to_string(status) + "</body></html>";
    answer.contentType = "text/html";
    return answer;
}

Answer Answer::Empty()
{
    return Answer{};
}

Answer Answer::Silent(int ms)
{
    Answer answer;
    answer.delayMs = ms;
    answer.body = "late";
    return answer;
}

Answer Answer::StallMidBody(std::string bytes, int ms)
{
    Answer answer = Tile(std::move(bytes));
    answer.stallAfter = answer.body.size() / 2;
    answer.stallMs = ms;
    return answer;
}

Answer Answer::CutMidBody(std::string bytes)
{
    Answer answer = Tile(std::move(bytes));
    answer.stallAfter = answer.body.size() / 2;
    answer.stallMs = 0;
    return answer;
}

Answer Answer::ResetMidBody(std::string bytes)
{
    Answer answer = CutMidBody(std::move(bytes));
    answer.reset = true;
    return answer;
}

Answer Answer::Trickle(std::string bytes, size_t bytesPerPiece, int ms)
{
    Answer answer = Tile(std::move(bytes));
    answer.trickleBytes = std::max<size_t>(bytesPerPiece, 1);
    answer.trickleMs = ms;
    return answer;
}

Answer Answer::Drop()
{
    Answer answer;
    answer.drop = true;
    return answer;
}

Answer Answer::Redirect(std::string url)
{
    Answer answer = Status(302);
    answer.location = std::move(url);
    return answer;
}

Answer Answer::LargePage(int status, size_t size)
{
    Answer answer = Status(status);
    answer.body.resize(size, ' ');
    return answer;
}

Answer Answer::SlowDown(int status, std::string retryAfter)
{
    Answer answer = Status(status);
    answer.retryAfter = std::move(retryAfter);
    return answer;
}

Answer Answer::NotModified()
{
    Answer answer;
    answer.status = 304;
    return answer;
}

// The server, with the listening socket in reach so that its backlog can be raised:
// eight workers connecting at once must not have a connection attempt dropped.
struct LoopbackService::Server : httplib::Server {
    int ListeningSocket() const { return svr_sock_; }
};

namespace {

int SocketPort(int fd, bool peer)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int got = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                   : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return got == 0 && address.sin_family == AF_INET ? ntohs(address.sin_port) : -1;
}

// The server's end of the connection from the client's port, or -1; the descriptor stays the
// server library's to close.
int ConnectionSocket(int serverPort, int clientPort)
{
    for (int fd = 3; fd < 4096; ++fd)
        if (SocketPort(fd, false) == serverPort && SocketPort(fd, true) == clientPort)
            return fd;
    return -1;
}

// Disconnecting a connected TCP socket aborts it: the client gets a reset, not an end.
void ResetConnection(int serverPort, int clientPort)
{
    int fd = ConnectionSocket(serverPort, clientPort);
    if (fd < 0)
        return;
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    connect(fd, &none, sizeof none);
}

// Ends every connection the server has accepted on its port; the descriptors stay the server
// library's to close.
void ShutDownConnections(int serverPort)
{
    for (int fd = 3; fd < 4096; ++fd)
        if (SocketPort(fd, false) == serverPort && SocketPort(fd, true) > 0)
            shutdown(fd, SHUT_RDWR);
}

// The connections to serverPort on a loopback address that their clients have not closed, as
// the system's table of TCP sockets tells, without touching the server's sockets. The client's
// end of each is in the table too (the client is on this machine): a connection counts while
// both ends are established, the client's leaving that state in its own close, the server's
// only once the close has reached it. Servers on one port at several loopback addresses count
// together.
int OpenConnections(int serverPort)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the column names
    // Each established end as "local remote", both as the table writes them.
    std::set<std::string> serverEnds, clientEnds;
    while (std::getline(table, line)) {
        char local[9] = {}, remote[9] = {};
        unsigned localPort = 0, remotePort = 0, state = 0;
        // "  12: 0100007F:1F41 0100007F:A2C4 01 ...": addresses as hex bytes, lowest first.
        if (std::sscanf(line.c_str(), " %*d: %8[0-9A-Fa-f]:%x %8[0-9A-Fa-f]:%x %x", local, &localPort, remote,
                        &remotePort, &state) != 5 ||
            state != 0x01) // established
            continue;
        const bool loopback = std::strlen(local) == 8 && std::strtoul(local + 6, nullptr, 16) == 127;
        const std::string localEnd = std::string(local) + ":" + std::to_string(localPort);
        const std::string remoteEnd = std::string(remote) + ":" + std::to_string(remotePort);
        if (loopback && int(localPort) == serverPort)
            serverEnds.insert(localEnd + " " + remoteEnd);
        else if (int(remotePort) == serverPort)
            clientEnds.insert(remoteEnd + " " + localEnd);
    }
    int open = 0;
    for (const std::string& end : serverEnds)
        open += clientEnds.count(end) > 0 ? 1 : 0;
    return open;
}

// The server runs all requests of a connection in the task the connection was accepted into,
// so a number given to the task names the connection. A port does not: loopback reuses the
// ports of closed connections at once.
thread_local int currentConnection = 0;

class NumberingQueue : public httplib::TaskQueue {
public:
    NumberingQueue(std::atomic<int>& accepted, std::function<void()> onAccepted)
        : pool(64), accepted(accepted), onAccepted(std::move(onAccepted))
    {
    }
    // Called by the accepting thread as soon as a connection is accepted.
    void enqueue(std::function<void()> task) override
    {
        onAccepted();
        pool.enqueue([task = std::move(task), number = ++accepted] {
            currentConnection = number;
            task();
        });
    }
    void shutdown() override { pool.shutdown(); }

private:
    httplib::ThreadPool pool;
    std::atomic<int>& accepted;
    std::function<void()> onAccepted;
};

// A path of letters, digits, '/', '.', '-' and '_' that climbs out of no folder.
bool IsPlainTarget(const std::string& target)
{
    if (target.empty() || target[0] != '/' || target.find("..") != std::string::npos)
        return false;
    for (char c : target)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '.' && c != '-' && c != '_')
            return false;
    return true;
}

} // namespace

LoopbackService::LoopbackService(std::string onAddress, int onPort) : address(std::move(onAddress))
{
    fallback = Answer::NotFound();
    Listen(onPort);
}

void LoopbackService::Listen(int onPort)
{
    server = std::make_unique<Server>();
    // One thread per open connection: room for many workers, sessions replaced at back-offs,
    // and held answers that have not yet ended.
    server->new_task_queue = [this] {
        return new NumberingQueue(connectionsAccepted, [this] {
            if (!countingConnections.load())
                return;
            int open = OpenConnections(port);
            // A connection a client is closing as it opens the next may still be listed as
            // established by a busy system, while one the client keeps stays: a new most is
            // counted again a moment later, the lower count holding.
            if (open > MostConnectionsOpen()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                open = std::min(open, OpenConnections(port));
            }
            std::lock_guard<std::mutex> guard(mutex);
            mostConnectionsOpen = std::max(mostConnectionsOpen, open);
        });
    };
    server->set_keep_alive_max_count(1000000);
    server->set_keep_alive_timeout(60);
    server->set_tcp_nodelay(true);
    server->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        ServiceRequest request;
        request.target = req.target;
        request.userAgent = req.get_header_value("User-Agent");
        request.pragma = req.get_header_value("Pragma");
        request.ifModifiedSince = req.get_header_value("If-Modified-Since");
        request.range = req.get_header_value("Range");
        request.at = std::chrono::steady_clock::now();
        request.remotePort = req.remote_port;
        request.connection = currentConnection;
        request.isTile = ParseTileTarget(req.target, request.key);
        int number;
        {
            std::lock_guard<std::mutex> guard(mutex);
            requests.push_back(request);
            number = static_cast<int>(requests.size());
            mostAtOnce = std::max(mostAtOnce, ++atOnce);
        }
        // Counted as answered once the handler returns: the client sees the end of the answer
        // only after that, so the count never exceeds the transfers the client has open.
        struct Leave {
            LoopbackService* service;
            ~Leave()
            {
                std::lock_guard<std::mutex> guard(service->mutex);
                --service->atOnce;
            }
        } leave{this};
        Answer answer = Choose(request, number);
        if (answer.delayMs > 0)
            Hold(answer.delayMs);
        if (answer.drop) {
            // What the library then writes goes nowhere.
            shutdown(ConnectionSocket(port, req.remote_port), SHUT_RDWR);
            return;
        }
        res.status = answer.status;
        if (answer.close)
            res.set_header("Connection", "close");
        if (!answer.location.empty())
            res.set_header("Location", answer.location);
        if (!answer.retryAfter.empty())
            res.set_header("Retry-After", answer.retryAfter);
        if (answer.stallAfter >= answer.body.size() && answer.trickleBytes == 0) {
            res.set_content(answer.body, answer.contentType.c_str());
            return;
        }
        auto body = std::make_shared<std::string>(std::move(answer.body));
        size_t stallAfter = std::min(answer.stallAfter, body->size());
        res.set_content_provider(
            body->size(), answer.contentType.c_str(),
            [this, body, stallAfter, answer, client = req.remote_port](size_t offset, size_t length,
                                                                       httplib::DataSink& sink) {
                if (offset >= stallAfter) {
                    Hold(answer.stallMs);
                    if (answer.reset)
                        ResetConnection(port, client);
                    return false; // drops the connection without the rest
                }
                size_t piece = std::min(length, stallAfter - offset);
                if (answer.trickleBytes > 0) {
                    Hold(answer.trickleMs);
                    piece = std::min(piece, answer.trickleBytes);
                }
                sink.write(body->data() + offset, piece);
                return true;
            });
    });
    if (onPort == 0) {
        port = server->bind_to_any_port(address);
        if (port <= 0)
            throw std::runtime_error("loopback service: no free port");
    } else if (server->bind_to_port(address, onPort)) {
        port = onPort;
    } else {
        throw std::runtime_error("loopback service: port taken");
    }
    ::listen(server->ListeningSocket(), SOMAXCONN);
    listening.store(true);
    listener = std::thread([this] {
        server->listen_after_bind();
        listening.store(false);
    });
    // stop() is only heard once the accept loop runs.
    for (int i = 0; i < 5000 && !server->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackService::~LoopbackService()
{
    Stop();
}

void LoopbackService::Stop()
{
    if (!server)
        return;
    {
        std::lock_guard<std::mutex> guard(mutex);
        stopped = true;
    }
    stopping.notify_all();
    server->stop();
    // Kept connections would hold the server's threads until they time out.
    while (listening.load()) {
        ShutDownConnections(port);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    listener.join();
    server.reset();
}

void LoopbackService::Restart()
{
    if (server)
        return;
    {
        std::lock_guard<std::mutex> guard(mutex);
        stopped = false;
    }
    Listen(port);
}

std::string LoopbackService::Host() const
{
    return address + ":" + std::to_string(port);
}

std::string LoopbackService::Url(const std::string& target) const
{
    return "http://" + Host() + target;
}

ServiceEndpoints LoopbackService::Endpoints() const
{
    ServiceEndpoints endpoints;
    endpoints.mapHost = Host();
    endpoints.satelliteHost = Host();
    return endpoints;
}

void LoopbackService::SetHandler(std::function<std::optional<Answer>(const ServiceRequest&)> newHandler)
{
    std::lock_guard<std::mutex> guard(mutex);
    handler = std::move(newHandler);
}

void LoopbackService::SetAnswer(const TileKey& key, Answer answer)
{
    std::lock_guard<std::mutex> guard(mutex);
    answers[key] = std::move(answer);
}

void LoopbackService::ServeFolder(const std::string& newFolder)
{
    std::lock_guard<std::mutex> guard(mutex);
    folder = newFolder;
}

void LoopbackService::ServeTree(const std::string& newFolder)
{
    std::lock_guard<std::mutex> guard(mutex);
    treeFolder = newFolder;
}

void LoopbackService::SetFallback(Answer answer)
{
    std::lock_guard<std::mutex> guard(mutex);
    fallback = std::move(answer);
}

void LoopbackService::CloseEvery(int n)
{
    std::lock_guard<std::mutex> guard(mutex);
    closeEvery = n;
}

int LoopbackService::RequestCount() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return static_cast<int>(requests.size());
}

std::vector<ServiceRequest> LoopbackService::Requests() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return requests;
}

int LoopbackService::RequestCountFor(const TileKey& key) const
{
    std::lock_guard<std::mutex> guard(mutex);
    return static_cast<int>(std::count_if(requests.begin(), requests.end(),
                                          [&](const ServiceRequest& r) { return r.isTile && r.key == key; }));
}

int LoopbackService::MostAtOnce() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return mostAtOnce;
}

void LoopbackService::CountConnectionsOpen()
{
    countingConnections.store(true);
}

int LoopbackService::MostConnectionsOpen() const
{
    std::lock_guard<std::mutex> guard(mutex);
    return mostConnectionsOpen;
}

Answer LoopbackService::Choose(const ServiceRequest& request, int number)
{
    std::function<std::optional<Answer>(const ServiceRequest&)> chosenHandler;
    std::optional<Answer> answer;
    std::string tileFolder, tree;
    int every;
    {
        std::lock_guard<std::mutex> guard(mutex);
        chosenHandler = handler;
        every = closeEvery;
        if (request.isTile) {
            auto found = answers.find(request.key);
            if (found != answers.end())
                answer = found->second;
        }
        tileFolder = folder;
        tree = treeFolder;
    }
    std::optional<Answer> handled;
    if (chosenHandler)
        handled = chosenHandler(request);
    if (handled)
        answer = std::move(handled);
    if (!answer && request.isTile && !tileFolder.empty()) {
        const TileKey& key = request.key;
        std::string path = tileFolder + "/" + TypeFolder(key.type) + "/" + std::to_string(key.zoom) + "/" +
                           std::to_string(key.y) + "/" + std::to_string(key.x) + "." + TypeExtension(key.type);
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::ostringstream bytes;
            bytes << in.rdbuf();
            answer = Answer::Tile(bytes.str(), key.type == Satellite ? "image/jpeg" : "image/png");
        }
    }
    if (!answer && !request.isTile && !tree.empty() && IsPlainTarget(request.target)) {
        std::ifstream in(tree + request.target, std::ios::binary);
        if (in) {
            std::ostringstream bytes;
            bytes << in.rdbuf();
            const bool jpeg = request.target.size() > 4 && request.target.substr(request.target.size() - 4) == ".jpg";
            answer = Answer::Tile(bytes.str(), jpeg ? "image/jpeg" : "image/png");
            // The server library cuts the part out of the body and names it.
            if (!request.range.empty())
                answer->status = 206;
        }
    }
    if (!answer) {
        std::lock_guard<std::mutex> guard(mutex);
        answer = fallback;
    }
    if (every > 0 && number % every == 0)
        answer->close = true;
    return *answer;
}

void LoopbackService::Hold(int ms)
{
    std::unique_lock<std::mutex> guard(mutex);
    stopping.wait_for(guard, std::chrono::milliseconds(ms), [this] { return stopped; });
}

bool LoopbackService::ParseTileTarget(const std::string& target, TileKey& key)
{
    int x = 0, y = 0, zoom = 0;
    char check[160];
    for (int type : {Map, Hybrid}) {
        const char* form = type == Map ? "/mt?n=404&v=w2.52&x=%d&y=%d&zoom=%d" : "/mt?n=404&v=w2t.53&x=%d&y=%d&zoom=%d";
        if (std::sscanf(target.c_str(), form, &x, &y, &zoom) != 3)
            continue;
        // Only the exact form counts: no signs, padding or trailing text.
        std::snprintf(check, sizeof check, form, x, y, zoom);
        if (target != check)
            continue;
        key = TileKey{x, y, zoom, type};
        return true;
    }
    const std::string prefix = "/kh?n=404&v=17&t=t";
    if (target.compare(0, prefix.size(), prefix) != 0)
        return false;
    std::string letters = target.substr(prefix.size());
    if (letters.size() > static_cast<size_t>(kMaxZoom - kMinZoom))
        return false;
    x = 0;
    y = 0;
    for (char letter : letters) {
        int bitX, bitY;
        switch (letter) {
        case 'q': bitX = 0; bitY = 0; break;
        case 'r': bitX = 1; bitY = 0; break;
        case 't': bitX = 0; bitY = 1; break;
        case 's': bitX = 1; bitY = 1; break;
        default: return false;
        }
        x = x * 2 + bitX;
        y = y * 2 + bitY;
    }
    key = TileKey{x, y, kMaxZoom - static_cast<int>(letters.size()), Satellite};
    return true;
}
