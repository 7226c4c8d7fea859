#include "pack/packer.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/failure_note.h"
#include "platform/filesystem.h"
#include "tiles/tile_key.h"
#include "tiles/tile_picture.h"

namespace {

// Only map and overlay tiles this small are tried as one-colour tiles.
constexpr size_t kUniformCandidateSize = 256;
constexpr int64_t kMaxOffset = (int64_t(1) << 48) - 1;
constexpr size_t kWriteBuffer = 1 << 20;

// The packer's own index: nested ordered maps, written out in key order. Storing a key
// again replaces the earlier entry, so the later name in a listing wins.
using TileMap = std::map<int32_t, PackEntry>;
using RowMap = std::map<int32_t, TileMap>;
using ZoomMap = std::map<int32_t, RowMap>;

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

void Append(PackOutput& out, const void* data, size_t size)
{
    if (size != 0 && std::fwrite(data, 1, size, out.file) != size && !out.failed) {
        out.failed = true;
        out.error = errno;
    }
    out.position += static_cast<int64_t>(size);
}

bool Reserve(PackOutput& out, size_t size)
{
    if (size <= out.capacity)
        return true;
    void* grown = std::realloc(out.buffer, size);
    if (!grown)
        return false;
    out.buffer = static_cast<char*>(grown);
    out.capacity = size;
    return true;
}

bool IsUniformPng(const char* bytes, size_t size, uint8_t color[4])
{
    // A picture that is not tile-sized is refused before its pixels are decoded: it is
    // copied whole, as the resolver would not show it either. So is a tile of twice the
    // density, which an entry of one colour, always of 256 pixels, would not give back.
    FIBITMAP* bitmap = DecodeTilePicture(bytes, size);
    if (!bitmap)
        return false;
    const bool uniform = FreeImage_GetWidth(bitmap) == kTilePixels && UniformTileColor(bitmap, color);
    FreeImage_Unload(bitmap);
    return uniform;
}

TileMap WalkRow(int32_t type, const char* extension, const std::string& folder, PackOutput& out)
{
    TileMap tiles;
    for (const DirEntry& entry : ListDirectory(folder)) {
        if (entry.isDirectory || out.cancelled)
            continue;
        int32_t x;
        if (IsNumberedName(entry.name, extension, &x)) {
            PackEntry packed;
            if (PackTileFile(type, folder + "/" + entry.name, out, packed))
                tiles[x] = packed;
        } else if (IsNumberedName(entry.name, "404", &x)) {
            tiles[x] = PackEntry{kMissingEntry, 0};
        } else {
            continue;
        }
        if (out.progress)
            out.cancelled = !ReportProgress(*out.progress, ++out.done, out.total);
    }
    return tiles;
}

// The tile files and markers of a row folder, as WalkRow meets them.
int64_t CountRow(const char* extension, const std::string& folder)
{
    int64_t count = 0;
    for (const DirEntry& entry : ListDirectory(folder))
        count += !entry.isDirectory && (IsNumberedName(entry.name, extension) || IsNumberedName(entry.name, "404"));
    return count;
}

// Zoom and row folders are walked under the name their number gives ("cache/map/5"), the
// folder the program reads and writes, so that an alias listed beside it ("05", "005", or
// "-" for 0) can never stand in for it; an alias without that folder gives an empty level.
template <typename Level, typename Walk>
std::map<int32_t, Level> WalkNumberedFolders(const std::string& folder, Walk walk)
{
    std::map<int32_t, Level> levels;
    for (const DirEntry& entry : ListDirectory(folder)) {
        int32_t number;
        if (entry.isDirectory && IsNumberedName(entry.name, nullptr, &number) && !levels.count(number))
            levels[number] = walk(folder + "/" + std::to_string(number));
    }
    return levels;
}

// Every row folder of a map type's zoom folders, walked with row(extension, folder).
template <typename RowResult, typename RowWalk>
std::map<int32_t, std::map<int32_t, RowResult>> WalkTypeRows(int32_t type, const CacheLayout& layout, RowWalk row)
{
    const char* extension = FormatExtension(layout.Format(type));
    const std::string folder = layout.cacheRoot + "/" + TypeFolder(type);
    return WalkNumberedFolders<std::map<int32_t, RowResult>>(folder, [&](const std::string& zoomFolder) {
        return WalkNumberedFolders<RowResult>(zoomFolder,
                                              [&](const std::string& rowFolder) { return row(extension, rowFolder); });
    });
}

ZoomMap WalkType(int32_t type, const CacheLayout& layout, PackOutput& out)
{
    return WalkTypeRows<TileMap>(type, layout, [&](const char* extension, const std::string& rowFolder) {
        return WalkRow(type, extension, rowFolder, out);
    });
}

int64_t CountEntries(const CacheLayout& layout)
{
    int64_t count = 0;
    for (int32_t type = 0; type < kMapTypeCount; ++type)
        WalkTypeRows<int64_t>(type, layout, [&](const char* extension, const std::string& rowFolder) {
            const int64_t n = CountRow(extension, rowFolder);
            count += n;
            return n;
        });
    return count;
}

void PutInt32(std::string& out, int32_t value)
{
    const uint32_t v = static_cast<uint32_t>(value);
    const char bytes[4] = {char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24 & 0xFF)};
    out.append(bytes, 4);
}

void PutUint48(char* out, int64_t value)
{
    for (int i = 0; i < 6; ++i)
        out[i] = static_cast<char>(static_cast<uint64_t>(value) >> (8 * i) & 0xFF);
}

