/*
 * Tests how a cache folder of tile files is turned into one pack file and read back. Most cases
 * build a small tree under cache/, run PackCacheFolder, reopen the result with OpenPack and
 * compare its index and raw bytes with what was written. Paths are relative, so a TempFolder is
 * declared before the first file is written and gives each tree a folder of its own. The helpers
 * read the pack file directly, which checks its layout (header, data area, index) apart from the
 * reader. Two tests check the name and colour rules on their own, and the later ones cover
 * failures, cancelling, interrupted writers and leftover temporary files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "pack/packer.h"
#include "pack/tile_pack.h"
#include "platform/filesystem.h"
#include "support/bomb_pictures.h"
#include "support/local_state.h"
#include "support/pack_fixtures.h"
#include "support/pictures.h"
#include "support/temp_folder.h"
#include "support/write_targets.h"

namespace {

const char* const kPack = "out.tsp";

// Gives two upper-case digits per byte with spaces between, so a failed comparison shows readable
// bytes: the bytes 255 and 10 become "FF 0A".
std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a signed 0xFF shifted right by four would give a negative index
    // into digits.
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The checks here are EXPECTs because an ASSERT cannot return from a function with a result. The
// pointer may therefore be null, and callers assert it before use.
std::unique_ptr<TilePack> PackAndOpen()
{
    EXPECT_TRUE(PackCacheFolder(kPack));
    auto pack = OpenPack(kPack);
    EXPECT_TRUE(pack);
    return pack;
}

// The bytes a data entry points at, read straight from the pack file.
std::string EntryBytes(const PackEntry& entry)
{
    // Works for data entries only. For a uniform or missing entry, length is a marker value
    // instead of a byte count. The file is read again by name on each call, so the entry must come
    // from the pack that is at kPack now.
    return ReadBytes(kPack).substr(static_cast<size_t>(entry.offset), static_cast<size_t>(entry.length));
}

// The header holds four bytes of signature and then the index offset in six bytes, lowest first.
// The loop goes from byte 9 down to byte 4, so the bytes 9A 01 00 00 00 00 give 0x19A, or 410: a
// ten-byte header and 400 bytes of tile data. A result equal to kPackHeaderSize means the data
// area is empty.
int64_t IndexOffset()
{
    const std::string bytes = ReadBytes(kPack);
    int64_t offset = 0;
    for (int i = 9; i >= 4; --i)
        offset = offset << 8 | static_cast<unsigned char>(bytes[i]);
    return offset;
}

// Keeps the order of the index, so comparing the result checks the sorting of the levels as well
// as their presence.
std::vector<int32_t> Zooms(const PackIndex& index)
{
    std::vector<int32_t> zooms;
    for (const auto& zoom : index.zooms)
        zooms.push_back(zoom.zoom);
    return zooms;
}

// Names stay in listing order. One test below depends on that order, and those that compare
// several names sort them first.
std::vector<std::string> FolderNames(const std::string& folder)
{
    std::vector<std::string> names;
    for (const DirEntry& entry : ListDirectory(folder))
        names.push_back(entry.name);
    return names;
}

} // namespace

// A folder name is tested with a null extension, a file name with the extension it must carry in
// either case. Leading zeros are dropped and a lone "-" counts as 0, while a number outside the
// int32_t range is refused rather than wrapped.
TEST(IsNumberedName, FolderAndFileNames)
{
    struct Case {
        const char* name;
        const char* extension;
        std::optional<int32_t> value;
    } cases[] = {
        {"0", nullptr, 0},
        {"17", nullptr, 17},
        {"-2", nullptr, -2},
        {"-", nullptr, 0},
        {"007", nullptr, 7},
        {"2147483647", nullptr, 2147483647},
        {"-2147483648", nullptr, INT32_MIN},
        {"2147483648", nullptr, std::nullopt},
        {"99999999999999999999", nullptr, std::nullopt},
        {"", nullptr, std::nullopt},
        {".", nullptr, std::nullopt},
        {"..", nullptr, std::nullopt},
        {"abc", nullptr, std::nullopt},
        {"1a", nullptr, std::nullopt},
        {"--1", nullptr, std::nullopt},
        {"1-", nullptr, std::nullopt},
        {"+1", nullptr, std::nullopt},
        {" 1", nullptr, std::nullopt},
        {"12.png", "png", 12},
        {"12.PNG", "png", 12},
        {"12.pNg", "PNG", 12},
        {"-3.png", "png", -3},
        {"0012.png", "png", 12},
        {"-.png", "png", 0},
        {"5.404", "404", 5},
        {"12.jpg", "png", std::nullopt},
        {"12.gif", "png", std::nullopt},
        {"1a.png", "png", std::nullopt},
        {"12.png.bak", "png", std::nullopt},
        {"12png", "png", std::nullopt},
        {".png", "png", std::nullopt},
        {"1.pn", "pn", std::nullopt},
        {"12.png", nullptr, std::nullopt},
        {"12", "png", std::nullopt},
        {"1.2.png", "png", std::nullopt},
        {"-2147483649.png", "png", std::nullopt},
        // The temporary names of whole-file writes must never pass for a tile or marker.
        {"5.png.1234-0.part", "png", std::nullopt},
        {"5.404.1234-7.part", "404", std::nullopt},
        {"5.part", "png", std::nullopt},
    };
    for (const Case& c : cases) {
        // A start value that none of the cases expects, so a call that returns true without
        // storing a number is caught.
        int32_t value = 12345;
        const bool passed = IsNumberedName(c.name, c.extension, &value);
        EXPECT_EQ(passed, c.value.has_value()) << '"' << c.name << "\" with " << (c.extension ? c.extension : "none");
        // The number is compared only after a pass; what a refused name leaves in value is not
        // part of the check.
        if (passed && c.value) {
            EXPECT_EQ(value, *c.value) << c.name;
        }
    }
}

TEST(UniformTileColor, OnlyOneBitImagesArePaletteEntryZero)
{
    struct Case {
        // Colours are in blue, green, red order, as in the result. Pure black is the one case with
        // alpha 0; a single step of red, {0, 0, 1}, is already opaque with alpha 255.
        uint8_t blue, green, red;
        uint8_t alpha;
    } cases[] = {{0xFF, 0xEE, 0xDD, 255}, {0, 0, 0, 0}, {0, 0, 1, 255}};
    for (const Case& c : cases) {
        FIBITMAP* bitmap = DecodeBytes(OneBitPng(c.blue, c.green, c.red), FIF_PNG);
        ASSERT_TRUE(bitmap);
        uint8_t color[4] = {};
        EXPECT_TRUE(UniformTileColor(bitmap, color));
        EXPECT_EQ(Hex(std::string(reinterpret_cast<char*>(color), 4)),
                  Hex(std::string{char(c.blue), char(c.green), char(c.red), char(c.alpha)}));
        // The decoded bitmap belongs to the test and has to be unloaded in each round.
        FreeImage_Unload(bitmap);
    }
    // A picture of one colour is still refused at 8, 24 or 32 bits: the bit depth decides, not a
    // scan of the pixels.
    for (int bpp : {8, 24, 32}) {
        // The 8-bit picture is made by converting a 24-bit one; the other depths are cloned, so
        // that both branches leave two bitmaps to unload.
        FIBITMAP* solid = MakeBitmap(256, 256, bpp == 8 ? 24 : bpp, 1, 2, 3);
        FIBITMAP* bitmap = bpp == 8 ? FreeImage_ConvertTo8Bits(solid) : FreeImage_Clone(solid);
        uint8_t color[4] = {};
        EXPECT_FALSE(UniformTileColor(bitmap, color)) << bpp;
        FreeImage_Unload(bitmap);
        FreeImage_Unload(solid);
    }
}

TEST(PackCacheFolder, WithoutTilesThePackIsHeaderAndThreeZeroCounts)
{
    // The lengths are given explicitly because a string built from a plain literal would end at
    // its first zero byte. The index offset is 0x0A, just past the ten-byte header, and twelve
    // zero bytes follow: one four-byte count for each of the three tile types.
    const std::string empty = std::string("TSP2\x0A\0\0\0\0\0", 10) + std::string(12, '\0');
    // No cache folder; type folders without zoom folders; zoom folders that are not numbers.
    const std::vector<std::vector<std::string>> trees = {
        {},
        {"cache/map/", "cache/sat/", "cache/ovr/"},
        {"cache/map/abc/1/2.png", "cache/sat/x/", "cache/ovr/1a/3/4.png", "cache/other/1/2/3.png"},
    };
    for (const auto& tree : trees) {
        TempFolder folder;
        // A path ending in a slash stands for an empty folder. MakeParents creates the folders
        // above its argument, so the added "x" is not created itself.
        for (const std::string& path : tree) {
            if (path.back() == '/')
                MakeParents(path + "x");
            else
                WriteBytes(path, PatternPng());
        }
        ASSERT_TRUE(PackCacheFolder(kPack));
        EXPECT_EQ(Hex(ReadBytes(kPack)), Hex(empty));
        // Also shows that no temporary file is left beside the pack.
        for (const std::string& name : FolderNames("."))
            EXPECT_TRUE(name == "cache" || name == kPack) << name;
    }
}

TEST(PackCacheFolder, ZoomAndRowFolderNames)
{
    TempFolder folder;
    for (const char* zoom : {"3", "-2", "-", "abc", "1a", "-1"})
        WriteBytes(std::string("cache/map/") + zoom + "/1/2.404", "");
    // A plain file is no level even if its name is a number, so 5 is absent from the list of zooms
    // expected below.
    WriteBytes("cache/map/5", "a file, not a zoom folder");
    for (const char* row : {"-7", "0009", "x", "-"})
        WriteBytes(std::string("cache/sat/4/") + row + "/6.404", "");
    auto pack = PackAndOpen();
    ASSERT_TRUE(pack);

    // Signed order: -2 before -1 before 0. The lone "-" names zoom 0, whose folder "0" does not
    // exist: an empty level.
    EXPECT_EQ(Zooms(pack->index[Map]), (std::vector<int32_t>{-2, -1, 0, 3}));
    // A key is written x, row, zoom, type, the reverse of the path: cache/map/3/1/2.404 is
    // TileKey{2, 1, 3, Map}.
    for (int32_t zoom : {-2, -1, 3})
        EXPECT_TRUE(PackHasMissingMarker(*pack, TileKey{2, 1, zoom, Map})) << zoom;
    const auto zero = std::find_if(pack->index[Map].zooms.begin(), pack->index[Map].zooms.end(),
                                   [](const auto& z) { return z.zoom == 0; });
    // Asserted because the next line dereferences the iterator.
    ASSERT_NE(zero, pack->index[Map].zooms.end());
    EXPECT_EQ(zero->begin, zero->end);

    const PackIndex& sat = pack->index[Satellite];
    ASSERT_EQ(Zooms(sat), std::vector<int32_t>{4});
    std::vector<int32_t> rows;
    for (const auto& row : sat.rows)
        rows.push_back(row.y);
    EXPECT_EQ(rows, (std::vector<int32_t>{-7, 0, 9}));
    // "-" and "0009" name rows 0 and 9, whose folders do not exist.
    EXPECT_TRUE(PackHasMissingMarker(*pack, TileKey{6, -7, 4, Satellite}));
    // Three of the four markers are left out: "x" is no number, and the markers under "0009" and
    // "-" lie in folders that are not the ones rows 9 and 0 are read from.
    EXPECT_EQ(sat.tiles.size(), 1u);
}

TEST(PackCacheFolder, AliasFoldersNeverHideTheRealOne)
{
    // A zoom or row folder is packed from the folder its number names, which is the one the
    // program reads and writes; an alias of the same number ("05", "005", "-" for 0) adds
    // nothing, and an alias without that folder gives an empty level.
    struct Case {
        const char* alias; // a tile file inside the alias folder
        const char* real;  // the same tile inside the real folder; null: there is none
        TileKey key;
        // An alias at zoom level leaves a level without rows, hence the empty lists. An alias at
        // row level sits in a real zoom folder, so its number is still listed, as row 3 is for
        // "03", but without tiles.
        std::vector<int32_t> rows; // without a real folder: the rows of the empty level
    } cases[] = {
        {"cache/map/05/1/2.png", "cache/map/5/1/2.png", {2, 1, 5, Map}, {}},
        {"cache/map/005/1/2.png", "cache/map/5/1/2.png", {2, 1, 5, Map}, {}},
        {"cache/sat/-/1/2.jpg", "cache/sat/0/1/2.jpg", {2, 1, 0, Satellite}, {}},
        {"cache/ovr/7/03/2.png", "cache/ovr/7/3/2.png", {2, 3, 7, Hybrid}, {}},
        {"cache/ovr/7/-/2.png", "cache/ovr/7/0/2.png", {2, 0, 7, Hybrid}, {}},
        {"cache/map/-05/1/2.png", "cache/map/-5/1/2.png", {2, 1, -5, Map}, {}},
        {"cache/map/05/1/2.png", nullptr, {2, 1, 5, Map}, {}},
        {"cache/sat/-/1/2.jpg", nullptr, {2, 1, 0, Satellite}, {}},
        {"cache/ovr/7/03/2.png", nullptr, {2, 3, 7, Hybrid}, {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.alias << " beside " << (c.real ? c.real : "nothing"));
        TempFolder folder;
        // The two files differ in content and length (400 and 500 bytes), so both a wrong choice
        // and an extra copy show up.
        const std::string realBytes = NumberedBytes(1, 400);
        if (c.real)
            WriteBytes(c.real, realBytes);
        WriteBytes(c.alias, NumberedBytes(2, 500));
        auto pack = PackAndOpen();
        ASSERT_TRUE(pack);
        const PackIndex& index = pack->index[c.key.type];
        // Two folders with the same number must give one level, not two.
        EXPECT_EQ(Zooms(index), std::vector<int32_t>{c.key.zoom});
        const PackEntry* entry = PackFindEntry(*pack, c.key);
        if (c.real) {
            ASSERT_TRUE(entry);
            EXPECT_EQ(EntryBytes(*entry), realBytes);
            EXPECT_EQ(index.tiles.size(), 1u);
            // The alias's bytes are not copied either.
            EXPECT_EQ(IndexOffset(), kPackHeaderSize + static_cast<int64_t>(realBytes.size()));
        } else {
            EXPECT_FALSE(entry);
            EXPECT_TRUE(index.tiles.empty());
            std::vector<int32_t> rows;
            for (const auto& row : index.rows)
                rows.push_back(row.y);
            EXPECT_EQ(rows, c.rows);
            EXPECT_EQ(IndexOffset(), kPackHeaderSize);
        }
    }
}

// The case number serves as the row number, so each name is judged alone and "12.png" cannot cover
// for "12.PNG".
TEST(PackCacheFolder, TileFileNames)
{
    struct Case {
        int32_t type;
        const char* name;
        std::optional<int32_t> x; // none: ignored
    } cases[] = {
        {Map, "12.PNG", 12},        {Map, "12.png.bak", {}},  {Map, "1a.png", {}},
        {Map, "12.gif", {}},        {Map, "12.jpg", {}},      {Map, "-3.png", -3},
        {Map, "0012.png", 12},      {Map, "-.png", 0},        {Map, "7.png.42-0.part", {}},
        {Map, "12", {}},            {Satellite, "12.jpg", 12}, {Satellite, "12.JPG", 12},
        {Satellite, "12.png", {}},  {Hybrid, "8.png", 8},     {Hybrid, "8.jpg", {}},
    };
    TempFolder folder;
    const int n = static_cast<int>(std::size(cases));
    for (int i = 0; i < n; ++i) {
        // One row per case, with bytes of its own, too large to be tried as a one-colour tile.
        std::string path = std::string("cache/") + TypeFolder(cases[i].type) + "/10/" + std::to_string(i) + "/";
        WriteBytes(path + cases[i].name, NumberedBytes(i, 300 + i));
    }
    MakeParents("cache/map/10/0/99.png/inner"); // a folder with a tile's name is no tile
    auto pack = PackAndOpen();
    ASSERT_TRUE(pack);

    for (int i = 0; i < n; ++i) {
        const Case& c = cases[i];
        const PackIndex& index = pack->index[c.type];
        ASSERT_EQ(Zooms(index), std::vector<int32_t>{10});
        // Rows are looked up by number, since a type's index holds only the rows of its own cases:
        // row 10, for instance, is in the satellite index but not in the map index.
        const PackIndex::Row* row = nullptr;
        for (const auto& r : index.rows)
            if (r.y == i)
                row = &r;
        ASSERT_TRUE(row) << c.name;
        // This asks whether a number is expected, not whether it is zero: "-.png" expects x 0 and
        // goes on to the full check. An ignored file still leaves its row in the index, with no
        // tiles.
        if (!c.x) {
            EXPECT_EQ(row->end - row->begin, 0u) << c.name;
            continue;
        }
        const PackEntry* entry = index.Find(10, i, *c.x);
        ASSERT_TRUE(entry) << c.name;
        EXPECT_EQ(entry->length, 300 + i) << c.name;
        EXPECT_EQ(EntryBytes(*entry), NumberedBytes(i, 300 + i)) << c.name;
    }
    // Row 0 holds the folder 99.png next to the tile 12.PNG; only the file may become an entry.
    EXPECT_FALSE(pack->index[Map].Find(10, 0, 99));
}

// A one-bit map or hybrid PNG of fewer than 256 bytes is stored as a colour inside its index
// entry: 255 bytes is converted, 256 is copied. Satellite tiles are copied whatever their size,
// even when their bytes are a one-bit PNG.
TEST(PackCacheFolder, SmallOneBitPngsBecomeUniformEntries)
{
    struct Case {
        int32_t type;
        uint8_t blue, green, red;
        // 0 leaves the length of the PNG open, and it is then not checked.
        size_t size;
        // Blue, green, red and alpha take the first four of the six offset bytes and the last two
        // stay zero. Black gets alpha 0, other colours FF.
        const char* offsetBytes; // null: copied whole as a data entry
    } cases[] = {
        {Map, 0xFF, 0xEE, 0xDD, 255, "FF EE DD FF 00 00"},
        {Map, 0x00, 0x00, 0x00, 255, "00 00 00 00 00 00"},
        {Hybrid, 0x00, 0x00, 0x00, 200, "00 00 00 00 00 00"},
        {Hybrid, 0x10, 0x20, 0x30, 0, "10 20 30 FF 00 00"},
        {Map, 0xFF, 0xEE, 0xDD, 256, nullptr},
        {Satellite, 0xFF, 0xEE, 0xDD, 255, nullptr},
        {Satellite, 0x00, 0x00, 0x00, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", " << c.size << " bytes");
        TempFolder folder;
        const std::string png = OneBitPng(c.blue, c.green, c.red, c.size);
        ASSERT_FALSE(png.empty());
        if (c.size) {
            ASSERT_EQ(png.size(), c.size);
        }
        WriteBytes(std::string("cache/") + TypeFolder(c.type) + "/12/34/56." + TypeExtension(c.type), png);
        auto pack = PackAndOpen();
        ASSERT_TRUE(pack);
        const PackEntry* entry = PackFindEntry(*pack, TileKey{56, 34, 12, c.type});
        ASSERT_TRUE(entry);
        const std::string bytes = ReadBytes(kPack);
        if (c.offsetBytes) {
            EXPECT_EQ(entry->length, kUniformEntry);
            EXPECT_EQ(IndexOffset(), kPackHeaderSize); // nothing in the data area
            // The entry's six offset bytes: the last tile entry before the counts of later types.
            const size_t end = bytes.size() - 4 * static_cast<size_t>(2 - c.type);
            // Each later type is empty and adds a four-byte zero count. A map tile is followed by
            // two of them, so its entry ends 8 bytes before the end of the file; a hybrid tile's
            // entry is the very end.
            EXPECT_EQ(Hex(bytes.substr(end - 6, 6)), c.offsetBytes);
        } else {
            EXPECT_EQ(entry->length, static_cast<int32_t>(png.size()));
            EXPECT_EQ(entry->offset, kPackHeaderSize);
            EXPECT_EQ(EntryBytes(*entry), png);
        }
    }
}

// Only a tile-sized picture can be one tile of one colour; any other is refused from its
// header, before its pixels are decoded, and copied whole.
TEST(PackCacheFolder, SmallOneBitPngsOfAnotherSizeAreCopied)
{
    const struct {
        // Width and height are what the PNG header claims, and rows is how many rows of pixels are
        // supplied. The last case claims 60000 rows but supplies one, and 256 x 255 misses the
        // tile size by a single row.
        uint32_t width, height, rows;
    } cases[] = {{1024, 1024, 1024}, {256, 255, 255}, {60000, 60000, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        TempFolder folder;
        const std::string png = PngClaiming(c.width, c.height, true, c.rows);
        // Below the 256-byte limit, so the file's length alone does not keep it from being tried
        // as a one-colour tile.
        ASSERT_LT(png.size(), 256u);
        WriteBytes("cache/map/12/34/56.png", png);
        bool packed = false;
        // The growth is optional, and where it cannot be measured only the contents are checked.
        // Decoding the last picture would need 60000 x 60000 / 8 = 450,000,000 bytes, far above
        // the limit of 32 MB.
        const auto growth = PeakMemoryGrowth([&] { packed = PackCacheFolder(kPack); });
        ASSERT_TRUE(packed);
        // The last claim is of 450 MB.
        if (growth) {
            EXPECT_LT(*growth, 32 << 20);
        }
        auto pack = OpenPack(kPack);
        ASSERT_TRUE(pack);
        const PackEntry* entry = PackFindEntry(*pack, TileKey{56, 34, 12, Map});
        ASSERT_TRUE(entry);
        ASSERT_EQ(entry->length, static_cast<int32_t>(png.size()));
        EXPECT_EQ(EntryBytes(*entry), png);
    }
}

// Being small is not enough to become a uniform entry. An 8-bit picture, bytes that do not decode
// and an empty file are each kept exactly as they are, the empty one as an entry of length 0.
TEST(PackCacheFolder, SmallTilesThatAreNotOneBitAreCopied)
{
    TempFolder folder;
    FIBITMAP* solid = MakeBitmap(16, 16, 24, 9, 8, 7);
    FIBITMAP* eightBit = FreeImage_ConvertTo8Bits(solid);
    const std::string small8 = EncodeBitmap(eightBit, FIF_PNG);
    FreeImage_Unload(eightBit);
    FreeImage_Unload(solid);
    ASSERT_LT(small8.size(), 256u);
    WriteBytes("cache/map/1/1/1.png", small8);
    WriteBytes("cache/map/1/1/2.png", "not a png"); // does not decode
    WriteBytes("cache/map/1/1/3.png", "");          // empty
    auto pack = PackAndOpen();
    ASSERT_TRUE(pack);
    const std::pair<int32_t, std::string> files[] = {{1, small8}, {2, "not a png"}, {3, ""}};
    for (const auto& [x, content] : files) {
        const PackEntry* entry = PackFindEntry(*pack, TileKey{x, 1, 1, Map});
        ASSERT_TRUE(entry) << x;
        EXPECT_EQ(entry->length, static_cast<int32_t>(content.size())) << x;
        EXPECT_EQ(EntryBytes(*entry), content) << x;
    }
    // The 9 is the length of "not a png"; the empty file adds nothing.
    EXPECT_EQ(IndexOffset(), kPackHeaderSize + static_cast<int64_t>(small8.size() + 9));
}

// Files whose names give the same x compete, and the one listed later wins, whether it is a tile,
// a marker or a name with leading zeros. Folder order differs between file systems, so the
// expected winner is worked out from the listing itself.
TEST(PackCacheFolder, LaterNameInTheListingWinsAndEmptyFoldersStay)
{
    TempFolder folder;
    WriteBytes("cache/map/3/5/5.png", NumberedBytes(1, 400));
    WriteBytes("cache/map/3/5/5.404", "");
    WriteBytes("cache/map/3/5/7.png", NumberedBytes(2, 400));
    WriteBytes("cache/map/3/5/07.png", NumberedBytes(3, 500));
    MakeParents("cache/map/3/6/x");  // empty row folder
    MakeParents("cache/map/4/x");    // empty zoom folder
    auto pack = PackAndOpen();
    ASSERT_TRUE(pack);

    int markerAt = -1, tileAt = -1, sevenAt = -1, zeroSevenAt = -1, i = 0;
    // The conditional picks which variable receives the position; 07.png falls through to the last
    // one. If the listing were 07.png, 5.404, 7.png, 5.png, the tile would win at x 5 (3 over 1)
    // and 7.png at x 7 (2 over 0).
    for (const std::string& name : FolderNames("cache/map/3/5")) {
        (name == "5.404" ? markerAt : name == "5.png" ? tileAt : name == "7.png" ? sevenAt : zeroSevenAt) = i++;
    }
    const PackEntry* five = pack->index[Map].Find(3, 5, 5);
    ASSERT_TRUE(five);
    EXPECT_EQ(five->length == kMissingEntry, markerAt > tileAt);
    const PackEntry* seven = pack->index[Map].Find(3, 5, 7);
    ASSERT_TRUE(seven);
    EXPECT_EQ(EntryBytes(*seven), sevenAt > zeroSevenAt ? NumberedBytes(2, 400) : NumberedBytes(3, 500));

    const PackIndex& index = pack->index[Map];
    ASSERT_EQ(Zooms(index), (std::vector<int32_t>{3, 4}));
    EXPECT_EQ(index.zooms[1].begin, index.zooms[1].end); // zoom 4 without rows
    ASSERT_EQ(index.zooms[0].end - index.zooms[0].begin, 2u);
    // A zoom's begin and end are positions in the shared list of rows. Rows are sorted, so row 5
    // comes first and the empty row 6 follows at begin + 1.
    const PackIndex::Row& row6 = index.rows[index.zooms[0].begin + 1];
    EXPECT_EQ(row6.y, 6);
    EXPECT_EQ(row6.begin, row6.end);
}

// The callback gets the entries done and the total, and returning false cancels. Tiles and markers
// both count, 60 + 10 = 70 here, and the calls come at the start, after 64 entries and at the end.
TEST(PackCacheFolder, ProgressCountsEntriesAndACancelLeavesTheOldPack)
{
    TempFolder folder;
    for (int x = 0; x < 60; ++x)
        WriteBytes("cache/sat/9/1/" + std::to_string(x) + ".jpg", "jpeg " + std::to_string(x));
    for (int x = 0; x < 10; ++x)
        WriteBytes("cache/ovr/9/1/" + std::to_string(x) + ".404", "");
    WriteBytes("cache/ovr/9/1/notes.txt", "no tile"); // not counted
    std::vector<std::pair<int64_t, int64_t>> calls;
    ASSERT_TRUE(PackCacheFolder("new.tsp", CacheLayout{}, [&](int64_t done, int64_t total) {
        calls.emplace_back(done, total);
        return true;
    }));
    EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{0, 70}, {64, 70}, {70, 70}}));
    auto pack = OpenPack("new.tsp");
    ASSERT_TRUE(pack);
    EXPECT_TRUE(PackHasMissingMarker(*pack, {9, 1, 9, Hybrid}));

    WriteBytes("old.tsp", "the old pack");
    // Each value makes the callback refuse at one of the three calls. With 70 the refusal comes
    // when every entry has been handled, and even then the old pack must stay.
    for (int64_t cancelAt : {0, 64, 70}) {
        EXPECT_FALSE(PackCacheFolder("old.tsp", CacheLayout{}, [&](int64_t done, int64_t) { return done < cancelAt; }))
            << cancelAt;
        EXPECT_EQ(ReadBytes("old.tsp"), "the old pack");
    }
    std::vector<std::string> names;
    for (const DirEntry& entry : ListDirectory("."))
        names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    // A cancelled pack leaves no temporary file behind either.
    EXPECT_EQ(names, (std::vector<std::string>{"cache", "new.tsp", "old.tsp"}));
}

TEST(PackCacheFolder, UnreadableTileFilesAreLeftOut)
{
    TempFolder folder;
    const std::string good = NumberedBytes(7, 1000);
    MakeParents("cache/sat/2/2/x");
    WriteBytes("cache/sat/2/2/4.jpg", good);
    ASSERT_EQ(symlink("nowhere.jpg", "cache/sat/2/2/1.jpg"), 0);  // cannot be opened
    ASSERT_EQ(mkfifo("cache/sat/2/2/2.jpg", 0666), 0);            // would block a plain read
    // A file whose reported size is more than can be read from it, like one cut short while
    // it is being packed.
    const char* shortRead = "/sys/devices/system/cpu/online";
    // The reported size must exceed what a read returns for the case to mean anything; on a system
    // without such a file the link is not made.
    const bool haveShortRead = FileSizeOf(shortRead) > 64;
    if (haveShortRead) {
        ASSERT_EQ(symlink(shortRead, "cache/sat/2/2/3.jpg"), 0);
    }
    auto pack = PackAndOpen();
    ASSERT_TRUE(pack);

    const PackIndex& index = pack->index[Satellite];
    ASSERT_EQ(index.tiles.size(), 1u);
    EXPECT_EQ(index.tiles[0].x, 4);
    EXPECT_EQ(EntryBytes(index.tiles[0].entry), good);
    // The data area holds the 1000 good bytes and no more, so a tile that failed part-way leaves
    // no gap or remains in it.
    EXPECT_EQ(IndexOffset(), kPackHeaderSize + static_cast<int64_t>(good.size()));
    if (!haveShortRead) {
        // The skip comes last, so the checks above have already run on the other two unreadable
        // files.
        GTEST_SKIP() << "no file with a short read to stand for a shortened tile";
    }
}

TEST(PackCacheFolder, FailsOnlyWhenThePackCannotBeWritten)
{
    TempFolder folder;
    WriteBytes("cache/map/1/1/1.png", PatternPng());
    EXPECT_FALSE(PackCacheFolder("no/such/folder/out.tsp"));
    // Missing parent folders of the target are not created by a failed pack.
    EXPECT_FALSE(FileExists("no"));
    // A folder that is not empty already has the target name, and both it and its contents must
    // survive.
    MakeParents("taken.tsp/inside/x");
    EXPECT_FALSE(PackCacheFolder("taken.tsp"));
    EXPECT_TRUE(FileExists("taken.tsp/inside"));
    EXPECT_EQ(FolderNames("taken.tsp"), std::vector<std::string>{"inside"});
    // Nothing is left beside the chosen names.
    auto names = FolderNames(".");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"cache", "taken.tsp"}));

    // A read-only pack in a writable folder is not replaced, also where the packer runs as root.
    WriteBytes("locked.tsp", "old");
    ASSERT_EQ(chmod("locked.tsp", 0444), 0);
    // Root ignores permission bits, so the attempt runs in a child where they apply. An empty
    // result means that could not be arranged, which is different from a pack that failed.
    const auto packed = InChildWherePermissionsBind([] { return PackCacheFolder("locked.tsp"); });
    if (!packed) {
        GTEST_SKIP() << "permission bits cannot be made to bind here: a read-only pack is not tried";
    }
    EXPECT_FALSE(*packed);
    EXPECT_EQ(ReadBytes("locked.tsp"), "old");
    names = FolderNames(".");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"cache", "locked.tsp", "taken.tsp"}));
}

TEST(PackCacheFolder, WritesOnlyRegularFilesAndThroughLinks)
{
    TempFolder folder;
    WriteBytes("cache/map/1/1/1.png", PatternPng());
    // The shared helper chooses the targets. It is given one function that writes a pack to a name
    // and one that tells whether a path holds a complete pack with the expected tile.
    ExpectOnlyRegularTargetsWritten(
        "out.tsp", [](const std::string& name) { return PackCacheFolder(name); },
        [](const std::string& path) {
            auto pack = OpenPack(path);
            return pack && PackHasTile(*pack, {1, 1, 1, Map});
        });
}

TEST(PackCacheFolder, PackingOverAnOpenPackLeavesItReadable)
{
    TempFolder folder;
    const std::string first = PatternPng();
    WriteBytes("cache/map/5/1/2.png", first);
    ASSERT_TRUE(PackCacheFolder(kPack));
    auto old = OpenPack(kPack);
    ASSERT_TRUE(old);

    // The tile is swapped for another so that the two packs differ in content. The open pack can
    // then supply the first tile only from the file it was opened on, although the name now leads
    // to the new one.
    ASSERT_EQ(unlink("cache/map/5/1/2.png"), 0);
    WriteBytes("cache/sat/5/1/3.jpg", PatternJpeg());
    ASSERT_TRUE(PackCacheFolder(kPack));

    FIBITMAP* expected = DecodeBytes(first, FIF_PNG);
    FIBITMAP* fromOld = ReadPackTile(*old, TileKey{2, 1, 5, Map});
    ASSERT_TRUE(fromOld);
    EXPECT_TRUE(SamePixels(fromOld, expected));
    FreeImage_Unload(fromOld);
    FreeImage_Unload(expected);
    EXPECT_FALSE(PackHasTile(*old, TileKey{3, 1, 5, Satellite}));

    auto fresh = OpenPack(kPack);
    ASSERT_TRUE(fresh);
    EXPECT_FALSE(PackHasTile(*fresh, TileKey{2, 1, 5, Map}));
    EXPECT_TRUE(PackHasTile(*fresh, TileKey{3, 1, 5, Satellite}));
    auto names = FolderNames(".");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"cache", kPack}));
}

// A child process packs and is killed once its output has grown large. The target name must then
// hold either nothing or the complete earlier pack, with no half-written state in between.
TEST(PackCacheFolder, InterruptedPackLeavesNothingButTheOldPack)
{
    TempFolder folder;
    // Large enough that the pack is still being written when the child is killed.
    for (int i = 0; i < 3000; ++i)
        WriteBytes("cache/sat/9/" + std::to_string(i / 100) + "/" + std::to_string(i % 100) + ".jpg",
                   NumberedBytes(i, 16 * 1024));
    // The pack being written, with a name or without, has grown to 8 MB.
    auto packGrown = [](pid_t child) { return WritesFileOfSize(child, 8 << 20); };
    // The 3000 files of 16 KB come to about 47 MB, so at 8 MB the child still has most of the
    // writing ahead of it.
    auto pack = [] { PackCacheFolder(kPack); };

    // Where the system has files without a name, a kill leaves nothing at all; elsewhere the
    // killed writer's temporary file stays until the next pack.
    const int probe = open(".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    // Opening with O_TMPFILE creates a file without a name, and the descriptor is the one thing
    // that keeps it alive. Where the open fails, the checks for a leftover file are not made.
    const bool unnamed = probe >= 0;
    if (unnamed)
        close(probe);
    auto sortedNames = [] {
        auto names = FolderNames(".");
        std::sort(names.begin(), names.end());
        return names;
    };

    ASSERT_TRUE(RunKilledPartWay(pack, packGrown));
    if (unnamed) {
        EXPECT_EQ(sortedNames(), std::vector<std::string>{"cache"});
    }

    // Over a finished pack, an interrupted one leaves the old pack whole.
    ASSERT_TRUE(PackCacheFolder(kPack));
    // Holds on both kinds of system, because a finished pack also clears away the temporary file
    // of the killed one.
    EXPECT_EQ(sortedNames(), (std::vector<std::string>{"cache", kPack}));
    const std::string before = ReadBytes(kPack);
    // Adds a tile the finished pack does not have, so replacing it by mistake would change its
    // bytes.
    WriteBytes("cache/map/1/1/1.png", PatternPng());
    ASSERT_TRUE(RunKilledPartWay(pack, packGrown));
    EXPECT_EQ(ReadBytes(kPack), before);
    auto reopened = OpenPack(kPack);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->index[Satellite].tiles.size(), 3000u);
    if (unnamed) {
        EXPECT_EQ(sortedNames(), (std::vector<std::string>{"cache", kPack}));
    } else {
        std::printf("[ packer ] no files without a name here: the killed pack's temporary file stays until the next pack\n");
    }
}

// A temporary file is named after its target, the writer's process id and a number, as in
// out.tsp.1234-0.part. Packing into a folder removes those whose process is gone, also the ones
// for other targets, and leaves whatever does not fit the pattern exactly.
TEST(PackCacheFolder, RemovesTemporariesOfWritersThatNoLongerRun)
{
    TempFolder folder;
    WriteBytes("cache/map/1/1/1.png", PatternPng());
    MakeParents("packs/x");
    // A process that has ended, and one that still runs.
    const pid_t ended = fork();
    // _exit ends the child without running the exit handlers or flushing the output buffers it
    // inherited from the test program.
    if (ended == 0)
        _exit(0);
    ASSERT_GT(ended, 0);
    // Waiting matters here: until it is reaped, an ended child still occupies its process id and
    // would seem to be running.
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    const pid_t running = fork();
    if (running == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(running, 0);
    const std::string dead = std::to_string(ended), alive = std::to_string(running);
    const std::vector<std::string> removed = {"out.tsp." + dead + "-0.part", "other.tsp." + dead + "-12.part",
                                              "Status.png." + dead + "-3.part"};
    // Apart from the two with a live writer, each name breaks the pattern in one place: no process
    // id, no counter, no target name, a longer ending, or an id that is not a number.
    const std::vector<std::string> kept = {
        "out.tsp." + alive + "-0.part",  // its writer may still finish it
        "out.tsp." + std::to_string(getpid()) + "-9.part", // this process's own
        "out.tsp.part", "notes.part", "out.tsp." + dead + ".part", "out.tsp.-0.part", "." + dead + "-0.part",
        "out.tsp." + dead + "-0.partial", "out.tsp.1a-0.part"};
    for (const auto& names : {removed, kept})
        for (const std::string& name : names)
            WriteBytes("packs/" + name, "left");
    // A folder with a fitting name is not a leftover file and has to stay.
    MakeParents("packs/folder.tsp." + dead + "-1.part/x");

    ASSERT_TRUE(PackCacheFolder("packs/out.tsp"));
    // The child is stopped only now, because its files must belong to a live process while the
    // pack is made. The wait then reaps it.
    kill(running, SIGKILL);
    waitpid(running, nullptr, 0);
    std::vector<std::string> expected = kept;
    expected.push_back("folder.tsp." + dead + "-1.part");
    expected.push_back("out.tsp");
    auto names = FolderNames("packs");
    std::sort(names.begin(), names.end());
    // The listing has no fixed order, so both sides are sorted before they are compared.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}
