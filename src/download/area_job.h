#pragma once
// Area jobs: every tile of an area over a range of zooms queued for download, coarse zooms
// first, through the download queue and its back-pressure. The job keeps a journal in the
// working folder, so that one killed part-way resumes where its settled tiles end and asks
// again only for what was in flight.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "area/geo_area.h"
#include "store/area_census.h"
#include "store/tile_store.h"

// The journal of the working folder's area job.
inline constexpr const char* kAreaJournal = "precache-area.journal";

enum class AreaKind { Box, GeoJson, Gpx };

// Where an area comes from: the box "WEST,SOUTH,EAST,NORTH", or the absolute path of a
// GeoJSON or GPX file (with the corridor's width).
struct AreaSpec {
    AreaKind kind = AreaKind::Box;
    std::string text;
    double widthMetres = 0;
};

// Reads the area; false with the reason. A file's read gives up once cancel is set.
bool LoadArea(const AreaSpec& spec, GeoArea& area, std::string& error, const std::atomic<bool>* cancel = nullptr);

// Answers to the job's requests by kind, and the bytes of the tiles stored.
struct AreaCounts {
    int64_t stored = 0, notModified = 0, missing = 0, askedToWait = 0, failed = 0, bytes = 0;
};

// What a job is and how far it got: what its journal holds.
struct AreaJobRecord {
    std::string source; // the group of the source; empty for the built-in one
    int32_t type = Map;
    int32_t firstZoom = 0, lastZoom = 0; // usual numbering
    AreaSpec spec;
    int64_t total = 0; // tiles of the area the source serves, in the walk's order
    int64_t done = 0;  // the first so many of them are settled: cached, marked or given up
    AreaCounts counts;
};

// Written whole (aside, synced, renamed into place) or not at all.
bool WriteAreaJournal(const std::string& path, const AreaJobRecord& record);
// False with the reason for a journal that is absent or not one this program wrote.
bool ReadAreaJournal(const std::string& path, AreaJobRecord& record, std::string& error);

// Whether the job may start on the source: it permits bulk downloading and the area is within
// its cap. False with the message to show.
bool AreaJobAllowed(const TileSource& source, int64_t tiles, std::string& error);

// A running job's figures, written by its thread and read by whoever shows them.
struct AreaJobProgress {
    std::atomic<int64_t> total{0}, done{0};
    std::atomic<int64_t> stored{0}, notModified{0}, missing{0}, askedToWait{0}, failed{0}, bytes{0};
    // 0 walking, 1 waiting for the last tiles, 2 finished, 3 stopped before the end
    std::atomic<int32_t> state{0};
    // Set by whoever shows the figures to stop the job at its next tile, its journal kept.
    std::atomic<bool> cancel{false};
    // Tiles settled and bytes counted when the job (or its resumed run) began.
    int64_t doneAtStart = 0, bytesAtStart = 0;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// "The area holds 1234 map tiles at zooms 2-6, 1000 of them not cached yet; about 12.3 MB to
// download", or the same saying that no estimate is possible; a census whose notCached is
// negative is still being taken, and the line says so.
std::string AreaCensusLine(const AreaCensus& census, int32_t firstZoom, int32_t lastZoom, const char* typeWord);

// Whether the journal's job is the one asked for: the same source, type, zooms and area.
bool SameAreaJob(const AreaJobRecord& saved, const AreaJobRecord& asked);

// The line of figures for a job after seconds: tiles done of total, tiles and bytes a second,
// time left, and the answers by kind.
std::string AreaProgressLine(const AreaJobProgress& progress, double seconds);

struct AreaJob {
    CTileStore& store;
    TilesChangedFn window;
    AreaJobRecord record;
    GeoArea area;
    std::string journal = kAreaJournal;
    std::shared_ptr<AreaJobProgress> progress = std::make_shared<AreaJobProgress>();
};

// Walks the job's tiles from record.done on, then waits for the tiles it queued, writing the
// journal as it goes; the journal is removed once every tile is settled and kept when the
// download queue or the precache is stopped or the progress cancelled first. Runs on the
// caller's thread.
void RunAreaJob(AreaJob& job);
