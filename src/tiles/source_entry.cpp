/*
 * Checks the groups read from a sources file and turns each good one into a TileSource. AddSources
 * tests the group's name and whether it is taken, then hands the entry to ReadEntry, which fills
 * in defaults, reads the fields one by one and last checks the rules that span several fields. A
 * fault travels back as a field name and a reason, which AddSources joins with the file and line
 * into one message. One bad field drops the whole source, while the other entries go on.
 */
#include "tiles/source_entry.h"

#include "tiles/sources_file.h"

#include <charconv>
#include <cmath>
#include <optional>

namespace {

const char* const kLayerFields[kMapTypeCount] = {"map", "satellite", "overlay"};

// Strips spaces and tabs at both ends only. Text of nothing else gives an empty string, which
// callers test for.
std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Gives one item more than there are commas, empty ones included: "a, b," becomes "a", "b" and "",
// and an empty text one empty item. Callers must refuse empty items themselves.
std::vector<std::string> SplitList(const std::string& text)
{
    std::vector<std::string> items;
    size_t start = 0;
    for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
        items.push_back(Trimmed(text.substr(start, comma - start)));
    items.push_back(Trimmed(text.substr(start)));
    return items;
}

template <typename Number>
std::optional<Number> ParseNumber(const std::string& text)
{
    const std::string trimmed = Trimmed(text);
    Number value{};
    const char* end = trimmed.data() + trimmed.size();
    auto [stop, error] = std::from_chars(trimmed.data(), end, value);
    // The number must fill the whole text: "12x" stops at the 'x' and is refused, as are a leading
    // '+', a value too large for Number and, for whole numbers, "1.5".
    if (trimmed.empty() || error != std::errc() || stop != end)
        return std::nullopt;
    return value;
}

// What is wrong with the text of a web address, named what in the message, or nothing.
std::string UrlProblem(const std::string& text, const std::string& what)
{
    if (text.rfind("http://", 0) != 0 && text.rfind("https://", 0) != 0)
        return what + " must begin with http:// or https://";
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and all
    // non-ASCII text would count as control characters.
    for (char c : text)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F)
            return what + " holds a space or a control character";
    return std::string();
}

// What is wrong with a URL template, or nothing.
std::string TemplateProblem(const std::string& text)
{
    if (std::string problem = UrlProblem(text, "the template"); !problem.empty())
        return problem;
    // fields[i] notes that kNames[i] was seen; the tests after the loop use these positions, so
    // the order of the names matters.
    bool fields[7] = {};
    static const char* const kNames[7] = {"x", "y", "-y", "z", "q", "s", "r"};
    // The name runs from a '{' to the next '}', so "{{x}" gives the name "{x" and is refused as
    // unknown. A '}' without a '{' before it is not looked at.
    for (size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
        const size_t close = text.find('}', open);
        if (close == std::string::npos)
            return "a '{' is not closed";
        const std::string name = text.substr(open + 1, close - open - 1);
        bool known = false;
        for (int i = 0; i < 7; ++i)
            if (name == kNames[i])
                known = fields[i] = true;
        if (!known)
            return "unknown template field {" + name + "}";
    }
    // Either {y} or {-y} serves as the row, and {q} stands in for all three. {s} and {r} are
    // optional and never enough alone.
    const bool xyz = fields[0] && (fields[1] || fields[2]) && fields[3];
    if (!xyz && !fields[4])
        return "the template needs {x}, {y} and {z}, or {q}";
    return std::string();
}

// Header values go out as they stand: a line break would start a header of its own.
bool IsHeaderText(const std::string& text)
{
    // A tab is let through; other bytes below a space and 0x7F are not. The cast keeps non-ASCII
    // bytes from counting as negative.
    for (char c : text)
        if ((static_cast<unsigned char>(c) < ' ' && c != '\t') || c == 0x7F)
            return false;
    return true;
}

// Takes three words for each state in either case, so "Yes" is true. Anything else, empty text
// included, is nullopt, which the caller must keep apart from false.
std::optional<bool> ParseSwitch(const std::string& text)
{
    std::string word = Trimmed(text);
    for (char& c : word)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (word == "true" || word == "yes" || word == "1")
        return true;
    if (word == "false" || word == "no" || word == "0")
        return false;
    return std::nullopt;
}

// Transfers at once to one source: the workers are eight.
constexpr int32_t kMaxConnections = 8;
constexpr double kMaxRate = 1000;
constexpr double kMinRate = 0.001;
constexpr int32_t kMaxAgeDays = 36500;
constexpr int64_t kMaxMaxTiles = 1000000000;
// What a configured source is allowed unless its group says otherwise.
constexpr int32_t kDefaultConnections = 2;
constexpr int32_t kDefaultMaxAgeDays = 7;
// An area job of a server that permits bulk downloading: a city over a dozen zooms, not a country.
constexpr int64_t kDefaultMaxTiles = 100000;

