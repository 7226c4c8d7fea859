/*
 * Finds a tile by walking an archive's directories from the root down, getting leaves and tile
 * bytes as ranges through the caller's fetch. Read drives the walk: Current supplies the version,
 * Leaf the directories below its root, TileBytes the tile, and their requests pass through Ask,
 * which sorts answers into Done, Changed and Failed. On Changed, Read drops the version with
 * Forget and starts over once. Versions and directories are shared and const, so a walk keeps its
 * own while another thread replaces them. The mutex loading is taken before lock, and lock is not
 * held during a fetch.
 */
#include "download/remote_archive.h"

#include <algorithm>

#include "archive/mbtiles_format.h"

namespace {

// No tile or leaf is anywhere near these; a larger entry is damage, not a tile.
constexpr uint32_t kMaxTileBytes = 16 << 20;
constexpr uint32_t kMaxLeafBytes = 8 << 20;
// A directory inflates to at most this many times the archive's size, as on disk, and never
// past the cap.
constexpr uint64_t kInflateFactor = 64;
constexpr uint64_t kMaxInflated = 32 << 20;

bool Within(uint64_t offset, uint64_t length, uint64_t size)
{
    // Subtracting after the first test cannot wrap, whereas offset + length could with values from
    // a damaged directory.
    return offset <= size && length <= size - offset;
}

// The directory of the bytes of an archive of fileSize bytes, as its header compresses them;
// false for damage.
bool ReadDirectory(const PmtilesHeader& header, uint64_t fileSize, const char* bytes, size_t size,
                   std::vector<PmtilesEntry>& entries)
{
    std::string plain;
    // The file size is capped before the multiplication, so the product cannot overflow. A file of
    // 1,000 bytes may inflate to 129,536 bytes; from 523,264 bytes on, the 32 MiB cap holds.
    const uint64_t limit = std::min(kMaxInflated, std::min(fileSize, kMaxInflated) * kInflateFactor + 65536);
    return InternalBytes(header, bytes, size, static_cast<size_t>(limit), plain) &&
           DecodePmtilesDirectory(plain, entries);
}

// Index of the last entry at or before id, or -1 when the first lies after it.
ptrdiff_t LastEntry(const std::vector<uint64_t>& ids, uint64_t id)
{
    if (ids.empty() || id < ids[0])
        return -1;
    return LastIdAtOrBefore(ids.data(), ids.size(), id) - ids.data();
}

} // namespace

CRemoteArchive::CRemoteArchive(std::string url, TileFormat format, size_t cacheBytes)
    : url(std::move(url)), format(format), cacheBytes(cacheBytes)
{
}

int32_t CRemoteArchive::VersionsRead()
{
    std::lock_guard<std::mutex> guard(lock);
    return versionsRead;
}

size_t CRemoteArchive::LeavesHeld()
{
    std::lock_guard<std::mutex> guard(lock);
    return leaves.size();
}

// Nothing clears refused, so a refusal lasts as long as this object: each later call of Current
// returns null with this text and makes no request.
void CRemoteArchive::Refuse(const std::string& why, ArchiveRead& read)
{
    std::lock_guard<std::mutex> guard(lock);
    refused = why;
    read.problem = why;
}

