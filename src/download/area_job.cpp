#include "download/area_job.h"

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "area/area_files.h"
#include "area/area_rows.h"
#include "download/precache.h"
#include "platform/filesystem.h"

namespace {

constexpr char kJournalHeader[] = "tilestash area job 1";
constexpr auto kJournalEvery = std::chrono::milliseconds(500);
constexpr int kSettleEvery = 64;     // examined tiles between looks at the oldest queued one
constexpr int kSettlePauseMs = 100;  // between looks once the walk is over
constexpr size_t kMaxJournalBytes = 64 * 1024;

const char* KindName(AreaKind kind)
{
    return kind == AreaKind::Box ? "box" : kind == AreaKind::GeoJson ? "geojson" : "gpx";
}

AreaCounts CountsOf(const AnswerTally& tally)
{
    return {tally.stored.load(), tally.notModified.load(), tally.missing.load(),
            tally.askedToWait.load(), tally.failed.load(), tally.bytes.load()};
}

AreaCounts Plus(const AreaCounts& base, const AreaCounts& now, const AreaCounts& start)
{
    return {base.stored + now.stored - start.stored,
            base.notModified + now.notModified - start.notModified,
            base.missing + now.missing - start.missing,
            base.askedToWait + now.askedToWait - start.askedToWait,
            base.failed + now.failed - start.failed,
            base.bytes + now.bytes - start.bytes};
}

// A queued tile is settled once it is stored, marked missing, or has failed: waiting for its
// next attempt, given up, or fetched and not stored, which leaves it neither queued nor held by
// a worker. The keys that a stopped precache dropped are not settled but asked for on resuming:
// the queue is looked at first, since the stop drops them in one step with its flag.
bool Settled(CTileStore& store, const TileKey& key)
{
    return store.TileExists(key) || store.MarkerExists(key) || store.retrySet.Contains(key) ||
           store.retries.IsUnfetched(key) ||
           (!store.downloadQueue.Holds(key) && store.downloadQueue.precacheStopped.load() == 0);
}

std::string Size(double bytes)
{
    char text[32];
    if (bytes < 1024)
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    else if (bytes < 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f KB", bytes / 1024);
    else if (bytes < 1024.0 * 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f MB", bytes / (1024 * 1024));
    else
        std::snprintf(text, sizeof text, "%.2f GB", bytes / (1024.0 * 1024 * 1024));
    return text;
}

std::string Duration(double seconds)
{
    const int64_t s = static_cast<int64_t>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%" PRId64 " h %02" PRId64 " min", s / 3600, s / 60 % 60);
    else
        std::snprintf(text, sizeof text, "%" PRId64 " min %02" PRId64 " s", s / 60, s % 60);
    return text;
}

// Writes an area job's journal beside its walk: a synced write can stall for seconds on a busy
// disk, and a walk waiting for it leaves the workers without tiles to fetch.
class JournalWriter {
public:
    explicit JournalWriter(std::string path) : path(std::move(path)), thread([this] { Run(); }) {}
    ~JournalWriter() { Finish(); }
    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;

    // A record not yet written when a newer one comes is dropped: the newer says all it said.
    void Post(const AreaJobRecord& record)
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            latest = record;
        }
        wake.notify_one();
    }

    // Returns once the last record posted is in the journal.
    void Finish()
    {
        {
            std::lock_guard<std::mutex> guard(lock);
            finishing = true;
        }
        wake.notify_one();
        if (thread.joinable())
            thread.join();
    }

private:
    // The thread lives from the construction to Finish: it waits for a posted record and writes
    // it outside the lock, and once Finish is called writes the one still waiting, then ends.
    void Run()
    {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            wake.wait(guard, [this] { return latest.has_value() || finishing; });
            if (!latest)
                return;
            const AreaJobRecord record = std::move(*latest);
            latest.reset();
            guard.unlock();
            WriteAreaJournal(path, record);
            guard.lock();
        }
    }

    const std::string path;
    std::mutex lock;
    std::condition_variable wake;
    std::optional<AreaJobRecord> latest;
    bool finishing = false;
    std::thread thread; // last, so that it starts once the rest is ready
};

} // namespace