std::optional<TileFormat> FormatOfName(std::string name)
{
    for (char& c : name)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (name == "png")
        return TileFormat::Png;
    if (name == "jpg" || name == "jpeg")
        return TileFormat::Jpeg;
    return std::nullopt;
}

// The format a template's file name announces, if any.
std::optional<TileFormat> FormatOfTemplate(const std::string& text)
{
    // The query is cut off first, so a dot in it is not taken for a file ending: "{y}.png?v=1.2"
    // gives "png".
    const std::string path = text.substr(0, text.find('?'));
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    // A dot before the last slash belongs to a folder or the host: in "v1.0/{y}" the dot is at 2
    // and the slash at 4, so no format is announced.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return std::nullopt;
    return FormatOfName(path.substr(dot + 1));
}

// Whether text begins with prefix, letters of either case alike.
bool StartsWithAnyCase(const std::string& text, const char* prefix)
{
    // The end of the text is tested before each character is read, so a text shorter than the
    // prefix is simply no match.
    for (size_t i = 0; prefix[i] != 0; ++i) {
        if (i >= text.size())
            return false;
        const char a = text[i] >= 'A' && text[i] <= 'Z' ? char(text[i] - 'A' + 'a') : text[i];
        const char b = prefix[i] >= 'A' && prefix[i] <= 'Z' ? char(prefix[i] - 'A' + 'a') : prefix[i];
        if (a != b)
            return false;
    }
    return true;
}

