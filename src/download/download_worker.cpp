#include "download/download_worker.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "download/retry_rules.h"
#include "platform/failure_note.h"
#include "platform/filesystem.h"

namespace {

const ServiceEndpoints kDefaultEndpoints;

std::string ChooseHost(const char* variable, const std::string& fallback, const std::string& standard)
{
    const char* value = std::getenv(variable);
    if (value && IsHostPort(value))
        return value;
    return IsHostPort(fallback) ? fallback : standard;
}

bool IsPort(const std::string& text)
{
    if (text.empty() || text.size() > 5)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    long port = std::strtol(text.c_str(), nullptr, 10);
    return port >= 1 && port <= 65535;
}

// The folders are made only when the file cannot be written without them: most tiles land
// in a row folder that exists already, and every creation attempt locks the folders that all
// workers share. They are made from the cache root down to the row folder, one after another.
// A write that still fails is counted with its cause.
void StoreFile(CTileStore& store, const std::string& path, const TileKey& key, const CacheLayout& layout,
               const void* data, size_t size, FetchOutcome& outcome)
{
    // A temporary name the file may need lies in the cache root, which the next start clears.
    // Tiles are not synced, which would cost twenty times their writing: one that a power
    // cut leaves empty counts as absent and is fetched again.
    if (WriteFileWhole(path, data, size, layout.cacheRoot, Durability::Unsynced))
        return;
    for (const std::string& folder : CacheFolders(key, layout))
        MakeFolder(folder);
    ClearFailureNote();
    if (WriteFileWhole(path, data, size, layout.cacheRoot, Durability::Unsynced))
        return;
    const int error = errno;
    const FailureNote& note = FirstFailureNote();
    const bool full = CWriteFailures::IsDiskFull(error);
    store.writeFailures.Add(note.reason.empty() ? std::string(std::strerror(error)) : note.reason, full);
    // A precache on a full disk ends rather than download what it cannot keep.
    if (full)
        store.downloadQueue.StopPrecache();
    outcome = FetchOutcome::Unwritten;
}

} // namespace

bool IsHostPort(const std::string& text)
{
    if (text.empty() || text.size() > 261)
        return false;
    size_t hostEnd;
    if (text[0] == '[') {
        hostEnd = text.find(']');
        if (hostEnd == std::string::npos || hostEnd == 1)
            return false;
        for (size_t i = 1; i < hostEnd; ++i) {
            char c = text[i];
            bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            if (!hex && c != ':' && c != '.')
                return false;
        }
        ++hostEnd;
    } else {
        hostEnd = text.find(':');
        if (hostEnd == std::string::npos)
            hostEnd = text.size();
        if (hostEnd == 0)
            return false;
        for (size_t i = 0; i < hostEnd; ++i)
            if (!IsHostChar(text[i]))
                return false;
    }
    if (hostEnd == text.size())
        return true;
    return text[hostEnd] == ':' && IsPort(text.substr(hostEnd + 1));
}

ServiceEndpoints EndpointsFromEnvironment(const ServiceEndpoints& fallback)
{
    ServiceEndpoints endpoints;
    endpoints.mapHost = ChooseHost("TILESTASH_MAP_HOST", fallback.mapHost, kDefaultEndpoints.mapHost);
    endpoints.satelliteHost =
        ChooseHost("TILESTASH_SATELLITE_HOST", fallback.satelliteHost, kDefaultEndpoints.satelliteHost);
    return endpoints;
}

std::string TileUrl(const TileKey& key, const ServiceEndpoints& endpoints)
{
    if (key.zoom < kMinZoom || key.zoom > kMaxZoom)
        return std::string();
    int32_t x = WrapX(key.x, key.zoom);
    char path[96];
    switch (key.type) {
    case Map:
        std::snprintf(path, sizeof path, "/mt?n=404&v=w2.52&x=%d&y=%d&zoom=%d", x, key.y, key.zoom);
        return "http://" + endpoints.mapHost + path;
    case Hybrid:
        std::snprintf(path, sizeof path, "/mt?n=404&v=w2t.53&x=%d&y=%d&zoom=%d", x, key.y, key.zoom);
        return "http://" + endpoints.mapHost + path;
    case Satellite: {
        std::string url = "http://" + endpoints.satelliteHost + "/kh?n=404&v=17&t=t";
        static const char kLetters[2][2] = {{'q', 'r'}, {'t', 's'}}; // [bit of y][bit of x]
        for (int bit = 16 - key.zoom; bit >= 0; --bit)
            url += kLetters[(key.y >> bit) & 1][(x >> bit) & 1];
        return url;
    }
    default:
        return std::string();
    }
}