void PutIndex(std::string& out, const ZoomMap& zooms)
{
    PutInt32(out, static_cast<int32_t>(zooms.size()));
    for (const auto& [zoom, rows] : zooms) {
        PutInt32(out, zoom);
        PutInt32(out, static_cast<int32_t>(rows.size()));
        for (const auto& [y, tiles] : rows) {
            PutInt32(out, y);
            PutInt32(out, static_cast<int32_t>(tiles.size()));
            for (const auto& [x, entry] : tiles) {
                PutInt32(out, x);
                PutInt32(out, entry.length);
                char offset[6];
                PutUint48(offset, entry.offset);
                out.append(offset, 6);
            }
        }
    }
}

} // namespace

PackOutput::~PackOutput()
{
    std::free(buffer);
}

bool IsNumberedName(const std::string& name, const char* extension, int32_t* value)
{
    size_t numberEnd = name.size();
    if (extension) {
        if (std::strlen(extension) != 3 || name.size() < 5)
            return false;
        numberEnd = name.size() - 4;
        if (name[numberEnd] != '.')
            return false;
        for (size_t i = 0; i < 3; ++i)
            if (LowerAscii(name[numberEnd + 1 + i]) != LowerAscii(extension[i]))
                return false;
    }
    if (numberEnd == 0)
        return false;
    const bool negative = name[0] == '-';
    if (!negative && !IsDigit(name[0]))
        return false;
    int64_t number = 0;
    for (size_t i = negative ? 1 : 0; i < numberEnd; ++i) {
        if (!IsDigit(name[i]))
            return false;
        number = number * 10 + (name[i] - '0');
        // A number that no tile key can hold names no tile.
        if (number > int64_t(INT32_MAX) + 1)
            return false;
    }
    if (negative)
        number = -number;
    if (number > INT32_MAX)
        return false;
    if (value)
        *value = static_cast<int32_t>(number);
    return true;
}

bool UniformTileColor(FIBITMAP* bitmap, uint8_t color[4])
{
    if (!bitmap || FreeImage_GetBPP(bitmap) != 1)
        return false;
    const RGBQUAD* palette = FreeImage_GetPalette(bitmap);
    if (!palette)
        return false;
    // The service's blank tiles are 1-bit images of palette entry 0; black ones are the
    // transparent overlay tiles.
    color[0] = palette[0].rgbBlue;
    color[1] = palette[0].rgbGreen;
    color[2] = palette[0].rgbRed;
    color[3] = (color[0] | color[1] | color[2]) == 0 ? 0 : 255;
    return true;
}

bool PackTileFile(int32_t type, const std::string& filePath, PackOutput& out, PackEntry& entry)
{
    // Non-blocking, so that a pipe under a tile's name cannot stall the pack.
    const int fd = open(filePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat info {};
    bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= INT32_MAX;
    const size_t size = ok ? static_cast<size_t>(info.st_size) : 0;
    // The bytes are read before they are judged, so that the decoded and the copied file agree.
    ok = ok && Reserve(out, size) && ReadExactlyAt(fd, out.buffer, size, 0);
    close(fd);
    if (!ok)
        return false;

    uint8_t color[4];
    if (type != Satellite && size < kUniformCandidateSize && IsUniformPng(out.buffer, size, color)) {
        entry.length = kUniformEntry;
        entry.offset = int64_t(color[0]) | int64_t(color[1]) << 8 | int64_t(color[2]) << 16 | int64_t(color[3]) << 24;
        return true;
    }
    entry.length = static_cast<int32_t>(size);
    entry.offset = out.position;
    Append(out, out.buffer, size);
    return true;
}

bool PackCacheFolder(const std::string& chosen, const CacheLayout& layout, const JobProgressFn& progress)
{
    // The pack replaces the target by a rename.
    const std::string path = ReplaceableTarget(chosen);
    if (path.empty())
        return false;

    // Whatever interrupted packs left beside the target goes first.
    RemoveStaleTemporaries(path);
    PendingFile target(path);
    const int descriptor = target.Descriptor() < 0 ? -1 : fcntl(target.Descriptor(), F_DUPFD_CLOEXEC, 0);
    PackOutput out;
    out.file = descriptor < 0 ? nullptr : fdopen(descriptor, "wb");
    if (!out.file) {
        if (descriptor >= 0)
            close(descriptor);
        return false;
    }
    // Tiles are a few kilobytes each: gathering them into large writes halves the time.
    std::unique_ptr<char, decltype(&std::free)> writeBuffer(static_cast<char*>(std::malloc(kWriteBuffer)), &std::free);
    if (writeBuffer)
        std::setvbuf(out.file, writeBuffer.get(), _IOFBF, kWriteBuffer);

    // Listing the tree once more for the count costs little beside reading every tile.
    if (progress) {
        out.progress = &progress;
        out.total = CountEntries(layout);
        out.cancelled = !ReportProgress(progress, 0, out.total);
    }

    char header[kPackHeaderSize];
    std::memcpy(header, kPackMagic, 4);
    std::memset(header + 4, '?', 6);
    Append(out, header, sizeof header);

    std::string index;
    for (int32_t type = 0; type < kMapTypeCount; ++type)
        PutIndex(index, WalkType(type, layout, out));
    const int64_t indexOffset = out.position;
    Append(out, index.data(), index.size());

    char offset[6];
    PutUint48(offset, indexOffset);
    bool ok = !out.failed && !out.cancelled && indexOffset <= kMaxOffset && std::fflush(out.file) == 0 &&
              fseeko(out.file, 4, SEEK_SET) == 0 && std::fwrite(offset, 1, 6, out.file) == 6;
    if (!ok && !out.cancelled)
        NoteFailure(path, out.failed ? out.error : indexOffset > kMaxOffset ? EFBIG : errno);
    ok = std::fclose(out.file) == 0 && ok;
    if (!ok && !out.cancelled)
        NoteFailure(path, errno);
    out.file = nullptr;
    return ok && target.Commit();
}
