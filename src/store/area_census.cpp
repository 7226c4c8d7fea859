#include "store/area_census.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <span>
#include <string>

#include "platform/filesystem.h"
#include "store/cached_rows.h"

namespace {

constexpr int32_t kSampledRows = 32;          // row folders looked into for a zoom's weight
constexpr int32_t kSampledFilesPerRow = 16;   // files weighed in each
constexpr size_t kSampledArchivedTiles = 512; // tiles of the packs and archives weighed per zoom

// The program's zoom of a usual zoom.
int32_t ProgramZoom(int32_t zoom)
{
    return kMaxZoom - zoom;
}

bool InSpans(std::span<const ColumnSpan> spans, int32_t x)
{
    const auto after = std::upper_bound(spans.begin(), spans.end(), x,
                                        [](int32_t value, const ColumnSpan& span) { return value < span.first; });
    return after != spans.begin() && x <= std::prev(after)->last;
}

uint64_t RowColumn(int32_t y, int32_t x)
{
    return uint64_t{static_cast<uint32_t>(y)} << 32 | static_cast<uint32_t>(x);
}

// Picks count of total items spread evenly, all of them when there are no more: whether item i
// is one of them. Spread over the whole, so that fewer than twice count items, kept by rows or
// along a curve, are not judged by their first rows alone.
bool Picked(size_t i, size_t total, size_t count)
{
    return total <= count || i * count % total < count;
}

// Average weights of samples, each standing for as many tiles as the holding it was drawn from
// has, so that a few tiles kept in one place do not outweigh many kept in another.
struct Weighing {
    double bytes = 0;
    double tiles = 0;
    void Add(double weight, double count)
    {
        bytes += weight * count;
        tiles += count;
    }
    double Average() const { return tiles > 0 ? bytes / tiles : -1; }
};

// A spread of the zoom's row folders, each row standing for as many tiles as it lists.
void WeighTree(const TileSource& source, int32_t programZoom, int32_t type, Weighing& weighing)
{
    const std::string extension = FormatExtension(source.layout.Format(type));
    const std::string path = TilePath({0, 0, programZoom, type}, source.layout);
    const std::string rowFolder = path.substr(0, path.rfind('/'));
    const std::string zoomFolder = rowFolder.substr(0, rowFolder.rfind('/'));
    const std::vector<DirEntry> rows = ListDirectory(zoomFolder);
    Weighing sampled;
    int64_t rowFolders = 0, sampledRows = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
        if (!rows[r].isDirectory)
            continue;
        ++rowFolders;
        if (!Picked(r, rows.size(), kSampledRows))
            continue;
        ++sampledRows;
        const std::string folder = zoomFolder + "/" + rows[r].name;
        const std::vector<DirEntry> files = ListDirectory(folder);
        Weighing row;
        for (size_t f = 0; f < files.size(); ++f) {
            int32_t x;
            const char* name = files[f].name.c_str();
            const int32_t n = TilesPerAxis(programZoom);
            if (!Picked(f, files.size(), kSampledFilesPerRow) ||
                !(ColumnOfName(name, extension.c_str(), n, x) || ColumnOfName(name, "404", n, x)))
                continue;
            int64_t size;
            if (FileSize(folder + "/" + files[f].name, size))
                row.Add(static_cast<double>(size), 1);
        }
        if (row.tiles > 0)
            sampled.Add(row.Average(), static_cast<double>(files.size()));
    }
    if (sampled.tiles > 0)
        weighing.Add(sampled.Average(), sampled.tiles * static_cast<double>(rowFolders) / static_cast<double>(sampledRows));
}

// A spread of what the packs, MBTiles files and PMTiles archives hold of the zoom, found as the
// census finds them: counted first, which reads no tile's bytes, then only the spread weighed.
void WeighArchives(const CTileStore& store, int32_t programZoom, int32_t type, Weighing& weighing)
{
    size_t total = 0;
    store.ForEachArchivedTile(
        type, programZoom, [&](int32_t, int32_t) { return ++total, false; }, [](int32_t, int32_t, bool, int64_t) {});
    if (total == 0)
        return;
    size_t i = 0;
    Weighing sampled;
    store.ForEachArchivedTile(
        type, programZoom, [&](int32_t, int32_t) { return Picked(i++, total, kSampledArchivedTiles); },
        [&](int32_t, int32_t, bool, int64_t length) {
            // A tile of one colour was packed small: what it weighed when fetched is unknown.
            if (length != CTileStore::kUnknownLength)
                sampled.Add(static_cast<double>(length), 1);
        });
    if (sampled.tiles > 0)
        weighing.Add(sampled.Average(), static_cast<double>(total));
}

