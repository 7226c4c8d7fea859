#pragma once
// The tile manager: queues, retry set, open packs, the visible grid and the download switch.
// Its operations live beside the subsystem they belong to:
//   presence checks and packs  tile_store.cpp
//   resolver                   tile_resolver.cpp
//   visible grid               tile_grid.cpp
//   precache walks             download/precache.cpp
//   status image               download/status_image.cpp

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <FreeImage.h>

#include "store/answer_tally.h"
#include "store/precache_threads.h"
#include "store/stored_tile.h"
#include "store/write_failures.h"
#include "queue/retry_ledger.h"
#include "queue/tile_queue.h"
#include "archive/mbtiles_reader.h"
#include "archive/pmtiles_reader.h"
#include "pack/tile_pack.h"
#include "tiles/job_progress.h"
#include "tiles/tile_key.h"
#include "tiles/tile_source.h"

// The files of a pack folder in the order they are read: by name, byte by byte.
std::vector<std::string> PackFolderOrder(const std::string& folder);

// Posts the tiles-changed notification to the view; callable from any thread.
using TilesChangedFn = std::function<void()>;

class CTileStore {
public:
    CTileStore() = default;
    ~CTileStore();
    CTileStore(const CTileStore&) = delete;
    CTileStore& operator=(const CTileStore&) = delete;

    // The source whose tiles the store shows, keeps and asks for; the built-in map service
    // until another is chosen. Read from any thread.
    std::shared_ptr<const TileSource> Source() const;
    // Switches to another source on the user-interface thread: queued and failed keys of the
    // old source are dropped and the packs of the new one opened; the caller rebuilds the grid.
    // A worker still fetching a tile of the old source stores it in the old one's cache. Not
    // while a precache walk runs: it would go on queueing the old source's tiles.
    void UseSource(TileSource newSource);

    // Presence in the cache tree or any open pack; the column is taken as given.
    bool TileExists(const TileKey& key) const;
    bool MarkerExists(const TileKey& key) const;
    // The same in the open packs, MBTiles files and PMTiles archives alone.
    bool PackedTileExists(const TileKey& key) const;
    bool PackedMarkerExists(const TileKey& key) const;
    // Every tile and missing marker of the type at zoom (program numbering) that the packs, the
    // MBTiles files and the PMTiles archives hold where wanted says, in the order they are
    // consulted; a tile that several hold is visited for each. An entry whose bytes are no
    // picture is passed over, its bytes read only where wanted; with Entries::Listed none is
    // read and every entry is visited, as a count over millions needs whose tiles are each
    // looked at again before they are used. Listings of what is cached take it, so that none of
    // them leaves out a kind of file the store reads. length is how many bytes the tile is kept
    // in: 0 for a missing marker, kUnknownLength for a pack's tile of one colour, packed small
    // whatever it weighed, and for a listed MBTiles tile.
    static constexpr int64_t kUnknownLength = -1;
    enum class Entries { Pictures, Listed };
    void ForEachArchivedTile(int32_t type, int32_t zoom, const std::function<bool(int32_t y, int32_t x)>& wanted,
                             const std::function<void(int32_t y, int32_t x, bool missing, int64_t length)>& visit,
                             Entries entries = Entries::Pictures) const;
    // The bytes of the first holder that has the tile, in the resolver's order, passing over a
    // file or an entry whose bytes are no picture as the resolver does; false when none has it
    // or its bytes cannot be read. Safe on several threads at once.
    bool ReadStoredTile(const TileKey& key, StoredTile& tile) const;

    // Opens every "*.tsp" file of the source's pack folder (the working folder for the built-in
    // source) into the pack set, every "*.mbtiles" file there into mbtiles and every
    // "*.pmtiles" file into pmtiles; a file that cannot be read as one is left out with a line
    // on stderr. What cut-off tile writes of processes that no longer run left in the cache
    // root goes first.
    void LoadPacks();

    // The decoded 24-bit picture for a key, or its enlarged ancestor; the caller owns it.
    FIBITMAP* ResolveTile(TileKey key, bool request);