CRemoteArchive::Step CRemoteArchive::Ask(const Version* current, const ByteRange& range, const RangeFetch& fetch,
                                         ArchiveRead& read, RangeAnswer& answer)
{
    answer = fetch(range);
    read.requests += 1;
    read.connectionClosed = std::max(read.connectionClosed, answer.connectionClosed);
    if (answer.stopped) {
        read.stopped = true;
        return Step::Failed;
    }
    // Tested before the answer is compared with the version, so that a request to wait never
    // passes for a changed file.
    if (answer.status == 429 || answer.status == 503) {
        read.status = answer.status;
        return Step::Failed;
    }
    ContentRange part;
    const bool partKnown = ParseContentRange(answer.contentRange, part);
    if (current) {
        // The whole file after If-Range, a range past the end, another ETag or another size:
        // the server holds another file now.
        if (answer.status == 200 || answer.status == 416 ||
            (answer.status == 206 && ((!answer.etag.empty() && answer.etag != current->etag) ||
                                      (partKnown && part.total != current->size))))
            return Step::Changed;
    } else if (answer.status == 200) {
        // With a version held, a 200 meant that If-Range no longer matched. The first request
        // carries no ETag, so here it shows a server that does not serve ranges.
        Refuse("the server sends the whole archive where a part of it was asked for; a PMTiles archive is "
               "read only by HTTP range requests, so it is not read from this server",
               read);
        return Step::Failed;
    }
    // The length expected is cut at the archive's end: one of 10,000 bytes answers the first
    // request for 16,384 with 10,000, and that is a full answer.
    if (answer.status != 206 || !answer.body || !partKnown || part.first != range.first ||
        answer.body->size() != std::min<uint64_t>(range.length, part.total - range.first)) {
        if (answer.status == 206)
            read.problem = "the server sent another part of the archive than the one asked for";
        // A 404 or 500 from the server leaves read.status at 0, so that a missing archive is not
        // reported as a tile it lacks.
        return Step::Failed;
    }
    return Step::Done;
}

// Runs with loading held by Current. The version is built apart and put in place only once its
// header and root have decoded, so a failure leaves the held state as it was.
CRemoteArchive::Step CRemoteArchive::LoadVersion(const RangeFetch& fetch, ArchiveRead& read)
{
    RangeAnswer answer;
    const Step step = Ask(nullptr, {0, kPmtilesPrefixSize, std::string()}, fetch, read, answer);
    if (step != Step::Done)
        return step;
    auto loaded = std::make_shared<Version>();
    ContentRange part;
    ParseContentRange(answer.contentRange, part);
    loaded->size = part.total;
    loaded->etag = answer.etag;
    const ByteBuffer& bytes = *answer.body;
    const char* prefix = reinterpret_cast<const char*>(bytes.data());
    std::string error;
    // The root gets no request of its own: it must end within the bytes received, or ReadDirectory
    // would run past the buffer.
    if (!DecodePmtilesHeader(prefix, bytes.size(), loaded->size, loaded->header, error) ||
        loaded->header.rootOffset + loaded->header.rootLength > bytes.size()) {
        read.problem = "the archive is refused: " + (error.empty() ? std::string("its root is cut short") : error);
        return Step::Failed;
    }
    const uint8_t type = loaded->header.tileType;
    // An archive that leaves its tile type unknown passes; a stated type must match the layer's
    // format.
    if (type != kTileTypeUnknown && type != (format == TileFormat::Jpeg ? kTileTypeJpeg : kTileTypePng)) {
        read.problem = std::string("the archive holds ") +
                       (type == kTileTypePng ? "PNG" : type == kTileTypeJpeg ? "JPEG" : "other") +
                       " tiles, not the layer's format; the source's format field names it";
        return Step::Failed;
    }
    if (!ReadDirectory(loaded->header, loaded->size, prefix + loaded->header.rootOffset, loaded->header.rootLength,
                       loaded->root.entries)) {
        read.problem = "the archive's root directory is damaged";
        return Step::Failed;
    }
    for (const PmtilesEntry& e : loaded->root.entries)
        loaded->root.ids.push_back(e.tileId);
    std::lock_guard<std::mutex> guard(lock);
    version = std::move(loaded);
    versionsRead += 1;
    // Leaves are keyed by offset alone, and the same offset in another file names another
    // directory, so none may outlive its version.
    leaves.clear();
    order.clear();
    leafBytes = 0;
    return Step::Done;
}

std::shared_ptr<const CRemoteArchive::Version> CRemoteArchive::Current(const RangeFetch& fetch, ArchiveRead& read)
{
    const auto held = [&]() -> std::shared_ptr<const Version> {
        std::lock_guard<std::mutex> guard(lock);
        read.problem = refused;
        return refused.empty() ? version : nullptr;
    };
    // Either a version or a reason for refusal ends the call here; only when both are absent is
    // the archive loaded.
    if (std::shared_ptr<const Version> current = held(); current || !read.problem.empty())
        return current;
    std::lock_guard<std::mutex> one(loading);
    // Another thread may have read it meanwhile.
    if (std::shared_ptr<const Version> current = held(); current || !read.problem.empty())
        return current;
    return LoadVersion(fetch, read) == Step::Done ? held() : nullptr;
}

