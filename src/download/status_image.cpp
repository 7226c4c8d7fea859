// "Status.png": one pixel per tile of a zoom level, coloured by what the cache holds of it.
//
// The picture depends only on which tiles and markers exist, so each row folder of the zoom is
// listed once and each pack's index walked once, rather than every possible name opened: the
// cost follows what is cached, not the size of the world.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <FreeImage.h>

#include "platform/filesystem.h"
#include "store/cached_rows.h"
#include "store/tile_store.h"

namespace {

enum StatusIndex : BYTE {
    kOutside = 0,  // not served by the source
    kCached = 1,   // a tile file, or an entry whose bytes are a picture's
    kMissing = 2,  // marked missing only
    kToFetch = 3,  // covered, neither cached nor marked
};

void SetEntry(RGBQUAD& entry, BYTE red, BYTE green, BYTE blue)
{
    entry.rgbRed = red;
    entry.rgbGreen = green;
    entry.rgbBlue = blue;
    entry.rgbReserved = 0;
}

// A tile beats a marker whatever is found first; nothing outside the coverage changes.
void MarkCached(BYTE& pixel)
{
    if (pixel != kOutside)
        pixel = kCached;
}

void MarkMissing(BYTE& pixel)
{
    if (pixel == kToFetch)
        pixel = kMissing;
}

// What the row folders of one zoom and type hold, marked on the scanlines of their rows.
class RowMarker {
public:
    RowMarker(const CacheLayout& layout, int32_t zoom, int32_t type) : rows(layout, zoom, type) {}

    // Touches no scanline but line, so that rows can be marked on several threads at once.
    void Mark(int32_t y, BYTE* line, int32_t n) const
    {
        if (std::memchr(line, kToFetch, static_cast<size_t>(n)) == nullptr)
            return;
        rows.List(
            y, [&](int32_t x) { return line[x] != kOutside; },
            [&](int32_t x, bool tile) { tile ? MarkCached(line[x]) : MarkMissing(line[x]); });
    }

private:
    const CachedRowLister rows;
};

// Rows of n, handed out one at a time to the threads that mark them.
class RowWork {
public:
    explicit RowWork(int32_t n) : n(n) {}

    // Marks rows until none is left or Stop is called.
    void Run(const RowMarker& marker, const std::function<BYTE*(int32_t)>& row)
    {
        while (!stopped.load(std::memory_order_relaxed)) {
            const int32_t y = next.fetch_add(1);
            if (y >= n)
                return;
            marker.Mark(y, row(y), n);
            if (done.fetch_add(1) + 1 == n) {
                // Under the lock, so that the waiter either sees the count or is woken.
                std::lock_guard<std::mutex> hold(lock);
                allDone.notify_one();
            }
        }
    }

    void Stop() { stopped.store(true, std::memory_order_relaxed); }

    // Rows marked by now, after waiting at most period for the last of them.
    int32_t WaitForRows(std::chrono::milliseconds period)
    {
        std::unique_lock<std::mutex> hold(lock);
        allDone.wait_for(hold, period, [&] { return done.load() == n; });
        return done.load();
    }

private:
    const int32_t n;
    std::atomic<int32_t> next{0};
    std::atomic<int32_t> done{0};
    std::atomic<bool> stopped{false};
    std::mutex lock;
    std::condition_variable allDone;
};

// Marks every row, the row folders listed on a few threads at once: an unprivileged process
// asks the permission of every listed name with a call of its own, which would otherwise make
// the calls of one thread the whole cost. False when progress cancelled (rows looked at of
// rows) or no thread could be started.
bool MarkRows(const RowMarker& marker, int32_t n, const std::function<BYTE*(int32_t)>& row,
              const JobProgressFn& progress)
{
    if (!ReportProgress(progress, 0, n))
        return false;
    // The workers live only in this call: started here, each marks the rows it takes until
    // none is left or a cancel stops them, and all are joined before it returns, so none
    // touches the picture after, whatever way it ends.
    RowWork work(n);
    // A few rather than every core: the window and the downloads go on meanwhile.
    const int32_t count = std::clamp<int32_t>(static_cast<int32_t>(std::thread::hardware_concurrency()), 1, 8);
    std::vector<std::thread> workers;
    workers.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < std::min(count, n); ++i) {
        try {
            workers.emplace_back([&] { work.Run(marker, row); });
        } catch (const std::system_error&) {
            break; // those started mark every row
        }
    }
    bool going = !workers.empty();
    // Often enough for a progress bar and a cancel, rarely enough to cost the workers nothing.
    constexpr std::chrono::milliseconds kLookEvery{10};
    for (int32_t reported = 1; going && reported <= n;) {
        const int32_t done = work.WaitForRows(kLookEvery);
        for (; going && reported <= done; ++reported)
            going = ReportProgress(progress, reported, n);
    }
    work.Stop();
    for (std::thread& worker : workers)
        worker.join();
    return going;
}

} // namespace

