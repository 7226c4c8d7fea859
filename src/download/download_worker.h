#pragma once
// The eight download workers: take keys from the download queue, fetch, store, report,
// and back off together when the service closes connections or refuses.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "download/download_activity.h"
#include "download/http_fetch.h"
#include "download/remote_archive.h"
#include "download/source_limiter.h"
#include "platform/events.h"
#include "store/tile_store.h"

// Where the map service answers: "host[:port]" of the map-tile host (also the overlay)
// and of the satellite-tile host.
struct ServiceEndpoints {
    std::string mapHost = "127.0.0.1:8017";
    std::string satelliteHost = "127.0.0.1:8017";
};

// Whether text can stand as "host[:port]" in a URL: letters, digits, ".", "-", "_", and an
// optional ":port", or an IPv6 address in brackets. Anything else (spaces, "/", "@", "?")
// would change what the URL asks for.
bool IsHostPort(const std::string& text);

// The endpoints from TILESTASH_MAP_HOST and TILESTASH_SATELLITE_HOST where these are set and
// well-formed, otherwise fallback's, where those are well-formed, otherwise the default.
ServiceEndpoints EndpointsFromEnvironment(const ServiceEndpoints& fallback);

// The download address of a tile, with the column wrapped; empty for an unknown map type
// or a zoom outside the pyramid.
std::string TileUrl(const TileKey& key, const ServiceEndpoints& endpoints);

// The download address of a tile of the source: the built-in source's own URL forms, the
// source's template for the key's layer with the column wrapped, or the archive it is read
// from. Empty for a layer, zoom or place that a configured source does not serve, so that such
// a tile is never asked for.
std::string SourceTileUrl(const TileSource& source, const TileKey& key, const ServiceEndpoints& endpoints);

// Unwritten: a tile or a missing marker came, but could not be written into the cache.
enum class FetchOutcome { Stored, Missing, Failed, Unwritten };

// What an answer means for a tile of the given map type; status is updated as the
// classification says (0 for an empty body, 404 for a PNG in place of a satellite tile of the
// built-in service, which answers so for tiles it has not, 403 for an HTML page).
FetchOutcome ClassifyAnswer(const std::optional<ByteBuffer>& body, int32_t type, int32_t& status,
                            bool builtInService = true);

// Classifies a fetched answer for the key (column as queued) and acts on it: the tile or its
// missing marker is written under the wrapped column in the source's cache tree (a write that
// fails is counted in the store's writeFailures), or the key goes to retrySet, unless the store
// has switched to another source meanwhile. The body is freed either way. Without a source,
// the store's current one.
FetchOutcome StoreAnswer(CTileStore& store, const TileSource& source, const TileKey& key,
                         std::optional<ByteBuffer>& body, int32_t& status);
FetchOutcome StoreAnswer(CTileStore& store, const TileKey& key, std::optional<ByteBuffer>& body, int32_t& status);

// The eight workers meet here during a back-off: none goes on until all have arrived.
class CWorkerBarrier {
public:
    // Arrives and waits for count arrivals in all; gives up when stopFlag is seen after a
    // 1000 ms wait slice or an Interrupt (without leaving: the barrier is not used after a stop).
    // gathering, when given, is called once this arrival is counted and the barrier is waiting.
    void ArriveAndWait(int32_t count, const std::atomic<int32_t>& stopFlag,
                       const std::function<void()>& gathering = {});
    // Whether a back-off is gathering workers.
    bool IsWaiting();
    // Workers at the barrier that have not yet left.
    int32_t Arrived();
    // Called once the stop flag is set: every wait returns at once, now and later.
    void Interrupt();

private:
    int32_t arrived = 0;
    int32_t waiting = 0;
    std::mutex lock;
    CManualResetEvent releaseEvent;
};

