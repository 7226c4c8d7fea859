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

#include "archive/mbtiles_export.h"
#include "pack/packer.h"
#include "pack/tile_pack.h"
#include "pack/unpacker.h"
#include "platform/filesystem.h"
#include "support/crash_fixtures.h"
#include "support/pack_fixtures.h"
#include "support/pictures.h"
#include "support/temp_folder.h"
#include "store/tile_store.h"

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
    // One write each, traced.
    if (role == "write-pack")
        _exit(PackCacheFolder("out.tsp") ? 0 : 1);
    if (role == "write-export" || role == "write-status") {
        CTileStore store;
        store.LoadPacks();
        _exit((role == "write-export" ? ExportMbtiles(store, Map, "out.mbtiles") : store.WriteStatusImage(9, Map)) ? 0 : 1);
    }
    if (role == "exporter") {
        CTileStore store;
        store.LoadPacks();
        CrashChildReady();
        for (;;)
            ExportMbtiles(store, Map, "out.mbtiles");
    }
    if (role == "unpacker" || role == "unpacker-named") {
        if (role == "unpacker-named")
            UseOnlyNamedTemporaries();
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
                        ASSERT_TRUE(pack->file.ReadAt(bytes.data(), bytes.size(), entry.offset));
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

// Files in the cache root beside the layers' folders: temporaries of cut-off writes.
size_t CacheRootLeftovers()
{
    size_t n = 0;
    for (const DirEntry& entry : ListDirectory("cache"))
        n += !entry.isDirectory;
    return n;
}

// Unpacks over and over in a child run as role, killed at random moments.
void UnpackKilled(const char* role)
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
        killed += StartAndKill(role, "source.tsp", RandomDelay(random, 2 * oneUnpack));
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
    // The next start clears the cut-off temporaries, wherever the kill left them.
    const size_t inRoot = CacheRootLeftovers();
    {
        CTileStore store;
        store.LoadPacks();
    }
    const TreeCheck next = CheckTree([&](const TileKey& key) {
        auto found = unpacked.find(TilePath(key));
        return found == unpacked.end() ? std::vector<std::string>{} : std::vector<std::string>{found->second};
    });
    EXPECT_EQ(next.leftovers, 0u);
    EXPECT_EQ(CacheRootLeftovers(), 0u);
    std::printf("[ %s ] %d kills, one unpacking %.1f ms, %zu cut-off temporaries in the tree and %zu in the "
                "cache root after the last kill, %zu and %zu after the next start\n",
                role, killed, oneUnpack.count() / 1000.0, check.leftovers, inRoot, next.leftovers, CacheRootLeftovers());
}

// The same with unnamed files and, as where the file system has none, with named temporaries
// only: after the next start nothing is left but finished files.
TEST(Crash, UnpackerKilledWhileWritingLeavesEveryTileWhole)
{
    for (const char* role : {"unpacker", "unpacker-named"}) {
        SCOPED_TRACE(role);
        UnpackKilled(role);
    }
}

// A power cut leaves the old file or the whole new one: each writer syncs its file before the
// file takes its name, and the folder after.
TEST(Crash, WritersSyncTheFileBeforeItsNameAndTheFolderAfter)
{
    TempFolder folder;
    WriteBytes(TilePath({3, 3, 9, Map}), PatternPng());
    const std::string here = fs::current_path().string();
    for (const char* target : {"out.tsp", "out.mbtiles", "Status.png"}) {
        SCOPED_TRACE(target);
        const std::string role = target == std::string("out.tsp") ? "write-pack"
                                 : target == std::string("out.mbtiles") ? "write-export" : "write-status";
        for (int round = 0; round < 2; ++round) { // a new file, then one replaced
            const std::vector<std::string> trace = TraceChild(role, "");
            if (trace.empty())
                GTEST_SKIP() << "strace cannot trace here";
            ASSERT_TRUE(FileExists(target));
            const std::string name = std::string("\"") + target + "\"";
            size_t named = trace.size();
            for (size_t i = 0; i < trace.size(); ++i)
                if (trace[i].find(name) != std::string::npos &&
                    (trace[i].find(" rename") != std::string::npos || trace[i].find(" link") != std::string::npos))
                    named = i;
            ASSERT_LT(named, trace.size()) << "no call names " << target;
            bool fileSynced = false, folderSynced = false;
            for (size_t i = 0; i < trace.size(); ++i) {
                const bool sync = trace[i].find(" fsync(") != std::string::npos || trace[i].find(" fdatasync(") != std::string::npos;
                if (sync && i < named && trace[i].find("<" + here + ">") == std::string::npos)
                    fileSynced = true;
                if (sync && i > named && trace[i].find("<" + here + ">)") != std::string::npos)
                    folderSynced = true;
            }
            EXPECT_TRUE(fileSynced) << trace[named];
            EXPECT_TRUE(folderSynced) << trace[named];
        }
    }
}

TEST(Crash, ExporterKilledLeavesNothingAfterTheNextExport)
{
    TempFolder folder;
    for (int i = 0; i < 400; ++i)
        WriteBytes(TilePath({i % 20, i / 20, 9, Map}), TilePicture({i % 20, i / 20, 9, Map}, 0));
    CTileStore store;
    const auto start = Clock::now();
    ASSERT_TRUE(ExportMbtiles(store, Map, "out.mbtiles"));
    const auto oneExport = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    std::mt19937 random(99);
    int killed = 0;
    size_t most = 0;
    auto leftovers = [] {
        size_t n = 0;
        for (const DirEntry& entry : ListDirectory("."))
            n += entry.name != "cache" && entry.name != "out.mbtiles";
        return n;
    };
    for (int run = 0; run < 20; ++run) {
        killed += StartAndKill("exporter", "", RandomDelay(random, 2 * oneExport));
        // At most the file of the exporter just killed, until the next export removes it.
        EXPECT_LE(leftovers(), 1u) << "after kill " << run;
        most = std::max(most, leftovers());
    }
    EXPECT_EQ(killed, 20);
    const size_t afterKills = leftovers();
    ASSERT_TRUE(ExportMbtiles(store, Map, "out.mbtiles"));
    EXPECT_EQ(leftovers(), 0u);
    std::printf("[ exporter ] %d kills, one export %.1f ms; left beside the export: at most %zu after a kill, %zu after "
                "the last kill, %zu after the next export\n",
                killed, oneExport.count() / 1000.0, most, afterKills, leftovers());
}

} // namespace

int main(int argc, char** argv)
{
    return RunCrashTests(argc, argv, Child);
}
