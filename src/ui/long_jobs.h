#pragma once
// The long jobs of the File menu on the store's current source, with the texts that report
// them. The window's commands and the command line run the same ones.

#include <cstdint>
#include <string>

#include "store/tile_store.h"
#include "tiles/job_progress.h"

inline constexpr char kPackDone[] = "Done packing cache folder!";
inline constexpr char kPackFailed[] = "Failed to pack cache folder!";
inline constexpr char kUnpackDone[] = "Done unpacking map pack!";
inline constexpr char kUnpackFailed[] = "Failed to unpack map pack file!";
inline constexpr char kExportDone[] = "Done exporting to MBTiles!";
inline constexpr char kExportFailed[] = "Failed to export to MBTiles!";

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
