#include "store/cached_rows.h"

#include <cstring>

bool ColumnOfName(const char* name, const char* extension, int32_t n, int32_t& x)
{
    const char* digits = name;
    if (*digits < '0' || *digits > '9' || (*digits == '0' && digits[1] != '.'))
        return false;
    int64_t value = 0;
    for (; *digits >= '0' && *digits <= '9'; ++digits) {
        value = value * 10 + (*digits - '0');
        if (value >= n)
            return false; // no column of this zoom
    }
    if (*digits != '.' || std::strcmp(digits + 1, extension) != 0)
        return false;
    x = static_cast<int32_t>(value);
    return true;
}

CachedRowLister::CachedRowLister(const CacheLayout& layout, int32_t zoom, int32_t type, EmptyFiles empty)
    : layout(layout), zoom(zoom), type(type), n(TilesPerAxis(zoom)), extension(FormatExtension(layout.Format(type))),
      empty(empty)
{
}

void CachedRowLister::List(int32_t y, const std::function<bool(int32_t x)>& wanted,
                           const std::function<void(int32_t x, bool tile)>& found) const
{
    // The folder the cache paths of this row lie in, as they name it.
    const std::string first = TilePath({0, y, zoom, type}, layout);
    const std::string folder = first.substr(0, first.rfind('/'));
    const FolderListing listing = files.Visit(
        folder,
        [&](const char* name) {
            // An empty tile file is no tile, as for the view; a marker is empty.
            int32_t x;
            if (ColumnOfName(name, extension.c_str(), n, x))
                return !wanted(x)                  ? ReadableFileLister::Wanted::No
                       : empty == EmptyFiles::Left ? ReadableFileLister::Wanted::OpensWithBytes
                                                   : ReadableFileLister::Wanted::Opens;
            if (ColumnOfName(name, "404", n, x))
                return wanted(x) ? ReadableFileLister::Wanted::Opens : ReadableFileLister::Wanted::No;
            return ReadableFileLister::Wanted::No;
        },
        [&](const char* name) {
            int32_t x;
            if (ColumnOfName(name, extension.c_str(), n, x))
                found(x, true);
            else if (ColumnOfName(name, "404", n, x))
                found(x, false);
        });
    if (listing != FolderListing::Unlistable)
        return;
    // Names in a folder that cannot be listed may still open: ask each as the checks do.
    for (int32_t x = 0; x < n; ++x) {
        if (!wanted(x))
            continue;
        const std::string tile = TilePath({x, y, zoom, type}, layout);
        if (empty == EmptyFiles::Left ? FileWithBytesOpensForReading(tile) : FileOpensForReading(tile))
            found(x, true);
        else if (FileOpensForReading(MarkerPath({x, y, zoom, type}, layout)))
            found(x, false);
    }
}
