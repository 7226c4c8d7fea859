#include "download/precache.h"

#include <algorithm>
#include <climits>
#include <system_error>

namespace {

void EndWalk(CTileQueue& queue)
{
    queue.precacheState.store(2, std::memory_order_relaxed);
    queue.precacheLeft.store(0, std::memory_order_relaxed);
    queue.FinishPrecache();
}

// At every tile: once stop is set the walk ends at once, leaving the state at 2; a stopped
// precache ends as a finished walk does, so that the next one may start, and the window is
// told at once.
bool StopSeen(CTileQueue& queue, const TilesChangedFn& window)
{
    if (!queue.WalkStopped())
        return false;
    if (queue.stop.load(std::memory_order_relaxed) != 0) {
        queue.precacheState.store(2, std::memory_order_relaxed);
        queue.precacheLeft.store(0, std::memory_order_relaxed);
        return true;
    }
    EndWalk(queue);
    if (window)
        window();
    return true;
}

} // namespace

std::string NothingToFetch(const TileSource& source, int32_t zoom, int32_t type)
{
    if (!HasLayer(source, type))
        return kNoTilesOfType;
    const int32_t usual = UsualZoom(zoom);
    if (usual < source.minZoom || usual > source.maxZoom)
        return "zoom level " + std::to_string(zoom) + " is outside the source's zoom levels " +
               std::to_string(std::max(kMinZoom, UsualZoom(source.maxZoom))) + " to " +
               std::to_string(std::min(kMaxZoom, UsualZoom(source.minZoom)));
    if (SourceRects(source, zoom).empty())
        return "the source's area holds no tile of zoom level " + std::to_string(zoom);
    return std::string();
}

// Each tile is checked when the walk reaches it, not read from a listing of its row made
// beforehand: the walk pauses for seconds while the workers are behind, and a listing that old
// would queue again tiles that arrived meanwhile. Only a level that is cached through and
// through would gain (a listing costs a tenth of the checks), and the walk runs on a thread of
// its own.
namespace {

// Pushes the key, then holds back while the workers are behind, so that the queue stays short.
void QueueAndHoldBack(CTileStore& store, const TileKey& key, PrecachePause pause)
{
    CTileQueue& queue = store.downloadQueue;
    queue.PushUnlessTaken(key);
    if (store.precachePauseMs <= 0)
        return;
    if (pause == PrecachePause::Fixed) {
        if (queue.Count() >= kPrecacheBackPressureKeys)
            queue.Pause(store.precachePauseMs);
        return;
    }
    while (queue.Count() >= kPrecacheBackPressureKeys && queue.stop.load(std::memory_order_relaxed) == 0)
        queue.Pause(kPrecachePauseSliceMs);
}

} // namespace

// A key already on its way is looked at before the store: a worker holding it may store it
// while the store is read, and a miss seen before that would ask for the tile a second time.
bool QueueIfAbsent(CTileStore& store, const TileKey& key, PrecachePause pause)
{
    if (store.downloadQueue.Holds(key))
        return true;
    if (store.TileExists(key) || store.MarkerExists(key))
        return false;
    QueueAndHoldBack(store, key, pause);
    return true;
}

bool QueueIfNotPacked(CTileStore& store, const TileKey& key, PrecachePause pause)
{
    if (store.downloadQueue.Holds(key))
        return true;
    if (store.PackedTileExists(key) || store.PackedMarkerExists(key))
        return false;
    QueueAndHoldBack(store, key, pause);
    return true;
}

void CountExamined(CTileQueue& queue, const TilesChangedFn& window)
{
    int32_t left = queue.precacheLeft.fetch_sub(1, std::memory_order_relaxed) - 1;
    if (left % kPrecacheProgressStep == 0 && window)
        window();
}

void CTileStore::PrecacheZoomLevel(int32_t zoom, int32_t type, const TilesChangedFn& window)
{
    const std::shared_ptr<const TileSource> current = Source();
    std::vector<CoverageRect> rects;
    if (HasLayer(*current, type))
        rects = SourceRects(*current, zoom);
    int64_t total = 0;
    for (const CoverageRect& rect : rects)
        total += int64_t{rect.maxX - rect.minX + 1} * (rect.maxY - rect.minY + 1);
    // A whole level of a fine zoom is more than the count of tiles left can hold.
    if (total > INT32_MAX)
        return;
    downloadQueue.BeginWalk(static_cast<int32_t>(total));

    for (const CoverageRect& rect : rects) {
        for (int32_t y = rect.minY; y <= rect.maxY; ++y) {
            for (int32_t x = rect.minX; x <= rect.maxX; ++x) {
                if (StopSeen(downloadQueue, window))
                    return;
                QueueIfAbsent(*this, TileKey{x, y, zoom, type});
                CountExamined(downloadQueue, window);
            }
        }
    }
    EndWalk(downloadQueue);
}

