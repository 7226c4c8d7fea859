#include "store/tile_store.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "platform/filesystem.h"

namespace {

// A folder or a pipe under a tile's name is no tile; a pipe would block the check for good.
bool FileOpens(const std::string& path)
{
    return FileOpensForReading(path);
}

bool HasExtension(const std::string& name, const char* extension)
{
    const size_t n = std::strlen(extension);
    return name.size() > n && strcasecmp(name.c_str() + name.size() - n, extension) == 0;
}

} // namespace

CTileStore::~CTileStore()
{
    // Precache walks read the packs and the queues: they end before anything is freed.
    StopPrecacheThreads();
    ClosePacks();
    FreeGrid();
}

void CTileStore::ClosePacks()
{
    for (const auto& pack : packs)
        ClosePack(*pack);
    packs.clear();
    mbtiles.clear();
    pmtiles.clear();
}

std::shared_ptr<const TileSource> CTileStore::Source() const
{
    std::lock_guard<std::mutex> guard(sourceLock);
    return source;
}

void CTileStore::UseSource(TileSource newSource)
{
    {
        std::lock_guard<std::mutex> guard(sourceLock);
        source = std::make_shared<const TileSource>(std::move(newSource));
    }
    downloadQueue.Clear();
    TileKey key;
    while (retrySet.PopFirst(key)) {
    }
    retries.Clear();
    writeFailures.Clear();
    // No precache runs while the source changes; what stopped one is the old source's.
    downloadQueue.precacheStopped.store(0, std::memory_order_relaxed);
    ClosePacks();
    LoadPacks();
}

bool CTileStore::TileExists(const TileKey& key) const
{
    // An empty tile file is no tile: a power cut left it of an unsynced write.
    return FileWithBytesOpensForReading(TilePath(key, Source()->layout)) || PackedTileExists(key);
}

bool CTileStore::PackedTileExists(const TileKey& key) const
{
    // Bytes that are no picture are no tile, as the view finds, though a file lists them.
    for (const auto& pack : packs)
        if (const PackEntry* entry = PackFindEntry(*pack, key); entry && PackEntryHoldsPicture(*pack, *entry))
            return true;
    for (const auto& file : mbtiles)
        if (MbtilesHoldsPicture(*file, key))
            return true;
    for (const auto& file : pmtiles)
        if (PmtilesHasTile(*file, key))
            return true;
    return false;
}

bool CTileStore::MarkerExists(const TileKey& key) const
{
    return FileOpens(MarkerPath(key, Source()->layout)) || PackedMarkerExists(key);
}

bool CTileStore::PackedMarkerExists(const TileKey& key) const
{
    for (const auto& pack : packs)
        if (PackHasMissingMarker(*pack, key))
            return true;
    return false;
}

void CTileStore::ForEachArchivedTile(int32_t type, int32_t zoom, const std::function<bool(int32_t y, int32_t x)>& wanted,
                                     const std::function<void(int32_t y, int32_t x, bool missing, int64_t length)>& visit,
                                     Entries entries) const
{
    const bool pictures = entries == Entries::Pictures;
    for (const auto& pack : packs)
        ForEachPackEntry(*pack, type, zoom, [&](int32_t y, int32_t x, const PackEntry& entry) {
            if (!wanted(y, x))
                return;
            if (entry.length == kMissingEntry)
                visit(y, x, true, 0);
            else if (!pictures || PackEntryHoldsPicture(*pack, entry))
                visit(y, x, false, entry.length == kUniformEntry ? kUnknownLength : entry.length);
        });
    for (const auto& file : mbtiles)
        if (file->type == type)
            ForEachIndexEntry(file->index, zoom, [&](int32_t y, int32_t x, const PackEntry&) {
                size_t length;
                if (!wanted(y, x))
                    return;
                if (!pictures)
                    visit(y, x, false, kUnknownLength);
                else if (MbtilesHoldsPicture(*file, {x, y, zoom, type}, &length))
                    visit(y, x, false, static_cast<int64_t>(length));
            });
    for (const auto& file : pmtiles)
        if (file->type == type)
            ForEachPmtilesTile(
                *file, zoom, wanted, [&](int32_t y, int32_t x, uint32_t length) { visit(y, x, false, length); }, pictures);
}

void CTileStore::LoadPacks()
{
    // Tiles are given temporary names in the cache root only: what writers that no longer run
    // left there goes at the start.
    RemoveStaleTemporaries(Source()->layout.cacheRoot + "/.");
    const std::string folder = Source()->layout.packFolder;
    for (const std::string& name : PackFolderOrder(folder)) {
        const std::string path = folder == "." ? name : folder + "/" + name;
        if (HasExtension(name, ".tsp")) {
            if (auto pack = OpenPack(path))
                packs.push_back(std::move(pack));
        } else if (HasExtension(name, ".mbtiles")) {
            std::string error;
            if (auto file = OpenMbtiles(path, error))
                mbtiles.push_back(std::move(file));
            else
                std::fprintf(stderr, "tilestash: left out %s: %s\n", path.c_str(), error.c_str());
        } else if (HasExtension(name, ".pmtiles")) {
            std::string error;
            if (auto file = OpenPmtiles(path, error))
                pmtiles.push_back(std::move(file));
            else
                std::fprintf(stderr, "tilestash: left out %s: %s\n", path.c_str(), error.c_str());
        }
    }
}

std::vector<std::string> PackFolderOrder(const std::string& folder)
{
    std::vector<std::string> names;
    for (const DirEntry& entry : ListDirectory(folder))
        if (!entry.isDirectory)
            names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    return names;
}
