#pragma once
// A stored tile as another program is given it: its bytes as they were kept, and what tells
// this version of it from any other.

#include <cstdint>
#include <string>

// Larger than any tile; a holder that claims more is damaged.
inline constexpr size_t kMaxStoredTileBytes = 16 << 20;

struct StoredTile {
    std::string bytes;
    // Seconds since the epoch: when the file that holds it last changed.
    int64_t modified = 0;
    // Differs between any two versions of the bytes; letters, digits and '-' only.
    std::string tag;
};