// The average weight of the source's cached tiles of a usual zoom, wherever the store keeps
// them (missing markers weighing nothing); negative when none is cached.
double SampleWeight(const CTileStore& store, const TileSource& source, int32_t zoom, int32_t type)
{
    Weighing weighing;
    WeighTree(source, ProgramZoom(zoom), type, weighing);
    WeighArchives(store, ProgramZoom(zoom), type, weighing);
    return weighing.Average();
}

} // namespace

void ServedSpans(const std::vector<CoverageRect>& rects, int32_t y, const std::vector<ColumnSpan>& spans,
                 std::vector<ColumnSpan>& served)
{
    served.clear();
    for (const CoverageRect& rect : rects) {
        if (y < rect.minY || y > rect.maxY)
            continue;
        for (const ColumnSpan& span : spans) {
            const int32_t first = std::max(span.first, rect.minX), last = std::min(span.last, rect.maxX);
            if (first <= last)
                served.push_back({first, last});
        }
    }
    // The rectangles of a zoom do not overlap, but may lie side by side in any order.
    std::sort(served.begin(), served.end(), [](const ColumnSpan& a, const ColumnSpan& b) { return a.first < b.first; });
}

int64_t CountServedTiles(const TileSource& source, const GeoArea& area, int32_t firstZoom, int32_t lastZoom,
                         int32_t type)
{
    if (!HasLayer(source, type))
        return 0;
    int64_t count = 0;
    std::vector<ColumnSpan> spans, served;
    for (int32_t zoom = std::max(firstZoom, 0); zoom <= std::min(lastZoom, kAreaMaxZoom); ++zoom) {
        const std::vector<CoverageRect> rects = SourceRects(source, ProgramZoom(zoom));
        if (rects.empty())
            continue;
        AreaRows rows(area, zoom);
        int32_t y;
        while (rows.Next(y, spans)) {
            ServedSpans(rects, y, spans, served);
            for (const ColumnSpan& span : served)
                count += int64_t{span.last} - span.first + 1;
        }
    }
    return count;
}

double NearestWeight(const std::vector<double>& weightByZoom, int32_t zoom)
{
    const int32_t size = static_cast<int32_t>(weightByZoom.size());
    const auto sampled = [&](int32_t at) { return at >= 0 && at < size && weightByZoom[static_cast<size_t>(at)] >= 0; };
    const auto weight = [&](int32_t at) { return weightByZoom[static_cast<size_t>(at)]; };
    // The nearest sampled zoom from zoom on, stepping by step; outside the range when none is.
    const auto nearest = [&](int32_t from, int32_t step) {
        while (from >= 0 && from < size && !sampled(from))
            from += step;
        return from;
    };
    if (sampled(zoom))
        return weight(zoom);
    const int32_t below = nearest(zoom - 1, -1), above = nearest(zoom + 1, 1);
    if (!sampled(below) && !sampled(above))
        return -1;
    // Tiles grow or shrink by about the same factor from one zoom to the next: between two
    // sampled zooms the weight goes along that curve, beyond the last ones it keeps to it.
    if (sampled(below) && sampled(above)) {
        if (weight(below) <= 0 || weight(above) <= 0)
            return (weight(below) + weight(above)) / 2;
        const double t = static_cast<double>(zoom - below) / (above - below);
        return std::pow(weight(below), 1 - t) * std::pow(weight(above), t);
    }
    const int32_t step = sampled(below) ? -1 : 1;
    const int32_t first = sampled(below) ? below : above, second = nearest(first + step, step);
    if (!sampled(second) || weight(first) <= 0 || weight(second) <= 0)
        return weight(first);
    // Never more than doubling or halving a zoom, however far the two sampled zooms differ.
    const double perZoom =
        std::clamp(std::pow(weight(first) / weight(second), 1.0 / std::abs(first - second)), 0.5, 2.0);
    return weight(first) * std::pow(perZoom, std::abs(zoom - first));
}

void TreeColumns(const CachedRowLister& tree, int32_t y, const std::vector<ColumnSpan>& served,
                 std::vector<int32_t>& columns)
{
    columns.clear();
    tree.List(y, [&](int32_t x) { return InSpans(served, x); }, [&](int32_t x, bool) { columns.push_back(x); });
    std::sort(columns.begin(), columns.end());
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
}

