/*
 * Runs pack, unpack and export jobs against a tile store and words the text that reports them.
 * Pack and unpack hand the store's current source layout to the pack code. An export picks a
 * writer by format, and a hybrid export is two layer exports whose results are put in place only
 * after both are written. The table behind KindOf ties each format to its extension, dialog
 * filter, messages and tile counter, and the overlay's file name takes its extension from there
 * too.
 */
#include "ui/long_jobs.h"

#include <cstdio>
#include <memory>
#include <strings.h>

#include "archive/archive_writer.h"
#include "archive/geopackage_export.h"
#include "archive/mbtiles_export.h"
#include "archive/pmtiles_export.h"
#include "pack/packer.h"
#include "pack/tile_pack.h"
#include "pack/unpacker.h"
#include "platform/filesystem.h"

bool PackJob(const CTileStore& store, const std::string& path, const JobProgressFn& progress)
{
    return PackCacheFolder(path, store.Source()->layout, progress);
}

bool UnpackJob(const CTileStore& store, const std::string& path, const JobProgressFn& progress)
{
    std::unique_ptr<TilePack> pack = OpenPack(path);
    if (!pack)
        return false;
    // The result is kept in a local so that the pack is closed whether or not the unpacking
    // succeeded.
    const bool unpacked = UnpackToCacheFolder(*pack, store.Source()->layout, progress);
    ClosePack(*pack);
    return unpacked;
}

namespace {

// An archive that cannot be opened counts as 0, the same as an empty one; the error text is
// dropped.
int64_t MbtilesTiles(const std::string& path)
{
    std::string error;
    const std::unique_ptr<MbtilesFile> file = OpenMbtiles(path, error);
    return file ? static_cast<int64_t>(file->index.tiles.size()) : 0;
}

int64_t PmtilesTiles(const std::string& path)
{
    std::string error;
    const std::unique_ptr<PmtilesFile> file = OpenPmtiles(path, error);
    int64_t tiles = 0;
    // Each run counts for its length, so runs of 1, 3 and 1 give 5 tiles. A null file ends the
    // loop before its first pass.
    for (size_t i = 0; file && i < file->runs.size(); ++i)
        tiles += file->runs[i];
    return tiles;
}

std::unique_ptr<ArchiveWriter> NewWriter(ArchiveFormat format)
{
    switch (format) {
    case ArchiveFormat::Pmtiles:
        return std::make_unique<PmtilesWriter>();
    case ArchiveFormat::GeoPackage:
        return NewGeoPackageWriter();
    default:
        return NewMbtilesWriter();
    }
}

} // namespace

const ArchiveKind& KindOf(ArchiveFormat format)
{
    // Indexed by the enum's value, so the rows must stay in the order of ArchiveFormat: a new
    // format needs its row at the same position.
    static const ArchiveKind kinds[] = {
        {"mbtiles", "MBTiles Files (*.mbtiles)|*.mbtiles|All Files (*.*)|*.*||", kExportDone, kExportFailed,
         MbtilesTiles},
        {"pmtiles", "PMTiles Archives (*.pmtiles)|*.pmtiles|All Files (*.*)|*.*||", "Done exporting to PMTiles!",
         "Failed to export to PMTiles!", PmtilesTiles},
        {"gpkg", "GeoPackages (*.gpkg)|*.gpkg|All Files (*.*)|*.*||", "Done exporting to GeoPackage!",
         "Failed to export to GeoPackage!", GeoPackageTileCount},
    };
    return kinds[static_cast<int>(format)];
}

bool ExportLayerJob(const CTileStore& store, int32_t type, const std::string& path, const JobProgressFn& progress,
                    ArchiveFormat format)
{
    // The temporary writer lives until ExportArchive has returned, and every export gets a fresh
    // one.
    return ExportArchive(store, type, path, *NewWriter(format), progress);
}