// Reads one entry; on a fault returns false with field and reason set.
bool ReadEntry(const SourceEntry& entry, TileSource& source, std::string& field, std::string& reason)
{
    // Defaults go in before the loop, so a field overrides them only where it is given. On a fault
    // the source stays half filled, and the caller has to drop it.
    source.group = entry.group;
    source.name = entry.group;
    source.layout = SourceLayout(entry.group);
    source.connections = kDefaultConnections;
    source.bulk = false;
    source.maxAgeDays = kDefaultMaxAgeDays;
    source.maxTiles = kDefaultMaxTiles;
    std::string contact;
    std::optional<TileFormat> format;
    bool hasMin = false, hasMax = false, layerGiven = false;
    for (const auto& [key, value] : entry.fields) {
        // Set before any check, so each return inside the loop already names the field at fault.
        // The checks after the loop must set it themselves.
        field = key;
        // Sent in requests and shown in the window as they stand.
        if (!IsUtf8(value)) {
            reason = "the value is not UTF-8 text";
            return false;
        }
        // Stays -1 unless the key is one of the layer names; otherwise it is the index shared by
        // kLayerFields, templates and layout.formats.
        int layer = -1;
        for (int i = 0; i < kMapTypeCount; ++i)
            if (key == kLayerFields[i])
                layer = i;
        if (layer >= 0) {
            reason = TemplateProblem(value);
            if (!reason.empty())
                return false;
            source.templates[layer] = value;
        } else if (key == "pmtiles") {
            reason = UrlProblem(value, "the archive's URL");
            // One file for every tile: a template field would be sent as it stands.
            if (reason.empty() && value.find_first_of("{}") != std::string::npos)
                reason = "the archive's URL names one file and takes no template fields";
            if (!reason.empty())
                return false;
            source.archiveUrl = value;
        } else if (key == "layer") {
            const std::string name = Trimmed(value);
            layerGiven = true;
            // Cleared first so that a name matching no layer can be told from one that does.
            source.archiveLayer = -1;
            for (int i = 0; i < kMapTypeCount; ++i)
                if (name == kLayerFields[i])
                    source.archiveLayer = i;
            if (source.archiveLayer < 0) {
                reason = "the layer must be map, satellite or overlay";
                return false;
            }
        } else if (key == "tilesize") {
            const std::optional<int32_t> side = ParseNumber<int32_t>(value);
            if (!side || (*side != 256 && *side != 512)) {
                reason = "tilesize must be 256 or 512 (pixels)";
                return false;
            }
            source.tileSize = *side;
        } else if (key == "name") {
            // An empty name is no fault: the group's name, set above, stays.
            if (!Trimmed(value).empty())
                source.name = Trimmed(value);
        } else if (key == "attribution") {
            source.attribution = Trimmed(value);
        } else if (key == "minzoom" || key == "maxzoom") {
            const std::optional<int32_t> zoom = ParseNumber<int32_t>(value);
            if (!zoom) {
                reason = "\"" + value + "\" is not a whole number";
                return false;
            }
            // The limit is computed but the message spells out 19, so the two must be kept in
            // step.
            if (*zoom < 0 || *zoom > UsualZoom(kMinZoom)) {
                reason = "the zoom must lie from 0 to 19";
                return false;
            }
            (key == "minzoom" ? source.minZoom : source.maxZoom) = *zoom;
            (key == "minzoom" ? hasMin : hasMax) = true;
        } else if (key == "bounds") {
            const std::vector<std::string> parts = SplitList(value);
            double degrees[4];
            // Reads no more than the four numbers that fit in degrees; a fifth part is caught by
            // the count below.
            for (size_t i = 0; i < parts.size() && i < 4; ++i) {
                const std::optional<double> number = ParseNumber<double>(parts[i]);
                if (!number || !std::isfinite(*number)) {
                    reason = "\"" + parts[i] + "\" is not a number";
                    return false;
                }
                degrees[i] = *number;
            }
            const GeoBounds b{degrees[0], degrees[1], degrees[2], degrees[3]};
            // West must lie below east, so a box across the 180th meridian is refused: west 170
            // and east -170 fail, since 170 >= -170.
            if (parts.size() != 4 || b.west < -180 || b.east > 180 || b.west >= b.east || b.south < -90 ||
                b.north > 90 || b.south >= b.north) {
                reason = "bounds are west,south,east,north in degrees, west below east and south below north";
                return false;
            }
            source.bounded = true;
            source.bounds = b;
        } else if (key == "subdomains") {
            source.subdomains = SplitList(value);
            for (const std::string& host : source.subdomains) {
                // Starting from false for an empty item refuses "a,,b" and a trailing comma, which
                // SplitList passes on as empty names.
                bool plain = !host.empty();
                for (char c : host)
                    plain = plain && IsHostChar(c);
                if (!plain) {
                    reason = "\"" + host + "\" is not a host name";
                    return false;
                }
            }
        } else if (key == "format") {
            // Kept aside, because which layers it applies to is known only after all fields are
            // read.
            format = FormatOfName(Trimmed(value));
            if (!format) {
                reason = "the format must be png or jpg";
                return false;
            }
        } else if (key == "useragent" || key == "contact") {
            const std::string text = Trimmed(value);
            // The contact is held to the same rule as the user agent, because DefaultUserAgent
            // puts it into that header.
            if (!IsHeaderText(text)) {
                reason = "the text holds a control character";
                return false;
            }
            // A tile server must be able to tell the program from a browser.
            if (key == "useragent" && StartsWithAnyCase(text, "Mozilla/")) {
                reason = "a browser's user agent is not allowed; name the program";
                return false;
            }
            (key == "useragent" ? source.userAgent : contact) = text;
        } else if (key == "connections") {
            const std::optional<int32_t> count = ParseNumber<int32_t>(value);
            if (!count || *count < 1 || *count > kMaxConnections) {
                reason = "connections must be a whole number from 1 to 8";
                return false;
            }
            source.connections = *count;
        } else if (key == "rate") {
            const std::optional<double> rate = ParseNumber<double>(value);
            // from_chars can give a NaN for "nan", and a NaN would pass both range comparisons, so
            // isfinite is needed.
            if (!rate || !std::isfinite(*rate) || *rate < 0 || *rate > kMaxRate) {
                reason = "rate must be a number of requests per second from 0 to 1000";
                return false;
            }
            // Slower than this the spacing of requests would be days, or overflow.
            if (*rate > 0 && *rate < kMinRate) {
                reason = "a rate above 0 must be at least 0.001 requests per second (one every 1000 s); "
                         "0 means no limit";
                return false;
            }
            source.rate = *rate;
        } else if (key == "bulk") {
            const std::optional<bool> bulk = ParseSwitch(value);
            if (!bulk) {
                reason = "bulk must be true or false";
                return false;
            }
            source.bulk = *bulk;
        } else if (key == "maxage") {
            const std::optional<int32_t> days = ParseNumber<int32_t>(value);
            if (!days || *days < 0 || *days > kMaxAgeDays) {
                reason = "maxage must be a whole number of days from 0 to 36500";
                return false;
            }
            source.maxAgeDays = *days;
        } else if (key == "maxtiles") {
            const std::optional<int64_t> tiles = ParseNumber<int64_t>(value);
            if (!tiles || *tiles < 1 || *tiles > kMaxMaxTiles) {
                reason = "maxtiles must be a whole number of tiles from 1 to 1000000000";
                return false;
            }
            source.maxTiles = *tiles;
        } else {
            reason = "unknown field";
            return false;
        }
    }
    // Waits until after the loop because the two fields may come in either order.
    if (hasMin && hasMax && source.minZoom > source.maxZoom) {
        field = "minzoom";
        reason = "minzoom lies above maxzoom";
        return false;
    }
    const bool archive = !source.archiveUrl.empty();
    // An archive counts as a layer by itself, so a source with only "pmtiles" passes the test for
    // having none.
    bool anyLayer = archive;
    for (int type = 0; type < kMapTypeCount; ++type) {
        if (archive && !source.templates[type].empty()) {
            field = "pmtiles";
            reason = "a source is read either from an archive or by URL templates, not both";
            return false;
        }
        const std::string& text = source.templates[type];
        if (text.empty())
            continue;
        anyLayer = true;
        // Checked here and not in TemplateProblem, since "subdomains" may follow the template in
        // the file.
        if (text.find("{s}") != std::string::npos && source.subdomains.empty()) {
            field = kLayerFields[type];
            reason = "{s} needs subdomains";
            return false;
        }
        // The "format" field wins, then the ending of the template's file name, then the layout's
        // own default. With no "format", "{y}.jpg" gives Jpeg and a plain "{y}" keeps the default.
        source.layout.formats[type] = format ? *format : FormatOfTemplate(text).value_or(source.layout.formats[type]);
    }
    if (!anyLayer) {
        field = "map";
        reason = "the source has no layer: map, satellite or overlay";
        return false;
    }
    if (HasRatioTiles(source) && source.tileSize != 256) {
        field = "tilesize";
        reason = "{r} asks for tiles of twice the size, and tiles of 512 pixels are the larger size already";
        return false;
    }
    // Also left to the end, as "pmtiles" may come after "layer".
    if (!archive && layerGiven) {
        field = "layer";
        reason = "layer names the layer of a pmtiles archive, and there is none";
        return false;
    }
    // Only the archive's own layer takes the given format. An archive's URL is not searched for a
    // file ending, so without the field the layout's default stays.
    if (archive && format)
        source.layout.formats[source.archiveLayer] = *format;
    // Done last so that the contact counts wherever it stands. When a user agent is given, the
    // contact is not used.
    if (source.userAgent.empty())
        source.userAgent = DefaultUserAgent(contact);
    return true;
}

} // namespace