CRemoteArchive::Step CRemoteArchive::Leaf(const std::shared_ptr<const Version>& current, const PmtilesEntry& entry,
                                          const RangeFetch& fetch, ArchiveRead& read,
                                          std::shared_ptr<const Directory>& leaf)
{
    // Failed means only that the leaf is not in the cache, and the caller goes on to fetch it.
    // Changed means that another thread dropped or replaced the version, so the cached leaves are
    // not those of current.
    const auto held = [&]() {
        std::lock_guard<std::mutex> guard(lock);
        if (version != current)
            return Step::Changed;
        auto found = leaves.find(entry.offset);
        if (found == leaves.end())
            return Step::Failed;
        // Splicing moves the list node without invalidating iterators, so the place stored with
        // the leaf stays right.
        order.splice(order.begin(), order, found->second.place);
        leaf = found->second.directory;
        return Step::Done;
    };
    if (Step step = held(); step != Step::Failed)
        return step;
    const PmtilesHeader& header = current->header;
    if (!Within(entry.offset, entry.length, header.leafLength) || entry.length > kMaxLeafBytes) {
        read.problem = "a leaf directory of the archive lies outside its section";
        return Step::Failed;
    }
    // Threads after the same leaf queue here, and the second look lets the later ones use what the
    // first put in the cache.
    std::lock_guard<std::mutex> one(loading);
    if (Step step = held(); step != Step::Failed)
        return step;
    RangeAnswer answer;
    const Step step = Ask(current.get(), {header.leafOffset + entry.offset, entry.length, current->etag}, fetch, read,
                          answer);
    if (step != Step::Done)
        return step;
    auto loaded = std::make_shared<Directory>();
    if (!ReadDirectory(header, current->size, reinterpret_cast<const char*>(answer.body->data()), answer.body->size(),
                       loaded->entries)) {
        read.problem = "a leaf directory of the archive is damaged";
        return Step::Failed;
    }
    for (const PmtilesEntry& e : loaded->entries)
        loaded->ids.push_back(e.tileId);
    // Set before the cache is considered: a leaf too large to hold, or one whose version was
    // dropped meanwhile, still serves this read.
    leaf = loaded;
    std::lock_guard<std::mutex> guard(lock);
    // Held only while its file is the current one, and within the cache's bytes.
    if (version != current || loaded->Bytes() > cacheBytes)
        return Step::Done;
    // The leaf alone fits, by the test above, so the loop ends at the latest when the cache is
    // empty and order.back() is never called on an empty list. With 16 MiB allowed and a new leaf
    // of 3, the least recently used go until at most 13 are held.
    while (leafBytes + loaded->Bytes() > cacheBytes) {
        auto oldest = leaves.find(order.back());
        leafBytes -= oldest->second.directory->Bytes();
        leaves.erase(oldest);
        order.pop_back();
    }
    // The offset cannot be in the list already: only a thread holding loading adds leaves, and
    // held() has just found none.
    order.push_front(entry.offset);
    leaves[entry.offset] = {loaded, order.begin()};
    leafBytes += loaded->Bytes();
    return Step::Done;
}

// Takes neither mutex, so tiles are fetched in parallel even while a directory is loading. The
// bytes go to the caller and are not cached.
CRemoteArchive::Step CRemoteArchive::TileBytes(const Version& current, const PmtilesEntry& entry,
                                               const RangeFetch& fetch, ArchiveRead& read)
{
    if (!Within(entry.offset, entry.length, current.header.dataLength) || entry.length > kMaxTileBytes) {
        read.problem = "a tile of the archive lies outside its tile data";
        return Step::Failed;
    }
    RangeAnswer answer;
    const Step step =
        Ask(&current, {current.header.dataOffset + entry.offset, entry.length, current.etag}, fetch, read, answer);
    if (step == Step::Done) {
        // The server's answer was 206; to the caller a tile that was found is a 200.
        read.status = 200;
        read.body = std::move(answer.body);
    }
    return step;
}