// What the workers share. Lives as long as the workers run.
struct WorkerContext {
    CTileStore& store;
    TilesChangedFn notify;
    ServiceEndpoints endpoints;
    CWorkerBarrier& workerBarrier;
    int32_t workerCount = 8;
    int fetchTimeoutMs = 5000;
    TransferLimits transferLimits{};
    // Observed by tests: sessions opened and back-offs run by all workers together.
    std::atomic<int32_t> sessionsOpened{0};
    std::atomic<int32_t> backOffs{0};
    // Workers between taking a key and being done with it, its back-off included.
    std::atomic<int32_t> busy{0};
    // The configured sources' limits, kept by all workers together.
    CSourceLimiters limiters{};
    // The archives read by parts, with their directories, shared by all workers.
    CRemoteArchives archives{};
    // What the window tells of the downloads.
    CDownloadActivity activity{};
    // Whether the built-in source's failed keys too are retried a bounded number of times,
    // after growing delays, rather than at every back-off (a job of the command line).
    bool boundedRetries = false;
    // Whether fetched keys go to the store's completedQueue for a view to redraw. A job of the
    // command line has no view: the queue would only grow with the job, and every push, which
    // looks for the key among those queued, would cost more.
    bool queueCompleted = true;
};

// Whether failed keys of the source are retried a bounded number of times: always for a
// configured source, for the built-in one when the context says so.
bool RetriesBounded(const WorkerContext& context, const TileSource& source);

// Thread procedure of the retry timer: from the workers' start until the download queue stops,
// it sleeps until a failed key's next attempt is due and hands the key back to the queue.
void RetryTimer(WorkerContext& context);

// Thread procedure of one worker: from its start it takes keys from the download queue, waits
// for the source's limiter (a configured source's connection, slot and pause), fetches, stores
// and reports, backing off with the others when asked, and joins a gathering back-off at once
// while it waits for work; it returns 0 once the download queue is stopped, seen in the queue,
// the limiter or the barrier.
int DownloadWorker(WorkerContext& context);

// Hands the failed keys back (or, after a refusal, drops the queued ones), then regroups. Keys
// whose retries are bounded wait for their own time instead.
void BackOff(WorkerContext& context, CHttpSession*& session, int32_t status);
// Drops the worker's session, pauses, waits at the barrier for the other workers (waking those
// that wait for work, so that they come too) and opens a new session.
void Regroup(WorkerContext& context, CHttpSession*& session);

// Owns the worker threads of one view.
class CDownloadWorkers {
public:
    static constexpr int kWorkerCount = 8;
    static constexpr int kFetchTimeoutMs = 5000;

    ~CDownloadWorkers() { Stop(); }

    // Starts the eight threads; notify posts the tiles-changed notification to the view.
    // Does nothing while workers are running.
    void Start(CTileStore& store, TilesChangedFn notify, ServiceEndpoints endpoints);
    // Stops the download queue and wakes every waiting worker, without waiting for them.
    void BeginStop();
    // BeginStop, then joins every worker. A fetch in progress is abandoned within its poll
    // slice, so this returns within about 50 ms.
    void Stop();

    // Time-out of each fetch and the bounds of a whole transfer; read by Start (tests shorten them).
    int fetchTimeoutMs = kFetchTimeoutMs;
    TransferLimits transferLimits{};
    // Read by Start: see WorkerContext.
    bool boundedRetries = false;
    bool queueCompleted = true;
    CWorkerBarrier workerBarrier;
    // Shared state of the running workers, or none.
    const WorkerContext* Context() const { return context.get(); }
    // How long the source's server asked the workers to wait, while that pause holds; else 0.
    int64_t PauseAsked(const TileSource& source) const { return context ? context->limiters.PauseAsked(source) : 0; }
    // The transfers the source may have open at once while its server's "too many" holds them
    // below its connections; else 0.
    int32_t ReducedLimit(const TileSource& source) const { return context ? context->limiters.ReducedLimit(source) : 0; }
    // What the workers are doing; nothing while none run.
    DownloadActivity Activity() const { return context ? context->activity.Read() : DownloadActivity(); }

private:
    std::unique_ptr<WorkerContext> context;
    std::vector<std::thread> workerThreads;
    std::thread retryThread;
};
