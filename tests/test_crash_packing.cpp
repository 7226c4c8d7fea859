// The packer and the unpacker killed with SIGKILL at random moments, fifty times each in one
// program folder: after every kill no pack is half written (each "*.tsp" there opens and every
// entry reads back whole) and nothing else is left beside the packs, each unpacked tile decodes
// and is whole, and the next start opens every pack there.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <FreeImage.h>
#include <gtest/gtest.h>

#include "pack/packer.h"
#include "pack/tile_pack.h"
#include "pack/unpacker.h"
#include "platform/filesystem.h"
#include "support/crash_fixtures.h"
#include "support/pack_fixtures.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kKills = 50;

void Child(const std::string& role, const std::string& argument)
{
    if (role == "packer") {
        CrashChildReady();
        for (unsigned i = 0;; ++i)
            PackCacheFolder(i % 2 ? "first.tsp" : "second.tsp");
    }
    if (role == "unpacker") {
        CrashChildReady();
        for (;;) {
            auto pack = OpenPack(argument);
            if (!pack || !UnpackToCacheFolder(*pack))
                _exit(4);
        }
    }
}

// A tree of tiles of every kind that the packer turns into data, uniform and marker entries.
std::map<std::string, std::string> MakePackableTree()
{
    std::map<std::string, std::string> files;
    for (int i = 0; i < 120; ++i) {
        const TileKey key{i % 10, i / 30, 12 + i % 2, i % 3};
        std::string bytes;
        if (i % 7 == 0 && key.type != Satellite)
            bytes = UniformTilePng(static_cast<uint8_t>(i), 0x80, 0xC0, i % 2 ? 255 : 0);
        else
            bytes = TilePicture(key, 0);
        files[TilePath(key)] = bytes;
        if (i % 9 == 0)
            files[MarkerPath(TileKey{key.x + 20, key.y, key.zoom, key.type})] = "";
    }
    for (const auto& [path, bytes] : files)
        WriteBytes(path, bytes);
    return files;
}

// Every entry of a pack is read whole and is what the tree holds for it.
void CheckPackAgainstTree(const std::string& path, const std::map<std::string, std::string>& tree)
{
    auto pack = OpenPack(path);
    ASSERT_TRUE(pack) << path;
    size_t entries = 0;
    for (int32_t type = 0; type < kMapTypeCount; ++type) {
        const PackIndex& index = pack->index[type];
        for (const auto& zoom : index.zooms)
            for (uint32_t r = zoom.begin; r < zoom.end; ++r)
                for (uint32_t t = index.rows[r].begin; t < index.rows[r].end; ++t) {
                    const TileKey key{index.tiles[t].x, index.rows[r].y, zoom.zoom, type};
                    const PackEntry& entry = index.tiles[t].entry;
                    ++entries;
                    if (entry.length == kMissingEntry) {
                        EXPECT_TRUE(tree.count(MarkerPath(key))) << path;
                        continue;
                    }
                    auto found = tree.find(TilePath(key));
                    ASSERT_NE(found, tree.end()) << path;
                    if (entry.length >= 0) {
                        std::string bytes(static_cast<size_t>(entry.length), '\0');
                        ASSERT_EQ(fseeko(pack->file, entry.offset, SEEK_SET), 0);
                        ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), pack->file), bytes.size());
                        EXPECT_EQ(bytes, found->second) << path;
                    } else {
                        FIBITMAP* bitmap = ReadPackTile(*pack, key);
                        EXPECT_TRUE(bitmap) << path;
                        if (bitmap)
                            FreeImage_Unload(bitmap);
                    }
                }
    }
    EXPECT_EQ(entries, tree.size()) << path;
}

struct Leftovers {
    size_t files = 0;
    long long bytes = 0;
};

// Everything in the program folder but the cache tree and the packs.
Leftovers LeftBesidePacks()
{
    Leftovers left;
    for (const DirEntry& entry : ListDirectory("."))
        if (entry.name != "cache" && !entry.name.ends_with(".tsp")) {
            ++left.files;
            left.bytes += std::max(0LL, FileSizeOf(entry.name));
        }
    return left;
}

