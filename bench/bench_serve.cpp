// Serving tiles to other programs under load: the real program (tilestash --serve) against
// nginx serving the same tiles as plain files from the same cache tree, and against the same
// lookups behind cpp-httplib (the HTTP library of the bundled map service, one connection per
// thread), the choice the server's library was made by. Each is loaded by wrk with 100
// connections on loopback for the same time, asking for tiles in the same random order; the
// figures are requests per second and the 99th-percentile latency, the medians of three runs
// taken in turn with nginx's, as ratios to nginx's, and the serving program's memory before and
// after its runs.
//
//   bench_serve [seconds per run, default 10]

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixtures/bench_tree.h"
#include "serve/served_catalog.h"
#include "serve/served_request.h"
#include "serve/tile_server.h"
#include "serve/validators.h"
#include "support/child_program.h"
#include "support/http_raw.h"
#include "support/temp_folder.h"

namespace {

constexpr int kTiles = 20000;     // zoom 8, 250 to a row, 7-9 KB each
constexpr int kConnections = 100;
constexpr int kLoadThreads = 4;
constexpr int kRounds = 3;

struct Load {
    double requestsPerSecond = 0;
    double p99Ms = 0;
    double p50Ms = 0;
    long errors = 0;
};

double Milliseconds(const std::string& number, const std::string& unit)
{
    const double value = std::atof(number.c_str());
    return unit == "us" ? value / 1000 : unit == "s" ? value * 1000 : value;
}

std::string RunCommand(const std::string& command)
{
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        pclose(pipe);
    }
    return output;
}

// A wrk script that asks for the tiles in a random order, the same for every server: the
// path of tile (x, y) made by the server's form.
void WriteLoadScript(const std::string& path, const std::string& prefix, bool xyz)
{
    std::ofstream script(path);
    script << "math.randomseed(7)\n"
              "request = function()\n"
              "  local i = math.random(0, " << kTiles - 1 << ")\n"
              "  local x, y = i % 250, math.floor(i / 250)\n";
    if (xyz)
        script << "  return wrk.format('GET', '" << prefix << "' .. x .. '/' .. y .. '.png')\n";
    else
        script << "  return wrk.format('GET', '" << prefix << "' .. y .. '/' .. x .. '.png')\n";
    script << "end\n";
}

Load RunLoad(uint16_t port, const std::string& script, int seconds)
{
    const std::string output = RunCommand("wrk -t" + std::to_string(kLoadThreads) + " -c" + std::to_string(kConnections) +
                                          " -d" + std::to_string(seconds) + "s --latency -s " + script +
                                          " http://127.0.0.1:" + std::to_string(port) + "/ 2>&1");
    Load load;
    std::smatch m;
    if (std::regex_search(output, m, std::regex("Requests/sec:\\s+([0-9.]+)")))
        load.requestsPerSecond = std::atof(m[1].str().c_str());
    if (std::regex_search(output, m, std::regex("\\n\\s+99%\\s+([0-9.]+)(us|ms|s)")))
        load.p99Ms = Milliseconds(m[1], m[2]);
    if (std::regex_search(output, m, std::regex("\\n\\s+50%\\s+([0-9.]+)(us|ms|s)")))
        load.p50Ms = Milliseconds(m[1], m[2]);
    if (std::regex_search(output, m, std::regex("Non-2xx or 3xx responses:\\s+([0-9]+)")))
        load.errors += std::atol(m[1].str().c_str());
    if (std::regex_search(output, m, std::regex("Socket errors: connect ([0-9]+), read ([0-9]+), write ([0-9]+), timeout ([0-9]+)")))
        load.errors += std::atol(m[1].str().c_str()) + std::atol(m[2].str().c_str()) + std::atol(m[3].str().c_str()) +
                       std::atol(m[4].str().c_str());
    if (load.requestsPerSecond == 0)
        std::printf("wrk said:\n%s\n", output.c_str());
    return load;
}

