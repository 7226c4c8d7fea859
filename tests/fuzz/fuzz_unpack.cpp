// Any bytes as a pack to unpack: whatever opens is written into "cache" of the working folder
// and nowhere else, every file written is exactly what its entry says (the entry's bytes, the
// one-colour picture, or an empty marker), and no temporary file is left behind.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <unistd.h>

#include <FreeImage.h>

#include "pack/tile_pack.h"
#include "pack/unpacker.h"

namespace fs = std::filesystem;

namespace {

const std::string& PackPath()
{
    static const std::string path = "fuzz-" + std::to_string(getpid()) + ".tsp";
    return path;
}

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

std::string Read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FreeImage_Initialise(FALSE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fs::remove_all("cache");
    {
        std::ofstream out(PackPath(), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto pack = OpenPack(PackPath());
    if (!pack) {
        Check(!fs::exists("cache")); // a file that is no pack writes nothing
        return 0;
    }

    // What each entry must become, by path; satellite one-colour entries become pictures of
    // the image library's making, which are checked by decoding.
    std::map<std::string, std::string> expected;
    std::map<std::string, uint32_t> jpegColour;
    size_t entries = 0;
    for (int32_t type = 0; type < kMapTypeCount; ++type) {
        const PackIndex& index = pack->index[type];
        for (const auto& zoom : index.zooms)
            for (uint32_t r = zoom.begin; r < zoom.end; ++r)
                for (uint32_t t = index.rows[r].begin; t < index.rows[r].end; ++t) {
                    const PackIndex::Tile& tile = index.tiles[t];
                    const TileKey key{tile.x, index.rows[r].y, zoom.zoom, type};
                    const PackEntry& entry = tile.entry;
                    ++entries;
                    if (entry.length == kMissingEntry) {
                        expected[MarkerPath(key)] = "";
                    } else if (entry.length == kUniformEntry) {
                        const int64_t c = entry.offset;
                        if (type == Satellite)
                            jpegColour[TilePath(key)] = static_cast<uint32_t>(c & 0xFFFFFF);
                        else
                            expected[TilePath(key)] = UniformTilePng(c & 0xFF, c >> 8 & 0xFF, c >> 16 & 0xFF,
                                                                     c >> 24 & 0xFF);
                    } else if (entry.length >= 0) {
                        // The reader admits only entries that lie inside the data area.
                        Check(entry.offset >= kPackHeaderSize && uint64_t(entry.offset + entry.length) <= size);
                        expected[TilePath(key)] =
                            std::string(reinterpret_cast<const char*>(data) + entry.offset, size_t(entry.length));
                    }
                }
    }

    const bool whole = UnpackToCacheFolder(*pack);
    pack.reset();

    // Only the pack and the cache tree are in the working folder.
    for (auto& entry : fs::directory_iterator("."))
        Check(entry.path().filename() == "cache" || entry.path().filename() == PackPath());
    size_t written = 0;
    for (auto& entry : fs::recursive_directory_iterator("cache")) {
        if (entry.is_directory())
            continue;
        const std::string path = entry.path().string();
        ++written;
        auto found = expected.find(path);
        if (found != expected.end()) {
            Check(Read(path) == found->second);
            continue;
        }
        auto colour = jpegColour.find(path);
        Check(colour != jpegColour.end());
        FIBITMAP* bitmap = FreeImage_Load(FIF_JPEG, path.c_str(), 0);
        Check(bitmap && FreeImage_GetWidth(bitmap) == 256 && FreeImage_GetHeight(bitmap) == 256);
        FreeImage_Unload(bitmap);
    }
    // Entries of no kind (lengths below -2) write nothing; every other one a file.
    if (whole)
        Check(written == expected.size() + jpegColour.size());
    Check(written <= entries);
    return 0;
}
