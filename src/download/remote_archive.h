#pragma once
// PMTiles archives on a web server, read by parts: the header and root directory in one range
// of the first 16,384 bytes, a leaf directory in another, the tile in a third, and only the
// tile once its leaf is held. Every part after the first is asked for with "If-Range" on the
// archive's ETag, so that a file replaced on the server is noticed by the next answer and its
// directories are read afresh; no part of one file is ever taken for a part of another. A server
// that sends the whole file where a part was asked for is refused after that one answer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "archive/pmtiles_format.h"
#include "download/http_fetch.h"
#include "tiles/tile_source.h"

// The answer to one request for a part of the archive.
struct RangeAnswer {
    // 206 with the part; 200 when the whole file came instead (broken off, no body); 0 without
    // an answer.
    int32_t status = 0;
    std::optional<ByteBuffer> body;
    std::string etag;
    std::string contentRange;
    int32_t connectionClosed = 0;
    // The program stops: nothing was asked.
    bool stopped = false;
};
// Makes one request for a part, within the source's limits.
using RangeFetch = std::function<RangeAnswer(const ByteRange& range)>;

// What reading one tile came to.
struct ArchiveRead {
    // 200 with the tile's bytes in body; 404 for a tile the archive does not hold; 429 or 503
    // when the server asked to wait; 0 for any other failure, said in problem where the
    // status of an answer does not say it.
    int32_t status = 0;
    std::optional<ByteBuffer> body;
    std::string problem;
    int32_t requests = 0;
    int32_t connectionClosed = 0;
    bool stopped = false;
};

// Leaf directories held at once, by the memory their entries take.
inline constexpr size_t kDirectoryCacheBytes = size_t(16) << 20;

class CRemoteArchive {
public:
    // The archive at url holds tiles of the given format (a JPEG archive for a PNG layer is
    // refused), its leaves held within cacheBytes.
    CRemoteArchive(std::string url, TileFormat format, size_t cacheBytes = kDirectoryCacheBytes);

    // Reads the tile (the column already wrapped) through fetch, any number of threads at once;
    // one directory is asked for at a time.
    ArchiveRead Read(const TileKey& key, const RangeFetch& fetch);

    const std::string& Url() const { return url; }
    // Observed by tests: the files read so far (a replaced one counts anew) and the leaves held.
    int32_t VersionsRead();
    size_t LeavesHeld();

private:
    struct Directory {
        std::vector<uint64_t> ids;
        std::vector<PmtilesEntry> entries;
        size_t Bytes() const { return entries.size() * (sizeof(PmtilesEntry) + sizeof(uint64_t)); }
    };
    // One file as read: its header, ETag, size and root directory.
    struct Version {
        PmtilesHeader header;
        std::string etag;
        uint64_t size = 0;
        Directory root;
    };
    enum class Step { Done, Changed, Failed };

    std::shared_ptr<const Version> Current(const RangeFetch& fetch, ArchiveRead& read);
    Step LoadVersion(const RangeFetch& fetch, ArchiveRead& read);
    Step Leaf(const std::shared_ptr<const Version>& version, const PmtilesEntry& entry, const RangeFetch& fetch,
              ArchiveRead& read, std::shared_ptr<const Directory>& leaf);
    Step TileBytes(const Version& version, const PmtilesEntry& entry, const RangeFetch& fetch, ArchiveRead& read);
    // Asks for a part and classifies the answer against the version it belongs to (none for
    // the first part): Changed for another file, Failed for no usable part.
    Step Ask(const Version* version, const ByteRange& range, const RangeFetch& fetch, ArchiveRead& read,
             RangeAnswer& answer);
    // Drops the version's directories if they are still the current ones.
    void Forget(const std::shared_ptr<const Version>& version);
    void Refuse(const std::string& why, ArchiveRead& read);

    const std::string url;
    const TileFormat format;
    const size_t cacheBytes;

    // One directory request at a time; never taken while lock is held.
    std::mutex loading;
    // Guards everything below.
    std::mutex lock;
    std::shared_ptr<const Version> version;
    int32_t versionsRead = 0;
    // Why the archive cannot be read from its server at all; empty while it can.
    std::string refused;
    // The current version's leaves by their offset in the leaf section, the most recently used
    // first in order.
    struct HeldLeaf {
        std::shared_ptr<const Directory> directory;
        std::list<uint64_t>::iterator place;
    };
    std::map<uint64_t, HeldLeaf> leaves;
    std::list<uint64_t> order;
    size_t leafBytes = 0;
};

// The remote archives of the sources the workers read from, made at first use; they live as
// long as the registry (the workers' context).
class CRemoteArchives {
public:
    // None for a source of URL templates.
    CRemoteArchive* For(const TileSource& source);

private:
    std::mutex lock;
    std::map<std::string, std::unique_ptr<CRemoteArchive>> archives;
};
