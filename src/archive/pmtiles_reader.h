#pragma once
// PMTiles archives opened beside the packs: one layer each, read only, never changed while
// open. The whole directory is read at the opening, so that presence checks cost what a
// pack's do and a damaged file is refused at once.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <FreeImage.h>

#include "tiles/tile_key.h"

struct PmtilesFile {
    int32_t type = Map; // the layer it holds
    // The tile entries of the program's zoom levels, sorted by tile id and none overlapping:
    // entry i covers ids[i] to ids[i] + runs[i] - 1, its bytes at spans[i] in the file. Each
    // apart, so that a lookup reads the ids and one run alone.
    struct Span {
        uint64_t offset;
        uint32_t length;
    };
    std::vector<uint64_t> ids;
    std::vector<uint32_t> runs;
    std::vector<Span> spans;
    // ids[kBlock * k] for each k: a search looks here first, in a few cache lines, and then
    // in one block of ids.
    static constexpr size_t kBlock = 64;
    std::vector<uint64_t> blockFirsts;
    std::FILE* file = nullptr;

    PmtilesFile() = default;
    PmtilesFile(const PmtilesFile&) = delete;
    PmtilesFile& operator=(const PmtilesFile&) = delete;
    ~PmtilesFile();
};

// Opens an archive and reads its directories. Nothing, with the reason in error, for a file
// that is not a PMTiles archive of picture tiles, or whose header, directories or entries are
// damaged; the work and memory that takes stay within a multiple of the file's size.
std::unique_ptr<PmtilesFile> OpenPmtiles(const std::string& path, std::string& error);

// The column is used as given, as for packs.
bool PmtilesHasTile(const PmtilesFile& file, const TileKey& key);
// The stored bytes of a tile; false when it is not there or cannot be read.
bool ReadPmtilesBytes(const PmtilesFile& file, const TileKey& key, std::string& bytes);
// The tile decoded as format; the caller owns it.
FIBITMAP* ReadPmtilesTile(const PmtilesFile& file, const TileKey& key, FREE_IMAGE_FORMAT format);
// Every tile of one zoom level, in tile-id order.
void ForEachPmtilesTile(const PmtilesFile& file, int32_t zoom, const std::function<void(int32_t y, int32_t x)>& visit);
