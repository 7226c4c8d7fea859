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

#include "platform/kept_open.h"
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
    // Where a search for an id begins: each zoom level's entries are cut into buckets of equal
    // ranges of ids from the level's first, about as many buckets as entries, so that a bucket
    // holds an entry or two and a lookup reads one bucket and an id or two.
    struct Level {
        uint64_t base = 0;   // the id of the level's first entry
        uint32_t shift = 0;  // id lies in bucket (id - base) >> shift, the last one at most
        uint32_t begin = 0;  // the index of the level's first entry
        uint32_t first = 0;  // its first bucket in starts
        uint32_t count = 0;  // its buckets; none when the level has no entries
    };
    std::vector<Level> levels;    // by zoom level of the archive
    std::vector<uint32_t> starts; // each bucket's first entry, and after a level's last bucket its end
    // Open while it is among the files read last, as a pack's.
    KeptOpenFile file;

    PmtilesFile() = default;
    PmtilesFile(const PmtilesFile&) = delete;
    PmtilesFile& operator=(const PmtilesFile&) = delete;
};

// Opens an archive and reads its directories. Nothing, with the reason in error, for a file
// that is not a PMTiles archive of picture tiles, or whose header, directories or entries are
// damaged; the work and memory that takes stay within a multiple of the file's size.
std::unique_ptr<PmtilesFile> OpenPmtiles(const std::string& path, std::string& error);

// The column is used as given, as for packs. Only bytes that begin as a PNG's or a JPEG's are a
// tile, here and in the walk below, each entry's first bytes read to tell.
bool PmtilesHasTile(const PmtilesFile& file, const TileKey& key);
// The stored bytes of a tile; false when it is not there or cannot be read.
bool ReadPmtilesBytes(const PmtilesFile& file, const TileKey& key, std::string& bytes);
// The tile decoded at the size it is stored; the caller owns it.
FIBITMAP* ReadPmtilesTile(const PmtilesFile& file, const TileKey& key);
// Every tile of one zoom level that wanted takes (all, when it is empty), in tile-id order, with
// the length of its bytes. An entry's first bytes are read only once wanted takes one of its
// tiles, so that a walk that takes few reads little of a large archive; with pictures false
// they are not read at all, and every entry the directories list is visited.
void ForEachPmtilesTile(const PmtilesFile& file, int32_t zoom, const std::function<bool(int32_t y, int32_t x)>& wanted,
                        const std::function<void(int32_t y, int32_t x, uint32_t length)>& visit,
                        bool pictures = true);
