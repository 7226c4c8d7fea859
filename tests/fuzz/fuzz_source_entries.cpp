// Any text as the groups of a sources file ("[group]" lines and "key=value" lines): the checked
// reading keeps or leaves out each group without crashing, and whatever it keeps only ever
// names http or https URLs with every template field filled in (an archive its one plain URL),
// and tiles inside the world.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tiles/source_entry.h"
#include "tiles/tile_source.h"

namespace {

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

std::vector<SourceEntry> Entries(const std::string& text)
{
    std::vector<SourceEntry> entries;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            entries.push_back({line.substr(1, line.size() - 2), {}});
        } else if (const size_t equals = line.find('='); equals != std::string::npos && !entries.empty()) {
            entries.back().fields.emplace_back(line.substr(0, equals), line.substr(equals + 1));
        }
    }
    return entries;
}

bool IsPlainWebAddress(const std::string& url)
{
    return (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0) && url.find('{') == std::string::npos;
}

void CheckSource(const TileSource& source)
{
    Check(IsPlainGroupName(source.group));
    // An archive is read from its one URL, never through templates.
    if (!source.archiveUrl.empty())
        Check(IsPlainWebAddress(source.archiveUrl) && HasLayer(source, source.archiveLayer));
    Check(source.minZoom >= 0 && source.maxZoom <= 19 && source.minZoom <= source.maxZoom);
    for (int32_t zoom = kMinZoom; zoom <= kMaxZoom; ++zoom) {
        const int32_t n = TilesPerAxis(zoom);
        for (const CoverageRect& rect : SourceRects(source, zoom)) {
            Check(rect.minX >= 0 && rect.minX <= rect.maxX && rect.maxX < n);
            Check(rect.minY >= 0 && rect.minY <= rect.maxY && rect.maxY < n);
            Check(SourceCovers(source, rect.minX, rect.minY, zoom) && SourceCovers(source, rect.maxX, rect.maxY, zoom));
        }
        for (int32_t type = 0; type < kMapTypeCount; ++type) {
            if (!HasLayer(source, type) || !source.archiveUrl.empty())
                continue;
            for (const TileKey key : {TileKey{0, 0, zoom, type}, TileKey{n - 1, n - 1, zoom, type}}) {
                Check(IsPlainWebAddress(ExpandTemplate(source.templates[type], key, source.subdomains)));
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<SourceEntry> entries = Entries(std::string(reinterpret_cast<const char*>(data), size));
    std::vector<TileSource> sources;
    std::vector<std::string> problems;
    AddSources("sources.ini", entries, sources, problems);
    // Every group is either kept or reported, once.
    Check(sources.size() + problems.size() == entries.size());
    for (const TileSource& source : sources)
        CheckSource(source);
    return 0;
}
