#include <gtest/gtest.h>

#include "tiles/tile_key.h"

TEST(TileKey, WrapX)
{
    EXPECT_EQ(WrapX(-1, 14), 7);
}
