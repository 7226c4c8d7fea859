#include "store/tile_store.h"

#include <cstdio>
#include <strings.h>

#include "platform/filesystem.h"

namespace {

// A folder or a pipe under a tile's name is no tile; a pipe would block the check for good.
bool FileOpens(const std::string& path)
{
    return FileOpensForReading(path);
}

bool HasPackExtension(const std::string& name)
{
    return name.size() > 4 && strcasecmp(name.c_str() + name.size() - 4, ".tsp") == 0;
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
    while (!packs.empty()) {
        auto node = packs.extract(packs.begin());
        ClosePack(*node.value());
    }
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
    ClosePacks();
    LoadPacks();
    RebuildGrid();
}

bool CTileStore::TileExists(const TileKey& key) const
{
    if (FileOpens(TilePath(key, Source()->layout)))
        return true;
    for (const auto& pack : packs)
        if (PackHasTile(*pack, key))
            return true;
    return false;
}

bool CTileStore::MarkerExists(const TileKey& key) const
{
    if (FileOpens(MarkerPath(key, Source()->layout)))
        return true;
    for (const auto& pack : packs)
        if (PackHasMissingMarker(*pack, key))
            return true;
    return false;
}

void CTileStore::LoadPacks()
{
    const std::string folder = Source()->layout.packFolder;
    for (const DirEntry& entry : ListDirectory(folder)) {
        if (entry.isDirectory || !HasPackExtension(entry.name))
            continue;
        if (auto pack = OpenPack(folder == "." ? entry.name : folder + "/" + entry.name))
            packs.insert(std::move(pack));
    }
}
