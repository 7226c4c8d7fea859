/*
 * Starts the test program again as a child, kills or traces it, and inspects the files left
 * behind. RunCrashTests routes the child to its role; CrashChildReady writes one byte into the
 * pipe that StartAndKill put on the child's standard output, and the delay before the kill counts
 * from that byte. The pictures come from fixed seeds, so that separate processes can build the
 * same ones and CheckTree can compare whole files with the versions its caller allows.
 */
#include "support/crash_fixtures.h"
#include "support/test_libraries.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <FreeImage.h>
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "pack/packer.h"
#include "pack/tile_pack.h"
#include "platform/filesystem.h"
#include "support/child_program.h"
#include "support/pack_fixtures.h"
#include "support/pictures.h"
#include "support/temp_folder.h"
#include "store/tile_store.h"

extern char** environ;

namespace {

// A 256 x 256 picture of noise: large files, whose writing takes long enough to be hit.
std::string NoisyTile(uint32_t seed, FREE_IMAGE_FORMAT format)
{
    FIBITMAP* bitmap = FreeImage_Allocate(256, 256, 24);
    std::mt19937 random(seed);
    for (unsigned y = 0; y < 256; ++y) {
        BYTE* line = FreeImage_GetScanLine(bitmap, static_cast<int>(y));
        // 256 pixels of 3 bytes make 768 bytes, a multiple of four, so the row has no padding to
        // skip.
        for (unsigned i = 0; i < 256 * 3; ++i)
            line[i] = static_cast<BYTE>(random());
    }
    std::string bytes = EncodeBitmap(bitmap, format);
    FreeImage_Unload(bitmap);
    return bytes;
}

// Each vector holds all kinds of version 0, then all of version 1: six PNGs, four JPEGs.
// TilePicture takes half the size as the number of kinds, so both versions must add the same kinds
// in the same order.
struct Pictures {
    std::vector<std::string> png, jpeg; // per version: the kinds in order
    Pictures()
    {
        for (uint32_t version = 0; version < 2; ++version) {
            png.push_back(NoisyTile(version, FIF_PNG));
            png.push_back(PatternPng());
            png.push_back(SolidPng(static_cast<uint8_t>(10 + version), 20, 30));
            jpeg.push_back(NoisyTile(100 + version, FIF_JPEG));
            jpeg.push_back(SolidJpeg(static_cast<uint8_t>(40 + version), 50, 60));
        }
    }
};

} // namespace

void CrashChildReady()
{
    const char byte = 'R';
    // If the byte cannot be written the child leaves at once; StartAndKill then reads no 'R' and
    // returns false.
    if (write(STDOUT_FILENO, &byte, 1) != 1)
        _exit(3);
}

int RunCrashTests(int argc, char** argv, void (*child)(const std::string& role, const std::string& argument))
{
    // Program, flag, role and argument make four; with any other count the tests run.
    if (argc == 4 && std::strcmp(argv[1], kCrashChildFlag) == 0) {
        StartTestLibraries();
        child(argv[2], argv[3]);
        // Reached only if child returns. The nonzero status makes TraceChild give back no lines.
        _exit(2);
    }
    PreferMemoryTempFolder();
    return RunTestsWithLibraries(argc, argv);
}

bool StartAndKill(const std::string& role, const std::string& argument, std::chrono::microseconds delay)
{
    int ready[2];
    if (pipe(ready) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, ready[0]);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<char*> args = {self.data(), const_cast<char*>(kCrashChildFlag), const_cast<char*>(role.c_str()),
                               const_cast<char*>(argument.c_str()), nullptr};
    pid_t child = -1;
    const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end: otherwise a child that dies before reporting would
    // leave the poll below waiting its full minute instead of seeing the pipe hang up.
    close(ready[1]);
    if (spawned != 0) {
        close(ready[0]);
        return false;
    }
    pollfd wait{ready[0], POLLIN, 0};
    char byte = 0;
    const bool began = poll(&wait, 1, 60000) == 1 && read(ready[0], &byte, 1) == 1 && byte == 'R';
    close(ready[0]);
    if (began)
        std::this_thread::sleep_for(delay);
    int status = 0;
    // WNOHANG gives 0 only while the child still runs. One that finished before the delay was over
    // makes the result false, since its work was not cut off.
    const bool running = waitpid(child, &status, WNOHANG) == 0;
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    // Asking for SIGKILL in the status also rules out a child that ended by itself between the
    // check above and the kill.
    return began && running && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::vector<std::string> TraceChild(const std::string& role, const std::string& argument)
{
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The pid keeps the traces of test processes sharing a folder apart.
    const std::string trace = "strace-" + std::to_string(getpid()) + ".txt";
    // -f follows the child's threads and processes too, and -y prints the path behind each
    // descriptor.
    const pid_t child = StartProgram("/usr/bin/strace", {"-f", "-qq", "-y", "-o", trace, "-e",
                                                         "trace=fsync,fdatasync,rename,renameat,renameat2,link,linkat",
                                                         self, kCrashChildFlag, role, argument},
                                     "/dev/null", "/dev/null");
    std::vector<std::string> lines;
    // strace passes on the exit status of the program it ran, so a role must end with status 0 for
    // its trace to count.
    if (child < 0 || WaitForExit(child, 120) != 0)
        return lines;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::filesystem::remove(trace);
    return lines;
}

std::chrono::microseconds RandomDelay(std::mt19937& random, std::chrono::microseconds most)
{
    return std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, most.count())(random));
}