std::string SourceTileUrl(const TileSource& source, const TileKey& key, const ServiceEndpoints& endpoints)
{
    if (source.IsBuiltIn())
        return TileUrl(key, endpoints);
    if (key.zoom < kMinZoom || key.zoom > kMaxZoom || !HasLayer(source, key.type))
        return std::string();
    const TileKey wrapped{WrapX(key.x, key.zoom), key.y, key.zoom, key.type};
    if (!SourceCovers(source, wrapped.x, wrapped.y, wrapped.zoom))
        return std::string();
    if (!source.archiveUrl.empty())
        return source.archiveUrl;
    return ExpandTemplate(source.templates[key.type], wrapped, source.subdomains, source.ratioText);
}

FetchOutcome ClassifyAnswer(const std::optional<ByteBuffer>& body, int32_t type, int32_t& status,
                            bool builtInService)
{
    if (body) {
        const ByteBuffer& bytes = *body;
        if (bytes.empty()) {
            status = 0;
            return FetchOutcome::Failed;
        }
        if (bytes.size() >= 4 && builtInService && type == Satellite && bytes[0] == 0x89 && bytes[1] == 'P' && bytes[2] == 'N' &&
            bytes[3] == 'G') {
            status = 404;
            return FetchOutcome::Missing;
        }
        if (bytes.size() >= 4 && std::memcmp(bytes.data(), "<htm", 4) == 0) {
            status = 403;
            return FetchOutcome::Failed;
        }
        return FetchOutcome::Stored;
    }
    return status == 404 ? FetchOutcome::Missing : FetchOutcome::Failed;
}

void CWorkerBarrier::ArriveAndWait(int32_t count, const std::atomic<int32_t>& stopFlag,
                                   const std::function<void()>& gathering)
{
    bool released;
    {
        std::lock_guard<std::mutex> guard(lock);
        arrived += 1;
        waiting = 1;
        released = arrived >= count;
        if (released) {
            releaseEvent.Set();
            waiting = 0;
        }
    }
    if (!released && gathering)
        gathering();
    while (!releaseEvent.Wait(1000)) {
        if (stopFlag.load(std::memory_order_relaxed) != 0)
            return;
    }
    std::lock_guard<std::mutex> guard(lock);
    arrived -= 1;
    if (arrived <= 0) {
        releaseEvent.Reset();
        arrived = 0;
    }
}

bool CWorkerBarrier::IsWaiting()
{
    std::lock_guard<std::mutex> guard(lock);
    return waiting != 0;
}

int32_t CWorkerBarrier::Arrived()
{
    std::lock_guard<std::mutex> guard(lock);
    return arrived;
}

void CWorkerBarrier::Interrupt()
{
    releaseEvent.Interrupt();
}

namespace {

CHttpSession* OpenSession(WorkerContext& context)
{
    context.sessionsOpened.fetch_add(1, std::memory_order_relaxed);
    return OpenHttpSession(&context.store.downloadQueue.stop);
}

} // namespace

void BackOff(WorkerContext& context, CHttpSession*& session, int32_t status)
{
    CTileStore& store = context.store;
    if (status == 403) {
        store.downloadQueue.Clear();
    } else if (!RetriesBounded(context, *store.Source())) {
        TileKey key;
        while (store.retrySet.PopFirst(key))
            store.downloadQueue.Push(key);
    }
    Regroup(context, session);
}

void Regroup(WorkerContext& context, CHttpSession*& session)
{
    CTileQueue& queue = context.store.downloadQueue;
    context.backOffs.fetch_add(1, std::memory_order_relaxed);
    CloseHttpSession(session);
    session = nullptr;
    // The sources' kept connections go too, each worker's once its transfer has ended: the
    // last to arrive leaves none open.
    context.limiters.CloseIdleSessions();
    queue.Pause(200);
    // Workers waiting for a key would never come: they are woken to see the gathering.
    context.workerBarrier.ArriveAndWait(context.workerCount, queue.stop, [&queue] { queue.WakeWaiters(); });
    session = OpenSession(context);
}