bool LoadArea(const AreaSpec& spec, GeoArea& area, std::string& error, const std::atomic<bool>* cancel)
{
    switch (spec.kind) {
    case AreaKind::Box:
        return ParseBoxArea(spec.text, area, error);
    case AreaKind::GeoJson:
        return ReadGeoJsonFile(spec.text, area, error, cancel);
    case AreaKind::Gpx:
        return ReadGpxFile(spec.text, spec.widthMetres, area, error, cancel);
    }
    return false;
}

bool WriteAreaJournal(const std::string& path, const AreaJobRecord& r)
{
    char numbers[512];
    std::snprintf(numbers, sizeof numbers,
                  "type=%d\nzooms=%d-%d\nwidth=%.17g\ntotal=%" PRId64 "\ndone=%" PRId64 "\nstored=%" PRId64
                  "\nnotmodified=%" PRId64 "\nmissing=%" PRId64 "\nwait=%" PRId64 "\nfailed=%" PRId64
                  "\nbytes=%" PRId64 "\n",
                  r.type, r.firstZoom, r.lastZoom, r.spec.widthMetres, r.total, r.done, r.counts.stored,
                  r.counts.notModified, r.counts.missing, r.counts.askedToWait, r.counts.failed, r.counts.bytes);
    const std::string text = std::string(kJournalHeader) + "\nsource=" + r.source + "\narea=" + KindName(r.spec.kind) +
                             "\nplace=" + r.spec.text + "\n" + numbers;
    return WriteFileWhole(path, text.data(), text.size());
}

bool ReadAreaJournal(const std::string& path, AreaJobRecord& record, std::string& error)
{
    std::string text;
    if (!ReadFileWhole(path, text, kMaxJournalBytes)) {
        error = "no interrupted area job to resume (" + path + " cannot be read)";
        return false;
    }
    AreaJobRecord r;
    bool header = false, hasArea = false, hasPlace = false;
    int numbers = 0;
    size_t at = 0;
    for (int line = 1; at < text.size(); ++line) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string entry = text.substr(at, end - at);
        at = end + 1;
        const auto bad = [&] {
            error = path + ": line " + std::to_string(line) + " is not part of an area job's journal";
            return false;
        };
        if (line == 1) {
            if (entry != kJournalHeader)
                return bad();
            header = true;
            continue;
        }
        const size_t equals = entry.find('=');
        if (equals == std::string::npos)
            return bad();
        const std::string key = entry.substr(0, equals), value = entry.substr(equals + 1);
        const auto whole = [&](auto& field) {
            char* stop = nullptr;
            errno = 0;
            const long long number = std::strtoll(value.c_str(), &stop, 10);
            if (value.empty() || *stop != '\0' || errno == ERANGE || number < 0)
                return false;
            field = static_cast<std::remove_reference_t<decltype(field)>>(number);
            ++numbers;
            return true;
        };
        bool ok = true;
        if (key == "source") {
            r.source = value;
        } else if (key == "area") {
            hasArea = true;
            if (value == "box")
                r.spec.kind = AreaKind::Box;
            else if (value == "geojson")
                r.spec.kind = AreaKind::GeoJson;
            else if (value == "gpx")
                r.spec.kind = AreaKind::Gpx;
            else
                ok = false;
        } else if (key == "place") {
            hasPlace = true;
            r.spec.text = value;
        } else if (key == "zooms") {
            ok = std::sscanf(value.c_str(), "%d-%d", &r.firstZoom, &r.lastZoom) == 2 && r.firstZoom >= 0 &&
                 r.firstZoom <= r.lastZoom && r.lastZoom <= kAreaMaxZoom;
            numbers += ok;
        } else if (key == "width") {
            char* stop = nullptr;
            r.spec.widthMetres = std::strtod(value.c_str(), &stop);
            ok = !value.empty() && *stop == '\0' && std::isfinite(r.spec.widthMetres);
            numbers += ok;
        } else if (key == "type") {
            ok = whole(r.type) && r.type < kMapTypeCount;
        } else if (key == "total") {
            ok = whole(r.total);
        } else if (key == "done") {
            ok = whole(r.done);
        } else if (key == "stored") {
            ok = whole(r.counts.stored);
        } else if (key == "notmodified") {
            ok = whole(r.counts.notModified);
        } else if (key == "missing") {
            ok = whole(r.counts.missing);
        } else if (key == "wait") {
            ok = whole(r.counts.askedToWait);
        } else if (key == "failed") {
            ok = whole(r.counts.failed);
        } else if (key == "bytes") {
            ok = whole(r.counts.bytes);
        } else {
            ok = false;
        }
        if (!ok)
            return bad();
    }
    if (!header || !hasArea || !hasPlace || numbers != 11 || r.done > r.total) {
        error = path + ": the journal is incomplete";
        return false;
    }
    record = r;
    return true;
}

