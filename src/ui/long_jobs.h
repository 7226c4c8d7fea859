#pragma once
// The long jobs of the File menu on the store's current source, with the texts that report
// them. The window's commands and the command line run the same ones.

#include <cstdint>
#include <string>

#include "archive/archive_writer.h"
#include "download/area_job.h"
#include "store/tile_store.h"
#include "tiles/job_progress.h"

inline constexpr char kPackDone[] = "Done packing cache folder!";
inline constexpr char kPackFailed[] = "Failed to pack cache folder!";
inline constexpr char kUnpackDone[] = "Done unpacking map pack!";
inline constexpr char kUnpackFailed[] = "Failed to unpack map pack file!";
inline constexpr char kExportDone[] = "Done exporting to MBTiles!";
inline constexpr char kExportFailed[] = "Failed to export to MBTiles!";
// An export of a layer without tiles, which writes no file.
inline constexpr char kNothingToExportBox[] = "There are no tiles of that layer to export.";

// The archive formats the tiles of a layer are exported to.
enum class ArchiveFormat { Mbtiles, Pmtiles, GeoPackage };
struct ArchiveKind {
    const char* extension; // without the dot
    const char* filter;    // of the save dialog
    const char* done;
    const char* failed;
    // The tiles a written file holds, for the report.
    int64_t (*count)(const std::string& path);
};
const ArchiveKind& KindOf(ArchiveFormat format);

bool PackJob(const CTileStore& store, const std::string& path, const JobProgressFn& progress = {});
// Unpacks through a pack of its own, so the store's packs and their readers are left alone.
bool UnpackJob(const CTileStore& store, const std::string& path, const JobProgressFn& progress = {});
// Exports the one layer of type into path.
bool ExportLayerJob(const CTileStore& store, int32_t type, const std::string& path, const JobProgressFn& progress,
                    ArchiveFormat format);
// Exports the layer of mapType; for the hybrid view the satellite layer goes to path and the
// overlay layer to OverlayExportPath(path), both or neither.
bool ExportJob(const CTileStore& store, int32_t mapType, const std::string& path, const JobProgressFn& progress = {},
               ArchiveFormat format = ArchiveFormat::Mbtiles);
// "<name>-overlay.mbtiles" beside "<name>.mbtiles" (or beside path, whatever it ends in), with
// the format's extension.
std::string OverlayExportPath(const std::string& path, ArchiveFormat format = ArchiveFormat::Mbtiles);

// "map", "satellite" or "overlay": how the texts name the tiles of a map type.
const char* TypeWord(int32_t type);
// "1 tile", "2 satellite tiles", with " and 1 marker of a missing tile" where there are markers.
std::string TileCount(int64_t tiles, const std::string& kind, int64_t markers = 0);
// What a precache job's workers could not fetch or store, as the line that says so; empty when
// every tile came. of names the job's tiles (" of zoom level 12"); the tiles given up and not
// stored before the job began are not its own. It says that the job stopped where a full disk
// stopped the precache.
std::string PrecacheFailure(CTileStore& store, const std::string& of, int64_t failedBefore = 0,
                         int64_t unwrittenBefore = 0);

// An area job on the source from its first tile, the tiles the source serves in the area
// counted.
AreaJobRecord NewAreaJob(const TileSource& source, const AreaSpec& spec, const GeoArea& area, int32_t type,
                         int32_t firstZoom, int32_t lastZoom);