void CTileStore::PrecacheUnderTile(int32_t col, int32_t row, int32_t zoom, int32_t bottomZoom, int32_t type,
                                   const TilesChangedFn& window)
{
    PrecacheUnderTileAt(int64_t{left} + col, int64_t{top} + row, zoom, bottomZoom, type, window);
}

void CTileStore::PrecacheUnderTileAt(int64_t x, int64_t y, int32_t zoom, int32_t bottomZoom, int32_t type,
                                     const TilesChangedFn& window)
{
    // Only the depths the selection allows: anything else would index past the counts.
    if (zoom > kMaxZoom || bottomZoom < kMinZoom || zoom < bottomZoom || zoom - bottomZoom > 9)
        return;
    // The grid keeps unwrapped columns, but a cell left or right of the world shows a wrapped
    // copy of it; the walk queues the tiles the user sees there.
    x &= TilesPerAxis(zoom) - 1;
    const std::shared_ptr<const TileSource> current = Source();
    int64_t xLow = x, xHigh = x, yLow = y, yHigh = y;
    downloadQueue.BeginWalk(QuadTreeCounts[zoom - bottomZoom]);

    for (int32_t z = zoom; z >= bottomZoom; --z) {
        const int64_t size = TilesPerAxis(z);
        for (int64_t ty = yLow; ty <= yHigh; ++ty) {
            for (int64_t tx = xLow; tx <= xHigh; ++tx) {
                if (StopSeen(downloadQueue, window))
                    return;
                // Rows above or below the world are never covered (and may not fit 32 bits), nor
                // is a layer the source does not have.
                bool inside = ty >= 0 && ty < size && HasLayer(*current, type);
                if (inside && SourceCovers(*current, static_cast<int32_t>(tx), static_cast<int32_t>(ty), z))
                    QueueIfAbsent(*this, TileKey{static_cast<int32_t>(tx), static_cast<int32_t>(ty), z, type});
                CountExamined(downloadQueue, window);
            }
        }
        xLow = 2 * xLow;
        xHigh = 2 * xHigh + 1;
        yLow = 2 * yLow;
        yHigh = 2 * yHigh + 1;
    }
    EndWalk(downloadQueue);
}

void CTileStore::StopPrecacheThreads()
{
    downloadQueue.Stop();
    precacheThreads.JoinAll();
}

std::unique_ptr<PrecacheJob> MakeZoomLevelJob(CTileStore& store, TilesChangedFn window, int32_t zoom, int32_t type)
{
    auto job = std::unique_ptr<PrecacheJob>(new PrecacheJob{std::move(window), store});
    job->mode = 0;
    job->zoom = zoom;
    job->type = type;
    return job;
}

std::unique_ptr<PrecacheJob> MakeSelectionJob(CTileStore& store, TilesChangedFn window, int32_t zoom,
                                              int32_t bottomZoom, int32_t col, int32_t row, int32_t type)
{
    auto job = std::unique_ptr<PrecacheJob>(new PrecacheJob{std::move(window), store});
    job->mode = 1;
    job->zoom = zoom;
    job->bottomZoom = bottomZoom;
    job->col = col;
    job->row = row;
    job->type = type;
    job->left = store.left;
    job->top = store.top;
    return job;
}

void PrecacheThread(std::unique_ptr<PrecacheJob> job)
{
    switch (job->mode) {
    case 0:
        job->store.PrecacheZoomLevel(job->zoom, job->type, job->window);
        break;
    case 1:
        job->store.PrecacheUnderTileAt(int64_t{job->left} + job->col, int64_t{job->top} + job->row, job->zoom,
                                       job->bottomZoom, job->type, job->window);
        break;
    default:
        // No walk, but the one its start recorded ends.
        job->store.downloadQueue.FinishPrecache();
        break;
    }
}

bool StartPrecache(std::unique_ptr<PrecacheJob> job)
{
    if (!job)
        return false;
    CTileStore& store = job->store;
    // Whichever way it was asked for, no walk runs against a server that forbids it.
    if (!store.Source()->bulk)
        return false;
    // Recorded before the thread starts: a second start meanwhile finds it.
    if (!store.downloadQueue.BeginPrecache())
        return false;
    if (store.precacheThreads.Start(std::move(job)))
        return true;
    store.downloadQueue.precacheState.store(0, std::memory_order_relaxed);
    return false;
}

bool CPrecacheThreads::Start(std::unique_ptr<PrecacheJob> job)
{
    if (!job)
        return false;
    for (auto it = runs.begin(); it != runs.end();) {
        if (it->ended.load(std::memory_order_acquire)) {
            it->thread.join();
            it = runs.erase(it);
        } else {
            ++it;
        }
    }
    Run& run = runs.emplace_back();
    try {
        run.thread = std::thread([&run, job = std::move(job)]() mutable {
            PrecacheThread(std::move(job));
            run.ended.store(true, std::memory_order_release);
        });
    } catch (const std::system_error&) {
        runs.pop_back();
        return false;
    }
    return true;
}

void CPrecacheThreads::JoinAll()
{
    for (Run& run : runs)
        if (run.thread.joinable())
            run.thread.join();
    runs.clear();
}
