// Any bytes as a stored tile, read from the cache tree and from a pack entry by the resolver:
// the answer is none or a 256 x 256 picture at 24 bits, and no claim in a header may cost
// more memory than a tile (fuzz.sh runs every target with a memory limit).
//
// Input: byte 0 flags (bits 0-1 map type, 3 meaning the hybrid view with the bytes as the
// satellite tile too; bit 2 the bytes are the parent's rather than the tile's own), the rest
// the stored bytes. Chunk checksums of a PNG are made right first, so that mutated headers
// reach the decoder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <FreeImage.h>
#include <zlib.h>

#include "store/tile_store.h"
#include "support/pack_builder.h"
#include "support/temp_folder.h"

namespace {

uint32_t LoadBig32(const std::string& bytes, size_t at)
{
    return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
           uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
}

void FixPngChecksums(std::string& bytes)
{
    if (bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
        return;
    for (size_t at = 8; at + 12 <= bytes.size();) {
        const uint64_t length = LoadBig32(bytes, at);
        if (length > bytes.size() - at - 12)
            return;
        const size_t end = at + 8 + static_cast<size_t>(length);
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + at + 4), static_cast<uInt>(length + 4)));
        for (int i = 0; i < 4; ++i)
            bytes[end + i] = static_cast<char>(crc >> (24 - 8 * i) & 0xFF);
        at = end + 4;
    }
}

void Check(FIBITMAP* picture)
{
    if (!picture)
        return;
    if (FreeImage_GetWidth(picture) != 256 || FreeImage_GetHeight(picture) != 256 || FreeImage_GetBPP(picture) != 24)
        __builtin_trap();
    FreeImage_Unload(picture);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FreeImage_Initialise(FALSE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int32_t flags = data[0];
    const bool hybridWithSatellite = (flags & 3) == 3;
    const int32_t type = hybridWithSatellite ? Hybrid : (flags & 3);
    const TileKey key{1, 1, 16, type};
    const TileKey stored = flags & 4 ? TileKey{0, 0, 17, type} : key;
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    FixPngChecksums(bytes);

    // In the working folder, which fuzz.sh makes a fresh temporary one for each target; each
    // input leaves nothing behind for the next.
    std::vector<TileKey> keys{stored};
    if (hybridWithSatellite)
        keys.push_back({stored.x, stored.y, stored.zoom, Satellite});
    {
        CTileStore store;
        for (const TileKey& k : keys)
            WriteBytes(TilePath(k), bytes);
        Check(store.ResolveTile(key, true));
    }
    std::filesystem::remove_all("cache");
    {
        PackBuilder pack;
        for (const TileKey& k : keys)
            pack.Data(k, bytes);
        pack.Write("fuzz.tsp");
        CTileStore store;
        store.LoadPacks();
        Check(store.ResolveTile(key, true));
    }
    std::filesystem::remove("fuzz.tsp");
    return 0;
}
