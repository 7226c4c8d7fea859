#include "pack/tile_pack.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "pack/entry_check.h"
#include "platform/failure_note.h"
#include "platform/filesystem.h"
#include "tiles/tile_picture.h"

namespace {

int64_t FileSize(int fd)
{
    struct stat info {};
    return fstat(fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
}

int32_t LoadInt32(const uint8_t* p)
{
    return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}


// The index read forward in pieces of bounded size, so that no claim of the file costs
// more memory than the bytes behind it.
class IndexReader {
public:
    static constexpr int64_t kPiece = 256 * 1024;

    IndexReader(int fd, int64_t offset, int64_t left)
        : fd(fd), next(offset), left(left), buffer(static_cast<size_t>(std::min(left, kPiece)))
    {
    }

    // The next n bytes (n at most one piece), or none when the file ends first.
    const uint8_t* Take(size_t n)
    {
        if (filled - pos < n && !Refill(n))
            return nullptr;
        const uint8_t* p = buffer.data() + pos;
        pos += n;
        left -= static_cast<int64_t>(n);
        return p;
    }

    // Up to n whole items of itemSize bytes, as many as the buffer holds once it holds
    // one; n becomes how many. None when the file ends first.
    const uint8_t* TakeItems(size_t itemSize, size_t& n)
    {
        if (filled - pos < itemSize && !Refill(itemSize))
            return nullptr;
        n = std::min(n, (filled - pos) / itemSize);
        return Take(n * itemSize);
    }

    bool Int32(int32_t& value)
    {
        const uint8_t* p = Take(4);
        if (p)
            value = LoadInt32(p);
        return p != nullptr;
    }

    // A count, negative read as none, that the bytes left can hold with each item at least
    // itemSize bytes long.
    bool Count(int32_t& n, int64_t itemSize)
    {
        if (!Int32(n))
            return false;
        n = std::max(n, 0);
        return n <= left / itemSize;
    }

    // How many items of itemSize bytes from here on are known to be all zeros because they
    // lie in a hole of a sparse file; asked only when the buffer is about to run dry.
    int64_t ZeroItems(int64_t itemSize)
    {
        const size_t buffered = filled - pos;
        if (static_cast<int64_t>(buffered) >= itemSize || left < kPiece)
            return 0;
        for (size_t i = pos; i < filled; ++i)
            if (buffer[i] != 0)
                return 0;
        const int64_t inBuffer = static_cast<int64_t>(buffered);
        return (inBuffer + HoleBytesAt(fd, next, left - inBuffer)) / itemSize;
    }

    // Passes over n bytes that ZeroItems found to be zeros.
    void SkipZeros(int64_t n)
    {
        const int64_t inBuffer = std::min(n, static_cast<int64_t>(filled - pos));
        pos += static_cast<size_t>(inBuffer);
        next += n - inBuffer;
        left -= n;
    }

private:
    bool Refill(size_t n)
    {
        if (static_cast<int64_t>(n) > left)
            return false;
        std::memmove(buffer.data(), buffer.data() + pos, filled - pos);
        filled -= pos;
        pos = 0;
        const size_t want = static_cast<size_t>(std::min(left, static_cast<int64_t>(buffer.size()))) - filled;
        if (!ReadExactlyAt(fd, buffer.data() + filled, want, next))
            return false;
        next += static_cast<int64_t>(want);
        filled += want;
        return true;
    }

    int fd;
    int64_t next; // file position of the first byte not in the buffer
    int64_t left;
    std::vector<uint8_t> buffer;
    size_t pos = 0, filled = 0;
};

template <typename Array, typename Key>
bool StrictlyAscending(const Array& records, size_t begin, size_t end, Key key)
{
    for (size_t i = begin + 1; i < end; ++i)
        if (!(key(records[i - 1]) < key(records[i])))
            return false;
    return true;
}

// The positions of a level's range in the order of their keys; of equal keys only the last
// read, which wins.
template <typename Array, typename Key>
std::vector<uint32_t> LastOfEachKey(const Array& records, uint32_t begin, uint32_t end, Key key)
{
    std::vector<uint32_t> order;
    order.reserve(end - begin);
    for (uint32_t i = begin; i < end; ++i)
        order.push_back(i);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return key(records[a]) < key(records[b]); });
    size_t out = 0;
    for (size_t i = 0; i < order.size(); ++i)
        if (i + 1 == order.size() || key(records[order[i + 1]]) != key(records[order[i]]))
            order[out++] = order[i];
    order.resize(out);
    return order;
}