AreaCensus TakeAreaCensus(const CTileStore& store, const GeoArea& area, int32_t firstZoom, int32_t lastZoom,
                          int32_t type, const std::atomic<bool>* cancel)
{
    AreaCensus census;
    const std::shared_ptr<const TileSource> source = store.Source();
    if (!HasLayer(*source, type))
        return census;
    std::vector<ColumnSpan> spans, served;
    std::vector<int32_t> cached;
    for (int32_t zoom = std::max(firstZoom, 0); zoom <= std::min(lastZoom, kAreaMaxZoom); ++zoom) {
        ZoomCensus& counts = census.zooms.emplace_back();
        counts.zoom = zoom;
        const int32_t programZoom = ProgramZoom(zoom);
        const std::vector<CoverageRect> rects = SourceRects(*source, programZoom);
        if (rects.empty())
            continue;
        // What the folders and archives list counts as cached, an empty file left by a power cut
        // or an entry whose bytes are no picture too: looking at each took seconds over a
        // million, and the job looks at each tile again before it asks for it.
        const CachedRowLister tree(source->layout, programZoom, type, CachedRowLister::EmptyFiles::Listed);
        // The served spans of every row first: an archive keeps its tiles along a curve rather
        // than by rows, so it is listed once for the zoom.
        AreaRows rows(area, zoom);
        std::vector<int32_t> rowYs;
        std::vector<size_t> rowStarts{0};
        std::vector<ColumnSpan> rowSpans;
        int32_t y;
        while (rows.Next(y, spans)) {
            if (cancel && cancel->load(std::memory_order_relaxed)) {
                census.cancelled = true;
                return census;
            }
            ServedSpans(rects, y, spans, served);
            if (served.empty())
                continue;
            rowYs.push_back(y);
            rowSpans.insert(rowSpans.end(), served.begin(), served.end());
            rowStarts.push_back(rowSpans.size());
        }
        const auto servedOf = [&](size_t r) {
            return std::span<const ColumnSpan>(rowSpans.data() + rowStarts[r], rowStarts[r + 1] - rowStarts[r]);
        };
        std::vector<uint64_t> archived;
        store.ForEachArchivedTile(
            type, programZoom,
            [&](int32_t row, int32_t x) {
                const auto at = std::lower_bound(rowYs.begin(), rowYs.end(), row);
                return at != rowYs.end() && *at == row && InSpans(servedOf(size_t(at - rowYs.begin())), x);
            },
            [&](int32_t row, int32_t x, bool, int64_t) { archived.push_back(RowColumn(row, x)); },
            CTileStore::Entries::Listed);
        std::sort(archived.begin(), archived.end());
        for (size_t r = 0; r < rowYs.size(); ++r) {
            if (cancel && cancel->load(std::memory_order_relaxed)) {
                census.cancelled = true;
                return census;
            }
            y = rowYs[r];
            served.assign(servedOf(r).begin(), servedOf(r).end());
            int64_t tiles = 0;
            for (const ColumnSpan& span : served)
                tiles += int64_t{span.last} - span.first + 1;
            TreeColumns(tree, y, served, cached);
            for (auto it = std::lower_bound(archived.begin(), archived.end(), RowColumn(y, 0));
                 it != archived.end() && static_cast<int32_t>(*it >> 32) == y; ++it)
                cached.push_back(static_cast<int32_t>(*it & 0xffffffffu));
            std::sort(cached.begin(), cached.end());
            const int64_t held = std::unique(cached.begin(), cached.end()) - cached.begin();
            counts.tiles += tiles;
            counts.notCached += tiles - held;
        }
        census.tiles += counts.tiles;
        census.notCached += counts.notCached;
    }
    // Weights only of zooms that hold tiles of the source, wherever they lie.
    std::vector<double> weights(kAreaMaxZoom + 1, -1);
    bool anyNeeded = false;
    for (const ZoomCensus& counts : census.zooms)
        anyNeeded = anyNeeded || counts.notCached > 0;
    if (anyNeeded)
        for (int32_t zoom = 0; zoom <= kAreaMaxZoom; ++zoom)
            weights[static_cast<size_t>(zoom)] = SampleWeight(store, *source, zoom, type);
    census.hasEstimate = true;
    double bytes = 0;
    for (ZoomCensus& counts : census.zooms) {
        counts.bytesPerTile = NearestWeight(weights, counts.zoom);
        if (counts.notCached == 0)
            continue;
        if (counts.bytesPerTile < 0)
            census.hasEstimate = false;
        else
            bytes += counts.bytesPerTile * static_cast<double>(counts.notCached);
    }
    census.estimatedBytes = census.hasEstimate ? static_cast<int64_t>(bytes + 0.5) : 0;
    return census;
}