void CRemoteArchive::Forget(const std::shared_ptr<const Version>& old)
{
    std::lock_guard<std::mutex> guard(lock);
    // Two threads may notice the same replacement. The slower one must not throw away the version
    // the faster one has since loaded.
    if (version != old)
        return;
    version.reset();
    leaves.clear();
    order.clear();
    leafBytes = 0;
}

ArchiveRead CRemoteArchive::Read(const TileKey& key, const RangeFetch& fetch)
{
    // One result serves both attempts, so requests also counts those of an attempt that was
    // abandoned.
    ArchiveRead read;
    const int32_t z = MbtilesZoom(key.zoom);
    // Checked before the casts to uint32_t below, which would turn a negative column or row into a
    // large one.
    if (key.zoom < kMinZoom || key.zoom > kMaxZoom || key.x < 0 || key.y < 0 || key.x >= TilesPerAxis(key.zoom) ||
        key.y >= TilesPerAxis(key.zoom)) {
        read.status = 404;
        return read;
    }
    const uint64_t id = PmtilesTileId(z, static_cast<uint32_t>(key.x), static_cast<uint32_t>(key.y));
    // A file replaced while this read went on is read afresh once; replaced again, the tile
    // waits for its next turn.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::shared_ptr<const Version> current = Current(fetch, read);
        if (!current)
            return read;
        if (z < current->header.minZoom || z > current->header.maxZoom) {
            read.status = 404;
            return read;
        }
        // A plain pointer is enough because current and leaf own what it points to, even if the
        // cache evicts the leaf during the walk.
        const Directory* directory = &current->root;
        std::shared_ptr<const Directory> leaf;
        Step step = Step::Failed;
        for (int depth = 0; depth < kPmtilesMaxDepth; ++depth) {
            const ptrdiff_t i = LastEntry(directory->ids, id);
            if (i < 0) {
                read.status = 404;
                return read;
            }
            // A copy, not a reference: Leaf assigns to leaf, which may free the directory this
            // entry sits in, and still uses entry.offset afterwards.
            const PmtilesEntry entry = directory->entries[static_cast<size_t>(i)];
            if (entry.runLength > 0) {
                // An entry with tileId 100 and runLength 3 covers ids 100 to 102, so 103 is a
                // miss. The subtraction cannot wrap, as LastEntry returns an entry at or before
                // id.
                if (id - entry.tileId >= entry.runLength) {
                    read.status = 404;
                    return read;
                }
                step = TileBytes(*current, entry, fetch, read);
                break;
            }
            // Tested before Leaf, so that no leaf is fetched that the loop would not search. The
            // step may still be Done from the leaf above, but only Changed leads to another
            // attempt.
            if (depth + 1 == kPmtilesMaxDepth) {
                read.problem = "the archive's directories nest too deep";
                break;
            }
            step = Leaf(current, entry, fetch, read, leaf);
            if (step != Step::Done)
                break;
            directory = leaf.get();
        }
        if (step != Step::Changed)
            return read;
        Forget(current);
    }
    read.problem = "the archive changed on the server twice while one tile was read";
    return read;
}

CRemoteArchive* CRemoteArchives::For(const TileSource& source)
{
    if (source.archiveUrl.empty())
        return nullptr;
    std::lock_guard<std::mutex> guard(lock);
    // The reference is to the slot in the map, so filling it below registers the archive. A later
    // source with the same group and URL gets the same object, with the format the first one gave.
    // No entry is erased here, so the pointer returned stays valid as long as the registry.
    std::unique_ptr<CRemoteArchive>& archive = archives[source.group + " " + source.archiveUrl];
    if (!archive)
        archive = std::make_unique<CRemoteArchive>(source.archiveUrl, source.layout.Format(source.archiveLayer));
    return archive.get();
}