// The index as an ordered map where the file did not keep its order: every level sorted,
// the last of equal keys kept with all it holds, the ranges back to back again.
PackIndex SortedIndex(const PackIndex& read)
{
    PackIndex index;
    for (uint32_t z : LastOfEachKey(read.zooms, 0, static_cast<uint32_t>(read.zooms.size()), [](auto& z) { return z.zoom; })) {
        const PackIndex::Zoom& zoom = read.zooms[z];
        for (uint32_t r : LastOfEachKey(read.rows, zoom.begin, zoom.end, [](auto& r) { return r.y; })) {
            const PackIndex::Row& row = read.rows[r];
            for (uint32_t t : LastOfEachKey(read.tiles, row.begin, row.end, [](auto& t) { return t.x; }))
                index.tiles.push_back(read.tiles[t]);
            index.rows.push_back(row.y, static_cast<uint32_t>(index.tiles.size()));
        }
        index.zooms.push_back(zoom.zoom, static_cast<uint32_t>(index.rows.size()));
    }
    return index;
}

// Copies the entries that can be kept from n entries in the file's layout to out, and
// returns how many. A data entry whose bytes lie outside the data area would be read from
// the header, the index or past the end: it is left out. prevX is the column of the last
// kept entry of the row, sorted stays true while the kept columns ascend.
size_t KeepEntries(const uint8_t* in, size_t n, PackIndex::Tile* out, int64_t dataEnd, int64_t& prevX,
                   bool& sorted)
{
    static_assert(std::endian::native == std::endian::little, "a tile is copied as the file lays it out");
    const uint8_t* const end = in + n * kPackEntrySize;
    // Sound entries, the rule, are checked first and then copied in one piece.
    if (EntriesSound(in, n, dataEnd, prevX)) {
        std::memcpy(out, in, n * kPackEntrySize);
        prevX = LoadInt32(end - kPackEntrySize);
        return n;
    }
    const PackIndex::Tile* const first = out;
    for (const uint8_t* entry = in; entry != end; entry += kPackEntrySize) {
        if (EntryOutside(entry, dataEnd))
            continue;
        std::memcpy(out++, entry, kPackEntrySize);
        sorted = sorted && prevX < LoadInt32(entry);
        prevX = LoadInt32(entry);
    }
    return static_cast<size_t>(out - first);
}

// Reads one map type's index. Counts that the rest of the file could not hold mean damage:
// false, and the pack is refused whole. A zoom or row read again right after itself
// replaces its predecessor at once, so a run of repeated headers (a stretch of zeros) costs
// no memory.
bool ReadIndex(IndexReader& in, PackIndex& index, int64_t dataEnd, int64_t& leftOut)
{
    bool sorted = true;
    int32_t zoomCount;
    if (!in.Count(zoomCount, 8))
        return false;
    for (int32_t z = 0; z < zoomCount; ++z) {
        // Zoom headers of zeros (zoom 0 without rows) replace each other: only the last counts.
        const int64_t zeros = std::min<int64_t>(in.ZeroItems(8), zoomCount - z);
        if (zeros > 1) {
            in.SkipZeros((zeros - 1) * 8);
            z += static_cast<int32_t>(zeros - 1);
        }
        int32_t zoom, rowCount;
        if (!in.Int32(zoom) || !in.Count(rowCount, 8))
            return false;
        if (!index.zooms.empty() && index.zooms.back().zoom == zoom) {
            const uint32_t itsRows = index.zooms.back().begin;
            index.tiles.resize(index.rows.Boundary(itsRows));
            index.rows.resize(itsRows);
            index.zooms.pop_back();
        }
        const uint32_t firstRow = static_cast<uint32_t>(index.rows.size());
        for (int32_t r = 0; r < rowCount; ++r) {
            const int64_t zeros = std::min<int64_t>(in.ZeroItems(8), rowCount - r);
            if (zeros > 1) {
                in.SkipZeros((zeros - 1) * 8);
                r += static_cast<int32_t>(zeros - 1);
            }
            int32_t y, tileCount;
            if (!in.Int32(y) || !in.Count(tileCount, kPackEntrySize))
                return false;
            if (index.rows.size() > firstRow && index.rows.back().y == y) {
                index.tiles.resize(index.rows.back().begin);
                index.rows.pop_back();
            }
            int64_t prevX = INT64_MIN;
            for (int32_t t = 0; t < tileCount;) {
                // Entries of zeros are data entries at offset 0, outside the data area.
                if (const int64_t zeros = std::min<int64_t>(in.ZeroItems(kPackEntrySize), tileCount - t)) {
                    in.SkipZeros(zeros * kPackEntrySize);
                    leftOut += zeros;
                    t += static_cast<int32_t>(zeros);
                    continue;
                }
                size_t n = static_cast<size_t>(tileCount - t);
                PackIndex::Tile* out = index.tiles.Room(n);
                const uint8_t* p = in.TakeItems(kPackEntrySize, n);
                if (!p)
                    return false;
                const size_t kept = KeepEntries(p, n, out, dataEnd, prevX, sorted);
                index.tiles.Grow(kept);
                leftOut += static_cast<int64_t>(n - kept);
                t += static_cast<int32_t>(n);
            }
            index.rows.push_back(y, static_cast<uint32_t>(index.tiles.size()));
        }
        sorted = sorted && StrictlyAscending(index.rows, firstRow, index.rows.size(), [](auto& r) { return r.y; });
        index.zooms.push_back(zoom, static_cast<uint32_t>(index.rows.size()));
    }
    sorted = sorted && StrictlyAscending(index.zooms, 0, index.zooms.size(), [](auto& z) { return z.zoom; });
    if (!sorted)
        index = SortedIndex(index);
    index.zooms.Trim();
    index.rows.Trim();
    index.tiles.Trim();
    return true;
}

