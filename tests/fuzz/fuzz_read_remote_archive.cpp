// Any bytes as a PMTiles archive on a web server, read by parts as the workers read it: the
// header and root, the leaves and the tiles, each range answered as a static server answers it
// from these bytes. Reading tiles of every zoom, and every tile the local reader finds, must
// stay safe, ask for no more parts than the directories' depth allows, and give no tile other
// bytes than the archive on disk holds.

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>
#include <cstdint>
#include <string>

#include "input_file.h"

#include "archive/pmtiles_reader.h"
#include "download/remote_archive.h"

namespace {

// One range of the input, as a server holding it as a file answers.
RangeAnswer Serve(const uint8_t* data, size_t size, const ByteRange& range)
{
    RangeAnswer answer;
    answer.etag = "\"archive\"";
    if (range.length == 0 || range.first >= size) {
        answer.status = 416;
        return answer;
    }
    const uint64_t length = std::min<uint64_t>(range.length, size - range.first);
    answer.status = 206;
    answer.body = ByteBuffer(data + range.first, data + range.first + length);
    answer.contentRange = "bytes " + std::to_string(range.first) + "-" + std::to_string(range.first + length - 1) +
                          "/" + std::to_string(size);
    return answer;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = WriteInputFile(data, size, ".pmtiles");
    if (path.empty())
        return 0;
    std::string error;
    const std::unique_ptr<PmtilesFile> local = OpenPmtiles(path, error);

    // Some keys of every zoom, at the corners and inside, and the tiles the local reader finds.
    std::vector<TileKey> keys;
    for (int32_t zoom = kMinZoom; zoom <= kMaxZoom; ++zoom) {
        const int32_t n = TilesPerAxis(zoom);
        for (const TileKey& key : {TileKey{0, 0, zoom, Map}, TileKey{n - 1, n - 1, zoom, Map},
                                   TileKey{n / 2, n / 3, zoom, Map}, TileKey{n, 0, zoom, Map}})
            keys.push_back(key);
    }
    if (local)
        for (int32_t zoom = kMinZoom; zoom <= kMaxZoom && keys.size() < 256; ++zoom)
            ForEachPmtilesTile(*local, zoom, {}, [&](int32_t y, int32_t x, uint32_t) {
                if (keys.size() < 256)
                    keys.push_back({x, y, zoom, Map});
            });

    const RangeFetch fetch = [&](const ByteRange& range) { return Serve(data, size, range); };
    // Leaves held as usual, and a cache too small for one, so that every leaf is read again.
    for (const auto& [format, cacheBytes] : {std::pair{TileFormat::Png, kDirectoryCacheBytes}, {TileFormat::Jpeg, 64}}) {
        CRemoteArchive archive("http://127.0.0.1/fuzz.pmtiles", format, cacheBytes);
        std::string bytes;
        for (const TileKey& key : keys) {
            const ArchiveRead read = archive.Read(key, fetch);
            // The header, a leaf at each depth below the root, and the tile, twice should the
            // file change on the way: it never does here.
            if (read.requests > kPmtilesMaxDepth + 1)
                __builtin_trap();
            if (read.body && read.status != 200)
                __builtin_trap();
            // A failure without an answer whose status tells it says why.
            if (read.status == 0 && read.requests == 0 && read.problem.empty())
                __builtin_trap();
            if (read.status == 200 && local && format == TileFormat::Png && ReadPmtilesBytes(*local, key, bytes) &&
                std::string(read.body->begin(), read.body->end()) != bytes)
                __builtin_trap();
        }
    }
    return 0;
}
