// Any answer of the service, as the download worker gets it (status and body), for any key:
// the worker's classification and storing must write exactly the one file it names, whole,
// inside the working folder, keep what was cached, and put failed keys in the retry set.
//
// Input: byte 0 flags (bits 0-1 map type, 3 meaning an unknown one; bit 2 a body came back;
// bit 3 a tile file is already cached there; bit 4 a marker is), bytes 1-2 the status
// (little-endian), byte 3 the zoom (-3 .. 18), bytes 4-11 x and y, the rest the body.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "download/download_worker.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kHeaderSize = 12;
const std::string kCachedBytes = "bytes cached before";

int32_t Load32(const uint8_t* p)
{
    return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

std::string Read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Write(const std::string& path, const std::string& bytes)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every entry below the working folder, folders included.
std::set<std::string> Tree()
{
    std::set<std::string> entries;
    for (auto& entry : fs::recursive_directory_iterator("."))
        entries.insert(entry.path().lexically_normal().string());
    return entries;
}

std::set<std::string> WithParents(std::set<std::string> files)
{
    std::set<std::string> all;
    for (const std::string& file : files)
        for (fs::path p = file; !p.empty(); p = p.parent_path())
            all.insert(p.string());
    return all;
}

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < kHeaderSize)
        return 0;
    static CTileStore store;
    fs::remove_all("cache");

    const uint8_t flags = data[0];
    TileKey key;
    key.type = flags & 3;
    key.zoom = data[3] % 22 - 3;
    key.x = Load32(data + 4);
    key.y = Load32(data + 8);
    int32_t status = data[1] | data[2] << 8;
    std::optional<ByteBuffer> body;
    if (flags & 4)
        body.emplace(data + kHeaderSize, data + size);

    TileKey wrapped = key;
    if (key.zoom >= kMinZoom && key.zoom <= kMaxZoom)
        wrapped.x = WrapX(key.x, key.zoom);
    const std::string tilePath = TilePath(wrapped);
    const std::string markerPath = MarkerPath(wrapped);
    std::set<std::string> expected;
    if (flags & 8) {
        Write(tilePath, kCachedBytes);
        expected.insert(tilePath);
    }
    if (flags & 16) {
        Write(markerPath, "");
        expected.insert(markerPath);
    }

    const std::optional<ByteBuffer> answer = body;
    const FetchOutcome outcome = StoreAnswer(store, key, body, status);
    Check(!body);

    switch (outcome) {
    case FetchOutcome::Stored: {
        Check(answer && !answer->empty());
        const std::string stored = Read(tilePath);
        Check(stored.size() == answer->size() && std::memcmp(stored.data(), answer->data(), stored.size()) == 0);
        expected.insert(tilePath);
        break;
    }
    case FetchOutcome::Missing:
        Check(status == 404);
        Check(fs::is_regular_file(markerPath) && fs::file_size(markerPath) == 0);
        expected.insert(markerPath);
        break;
    case FetchOutcome::Failed:
        Check(store.retrySet.Contains(key));
        break;
    case FetchOutcome::Unwritten:
        // Nothing new may be in the tree: the check below holds it.
        Check(store.writeFailures.Count() > 0);
        break;
    }
    // What was cached stays unless the answer replaced it with a whole new tile.
    if ((flags & 8) && outcome != FetchOutcome::Stored)
        Check(Read(tilePath) == kCachedBytes);
    // Nothing beside the files named: no temporary left over, nothing outside "cache".
    Check(Tree() == WithParents(expected));

    TileKey drained;
    while (store.retrySet.PopFirst(drained)) {
    }
    return 0;
}
