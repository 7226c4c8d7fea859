#pragma once
// Writes the tiles of one map type, as the tile store sees them, into one MBTiles file.

#include <cstdint>
#include <memory>
#include <string>

#include "archive/archive_writer.h"

// Writes the tiles an export takes (archive_writer.h) into an MBTiles file at path: zoom
// levels and rows counted the MBTiles way, identical tile bytes stored once. The file is
// written aside in one transaction and put in place when complete, so path keeps its old
// content on failure or when progress cancels. The metadata names the source and, where it has one, its attribution.
// False on failure or cancel.
// The writer of that file, for exports of several files.
std::unique_ptr<ArchiveWriter> NewMbtilesWriter();
bool ExportMbtiles(const CTileStore& store, int32_t type, const std::string& path, const JobProgressFn& progress = {});