    // Visible grid.
    FIBITMAP* TileAt(int32_t col, int32_t row) const;
    void ResizeGrid(int32_t newCols, int32_t newRows);
    void ScrollWest();
    void ScrollEast();
    void ScrollNorth();
    void ScrollSouth();
    // Shows a finished key's tile afresh in the cells of the grid that show it, asking for it
    // where it is still missing only with ask. False when no cell shows it.
    bool ReloadTile(TileKey key, bool ask = false);
    void RebuildGrid();
    void SetPosition(int32_t zoom, int32_t left, int32_t top);
    void FreeGrid();

    // Precache walks: queue every examined tile that is covered and neither stored nor marked
    // missing, notifying window every 789 tiles.
    void PrecacheZoomLevel(int32_t zoom, int32_t type, const TilesChangedFn& window);
    // The grid cell (col, row) at zoom and everything under it down to bottomZoom; reads the
    // grid position, so only the user-interface thread calls it.
    void PrecacheUnderTile(int32_t col, int32_t row, int32_t zoom, int32_t bottomZoom, int32_t type,
                           const TilesChangedFn& window);
    // The same from column x (wrapped into the world) and row y at zoom.
    void PrecacheUnderTileAt(int64_t x, int64_t y, int32_t zoom, int32_t bottomZoom, int32_t type,
                             const TilesChangedFn& window);
    // Sets downloadQueue.stop and joins every precache thread; the destructor does it first.
    void StopPrecacheThreads();

    // Writes "Status.png": one pixel per tile of zoom (6 to 17) of the current source, coloured
    // by the tile's state. False when the zoom is outside that range, the picture could not be
    // made or written, or progress (told rows looked at of rows) cancelled. cachedTiles, when
    // given, receives how many tiles the picture shows as cached.
    bool WriteStatusImage(int32_t zoom, int32_t type, const JobProgressFn& progress = {},
                          int64_t* cachedTiles = nullptr);

    CTileQueue downloadQueue;
    CTileQueue completedQueue;
    // Keys a worker took for a source the view has left meanwhile: while taken they held back
    // the same tiles of the current source, which are to be asked for now.
    CTileQueue leftSourceQueue;
    CTileKeySet retrySet;
    // Attempts of the failed keys whose retries are bounded (configured sources, and the jobs
    // of the command line); such a key stays in retrySet until its next attempt is due.
    CRetryLedger retries;
    // Fetched tiles that could not be written into the cache.
    CWriteFailures writeFailures;
    int32_t zoom = 14;
    int32_t left = 0;
    int32_t top = 0;
    int32_t cols = 0;
    int32_t rows = 0;
    int32_t downloadTiles = 1;
    int32_t mapType = Map;
    // Each kind consulted in the PackFolderOrder of their file names, so that two files
    // holding one tile with different bytes give the same one to every reader, every run.
    std::vector<std::unique_ptr<TilePack>> packs;
    // Consulted after the packs.
    std::vector<std::unique_ptr<MbtilesFile>> mbtiles;
    // Consulted after the MBTiles files, in the order of their file names.
    std::vector<std::unique_ptr<PmtilesFile>> pmtiles;
    // tiles[r][c]; empty until the first resize. The store owns every bitmap.
    std::vector<std::vector<FIBITMAP*>> tiles;
    // Pause of a precache walk after a push that leaves 100 or more keys queued (0: none).
    int32_t precachePauseMs = 100;
    // Threads of the precache jobs started on this store.
    CPrecacheThreads precacheThreads;
    // What the workers' answers were, counted by the workers.
    AnswerTally answers;

private:
    bool HasGrid() const;
    // Drops the queued key of a cell that scrolled out of the grid; a column of a configured
    // source, queued wrapped, stays while another copy of the world still shows it.
    void CancelLeaving(int32_t x, int32_t y, bool columnLeft);
    void ClosePacks();
    // Resolves the cell's tile, asking for it when it is missing.
    FIBITMAP* ResolveCell(int32_t col, int32_t row);

    mutable std::mutex sourceLock;
    std::shared_ptr<const TileSource> source = std::make_shared<const TileSource>();
};