bool AreaJobAllowed(const TileSource& source, int64_t tiles, std::string& error)
{
    if (!source.bulk) {
        error = kNoBulkDownloading;
        return false;
    }
    if (source.maxTiles > 0 && tiles > source.maxTiles) {
        error = "The area holds " + std::to_string(tiles) + " tiles, more than the " +
                std::to_string(source.maxTiles) + " that the tile source allows in one job (maxtiles)";
        return false;
    }
    return true;
}

std::string AreaCensusLine(const AreaCensus& census, int32_t firstZoom, int32_t lastZoom, const char* typeWord)
{
    std::string line = "The area holds " + std::to_string(census.tiles) + " " + typeWord +
                       (census.tiles == 1 ? " tile" : " tiles") + " at zoom" +
                       (firstZoom == lastZoom ? " " + std::to_string(firstZoom)
                                              : "s " + std::to_string(firstZoom) + "-" + std::to_string(lastZoom));
    if (census.notCached < 0)
        return line + "; counting the ones not cached yet...";
    line += ", " + std::to_string(census.notCached) + " of them not cached yet";
    if (census.notCached == 0)
        return line;
    if (!census.hasEstimate)
        return line + "; no size estimate is possible: the cache holds no " + typeWord +
               " tile of this source to judge by";
    return line + "; about " + Size(static_cast<double>(census.estimatedBytes)) + " to download";
}

bool SameAreaJob(const AreaJobRecord& saved, const AreaJobRecord& asked)
{
    return saved.source == asked.source && saved.type == asked.type && saved.firstZoom == asked.firstZoom &&
           saved.lastZoom == asked.lastZoom && saved.spec.kind == asked.spec.kind && saved.spec.text == asked.spec.text &&
           saved.spec.widthMetres == asked.spec.widthMetres && saved.total == asked.total;
}

std::string AreaProgressLine(const AreaJobProgress& progress, double seconds)
{
    const int64_t total = progress.total.load(), done = progress.done.load();
    const double run = std::max(seconds, 1e-3);
    const double tilesPerSecond = static_cast<double>(done - progress.doneAtStart) / run;
    const double bytesPerSecond = static_cast<double>(progress.bytes.load() - progress.bytesAtStart) / run;
    char text[320];
    std::snprintf(text, sizeof text, "%" PRId64 " of %" PRId64 " tiles, %.0f tiles/s, %s/s", done, total,
                  tilesPerSecond, Size(bytesPerSecond).c_str());
    std::string line = text;
    if (tilesPerSecond > 0 && done < total)
        line += ", " + Duration(static_cast<double>(total - done) / tilesPerSecond) + " left";
    std::snprintf(text, sizeof text,
                  "; stored %" PRId64 ", not modified %" PRId64 ", missing %" PRId64 ", asked to wait %" PRId64
                  ", failed %" PRId64,
                  progress.stored.load(), progress.notModified.load(), progress.missing.load(),
                  progress.askedToWait.load(), progress.failed.load());
    return line + text;
}

