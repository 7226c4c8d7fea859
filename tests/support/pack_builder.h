#pragma once
// Writes pack files byte by byte from a list of entries, independently of the program's packer.

#include <cstdint>
#include <string>
#include <vector>

#include "tiles/tile_key.h"

class PackBuilder {
public:
    // A data entry holding these bytes.
    PackBuilder& Data(const TileKey& key, const std::string& bytes);
    // A uniform entry with its six offset bytes blue, green, red, alpha, 0, 0.
    PackBuilder& Uniform(const TileKey& key, uint8_t blue, uint8_t green, uint8_t red, uint8_t alpha);
    PackBuilder& Missing(const TileKey& key);
    // An entry with any length and offset, written as given.
    PackBuilder& Raw(const TileKey& key, int32_t length, uint64_t offset);

    // The whole pack: header, data area in entry order, index sorted by key.
    std::string Bytes() const;
    void Write(const std::string& path) const;

private:
    struct Item {
        TileKey key;
        int32_t length;
        uint64_t offset; // for data entries: position within the data area
        std::string data;
        bool isData;
    };
    std::vector<Item> items;
};

void AppendInt32(std::string& out, int32_t value);
void AppendUint48(std::string& out, uint64_t value);
