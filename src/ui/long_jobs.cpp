#include "ui/long_jobs.h"

#include <cstdio>
#include <memory>
#include <strings.h>

#include "archive/mbtiles_export.h"
#include "pack/packer.h"
#include "pack/tile_pack.h"
#include "pack/unpacker.h"

bool PackJob(const CTileStore& store, const std::string& path, const JobProgressFn& progress)
{
    return PackCacheFolder(path, store.Source()->layout, progress);
}

bool UnpackJob(const CTileStore& store, const std::string& path, const JobProgressFn& progress)
{
    std::unique_ptr<TilePack> pack = OpenPack(path);
    if (!pack)
        return false;
    const bool unpacked = UnpackToCacheFolder(*pack, store.Source()->layout, progress);
    ClosePack(*pack);
    return unpacked;
}

bool ExportJob(const CTileStore& store, int32_t mapType, const std::string& path, const JobProgressFn& progress)
{
    if (mapType != Hybrid)
        return ExportMbtiles(store, mapType, path, progress);
    // The view's two files change together: both are written aside first, so a failure or a
    // cancel in either leaves both old files.
    const std::string overlayPath = OverlayExportPath(path);
    const std::string satellite = ExportMbtilesAside(store, Satellite, path, progress);
    const std::string overlay = satellite.empty() ? std::string() : ExportMbtilesAside(store, Hybrid, overlayPath, progress);
    const bool placed = !overlay.empty() && std::rename(overlay.c_str(), overlayPath.c_str()) == 0 &&
                        std::rename(satellite.c_str(), path.c_str()) == 0;
    if (!placed) {
        std::remove(satellite.c_str());
        std::remove(overlay.c_str());
    }
    return placed;
}

std::string OverlayExportPath(const std::string& path)
{
    constexpr char kExtension[] = ".mbtiles";
    const size_t n = sizeof kExtension - 1;
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    if (path.size() > nameStart + n && strcasecmp(path.c_str() + path.size() - n, kExtension) == 0)
        return path.substr(0, path.size() - n) + "-overlay" + path.substr(path.size() - n);
    return path + "-overlay.mbtiles";
}
