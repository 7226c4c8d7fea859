#pragma once
// What the cache tree holds of one row of a zoom: its row folder listed once, rather than
// every possible name opened, so that the cost follows what is cached, not the world's size.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/filesystem.h"
#include "tiles/tile_source.h"

class CachedRowLister {
public:
    // Whether an empty tile file, as a power cut leaves one, is listed: it is no tile, but
    // telling it costs a call per file, more than a count of a million cached tiles can spend.
    enum class EmptyFiles { Left, Listed };

    CachedRowLister(const CacheLayout& layout, int32_t zoom, int32_t type, EmptyFiles empty = EmptyFiles::Left);

    // Calls found(x, tile) for every column x of row y that wanted accepts and whose tile file
    // (tile true) or missing marker (tile false) the tree holds; a column with both may be
    // found twice. A folder that cannot be listed is asked name by name. May run on several
    // threads at once.
    void List(int32_t y, const std::function<bool(int32_t x)>& wanted,
              const std::function<void(int32_t x, bool tile)>& found) const;

private:
    const CacheLayout& layout;
    const int32_t zoom, type, n;
    const std::string extension;
    const EmptyFiles empty;
    const ReadableFileLister files;
};

// The column of a listed name that is exactly the name the cache paths give a tile of that
// column below n: "-3.png" is none, nor "012.png" or "12.PNG"; "12.404" is column 12.
bool ColumnOfName(const char* name, const char* extension, int32_t n, int32_t& x);