bool ExportJob(const CTileStore& store, int32_t mapType, const std::string& path, const JobProgressFn& progress,
               ArchiveFormat format)
{
    if (mapType != Hybrid)
        return ExportLayerJob(store, mapType, path, progress, format);
    // The view's two files change together: both are written aside first, so a failure or a
    // cancel in either leaves both old files.
    const std::string satellitePath = ReplaceableTarget(path);
    // Derived from path as given, not from satellitePath. Both targets are settled before anything
    // is written, so an empty one ends the job with no file to clear up.
    const std::string overlayPath = ReplaceableTarget(OverlayExportPath(path, format));
    if (satellitePath.empty() || overlayPath.empty())
        return false;
    const std::string satellite = ExportArchiveAside(store, Satellite, satellitePath, *NewWriter(format), progress);
    // An empty name means the satellite export failed, and the overlay is then not attempted.
    const std::string overlay =
        satellite.empty() ? std::string() : ExportArchiveAside(store, Hybrid, overlayPath, *NewWriter(format), progress);
    // The checks short-circuit: no file is moved until both exist, and the satellite file is
    // placed only once the overlay is.
    const bool placed = !overlay.empty() && PlaceArchive(overlay, overlayPath) && PlaceArchive(satellite, satellitePath);
    if (!placed) {
        // A name may be empty here; std::remove then merely fails, and its result is ignored.
        std::remove(satellite.c_str());
        std::remove(overlay.c_str());
    }
    return placed;
}

std::string OverlayExportPath(const std::string& path, ArchiveFormat format)
{
    const std::string extension = std::string(".") + KindOf(format).extension;
    const size_t n = extension.size();
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    // Case is ignored and the typed spelling kept: "a/city.MBTILES" gives
    // "a/city-overlay.MBTILES", while "a/city.db" gives "a/city.db-overlay.mbtiles". The name must
    // be longer than the extension, so "a/.mbtiles" gets the suffix appended whole.
    if (path.size() > nameStart + n && strcasecmp(path.c_str() + path.size() - n, extension.c_str()) == 0)
        return path.substr(0, path.size() - n) + "-overlay" + path.substr(path.size() - n);
    return path + "-overlay" + extension;
}

const char* TypeWord(int32_t type)
{
    return type == Satellite ? "satellite" : type == Hybrid ? "overlay" : "map";
}

std::string TileCount(int64_t tiles, const std::string& kind, int64_t markers)
{
    // An empty kind adds no second space: 3 tiles read "3 tiles".
    std::string text = std::to_string(tiles) + " " + kind + (kind.empty() ? "" : " ") + (tiles == 1 ? "tile" : "tiles");
    if (markers > 0)
        text += " and " + std::to_string(markers) + (markers == 1 ? " marker of a missing tile" : " markers of missing tiles");
    return text;
}

std::string PrecacheFailure(CTileStore& store, const std::string& of, int64_t failedBefore, int64_t unwrittenBefore)
{
    // The store's counters run on across jobs, so the earlier values are subtracted: 7 unfetched
    // now and 5 before make 2 for this job.
    const int64_t failed = store.retries.Unfetched() - failedBefore;
    const int64_t unwritten = store.writeFailures.Count() - unwrittenBefore;
    if (failed == 0 && unwritten == 0)
        return {};
    if (unwritten == 0)
        return std::to_string(failed) + " tiles" + of + " could not be fetched!";
    return (failed > 0 ? std::to_string(failed) + " tiles" + of + " could not be fetched and " +
                             std::to_string(unwritten) + " could not be stored: "
                       : std::to_string(unwritten) + " tiles" + of + " could not be stored: ") +
           store.writeFailures.FirstCause() + (store.downloadQueue.precacheStopped.load() != 0 ? "; the job stopped" : "");
}

AreaJobRecord NewAreaJob(const TileSource& source, const AreaSpec& spec, const GeoArea& area, int32_t type,
                         int32_t firstZoom, int32_t lastZoom)
{
    AreaJobRecord record;
    record.source = source.group;
    record.type = type;
    record.firstZoom = firstZoom;
    record.lastZoom = lastZoom;
    record.spec = spec;
    // The area serves only this count and is not kept; spec is what the record stores, so both
    // must describe the same area for total to fit.
    record.total = CountServedTiles(source, area, firstZoom, lastZoom, type);
    return record;
}