template <typename Array, typename Key>
const auto* FindIn(const Array& records, uint32_t begin, uint32_t end, int32_t value, Key key)
{
    // The first record whose key is not below the value.
    uint32_t n = end - begin;
    while (n > 0) {
        const uint32_t half = n / 2;
        if (key(records[begin + half]) < value) {
            begin += half + 1;
            n -= half + 1;
        } else {
            n = half;
        }
    }
    return begin < end && key(records[begin]) == value ? &records[begin] : nullptr;
}

} // namespace

const PackEntry* PackIndex::Find(int32_t zoom, int32_t y, int32_t x) const
{
    const Zoom* z = FindIn(zooms, 0, static_cast<uint32_t>(zooms.size()), zoom, [](auto& r) { return r.zoom; });
    if (!z)
        return nullptr;
    const Row* r = FindIn(rows, z->begin, z->end, y, [](auto& row) { return row.y; });
    if (!r)
        return nullptr;
    const Tile* t = FindIn(tiles, r->begin, r->end, x, [](auto& tile) { return tile.x; });
    return t ? &t->entry : nullptr;
}

TilePack::~TilePack()
{
    ClosePack(*this);
}

namespace {

// Reads the header and the index of the pack open at fd.
bool LoadPack(TilePack& pack, int fd)
{
    uint8_t header[kPackHeaderSize];
    if (!ReadExactlyAt(fd, header, sizeof header, 0) || std::memcmp(header, kPackMagic, 4) != 0)
        return false;
    int64_t indexOffset = 0;
    for (int i = 9; i >= 4; --i)
        indexOffset = indexOffset << 8 | header[i];
    // The placeholder of an unfinished pack, like any offset past the end, points nowhere.
    int64_t size = FileSize(fd);
    if (size < 0 || indexOffset < kPackHeaderSize || indexOffset > size)
        return false;
    pack.dataEnd = indexOffset;

    IndexReader in(fd, indexOffset, size - indexOffset);
    for (PackIndex& index : pack.index)
        if (!ReadIndex(in, index, indexOffset, pack.leftOut))
            return false;
    return true;
}

} // namespace

std::unique_ptr<TilePack> OpenPack(const std::string& path)
{
    // Only a regular file can be a pack: a pipe under a pack's name must not stall the start.
    auto pack = std::make_unique<TilePack>();
    if (!pack->file.Open(path)) {
        NoteFailure(path, WhyNotReadable(path));
        return nullptr;
    }
    // Held while the index is read, whatever other threads read meanwhile.
    const auto descriptor = pack->file.Descriptor();
    // A pack too large for the memory left is refused like a damaged one.
    try {
        if (descriptor && LoadPack(*pack, descriptor->fd))
            return pack;
    } catch (const std::bad_alloc&) {
    }
    NoteFailure(path, "not a map pack");
    return nullptr;
}

void ClosePack(TilePack& pack)
{
    for (PackIndex& index : pack.index)
        index = PackIndex();
    pack.file.Close();
}

const PackEntry* PackFindEntry(const TilePack& pack, const TileKey& key)
{
    if (key.type < 0 || key.type >= kMapTypeCount)
        return pack.index[Map].Find(key.zoom, key.y, key.x);
    return pack.index[key.type].Find(key.zoom, key.y, key.x);
}

void ForEachPackEntry(const TilePack& pack, int32_t type, int32_t zoom,
                      const std::function<void(int32_t y, int32_t x, const PackEntry& entry)>& visit)
{
    ForEachIndexEntry(pack.index[type < 0 || type >= kMapTypeCount ? Map : type], zoom, visit);
}

void ForEachIndexEntry(const PackIndex& index, int32_t zoom,
                       const std::function<void(int32_t y, int32_t x, const PackEntry& entry)>& visit)
{
    const auto z = FindIn(index.zooms, 0, static_cast<uint32_t>(index.zooms.size()), zoom,
                          [](auto& r) { return r.zoom; });
    if (!z)
        return;
    for (uint32_t r = z->begin; r < z->end; ++r)
        for (uint32_t t = index.rows[r].begin; t < index.rows[r].end; ++t)
            visit(index.rows[r].y, index.tiles[t].x, index.tiles[t].entry);
}