void RunAreaJob(AreaJob& job)
{
    CTileStore& store = job.store;
    CTileQueue& queue = store.downloadQueue;
    AreaJobRecord& record = job.record;
    AreaJobProgress& progress = *job.progress;
    const std::shared_ptr<const TileSource> source = store.Source();
    const int64_t resumeFrom = record.done;
    const AreaCounts base = record.counts, start = CountsOf(store.answers);
    progress.total = record.total;
    progress.done = resumeFrom;
    progress.doneAtStart = resumeFrom;
    progress.bytesAtStart = base.bytes;
    progress.started = std::chrono::steady_clock::now();
    queue.BeginWalk(static_cast<int32_t>(std::min<int64_t>(record.total - resumeFrom, INT32_MAX)));

    // The tiles queued and not yet settled, oldest first: at most what the back-pressure lets
    // wait in the queue, the workers' and the failed ones.
    struct Pending {
        int64_t ordinal;
        TileKey key;
    };
    std::deque<Pending> pending;
    int64_t ordinal = 0; // of the next tile in the walk's order
    // The first look writes the journal at once, so that a job killed early can be resumed.
    JournalWriter journal(job.journal);
    std::chrono::steady_clock::time_point lastWrite{};
    const auto settle = [&](bool write) {
        while (!pending.empty() && Settled(store, pending.front().key))
            pending.pop_front();
        record.done = pending.empty() ? ordinal : pending.front().ordinal;
        record.counts = Plus(base, CountsOf(store.answers), start);
        progress.done = record.done;
        progress.stored = record.counts.stored;
        progress.notModified = record.counts.notModified;
        progress.missing = record.counts.missing;
        progress.askedToWait = record.counts.askedToWait;
        progress.failed = record.counts.failed;
        progress.bytes = record.counts.bytes;
        const auto now = std::chrono::steady_clock::now();
        if (write || now - lastWrite >= kJournalEvery) {
            journal.Post(record);
            lastWrite = now;
        }
    };
    const auto stopped = [&] {
        if (!queue.WalkStopped() && !progress.cancel.load(std::memory_order_relaxed))
            return false;
        settle(true); // the journal keeps what was settled; the rest is asked for on resuming
        journal.Finish();
        progress.state = 3;
        queue.precacheLeft.store(0, std::memory_order_relaxed);
        // A cancelled job's queued tiles are still fetched; other precaches wait for them.
        queue.FinishPrecache();
        return true;
    };

    std::vector<ColumnSpan> spans, served;
    std::vector<int32_t> listed;
    for (int32_t zoom = record.firstZoom; zoom <= record.lastZoom; ++zoom) {
        const int32_t programZoom = kMaxZoom - zoom;
        const std::vector<CoverageRect> rects = HasLayer(*source, record.type) ? SourceRects(*source, programZoom)
                                                                               : std::vector<CoverageRect>{};
        if (rects.empty())
            continue;
        const CachedRowLister tree(source->layout, programZoom, record.type);
        AreaRows rows(job.area, zoom);
        int32_t y;
        while (rows.Next(y, spans)) {
            ServedSpans(rects, y, spans, served);
            int64_t rowTiles = 0;
            for (const ColumnSpan& span : served)
                rowTiles += int64_t{span.last} - span.first + 1;
            if (ordinal + rowTiles <= resumeFrom) {
                ordinal += rowTiles; // settled before the job was interrupted
                continue;
            }
            // The row folder is listed once, instead of two names asked for every tile: a
            // column it lacks has only the packs left to look in.
            TreeColumns(tree, y, served, listed);
            auto nextListed = listed.cbegin();
            for (const ColumnSpan& span : served) {
                const int64_t width = int64_t{span.last} - span.first + 1;
                if (ordinal + width <= resumeFrom) {
                    ordinal += width; // settled before the job was interrupted
                    continue;
                }
                int64_t x = span.first;
                if (ordinal < resumeFrom) {
                    x += resumeFrom - ordinal;
                    ordinal = resumeFrom;
                }
                for (; x <= span.last; ++x) {
                    if (stopped())
                        return;
                    const TileKey key{static_cast<int32_t>(x), y, programZoom, record.type};
                    while (nextListed != listed.cend() && *nextListed < x)
                        ++nextListed;
                    const bool inTree = nextListed != listed.cend() && *nextListed == x;
                    if (inTree ? QueueIfAbsent(store, key, PrecachePause::UntilBelow)
                               : QueueIfNotPacked(store, key, PrecachePause::UntilBelow))
                        pending.push_back({ordinal, key});
                    ++ordinal;
                    CountExamined(queue, job.window);
                    if (ordinal % kSettleEvery == 0)
                        settle(false);
                }
            }
        }
    }
    // The walk is over: its last tiles are still queued or being fetched.
    progress.state = 1;
    queue.precacheState.store(2, std::memory_order_relaxed);
    queue.precacheLeft.store(0, std::memory_order_relaxed);
    queue.FinishPrecache();
    // Failed tiles waiting for their next attempt are asked for again before the job ends.
    for (settle(true); !pending.empty() || store.retries.Waiting() > 0; settle(false)) {
        if (stopped())
            return;
        queue.Pause(kSettlePauseMs);
    }
    // Every tile settled: nothing is left to resume.
    record.done = record.total;
    progress.done = record.total;
    journal.Finish();
    std::remove(job.journal.c_str());
    progress.state = 2;
    if (job.window)
        job.window();
}