FetchOutcome StoreAnswer(CTileStore& store, const TileKey& key, std::optional<ByteBuffer>& body, int32_t& status)
{
    return StoreAnswer(store, *store.Source(), key, body, status);
}

FetchOutcome StoreAnswer(CTileStore& store, const TileSource& source, const TileKey& key,
                         std::optional<ByteBuffer>& body, int32_t& status)
{
    TileKey wrapped = key;
    if (key.zoom >= kMinZoom && key.zoom <= kMaxZoom)
        wrapped.x = WrapX(key.x, key.zoom);
    FetchOutcome outcome = ClassifyAnswer(body, key.type, status, source.IsBuiltIn());
    const CacheLayout& layout = source.layout;
    switch (outcome) {
    case FetchOutcome::Stored:
        // Written aside and renamed into place: a tile file is whole or absent. A failed
        // write leaves nothing behind; the tile is asked for again when next resolved.
        StoreFile(store, TilePath(wrapped, layout), wrapped, layout, body->data(), body->size(), outcome);
        break;
    case FetchOutcome::Missing:
        StoreFile(store, MarkerPath(wrapped, layout), wrapped, layout, nullptr, 0, outcome);
        break;
    case FetchOutcome::Unwritten:
    case FetchOutcome::Failed:
        // A key of a source left meanwhile would hold back the same tile of the new one.
        if (store.Source().get() == &source)
            store.retrySet.Insert(key);
        break;
    }
    body.reset();
    return outcome;
}