// Each figure's median over the runs.
Load Median(std::vector<Load> runs)
{
    const auto middle = [&runs](auto field) {
        std::vector<double> values;
        for (const Load& load : runs)
            values.push_back(load.*field);
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    Load median;
    median.requestsPerSecond = middle(&Load::requestsPerSecond);
    median.p50Ms = middle(&Load::p50Ms);
    median.p99Ms = middle(&Load::p99Ms);
    for (const Load& load : runs)
        median.errors += load.errors;
    return median;
}

void Print(const char* who, const Load& load)
{
    std::printf("%-30s %10.0f tiles/s   p50 %7.3f ms   p99 %7.3f ms   errors %ld\n", who, load.requestsPerSecond,
                load.p50Ms, load.p99Ms, load.errors);
}

long ResidentKilobytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

bool WaitUntilAnswering(uint16_t port)
{
    for (int i = 0; i < 600; ++i) {
        httplib::Client client("127.0.0.1", port);
        if (client.Get("/"))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// nginx with as many worker processes as the other servers have threads, serving the tree.
pid_t StartNginx(const std::string& root, uint16_t port, int workers)
{
    const std::string config = root + "/nginx.conf";
    std::ofstream(config) << "worker_processes " << workers << ";\n"
                          << "daemon off;\n"
                          << "pid " << root << "/nginx.pid;\n"
                          << "error_log " << root << "/nginx-error.log;\n"
                          << "events { worker_connections 4096; }\n"
                          << "http {\n"
                          << "  access_log off;\n"
                          << "  sendfile on; tcp_nopush on; tcp_nodelay on;\n"
                          << "  keepalive_requests 1000000; open_file_cache off;\n"
                          << "  types { image/png png; }\n"
                          << "  client_body_temp_path " << root << "/nginx-body;\n"
                          << "  proxy_temp_path " << root << "/nginx-proxy;\n"
                          << "  fastcgi_temp_path " << root << "/nginx-fastcgi;\n"
                          << "  uwsgi_temp_path " << root << "/nginx-uwsgi;\n"
                          << "  scgi_temp_path " << root << "/nginx-scgi;\n"
                          << "  server { listen 127.0.0.1:" << port << "; root " << root << "/tree; }\n"
                          << "}\n";
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("nginx", "nginx", "-e", (root + "/nginx-error.log").c_str(), "-c", config.c_str(), nullptr);
        _exit(127);
    }
    return pid;
}

// The same lookups as the program's server (path read into a layer and numbers, the tile's
// first holder, its validators), answered by cpp-httplib.
class HttplibServer {
public:
    HttplibServer(const CServedCatalog& catalog, uint16_t port, int threads) : catalog(catalog)
    {
        // As many threads as the others have; otherwise as the library comes.
        server.new_task_queue = [threads] { return new httplib::ThreadPool(static_cast<size_t>(threads)); };
        server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            const ServedRequest served = ParseRequestPath(request.path, this->catalog);
            StoredTile tile;
            if (served.kind != RequestKind::Tile || !this->catalog.StoreOf(*served.layer).ReadStoredTile(served.key, tile)) {
                response.status = 404;
                return;
            }
            const std::string etag = "\"" + tile.tag + "\"";
            response.set_header("ETag", etag);
            response.set_header("Last-Modified", HttpDate(tile.modified));
            response.set_header("Cache-Control", "public, max-age=31536000");
            response.set_content(std::move(tile.bytes), "image/png");
        });
        thread = std::thread([this, port] { server.listen("127.0.0.1", port); });
        while (!server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~HttplibServer()
    {
        server.stop();
        thread.join();
    }

private:
    const CServedCatalog& catalog;
    httplib::Server server;
    std::thread thread;
};

void Stop(pid_t pid)
{
    kill(pid, SIGTERM);
    WaitForExit(pid, 30);
}

} // namespace

int main(int argc, char** argv)
{
    // Options meant for the other benchmarks (./bench.sh hands every one the same) are no count.
    const int seconds = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 10;
    // nginx gets as many worker processes as the program has threads.
    const int threads = static_cast<int>(DefaultServeThreads());
    FreeImage_Initialise(FALSE);
    TempFolder folder;
    const std::string root = folder.Path();
    std::filesystem::permissions(root, std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    MakeBenchTree(root + "/tree", kTiles, Map);
    std::printf("%d map tiles of 7-9 KB at zoom 8; %d connections from wrk (%d threads) on loopback, %d s a run; "
                "%d server threads or worker processes each\n",
                kTiles, kConnections, kLoadThreads, seconds, threads);
    WriteLoadScript(root + "/nginx.lua", "/cache/map/8/", false);
    WriteLoadScript(root + "/xyz.lua", "/tilestash/map/9/", true);

    const uint16_t nginxPort = FreeLoopbackPort();
    const pid_t nginx = StartNginx(root, nginxPort, threads);
    if (!WaitUntilAnswering(nginxPort)) {
        std::printf("nginx did not start\n");
        return 1;
    }
    // The program in a folder of its own whose cache is the tree; it reads no settings of the user's.
    std::filesystem::copy_file(TILESTASH_PROGRAM, root + "/tree/tilestash");
    std::filesystem::create_directories(root + "/config");
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    const uint16_t servePort = FreeLoopbackPort();
    std::filesystem::current_path(root + "/tree");
    const pid_t tilestash =
        StartProgram(root + "/tree/tilestash", {"--serve", "127.0.0.1:" + std::to_string(servePort)}, root + "/serve.out",
                     root + "/serve.err");
    if (!WaitUntilAnswering(servePort)) {
        std::printf("tilestash --serve did not start: %s\n", ReadBytes(root + "/serve.err").c_str());
        return 1;
    }
    std::vector<std::string> problems;
    const CServedCatalog catalog({TileSource{}}, problems);
    const uint16_t httplibPort = FreeLoopbackPort();
    auto httplib = std::make_unique<HttplibServer>(catalog, httplibPort, threads);

    // A first short run of each warms the page cache and the servers.
    RunLoad(nginxPort, root + "/nginx.lua", 2);
    RunLoad(servePort, root + "/xyz.lua", 2);
    // Runs in turn, so that the machine's other work weighs on both alike; the medians count.
    const long memoryBefore = ResidentKilobytes(tilestash);
    std::vector<Load> plainRuns, servedRuns;
    std::vector<long> memory;
    for (int round = 0; round < kRounds; ++round) {
        plainRuns.push_back(RunLoad(nginxPort, root + "/nginx.lua", seconds));
        servedRuns.push_back(RunLoad(servePort, root + "/xyz.lua", seconds));
        memory.push_back(ResidentKilobytes(tilestash));
    }
    const Load withHttplib = RunLoad(httplibPort, root + "/xyz.lua", seconds);
    httplib.reset();
    Stop(tilestash);
    Stop(nginx);

    for (int round = 0; round < kRounds; ++round) {
        Print(("nginx, plain files, run " + std::to_string(round + 1)).c_str(), plainRuns[size_t(round)]);
        Print(("tilestash --serve, run " + std::to_string(round + 1)).c_str(), servedRuns[size_t(round)]);
    }
    Print("the same behind cpp-httplib", withHttplib);
    const Load plain = Median(plainRuns), served = Median(servedRuns);
    Print("nginx, median", plain);
    Print("tilestash --serve, median", served);
    std::printf("memory of tilestash --serve: %ld KB before,", memoryBefore);
    for (long kilobytes : memory)
        std::printf(" %ld KB", kilobytes);
    std::printf(" after each run\n");
    const long memoryAfter = memory.back();
    if (plain.requestsPerSecond > 0 && served.requestsPerSecond > 0) {
        std::printf("ratio throughput tilestash / nginx = %.3f  (target >= 0.50: %s)\n",
                    served.requestsPerSecond / plain.requestsPerSecond,
                    served.requestsPerSecond >= 0.5 * plain.requestsPerSecond ? "met" : "NOT met");
        ReportRatio("p99 latency tilestash / nginx", served.p99Ms / plain.p99Ms, 2.0);
        std::printf("ratio throughput cpp-httplib / nginx = %.3f\n", withHttplib.requestsPerSecond / plain.requestsPerSecond);
        std::printf("ratio p99 latency cpp-httplib / nginx = %.3f\n", withHttplib.p99Ms / plain.p99Ms);
    }
    if (memoryBefore > 0)
        ReportRatio("memory after the runs / before", double(memoryAfter) / double(memoryBefore), 1.10);
    FreeImage_DeInitialise();
    return 0;
}