const char* ProgramVersion()
{
    return TILESTASH_VERSION;
}

std::string DefaultUserAgent(const std::string& contact)
{
    std::string agent = std::string("Tilestash/") + ProgramVersion();
    if (!contact.empty())
        agent += " (+" + contact + ")";
    return agent;
}

bool IsPlainGroupName(const std::string& group)
{
    // SourceLayout puts the group into a path as it stands, so a slash or dots such as "../x"
    // would name some other folder. Letters are ASCII only, whatever the locale.
    if (group.empty())
        return false;
    for (char c : group)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

// Does not check the group; AddSources runs IsPlainGroupName before it gets here.
CacheLayout SourceLayout(const std::string& group)
{
    CacheLayout layout;
    layout.packFolder = "sources/" + group;
    layout.cacheRoot = layout.packFolder + "/cache";
    return layout;
}

void AddSources(const std::string& file, const std::vector<SourceEntry>& entries, std::vector<TileSource>& sources,
                std::vector<std::string>& problems)
{
    for (const SourceEntry& entry : entries) {
        const std::string heading = file + (entry.line > 0 ? ":" + std::to_string(entry.line) : std::string());
        const std::string where = heading + ": [" + entry.group + "]";
        if (!IsPlainGroupName(entry.group)) {
            problems.push_back(where + ": the group name may hold only letters, digits, '-' and '_'; "
                                       "the source is left out");
            continue;
        }
        // sources grows during this loop, so a repeat within the same list is caught as well as
        // one from an earlier file. The first good source keeps the group; an entry that was left
        // out does not hold its name.
        bool known = false;
        for (const TileSource& source : sources)
            known = known || source.group == entry.group;
        if (known) {
            problems.push_back(where + ": a source of this group was read before; this one is left out");
            continue;
        }
        // A fresh source for each entry, moved into the list only when it is complete, so nothing
        // of a refused entry remains.
        TileSource source;
        std::string field, reason;
        if (ReadEntry(entry, source, field, reason)) {
            sources.push_back(std::move(source));
            continue;
        }
        // The line of the field at fault, where the file gave it.
        std::string at = heading;
        // The field may be one the entry never gave: with no layer at all ReadEntry names "map",
        // no field matches, and the message falls back to the heading's line. The second bound
        // allows for entries without field lines.
        for (size_t i = 0; i < entry.fields.size() && i < entry.fieldLines.size(); ++i)
            if (entry.fields[i].first == field) {
                at = file + ":" + std::to_string(entry.fieldLines[i]);
                break;
            }
        problems.push_back(at + ": [" + entry.group + "] " + field + ": " + reason + "; the source is left out");
    }
}