TEST(Crash, PackerKilledWhileWritingLeavesEveryPackWholeOrAbsent)
{
    TempFolder folder;
    const auto tree = MakePackableTree();
    // One pass, to know how long a pack takes: the kills fall anywhere within two.
    const auto start = Clock::now();
    ASSERT_TRUE(PackCacheFolder("first.tsp"));
    const auto onePack = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    CheckPackAgainstTree("first.tsp", tree);

    std::mt19937 random(777);
    int killed = 0;
    size_t packs = 0;
    Leftovers most; // the most found beside the packs after any one kill
    for (int run = 0; run < kKills; ++run) {
        killed += StartAndKill("packer", "", RandomDelay(random, 2 * onePack));
        for (const char* name : {"first.tsp", "second.tsp"})
            if (FileExists(name))
                CheckPackAgainstTree(name, tree);
        packs += CheckPacksOpen();
        // Nothing but the packs: at most the temporary file of the writer just killed, if the
        // kill fell between naming it and putting it in place, until the next pack removes it.
        const Leftovers left = LeftBesidePacks();
        EXPECT_LE(left.files, 1u) << left.bytes << " bytes of temporary files of earlier writers are left";
        most.files = std::max(most.files, left.files);
        most.bytes = std::max(most.bytes, left.bytes);
        // The packer only reads the tree.
        CheckTree([&](const TileKey& key) { return std::vector<std::string>{tree.at(TilePath(key))}; });
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "after kill " << run;
            break;
        }
    }
    EXPECT_EQ(killed, kKills);
    EXPECT_TRUE(FileExists("second.tsp")); // some child finished a pack of its own
    const Leftovers afterKills = LeftBesidePacks();
    ASSERT_TRUE(PackCacheFolder("second.tsp"));
    const Leftovers afterNextPack = LeftBesidePacks();
    EXPECT_EQ(afterNextPack.files, 0u);
    std::printf("[ packer ] %d kills, one pack %.1f ms, %zu packs opened after kills; left beside the packs: "
                "at most %zu files (%lld bytes) after a kill, %zu files (%lld bytes) after the last kill, "
                "%zu files (%lld bytes) after the next pack\n",
                killed, onePack.count() / 1000.0, packs, most.files, most.bytes, afterKills.files, afterKills.bytes,
                afterNextPack.files, afterNextPack.bytes);
}

TEST(Crash, UnpackerKilledWhileWritingLeavesEveryTileWhole)
{
    TempFolder folder;
    // The pack is made from a tree elsewhere, then unpacked over and over into this one.
    fs::create_directory("source");
    ASSERT_EQ(chdir("source"), 0);
    const auto tree = MakePackableTree();
    const bool packed = PackCacheFolder("../source.tsp");
    ASSERT_EQ(chdir(".."), 0);
    ASSERT_TRUE(packed);
    fs::remove_all("source");

    const auto start = Clock::now();
    {
        auto pack = OpenPack("source.tsp");
        ASSERT_TRUE(pack && UnpackToCacheFolder(*pack));
    }
    const auto oneUnpack = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    // What each entry becomes: the packed bytes, or for a one-colour tile the small picture
    // that stands for it, as the first whole unpacking wrote it.
    std::map<std::string, std::string> unpacked;
    for (const auto& [path, bytes] : tree)
        unpacked[path] = ReadBytes(path);
    for (const auto& [path, bytes] : unpacked) {
        if (path.size() < 4 || path.compare(path.size() - 4, 4, ".404") != 0) {
            ASSERT_FALSE(bytes.empty()) << path;
        }
    }

    std::mt19937 random(4242);
    int killed = 0;
    size_t packs = 0;
    TreeCheck check;
    for (int run = 0; run < kKills; ++run) {
        killed += StartAndKill("unpacker", "source.tsp", RandomDelay(random, 2 * oneUnpack));
        check = CheckTree([&](const TileKey& key) {
            auto found = unpacked.find(TilePath(key));
            return found == unpacked.end() ? std::vector<std::string>{} : std::vector<std::string>{found->second};
        });
        EXPECT_EQ(check.tiles + check.markers, tree.size());
        packs += CheckPacksOpen();
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "after kill " << run;
            break;
        }
    }
    EXPECT_EQ(killed, kKills);
    std::printf("[ unpacker ] %d kills, one unpacking %.1f ms, %zu cut-off temporaries\n", killed,
                oneUnpack.count() / 1000.0, check.leftovers);
}

} // namespace

int main(int argc, char** argv)
{
    return RunCrashTests(argc, argv, Child);
}
