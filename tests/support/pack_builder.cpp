/*
 * Collects pack entries through chained calls and lays them out as one byte string: a ten-byte
 * header, the data area, then an index nested by type, zoom, y and x. Nothing is checked while
 * entries are added, and offsets of data entries are worked out only in Bytes, which leaves the
 * builder unchanged and can be called repeatedly.
 */
#include "support/pack_builder.h"

#include <algorithm>
#include <map>

#include "support/temp_folder.h"

void AppendInt32(std::string& out, int32_t value)
{
    // Shifting the unsigned form keeps the two's complement bits, low byte first: -2 is written as
    // FE FF FF FF.
    uint32_t v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void AppendUint48(std::string& out, uint64_t value)
{
    for (int i = 0; i < 6; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

PackBuilder& PackBuilder::Data(const TileKey& key, const std::string& bytes)
{
    // The 0 is a placeholder; Bytes puts the real offset in its place.
    items.push_back({key, static_cast<int32_t>(bytes.size()), 0, bytes, true});
    return *this;
}

PackBuilder& PackBuilder::Uniform(const TileKey& key, uint8_t blue, uint8_t green, uint8_t red, uint8_t alpha)
{
    // The colour travels in the offset field. Blue 1, green 2, red 3 and alpha 4 make 0x04030201,
    // which AppendUint48 writes as 01 02 03 04 00 00.
    uint64_t colour = uint64_t(blue) | uint64_t(green) << 8 | uint64_t(red) << 16 | uint64_t(alpha) << 24;
    items.push_back({key, -1, colour, {}, false});
    return *this;
}

PackBuilder& PackBuilder::Missing(const TileKey& key)
{
    items.push_back({key, -2, 0, {}, false});
    return *this;
}

PackBuilder& PackBuilder::Raw(const TileKey& key, int32_t length, uint64_t offset)
{
    items.push_back({key, length, offset, {}, false});
    return *this;
}

std::string PackBuilder::Bytes() const
{
    std::string data;
    // type -> zoom -> y -> x -> (length, offset)
    std::map<int32_t, std::map<int32_t, std::map<int32_t, std::map<int32_t, std::pair<int32_t, uint64_t>>>>> index;
    for (const Item& item : items) {
        uint64_t offset = item.offset;
        if (item.isData) {
            // Offsets count from the start of the pack, and 10 is the four-byte mark plus the
            // six-byte index position. After a first entry of 3 bytes at 10, the next one starts
            // at 13.
            offset = 10 + data.size();
            data += item.data;
        }
        // A repeated key replaces the earlier index entry, though bytes already added for that
        // entry remain in the data area.
        index[item.key.type][item.key.zoom][item.key.y][item.key.x] = {item.length, offset};
    }
    std::string out = "TSP2";
    AppendUint48(out, 10 + data.size());
    out += data;
    // The maps iterate in ascending order, which sorts the index. A type without entries still
    // writes its count of 0.
    for (int32_t type = 0; type < 3; ++type) {
        const auto& zooms = index[type];
        AppendInt32(out, static_cast<int32_t>(zooms.size()));
        for (const auto& [zoom, rows] : zooms) {
            AppendInt32(out, zoom);
            AppendInt32(out, static_cast<int32_t>(rows.size()));
            for (const auto& [y, tiles] : rows) {
                AppendInt32(out, y);
                AppendInt32(out, static_cast<int32_t>(tiles.size()));
                for (const auto& [x, entry] : tiles) {
                    AppendInt32(out, x);
                    AppendInt32(out, entry.first);
                    AppendUint48(out, entry.second);
                }
            }
        }
    }
    return out;
}

void PackBuilder::Write(const std::string& path) const
{
    WriteBytes(path, Bytes());
}