namespace {

// Counts a worker in as busy with the key it took, and releases the key and counts the
// worker out at the end of its turn, whichever way the turn ends. While taken, the key held
// back the same tile of any source the view switched to meanwhile (a move to a screen of
// another density switches too): once released it goes to the view, which asks for that tile
// of the current source if it still lacks it.
struct KeyDone {
    KeyDone(WorkerContext& context, const TileKey& key, std::shared_ptr<const TileSource> source)
        : context(context), key(key), source(std::move(source))
    {
        context.busy.fetch_add(1);
    }
    ~KeyDone()
    {
        CTileStore& store = context.store;
        store.downloadQueue.Release(key);
        if (store.Source() != source) {
            if (context.queueCompleted)
                store.leftSourceQueue.Push(key);
            if (context.notify)
                context.notify();
        }
        context.busy.fetch_sub(1);
    }
    WorkerContext& context;
    const TileKey key;
    const std::shared_ptr<const TileSource> source;
};

// The time of the cached file of a stale tile, to be asked for only if it changed; 0 when the
// tile is not cached or still fresh.
int64_t StaleSince(const TileSource& source, const TileKey& key)
{
    if (source.maxAgeDays <= 0 || key.zoom < kMinZoom || key.zoom > kMaxZoom)
        return 0;
    const TileKey wrapped{WrapX(key.x, key.zoom), key.y, key.zoom, key.type};
    int64_t fileTime = 0;
    if (!FileModifiedTime(TilePath(wrapped, source.layout), fileTime))
        return 0;
    return IsTileStale(source, fileTime, std::time(nullptr)) ? std::max<int64_t>(fileTime, 1) : 0;
}

// An answer without a new tile to a stale one: 304 says the cached file is still good, so it
// counts as fetched anew; anything else leaves the old tile in place, nothing written, and the
// key held back like any failure.
FetchOutcome KeepStaleTile(CTileStore& store, const TileSource& source, const TileKey& key, int32_t status)
{
    const TileKey wrapped{WrapX(key.x, key.zoom), key.y, key.zoom, key.type};
    if (status == 304 && TouchFile(TilePath(wrapped, source.layout)))
        return FetchOutcome::Stored;
    if (store.Source().get() == &source)
        store.retrySet.Insert(key);
    return FetchOutcome::Failed;
}

// After an attempt of a key whose retries are bounded: a failed one is asked for again once its
// delay has passed, or given up (and left for the view or a job to ask for anew); a fetched one
// starts afresh. A key of a source left meanwhile is none of the store's business. True when the
// key was given up.
bool CountAttempt(CTileStore& store, const TileSource& source, const TileKey& key, FetchOutcome outcome)
{
    if (store.Source().get() != &source)
        return false;
    if (outcome != FetchOutcome::Failed) {
        store.retries.Forget(key);
        return false;
    }
    const RetryStep step = NextRetry(store.retries.CountFailure(key));
    if (step.giveUp) {
        store.retrySet.Erase(key);
        store.retries.GiveUp(key);
    } else {
        store.retries.Schedule(key, CRetryLedger::Clock::now() + step.delay);
    }
    return step.giveUp;
}

void CountAnswer(AnswerTally& answers, FetchOutcome outcome, bool kept, int64_t bytes)
{
    switch (outcome) {
    case FetchOutcome::Stored:
        if (kept) {
            answers.notModified.fetch_add(1, std::memory_order_relaxed);
        } else {
            answers.stored.fetch_add(1, std::memory_order_relaxed);
            answers.bytes.fetch_add(bytes, std::memory_order_relaxed);
        }
        break;
    case FetchOutcome::Missing:
        answers.missing.fetch_add(1, std::memory_order_relaxed);
        break;
    case FetchOutcome::Failed:
    case FetchOutcome::Unwritten:
        answers.failed.fetch_add(1, std::memory_order_relaxed);
        break;
    }
}

// One request of a worker, for the whole URL or for a part of it: within the source's limits
// where it has a limiter, over one of the source's own connections then, told to the window;
// staleSince above 0 asks for the tile only if modified since. stopped is set, with nothing
// asked, when the program stops while the request waits for its turn.
RangeAnswer FetchWithin(WorkerContext& context, CHttpSession* session, CSourceLimiter* limiter,
                        const TileSource& source, int64_t staleSince, const std::string& url, const ByteRange* range)
{
    CTileStore& store = context.store;
    RangeAnswer answer;
    answer.stopped = limiter && !limiter->Acquire(store.downloadQueue.stop);
    if (answer.stopped)
        return answer;
    const RuleClock::time_point started = RuleClock::now();
    CHttpSession* used = limiter ? limiter->LendSession(session, url, &store.downloadQueue.stop) : session;
    if (used)
        used->limits = context.transferLimits;
    PrepareRequests(used, source.IsBuiltIn() ? kUserAgent : source.userAgent, staleSince);
    if (!url.empty())
        context.activity.TransferStarted();
    answer.body = range ? FetchRange(url, *range, used, answer.status, answer.connectionClosed, context.fetchTimeoutMs)
                        : FetchUrl(url, used, answer.status, answer.connectionClosed, context.fetchTimeoutMs);
    if (!url.empty())
        context.activity.TransferEnded(url, answer.status, used ? used->failure : FetchFailure::Other,
                                       range != nullptr);
    if (used) {
        answer.etag = used->etag;
        answer.contentRange = used->contentRange;
    }
    // The pause and the lower limit hold before the connection is free, so that no other
    // worker slips through.
    if (limiter && AsksToWait(answer.status))
        limiter->PauseFor(RetryAfterSeconds(used ? used->retryAfter : std::string(), std::time(nullptr)));
    if (limiter && answer.status == 429)
        limiter->TooManyRequests(started);
    if (limiter) {
        limiter->ReturnSession(used, answer.connectionClosed != 0);
        limiter->Release();
    }
    return answer;
}

} // namespace

bool RetriesBounded(const WorkerContext& context, const TileSource& source)
{
    return context.boundedRetries || !source.IsBuiltIn();
}

void RetryTimer(WorkerContext& context)
{
    CTileStore& store = context.store;
    std::vector<TileKey> due;
    while (store.retries.TakeDue(due, store.downloadQueue.stop)) {
        for (const TileKey& key : due) {
            store.retrySet.Erase(key);
            store.downloadQueue.Push(key);
        }
        due.clear();
    }
}

