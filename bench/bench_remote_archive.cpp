// Tiles read by parts from a PMTiles archive on nginx on loopback, their leaf already held (one
// range request with If-Range each, through the reader as the workers use it), against plain
// GETs of the same bytes as files from the same server over one kept connection, in the same run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <curl/curl.h>

#include <benchmark/benchmark.h>
#include "archive/pmtiles_export.h"
#include "download/remote_archive.h"
#include "support/nginx_server.h"
#include "support/temp_folder.h"

namespace {

// Usual zoom 8 (the program's 9): enough tiles that the directory needs leaves.
constexpr int32_t kZoom = 9;
// The tiles read, all behind one leaf, of a real tile's size.
constexpr size_t kReadTiles = 256;
constexpr size_t kTileBytes = 12 * 1024;

NginxServer* server;
std::vector<TileKey> readKeys;
std::map<TileKey, std::string> readBytes;
double ratio = 0;

std::string Bytes(uint32_t seed, size_t size)
{
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        seed = seed * 1103515245 + 12345;
        c = static_cast<char>(seed >> 24);
    }
    return bytes;
}

// The archive, every tile of its own bytes (small, but kReadTiles of tile size in one stretch
// of ids), and those tiles beside it as plain files.
bool MakeArchive()
{
    std::vector<TileKey> keys;
    for (int32_t y = 0; y < 256; ++y)
        for (int32_t x = 0; x < 256; ++x)
            keys.push_back({x, y, kZoom, Map});
    PmtilesWriter writer;
    writer.Order(keys);
    MakeParents("www/world.pmtiles");
    MakeParents("www/plain/0");
    if (!writer.Open("www/world.pmtiles"))
        return false;
    uint32_t random = 1;
    for (size_t i = 0; i < keys.size(); ++i) {
        const bool read = i >= 20000 && i < 20000 + kReadTiles;
        // Lengths at random keep the directory from compressing into the first 16 KB.
        random = random * 1103515245 + 12345;
        const std::string bytes = Bytes(static_cast<uint32_t>(i), read ? kTileBytes : 8 + (random >> 26));
        if (!writer.AddTile(keys[i], bytes))
            return false;
        if (read) {
            readKeys.push_back(keys[i]);
            readBytes[keys[i]] = bytes;
            WriteBytes("www/plain/" + std::to_string(readKeys.size() - 1), bytes);
        }
    }
    return writer.Finish(Map, TileSource());
}

bool Same(const ByteBuffer& body, const std::string& bytes)
{
    return body.size() == bytes.size() && std::memcmp(body.data(), bytes.data(), bytes.size()) == 0;
}

size_t Keep(char* data, size_t size, size_t count, void* context)
{
    static_cast<std::string*>(context)->append(data, size * count);
    return size * count;
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Each iteration reads every tile of the leaf both ways, in turn first, so that a change in the
// machine's load weighs on both alike: through the archive reader over the workers' client
// session, its leaf held, and as the plain files by one plain client handle whose connection is
// kept. The reported time is the archive's, per tile.
void BM_HeldLeafTileVsPlainGet(benchmark::State& state)
{
    CHttpSession* session = OpenHttpSession();
    PrepareRequests(session, "Tilestash-bench", 0);
    const std::string url = server->Url("/world.pmtiles");
    CRemoteArchive archive(url, TileFormat::Png);
    const RangeFetch fetch = [&](const ByteRange& range) {
        RangeAnswer answer;
        answer.body = FetchRange(url, range, session, answer.status, answer.connectionClosed, 20000);
        answer.etag = session->etag;
        answer.contentRange = session->contentRange;
        return answer;
    };
    CURL* easy = curl_easy_init();
    std::string body;
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Keep);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    std::vector<std::string> urls;
    for (size_t i = 0; i < readKeys.size(); ++i)
        urls.push_back(server->Url("/plain/" + std::to_string(i)));

    // The header, root and leaf: held before the timing starts.
    const ArchiveRead first = archive.Read(readKeys[0], fetch);
    if (first.status != 200 || first.requests > 3)
        state.SkipWithError(("the first tile was not read in at most three requests: " + first.problem).c_str());
    const auto readArchive = [&] {
        for (const TileKey& key : readKeys) {
            const ArchiveRead read = archive.Read(key, fetch);
            if (read.status != 200 || read.requests != 1 || !read.body || !Same(*read.body, readBytes[key]))
                return false;
        }
        return true;
    };
    const auto getPlain = [&] {
        for (size_t i = 0; i < urls.size(); ++i) {
            body.clear();
            curl_easy_setopt(easy, CURLOPT_URL, urls[i].c_str());
            if (curl_easy_perform(easy) != CURLE_OK || body != readBytes[readKeys[i]])
                return false;
        }
        return true;
    };
    double archiveSeconds = 0, plainSeconds = 0;
    int round = 0;
    for (auto _ : state) {
        bool good = true;
        for (int turn = 0; turn < 2; ++turn) {
            const auto start = std::chrono::steady_clock::now();
            if ((turn + round) % 2 == 0) {
                good = readArchive() && good;
                const double seconds = Seconds(start);
                archiveSeconds += seconds;
                state.SetIterationTime(seconds / double(readKeys.size()));
            } else {
                good = getPlain() && good;
                plainSeconds += Seconds(start);
            }
        }
        ++round;
        if (!good) {
            state.SkipWithError("a tile of the held leaf took more than one request or came wrong, or a GET failed");
            break;
        }
    }
    const double tiles = double(state.iterations()) * double(readKeys.size());
    state.counters["archive_us_per_tile"] = archiveSeconds / tiles * 1e6;
    state.counters["plain_us_per_tile"] = plainSeconds / tiles * 1e6;
    state.counters["first_tile_requests"] = first.requests;
    ratio = archiveSeconds / plainSeconds;
    curl_easy_cleanup(easy);
    CloseHttpSession(session);
}

} // namespace

BENCHMARK(BM_HeldLeafTileVsPlainGet)->UseManualTime()->Iterations(60)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    TempFolder folder;
    if (!NginxMissing().empty() || !MakeArchive()) {
        std::printf("bench_remote_archive: needs nginx and a writable temporary folder\n");
        return 0;
    }
    server = new NginxServer("www");
    if (!server->Running()) {
        std::printf("bench_remote_archive: nginx did not start\n");
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (ratio > 0)
        std::printf("ratio held-leaf archive tile / plain GET of the same bytes = %.3f  (target <= 1.30: %s)\n", ratio,
                    ratio <= 1.3 ? "met" : "NOT met");
    delete server;
    curl_global_cleanup();
    return 0;
}