const std::string& TilePicture(const TileKey& key, int version)
{
    // Built once, on the first call, and never changed, so the returned references stay valid
    // until the program exits.
    static const Pictures pictures;
    const auto& set = key.type == Satellite ? pictures.jpeg : pictures.png;
    const size_t kinds = set.size() / 2;
    // For x 5, y 2, zoom 3 the sum is 44: of three PNG kinds that picks kind 2, at index 5 for
    // version 1. The cast keeps the remainder from going negative when the sum does.
    const size_t kind = static_cast<uint32_t>(key.x * 7 + key.y * 3 + key.zoom) % kinds;
    return set[size_t(version % 2) * kinds + kind];
}

// Goes down cache, type, zoom, row and file, so zoom and y come from folder names and x from the
// file name. Failed expectations do not stop the walk, and the counts cover the whole tree.
TreeCheck CheckTree(const std::function<std::vector<std::string>(const TileKey&)>& versionsOf)
{
    TreeCheck check;
    for (int32_t type = 0; type < kMapTypeCount; ++type) {
        const std::string typeFolder = std::string("cache/") + TypeFolder(type);
        for (const DirEntry& zoomEntry : ListDirectory(typeFolder)) {
            const std::string zoomFolder = typeFolder + "/" + zoomEntry.name;
            for (const DirEntry& rowEntry : ListDirectory(zoomFolder)) {
                const std::string rowFolder = zoomFolder + "/" + rowEntry.name;
                for (const DirEntry& file : ListDirectory(rowFolder)) {
                    const std::string path = rowFolder + "/" + file.name;
                    int32_t x;
                    if (IsNumberedName(file.name, TypeExtension(type), &x)) {
                        const std::string bytes = ReadBytes(path);
                        FIBITMAP* bitmap = DecodeBytes(bytes, type == Satellite ? FIF_JPEG : FIF_PNG);
                        EXPECT_TRUE(bitmap) << path << " does not decode (" << bytes.size() << " bytes)";
                        if (bitmap)
                            FreeImage_Unload(bitmap);
                        const TileKey key{x, std::atoi(rowEntry.name.c_str()), std::atoi(zoomEntry.name.c_str()), type};
                        const auto versions = versionsOf(key);
                        // Decoding is not proof enough, as a decoder may accept a picture that is
                        // cut short; only equal bytes show the file is whole.
                        EXPECT_TRUE(std::find(versions.begin(), versions.end(), bytes) != versions.end())
                            << path << " is not whole (" << bytes.size() << " bytes)";
                        ++check.tiles;
                    } else if (IsNumberedName(file.name, "404", &x)) {
                        EXPECT_EQ(FileSizeOf(path), 0) << path;
                        ++check.markers;
                    } else {
                        EXPECT_NE(file.name.find(".part"), std::string::npos) << path << " should not exist";
                        ++check.leftovers;
                    }
                }
            }
        }
    }
    return check;
}

size_t CheckPacksOpen()
{
    size_t named = 0;
    for (const DirEntry& entry : ListDirectory("."))
        if (!entry.isDirectory && entry.name.size() > 4 && entry.name.compare(entry.name.size() - 4, 4, ".tsp") == 0) {
            ++named;
            EXPECT_TRUE(OpenPack(entry.name)) << entry.name << " does not open";
        }
    CTileStore store;
    store.LoadPacks();
    // Every name counted above must also have become a pack of the store, so one that was passed
    // over shows as a difference.
    EXPECT_EQ(store.packs.size(), named);
    return named;
}
