#include "archive/archive_writer.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/mbtiles_reader.h"
#include "archive/pmtiles_reader.h"
#include "pack/packer.h"
#include "pack/unpacker.h"
#include "platform/failure_note.h"
#include "platform/filesystem.h"

namespace {

constexpr size_t kMaxTileBytes = INT32_MAX;

bool InWorld(const TileKey& key)
{
    if (key.zoom < kMinZoom || key.zoom > kMaxZoom)
        return false;
    const int32_t n = TilesPerAxis(key.zoom);
    return key.x >= 0 && key.x < n && key.y >= 0 && key.y < n;
}

bool ByZoomRowColumn(const TileKey& a, const TileKey& b)
{
    if (a.zoom != b.zoom)
        return a.zoom < b.zoom;
    return a.y != b.y ? a.y < b.y : a.x < b.x;
}

// Every key that may hold a tile of type: the names in the cache tree and the entries of the
// packs and archives. Which of them really is a tile, and where it comes from, StoredTileBytes
// decides.
std::vector<TileKey> CandidateKeys(const CTileStore& store, int32_t type)
{
    std::vector<TileKey> keys;
    // Held for the whole walk: a source switched meanwhile must not free the layout under it.
    const std::shared_ptr<const TileSource> current = store.Source();
    const CacheLayout& layout = current->layout;
    const std::string typeFolder = layout.cacheRoot + "/" + TypeFolder(type);
    const char* extension = FormatExtension(layout.Format(type));
    for (const DirEntry& z : ListDirectory(typeFolder)) {
        int32_t zoom, y, x;
        if (!z.isDirectory || !IsNumberedName(z.name, nullptr, &zoom))
            continue;
        const std::string zoomFolder = typeFolder + "/" + z.name;
        for (const DirEntry& r : ListDirectory(zoomFolder)) {
            if (!r.isDirectory || !IsNumberedName(r.name, nullptr, &y))
                continue;
            for (const DirEntry& t : ListDirectory(zoomFolder + "/" + r.name))
                if (!t.isDirectory && IsNumberedName(t.name, extension, &x))
                    keys.push_back(TileKey{x, y, zoom, type});
        }
    }
    for (const auto& pack : store.packs)
        for (int32_t zoom = kMinZoom; zoom <= kMaxZoom; ++zoom)
            ForEachPackEntry(*pack, type, zoom, [&](int32_t y, int32_t x, const PackEntry& entry) {
                if (entry.length != kMissingEntry)
                    keys.push_back(TileKey{x, y, zoom, type});
            });
    for (const auto& file : store.mbtiles)
        if (file->type == type)
            for (int32_t zoom = kMinZoom; zoom <= kMaxZoom; ++zoom)
                ForEachIndexEntry(file->index, zoom,
                                  [&](int32_t y, int32_t x, const PackEntry&) { keys.push_back(TileKey{x, y, zoom, type}); });
    for (const auto& file : store.pmtiles)
        if (file->type == type)
            for (int32_t zoom = kMinZoom; zoom <= kMaxZoom; ++zoom)
                ForEachPmtilesTile(*file, zoom, {},
                                   [&](int32_t y, int32_t x, uint32_t) { keys.push_back(TileKey{x, y, zoom, type}); });
    std::erase_if(keys, [](const TileKey& key) { return !InWorld(key); });
    std::sort(keys.begin(), keys.end(), ByZoomRowColumn);
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

} // namespace

void ArchiveWriter::Order(std::vector<TileKey>&) const
{
    // The candidates come by zoom, row and column.
}

bool StoredTileBytes(const CTileStore& store, const TileKey& key, std::string& bytes, bool* failed)
{
    const std::string path = TilePath(key, store.Source()->layout);
    // An empty file is no tile (a power cut left it of an unsynced write); one that is there but
    // not readable whole still hides the packs' copies.
    if (ReadFileWhole(path, bytes, kMaxTileBytes) && !bytes.empty())
        return true;
    if (FileWithBytesOpensForReading(path))
        return false;
    for (const auto& pack : store.packs) {
        const PackEntry* entry = PackFindEntry(*pack, key);
        if (!entry || entry->length == kMissingEntry)
            continue;
        if (entry->length == kUniformEntry)
            return UniformEntryBytes(key.type, entry->offset, bytes);
        if (entry->length < 0)
            return false; // no kind of tile
        bytes.resize(static_cast<size_t>(entry->length));
        return pack->file.ReadAt(bytes.data(), bytes.size(), entry->offset);
    }
    for (const auto& file : store.mbtiles)
        if (MbtilesHasTile(*file, key))
            return ReadMbtilesBytes(*file, key, bytes, failed);
    for (const auto& file : store.pmtiles)
        if (PmtilesHasTile(*file, key))
            return ReadPmtilesBytes(*file, key, bytes);
    return false;
}

std::string ExportArchiveAside(const CTileStore& store, int32_t type, const std::string& path, ArchiveWriter& writer,
                               const JobProgressFn& progress)
{
    // The file replaces the target by a rename.
    if (ReplaceableTarget(path) != path)
        return {};
    // Each MBTiles file is read in one committed state from the first key to the last.
    std::vector<std::unique_ptr<MbtilesSnapshot>> snapshots;
    for (const auto& file : store.mbtiles) {
        snapshots.push_back(std::make_unique<MbtilesSnapshot>(*file));
        if (!snapshots.back()->Taken())
            return {};
    }
    // Whatever interrupted exports left beside the target goes first.
    RemoveStaleTemporaries(path);
    std::vector<TileKey> keys = CandidateKeys(store, type);
    writer.Order(keys);
    const int64_t total = static_cast<int64_t>(keys.size());
    const std::string temporary = TemporaryNameBeside(path);
    bool cancelled = !ReportProgress(progress, 0, total);
    bool ok = !cancelled && writer.Open(temporary);
    std::string bytes;
    int64_t added = 0;
    for (int64_t i = 0; ok && i < total; ++i) {
        const TileKey& key = keys[static_cast<size_t>(i)];
        // A file that cannot be read stops the export: what it holds would be left out.
        bool failed = false;
        if (StoredTileBytes(store, key, bytes, &failed)) {
            ok = writer.AddTile(key, bytes);
            ++added;
        } else {
            ok = !failed;
        }
        cancelled = ok && !ReportProgress(progress, i + 1, total);
        ok = ok && !cancelled;
    }
    // A file without tiles has no extent and no zooms, which readers refuse: none is written.
    const bool nothing = ok && added == 0;
    ok = ok && !nothing && writer.Finish(type, *store.Source());
    if (nothing)
        NoteFailure(path, kNothingToExport);
    else if (!ok && !cancelled)
        NoteFailure(path, writer.Why());
    if (ok && !SyncFile(temporary)) {
        NoteFailure(path, errno);
        ok = false;
    }
    if (ok)
        return temporary;
    std::remove(temporary.c_str());
    return {};
}

bool PlaceArchive(const std::string& temporary, const std::string& path)
{
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        NoteFailure(path, errno);
        std::remove(temporary.c_str());
        return false;
    }
    // The name is in place; a folder that cannot be synced leaves it there, as it stands.
    SyncFolderOf(path);
    return true;
}