void ForEachRowEntry(const PackIndex& index, int32_t zoom, int32_t y,
                     const std::function<void(int32_t x, const PackEntry& entry)>& visit)
{
    const auto z = FindIn(index.zooms, 0, static_cast<uint32_t>(index.zooms.size()), zoom,
                          [](auto& r) { return r.zoom; });
    const auto r = z ? FindIn(index.rows, z->begin, z->end, y, [](auto& row) { return row.y; }) : nullptr;
    if (!r)
        return;
    for (uint32_t t = r->begin; t < r->end; ++t)
        visit(index.tiles[t].x, index.tiles[t].entry);
}

bool PackEntryHoldsPicture(const TilePack& pack, const PackEntry& entry)
{
    if (entry.length == kUniformEntry)
        return true;
    BYTE head[kTileSignatureBytes];
    const size_t size = std::min<size_t>(sizeof head, static_cast<size_t>(std::max(entry.length, 0)));
    return size > 0 && pack.file.ReadAt(head, size, static_cast<int64_t>(entry.offset)) &&
           TileSignature(head, size) != FIF_UNKNOWN;
}

bool PackHasTile(const TilePack& pack, const TileKey& key)
{
    const PackEntry* entry = PackFindEntry(pack, key);
    return entry && entry->length != kMissingEntry;
}

bool PackHasMissingMarker(const TilePack& pack, const TileKey& key)
{
    const PackEntry* entry = PackFindEntry(pack, key);
    return entry && entry->length == kMissingEntry;
}

FIBITMAP* MakeUniformTile(uint8_t blue, uint8_t green, uint8_t red, uint8_t alpha)
{
    const bool opaque = alpha == 255;
    const int bpp = opaque ? 24 : 32;
    FIBITMAP* bitmap = FreeImage_Allocate(256, 256, bpp, 0, 0, 0);
    if (!bitmap)
        return nullptr;
    const uint8_t pixel[4] = {blue, green, red, alpha};
    const int step = bpp / 8;
    for (int y = 0; y < 256; ++y) {
        BYTE* line = FreeImage_GetScanLine(bitmap, y);
        for (int x = 0; x < 256; ++x)
            std::memcpy(line + x * step, pixel, step);
    }
    return bitmap;
}

FIBITMAP* ReadPackTile(TilePack& pack, const TileKey& key)
{
    const PackEntry* entry = PackFindEntry(pack, key);
    if (!entry)
        return nullptr;
    if (entry->length == kUniformEntry) {
        const int64_t c = entry->offset;
        return MakeUniformTile(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF, (c >> 24) & 0xFF);
    }
    if (entry->length <= 0)
        return nullptr;
    const auto descriptor = pack.file.Descriptor();
    if (!descriptor)
        return nullptr;
    PackStream stream{descriptor->fd, static_cast<int64_t>(entry->offset), entry->length, 0};
    FreeImageIO io = PackStreamIO();
    return DecodeTilePicture(io, &stream);
}

namespace {

unsigned DLL_CALLCONV StreamRead(void* buffer, unsigned size, unsigned count, fi_handle handle)
{
    auto* stream = static_cast<PackStream*>(handle);
    if (size == 0)
        return 0;
    const int64_t left = stream->length - stream->position;
    const int64_t items = std::min<int64_t>(count, left / size);
    if (items <= 0)
        return 0;
    const ssize_t read = pread(stream->fd, buffer, static_cast<size_t>(items) * size, stream->base + stream->position);
    const size_t got = read > 0 ? static_cast<size_t>(read) : 0;
    stream->position += static_cast<int64_t>(got);
    // A partial item is not counted, and the position stays where the bytes ended.
    return static_cast<unsigned>(got / size);
}

int DLL_CALLCONV StreamSeek(fi_handle handle, long offset, int origin)
{
    auto* stream = static_cast<PackStream*>(handle);
    int64_t target;
    switch (origin) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = stream->position + offset; break;
    case SEEK_END: target = stream->length + offset; break;
    default: return -1;
    }
    if (target < 0 || target > stream->length)
        return -1;
    stream->position = target;
    return 0;
}

long DLL_CALLCONV StreamTell(fi_handle handle)
{
    return static_cast<long>(static_cast<PackStream*>(handle)->position);
}

} // namespace

FreeImageIO PackStreamIO()
{
    FreeImageIO io{};
    io.read_proc = StreamRead;
    io.write_proc = nullptr;
    io.seek_proc = StreamSeek;
    io.tell_proc = StreamTell;
    return io;
}