bool CTileStore::WriteStatusImage(int32_t zoom, int32_t type, const JobProgressFn& progress, int64_t* cachedTiles)
{
    // Finer levels would make pictures of up to 2^19 pixels a side.
    if (zoom < 6 || zoom > kMaxZoom)
        return false;
    const int32_t n = TilesPerAxis(zoom);
    FIBITMAP* picture = FreeImage_Allocate(n, n, 8, 0, 0, 0);
    if (!picture)
        return false;
    RGBQUAD* palette = FreeImage_GetPalette(picture);
    // Entries past 3 are used by no pixel; they stay black.
    for (int i = 0; i < 256; ++i)
        SetEntry(palette[i], 0, 0, 0);
    SetEntry(palette[kCached], 0, 255, 0);
    SetEntry(palette[kMissing], 255, 0, 0);
    SetEntry(palette[kToFetch], 128, 128, 128);

    // Scanline 0 is the bottom row, so tile row 0 lands at the top.
    const auto row = [&](int32_t y) { return FreeImage_GetScanLine(picture, n - 1 - y); };
    for (int32_t y = 0; y < n; ++y)
        std::memset(row(y), kOutside, static_cast<size_t>(n));
    const std::shared_ptr<const TileSource> current = Source();
    for (const CoverageRect& rect : SourceRects(*current, zoom)) {
        const int32_t minX = std::max(rect.minX, 0), maxX = std::min(rect.maxX, n - 1);
        for (int32_t y = std::max(rect.minY, 0); y <= std::min(rect.maxY, n - 1) && minX <= maxX; ++y)
            std::memset(row(y) + minX, kToFetch, static_cast<size_t>(maxX - minX + 1));
    }

    if (!MarkRows(RowMarker(current->layout, zoom, type), n, row, progress)) {
        FreeImage_Unload(picture);
        return false; // the previous picture stays
    }
    const auto inPicture = [n](int32_t y, int32_t x) { return y >= 0 && y < n && x >= 0 && x < n; };
    // An entry's bytes, which must be a picture's to count, are read only where they could
    // change the pixel.
    const auto mayTurnCached = [&](int32_t y, int32_t x) {
        return inPicture(y, x) && row(y)[x] != kCached && row(y)[x] != kOutside;
    };
    ForEachArchivedTile(type, zoom, mayTurnCached, [&](int32_t y, int32_t x, bool missing, int64_t) {
        missing ? MarkMissing(row(y)[x]) : MarkCached(row(y)[x]);
    });

    if (cachedTiles) {
        *cachedTiles = 0;
        for (int32_t y = 0; y < n; ++y)
            *cachedTiles += std::count(row(y), row(y) + n, BYTE(kCached));
    }

    // Encoded in memory and written whole: a full disk leaves the previous picture as it was
    // rather than one cut short.
    bool written = false;
    if (FIMEMORY* memory = FreeImage_OpenMemory()) {
        BYTE* bytes = nullptr;
        DWORD size = 0;
        if (FreeImage_SaveToMemory(FIF_PNG, picture, memory, 0) && FreeImage_AcquireMemory(memory, &bytes, &size))
        {
            // Through a link at the name, never over a pipe or a folder.
            const std::string target = ReplaceableTarget("Status.png");
            written = !target.empty() && WriteFileWhole(target, bytes, size);
        }
        FreeImage_CloseMemory(memory);
    }
    FreeImage_Unload(picture);
    return written;
}