bool ExportArchive(const CTileStore& store, int32_t type, const std::string& path, ArchiveWriter& writer,
                   const JobProgressFn& progress)
{
    const std::string target = ReplaceableTarget(path);
    if (target.empty())
        return false;
    const std::string temporary = ExportArchiveAside(store, type, target, writer, progress);
    return !temporary.empty() && PlaceArchive(temporary, target);
}

void TileExtent::Add(const TileKey& key)
{
    Range& r = levels[key.zoom - kMinZoom];
    r.minX = std::min(r.minX, key.x);
    r.minY = std::min(r.minY, key.y);
    r.maxX = std::max(r.maxX, key.x);
    r.maxY = std::max(r.maxY, key.y);
    finest = std::min(finest, key.zoom);
    coarsest = std::max(coarsest, key.zoom);
}

void TileExtent::WorldFractions(double& left, double& top, double& right, double& bottom) const
{
    left = 1, top = 1, right = 0, bottom = 0;
    for (int32_t zoom = kMinZoom; zoom <= kMaxZoom; ++zoom) {
        const Range& r = levels[zoom - kMinZoom];
        if (r.Empty())
            continue;
        const double n = TilesPerAxis(zoom);
        left = std::min(left, r.minX / n);
        right = std::max(right, (double(r.maxX) + 1) / n);
        top = std::min(top, r.minY / n);
        bottom = std::max(bottom, (double(r.maxY) + 1) / n);
    }
}

void TileExtent::Bounds(double& west, double& south, double& east, double& north) const
{
    double left, top, right, bottom;
    WorldFractions(left, top, right, bottom);
    const auto longitude = [](double f) { return f * 360.0 - 180.0; };
    const auto latitude = [](double f) { return std::atan(std::sinh(M_PI * (1.0 - 2.0 * f))) * 180.0 / M_PI; };
    west = longitude(left);
    east = longitude(right);
    north = latitude(top);
    south = latitude(bottom);
}