int DownloadWorker(WorkerContext& context)
{
    CTileStore& store = context.store;
    CHttpSession* session = OpenSession(context);
    TileKey key;
    const std::function<bool()> gathering = [&context] { return context.workerBarrier.IsWaiting(); };
    for (;;) {
        if (!store.downloadQueue.PopUnless(key, gathering)) {
            if (store.downloadQueue.stop.load(std::memory_order_relaxed) != 0)
                break;
            // A back-off gathers while this worker has nothing to do: it joins at once.
            Regroup(context, session);
            continue;
        }
        // The tile is fetched from and stored for the source current when it was taken, even
        // if the view switches sources meanwhile.
        const std::shared_ptr<const TileSource> source = store.Source();
        const KeyDone done(context, key, source);
        std::string url = SourceTileUrl(*source, key, context.endpoints);
        // Configured sources' servers are asked within their limits; the built-in one is not.
        CSourceLimiter* limiter = url.empty() ? nullptr : context.limiters.For(*source);
        CRemoteArchive* archive = url.empty() ? nullptr : context.archives.For(*source);
        // A stale tile of an archive is read again whole: a part has no date of its own.
        const int64_t staleSince = limiter && !archive ? StaleSince(*source, key) : 0;
        int32_t status = 0;
        int32_t connectionClosed = 0;
        bool stopped = false;
        std::optional<ByteBuffer> body;
        if (archive) {
            const TileKey wrapped{WrapX(key.x, key.zoom), key.y, key.zoom, key.type};
            ArchiveRead read = archive->Read(wrapped, [&](const ByteRange& range) {
                return FetchWithin(context, session, limiter, *source, staleSince, url, &range);
            });
            if (!read.problem.empty())
                context.activity.ProblemSeen(url, read.problem);
            if (read.status == 200 || read.status == 404)
                context.activity.TileAnswered();
            body = std::move(read.body);
            status = read.status;
            connectionClosed = read.connectionClosed;
            stopped = read.stopped;
        } else {
            RangeAnswer answer = FetchWithin(context, session, limiter, *source, staleSince, url, nullptr);
            body = std::move(answer.body);
            status = answer.status;
            connectionClosed = answer.connectionClosed;
            stopped = answer.stopped;
        }
        if (stopped)
            break;
        const bool asksToWait = limiter && AsksToWait(status);

        if (asksToWait) {
            // The server asked every client to wait: the tile waits its turn again, nothing
            // is written, and no request goes to the source until the pause ends.
            store.answers.askedToWait.fetch_add(1, std::memory_order_relaxed);
            if (store.Source() == source)
                store.downloadQueue.Push(key);
            if (context.notify)
                context.notify();
            if (connectionClosed == 0 && !context.workerBarrier.IsWaiting())
                continue;
            BackOff(context, session, status);
            continue;
        }
        const bool kept = staleSince > 0 && !body;
        const int64_t bytes = body ? static_cast<int64_t>(body->size()) : 0;
        FetchOutcome outcome =
            kept ? KeepStaleTile(store, *source, key, status) : StoreAnswer(store, *source, key, body, status);
        CountAnswer(store.answers, outcome, kept, bytes);
        // A tile given up is told, whether or not a back-off follows.
        if (RetriesBounded(context, *source) && CountAttempt(store, *source, key, outcome) && context.notify)
            context.notify();
        if (outcome != FetchOutcome::Failed || connectionClosed == 0) {
            if (context.queueCompleted)
                store.completedQueue.Push(key);
            if (context.notify)
                context.notify();
            if (connectionClosed == 0 && !context.workerBarrier.IsWaiting())
                continue;
        }
        BackOff(context, session, status);
    }
    CloseHttpSession(session);
    return 0;
}

void CDownloadWorkers::Start(CTileStore& store, TilesChangedFn notify, ServiceEndpoints endpoints)
{
    if (!workerThreads.empty())
        return;
    context.reset(new WorkerContext{store, std::move(notify), std::move(endpoints), workerBarrier});
    context->workerCount = kWorkerCount;
    context->fetchTimeoutMs = fetchTimeoutMs;
    context->transferLimits = transferLimits;
    context->boundedRetries = boundedRetries;
    context->queueCompleted = queueCompleted;
    for (int i = 0; i < kWorkerCount; ++i)
        workerThreads.emplace_back([this] { DownloadWorker(*context); });
    retryThread = std::thread([this] { RetryTimer(*context); });
}

void CDownloadWorkers::BeginStop()
{
    if (context) {
        context->store.downloadQueue.Stop();
        context->limiters.WakeAll();
        context->store.retries.Interrupt();
    }
    workerBarrier.Interrupt();
}

void CDownloadWorkers::Stop()
{
    BeginStop();
    // Every worker is joined: none may outlive the store or the barrier it uses.
    for (std::thread& thread : workerThreads)
        thread.join();
    workerThreads.clear();
    if (retryThread.joinable())
        retryThread.join();
    // Stopped workers keep no connection open, as they close their own sessions.
    if (context)
        context->limiters.CloseIdleSessions();
}
