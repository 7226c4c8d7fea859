/*
 * Turns the text of a GeoJSON or GPX file into a GeoArea: polygons from the one, corridors of a
 * given width along tracks and routes from the other. The file functions read the whole text under
 * a size limit, hand it to the text functions and put the path before an error. GeoJSON is scanned
 * for its nesting, parsed into a document and then walked by GeoJsonReader; GPX goes in pieces
 * through expat, whose handlers share one GpxState. Reading ends at the first fault, and the
 * cancel flag is looked at during scanning and parsing.
 */
#include "area/area_files.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <expat.h>
#include <nlohmann/json.hpp>

#include "platform/filesystem.h"

namespace {

// 256 * 2^20 = 268,435,456 bytes. ReadAreaText's message spells the figure out, so the two change
// together.
constexpr size_t kMaxAreaFileBytes = size_t{256} << 20;
// Arrays and objects within one another: a FeatureCollection of MultiPolygons needs 8.
constexpr int kMaxJsonDepth = 32;
// How much is read between two looks at the cancel flag: bytes of text, or JSON values.
constexpr size_t kCancelStride = size_t{1} << 20;
constexpr size_t kCancelValues = 4096;

// Thrown out of the depth scan and the JSON parser's callback, and caught in ReadGeoJsonArea. It
// derives from nothing, so the handler for parse errors does not take it.
struct Cancelled {};

// A null flag means that the read cannot be cancelled. The relaxed load is enough because the flag
// guards no other data: it only has to be seen sooner or later.
bool IsCancelled(const std::atomic<bool>* cancel)
{
    return cancel && cancel->load(std::memory_order_relaxed);
}

// For GeoJSON alone, whose longitudes are kept as written: a ring across the antimeridian goes
// from 179 to 181, not to -179. The GPX reader takes at most 180 and unwraps by itself.
bool InRange(double longitude, double latitude)
{
    // Longitudes up to a turn beyond the antimeridian, for a shape that crosses it.
    return std::isfinite(longitude) && std::isfinite(latitude) && std::fabs(longitude) <= 360 &&
           std::fabs(latitude) <= 90;
}

// Where the nesting of arrays and objects first goes deeper than the parser should follow,
// as "line L, column C"; empty when it never does. Throws Cancelled once cancel is set.
std::string TooDeep(const std::string& text, const std::atomic<bool>* cancel)
{
    // Lines and columns count from 1, columns in bytes: a newline sets the column to 0, and the
    // next byte makes it 1.
    int depth = 0, line = 1, column = 0;
    bool inString = false, escaped = false;
    for (size_t at = 0; at < text.size(); ++at) {
        // True at byte 0 too, so a flag set beforehand stops the scan at once.
        if (at % kCancelStride == 0 && IsCancelled(cancel))
            throw Cancelled{};
        const char c = text[at];
        ++column;
        if (c == '\n') {
            ++line;
            column = 0;
        }
        // Brackets within strings do not nest. A backslash shields the one byte after it, so the
        // quote in "a\"[" does not end the string and the bracket there is not counted.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth)
                return "line " + std::to_string(line) + ", column " + std::to_string(column);
        } else if (c == ']' || c == '}') {
            // An unmatched closing bracket takes the depth below zero; the parser then rejects the
            // text at that bracket.
            --depth;
        }
    }
    return {};
}

// Walks a parsed document and appends its polygons to the area. Each step carries the path of the
// value it looks at, such as features[2].geometry.coordinates[0][3], so that an error can name the
// place.
class GeoJsonReader {
public:
    explicit GeoJsonReader(GeoArea& area) : area(area) {}

    // Calls itself for features and geometries nested in one another. The recursion is bounded
    // because ReadGeoJsonArea has already refused documents deeper than kMaxJsonDepth.
    bool Object(const nlohmann::json& value, const std::string& path)
    {
        if (!value.is_object())
            return Fail(path, "expected an object with a \"type\"");
        const auto type = value.find("type");
        if (type == value.end() || !type->is_string())
            return Fail(path, "the object has no \"type\" string");
        const std::string& name = type->get_ref<const std::string&>();
        if (name == "FeatureCollection")
            return Each(value, path, "features", [&](const nlohmann::json& feature, const std::string& at) {
                if (!feature.is_object() || feature.value("type", "") != "Feature")
                    return Fail(at, "a FeatureCollection holds only Features");
                return Object(feature, at);
            });
        if (name == "Feature") {
            // A Feature with a null geometry is refused like one with none, and with it the whole
            // file.
            const auto geometry = value.find("geometry");
            if (geometry == value.end() || geometry->is_null())
                return Fail(path, "the Feature has no geometry");
            return Object(*geometry, Join(path, "geometry"));
        }
        if (name == "GeometryCollection")
            return Each(value, path, "geometries", [&](const nlohmann::json& geometry, const std::string& at) {
                return Object(geometry, at);
            });
        if (name == "Polygon")
            return Coordinates(value, path, [&](const nlohmann::json& rings, const std::string& at) {
                return Polygon(rings, at);
            });
        if (name == "MultiPolygon")
            return Coordinates(value, path, [&](const nlohmann::json& polygons, const std::string& at) {
                if (!polygons.is_array())
                    return Fail(at, "a MultiPolygon's coordinates are an array of polygons");
                for (size_t i = 0; i < polygons.size(); ++i)
                    if (!Polygon(polygons[i], Index(at, i)))
                        return false;
                return true;
            });
        // One such geometry fails the file even beside polygons, rather than being left out
        // unnoticed.
        if (name == "Point" || name == "MultiPoint" || name == "LineString" || name == "MultiLineString")
            return Fail(path, "a " + name + " encloses no area: only Polygon and MultiPolygon geometries do");
        return Fail(path, "\"" + name + "\" is not a GeoJSON type");
    }

    std::string error;

private:
    template <typename Visit>
    bool Each(const nlohmann::json& value, const std::string& path, const char* member, Visit visit)
    {
        const auto list = value.find(member);
        if (list == value.end() || !list->is_array())
            return Fail(path, std::string("expected an array \"") + member + "\"");
        // Stops at the first element that fails, which leaves that element's error standing. An
        // empty list passes; ReadGeoJsonArea finds afterwards that no polygon came of it.
        for (size_t i = 0; i < list->size(); ++i)
            if (!visit((*list)[i], Index(Join(path, member), i)))
                return false;
        return true;
    }

    template <typename Visit>
    bool Coordinates(const nlohmann::json& value, const std::string& path, Visit visit)
    {
        const auto coordinates = value.find("coordinates");
        if (coordinates == value.end())
            return Fail(path, "the geometry has no \"coordinates\"");
        return visit(*coordinates, Join(path, "coordinates"));
    }

    bool Polygon(const nlohmann::json& rings, const std::string& path)
    {
        if (!rings.is_array() || rings.empty())
            return Fail(path, "a polygon is an array of rings, its outline first");
        AreaPolygon polygon;
        for (size_t r = 0; r < rings.size(); ++r) {
            const nlohmann::json& ring = rings[r];
            const std::string at = Index(path, r);
            // Four positions are a triangle, its first corner repeated at the end.
            if (!ring.is_array() || ring.size() < 4)
                return Fail(at, "a ring is an array of at least four positions");
            // The reference holds for this ring only: the next emplace_back may move the vectors.
            std::vector<WorldPoint>& points = polygon.rings.emplace_back();
            for (size_t p = 0; p < ring.size(); ++p) {
                const nlohmann::json& position = ring[p];
                if (!position.is_array() || position.size() < 2 || !position[0].is_number() ||
                    !position[1].is_number())
                    return Fail(Index(at, p), "a position is an array of longitude and latitude numbers");
                const double longitude = position[0].get<double>(), latitude = position[1].get<double>();
                if (!InRange(longitude, latitude))
                    return Fail(Index(at, p), "longitude or latitude out of range");
                points.push_back(ToWorld(longitude, latitude));
            }
            // Compares the positions whole, as JSON values: 1 equals 1.0, but a differing altitude
            // counts as a ring left open.
            if (ring.front() != ring.back())
                return Fail(at, "the ring does not end where it begins");
            points.pop_back(); // the ring closes by itself
        }
        // Added only once every ring has passed, so the area never gets half a polygon.
        area.polygons.push_back(std::move(polygon));
        return true;
    }

    // Returns false so that a caller can return it directly. It is called only where the fault is
    // found; the levels above just pass the false on, so the innermost message stays.
    bool Fail(const std::string& path, const std::string& what)
    {
        error = (path.empty() ? std::string("at the top") : "at " + path) + ": " + what;
        return false;
    }

    static std::string Join(const std::string& path, const char* member)
    {
        return path.empty() ? member : path + "." + member;
    }
    static std::string Index(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

    GeoArea& area;
};

// The GPX reader's state between the parser's calls.
struct GpxState {
    // ReadGpxArea fills the first four members by position, so their order matters.
    XML_Parser parser;
    double widthMetres;
    GeoArea area;
    std::string error;
    int depth = 0;
    bool inLine = false;       // within a trkseg or rte
    // Read only while inLine is set; it keeps its old value between lines.
    const char* point = "";    // the point element of the open line
    double lastLongitude = 0;  // as unwrapped, of the line's last point
};

// The parser is made without namespace handling, so a prefix arrives as part of the name:
// "gpx:trkpt" gives "trkpt". Which namespace the prefix stands for is not looked at.
const char* LocalName(const char* name)
{
    const char* colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}

void GpxFail(GpxState& state, const std::string& what)
{
    // The first error is kept, since expat may still call a handler after it has been told to
    // stop. Expat counts columns from 0, hence the + 1.
    if (state.error.empty())
        state.error = "line " + std::to_string(XML_GetCurrentLineNumber(state.parser)) + ", column " +
                      std::to_string(XML_GetCurrentColumnNumber(state.parser) + 1) + ": " + what;
    // XML_FALSE stops for good: the running XML_Parse returns an error, which ends ReadGpxArea's
    // loop.
    XML_StopParser(state.parser, XML_FALSE);
}

// Takes the whole text or nothing: "" and "47.5N" are refused, and so are "nan" and "inf", which
// strtod itself accepts. errno is cleared first because strtod sets it only on failure.
bool ReadDegrees(const char* text, double& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && errno != ERANGE && std::isfinite(value);
}

void XMLCALL GpxStart(void* data, const XML_Char* rawName, const XML_Char** attributes)
{
    GpxState& state = *static_cast<GpxState*>(data);
    const char* name = LocalName(rawName);
    // Only the root element meets a depth of 0, so the name is tested once.
    if (state.depth++ == 0 && std::strcmp(name, "gpx") != 0)
        return GpxFail(state, std::string("a GPX file begins with <gpx>, not <") + rawName + ">");
    if (std::strcmp(name, "trkseg") == 0 || std::strcmp(name, "rte") == 0) {
        state.inLine = true;
        state.point = name[0] == 't' ? "trkpt" : "rtept";
        // Each segment begins a corridor of its own, so a gap between two segments of a track is
        // not bridged.
        state.area.corridors.push_back({{}, state.widthMetres});
        return;
    }
    const bool trackPoint = std::strcmp(name, "trkpt") == 0, routePoint = std::strcmp(name, "rtept") == 0;
    // All other elements, waypoints and elevations among them, are passed over.
    if (!trackPoint && !routePoint)
        return;
    if (!state.inLine || std::strcmp(name, state.point) != 0)
        return GpxFail(state, std::string("<") + name + "> outside a " + (trackPoint ? "<trkseg>" : "<rte>"));
    const char* latText = nullptr;
    const char* lonText = nullptr;
    // Expat passes names and values in turn, with a null pointer at the end.
    for (int i = 0; attributes[i]; i += 2) {
        if (std::strcmp(attributes[i], "lat") == 0)
            latText = attributes[i + 1];
        else if (std::strcmp(attributes[i], "lon") == 0)
            lonText = attributes[i + 1];
    }
    double latitude, longitude;
    if (!latText || !lonText)
        return GpxFail(state, std::string("<") + name + "> needs lat and lon");
    if (!ReadDegrees(latText, latitude) || !ReadDegrees(lonText, longitude) || std::fabs(latitude) > 90 ||
        std::fabs(longitude) > 180)
        return GpxFail(state, std::string("<") + name + "> lat=\"" + latText + "\" lon=\"" + lonText +
                                  "\": latitudes run from -90 to 90, longitudes from -180 to 180");
    std::vector<WorldPoint>& points = state.area.corridors.back().points;
    // A line that crosses the antimeridian goes on beyond it rather than around the world.
    if (!points.empty()) {
        // Brings the longitude within 180 degrees of the last one: after 179, a -179 is 358 less
        // and becomes 181. These are loops because a line may have wound around the world more
        // than once: after 545, a -175 needs two turns to reach 545.
        while (longitude - state.lastLongitude > 180)
            longitude -= 360;
        while (longitude - state.lastLongitude < -180)
            longitude += 360;
    }
    // Kept as unwrapped, so that the next point is measured from where the line really is: after
    // 181, a -178 becomes 182.
    state.lastLongitude = longitude;
    points.push_back(ToWorld(longitude, latitude));
}

void XMLCALL GpxEnd(void* data, const XML_Char* rawName)
{
    GpxState& state = *static_cast<GpxState*>(data);
    --state.depth;
    const char* name = LocalName(rawName);
    if (std::strcmp(name, "trkseg") == 0 || std::strcmp(name, "rte") == 0) {
        state.inLine = false;
        // A segment without points leaves no corridor, so a file of nothing else ends in
        // ReadGpxArea's error for a file without tracks.
        if (state.area.corridors.back().points.empty())
            state.area.corridors.pop_back();
    }
}

void XMLCALL GpxDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int)
{
    // Entities could make a small file expand without bound; a GPX file needs none.
    GpxFail(*static_cast<GpxState*>(data), "a GPX file has no document type declaration");
}

// The file whole, its size looked at before any byte is read.
bool ReadAreaText(const std::string& path, std::string& text, std::string& error)
{
    if (ReadFileWhole(path, text, kMaxAreaFileBytes))
        return true;
    // The read does not say why it failed, so the size is looked at again to tell a file that is
    // too large from one that cannot be read.
    int64_t size = 0;
    if (FileSize(path, size) && static_cast<uint64_t>(size) > kMaxAreaFileBytes)
        error = "the file is larger than 256 MB, more than an area's file may take";
    else
        error = "cannot be read: " + WhyNotReadable(path);
    return false;
}

// Returns false to stand last in the || chains below, where it is reached only after a failure.
bool Prefixed(const std::string& path, std::string& error)
{
    error = path + ": " + error;
    return false;
}

} // namespace

bool ReadGeoJsonArea(const std::string& text, GeoArea& area, std::string& error, const std::atomic<bool>* cancel)
{
    nlohmann::json document;
    try {
        // Within the try block, as the scan throws Cancelled too.
        const std::string deep = TooDeep(text, cancel);
        if (!deep.empty()) {
            error = deep + ": arrays and objects nested deeper than " + std::to_string(kMaxJsonDepth);
            return false;
        }
        size_t values = 0;
        // Called by the parser at each of its events, and looks at the flag at every 4,096th.
        // Returning true keeps the value in the document.
        const auto look = [&](int, nlohmann::json::parse_event_t, nlohmann::json&) {
            if (++values % kCancelValues == 0 && IsCancelled(cancel))
                throw Cancelled{};
            return true;
        };
        // Without a flag to look at, the parser is spared the callback.
        document = cancel ? nlohmann::json::parse(text, look) : nlohmann::json::parse(text);
    } catch (const Cancelled&) {
        error = kReadCancelled;
        return false;
    } catch (const nlohmann::json::parse_error& fault) {
        // "[json.exception.parse_error.101] parse error at line 2, column 5: ..." without the tag.
        const char* what = fault.what();
        const char* message = std::strstr(what, "] ");
        error = std::string("not JSON: ") + (message ? message + 2 : what);
        return false;
    }
    GeoJsonReader reader(area);
    // From here on the caller's area is overwritten: a failure above leaves it as it was, one
    // below may leave the polygons read so far.
    area = GeoArea{};
    if (!reader.Object(document, "")) {
        error = reader.error;
        return false;
    }
    if (area.IsEmpty()) {
        error = "no Polygon or MultiPolygon in the file";
        return false;
    }
    return true;
}

bool ReadGpxArea(const std::string& text, double widthMetres, GeoArea& area, std::string& error,
                 const std::atomic<bool>* cancel)
{
    // Written as a negated range so that a NaN width is refused as well. The message spells the
    // upper bound out and changes with kMaxCorridorMetres.
    if (!(widthMetres > 0 && widthMetres <= kMaxCorridorMetres)) {
        error = "the corridor's width is more than 0 and at most 1000000 metres";
        return false;
    }
    GpxState state{XML_ParserCreate(nullptr), widthMetres, {}, {}};
    if (!state.parser) {
        error = "no memory to read the file";
        return false;
    }
    // The handlers get this pointer, so state must stay in place until the parser is freed.
    XML_SetUserData(state.parser, &state);
    XML_SetElementHandler(state.parser, GpxStart, GpxEnd);
    XML_SetStartDoctypeDeclHandler(state.parser, GpxDoctype);
    // In pieces, to look at the cancel flag between them; the parser's places run on across them.
    bool parsed = true;
    for (size_t at = 0; parsed;) {
        if (IsCancelled(cancel)) {
            // Set here because parsed is still true, so the message for bad XML below is passed
            // over. The loop is left by break, not return, so that the parser is freed.
            state.error = kReadCancelled;
            break;
        }
        // 2.5 MiB of text goes in as 1, 1 and 0.5 MiB, the third marked last. Empty text makes one
        // empty last piece, which expat reports as having no element.
        const size_t piece = std::min(kCancelStride, text.size() - at);
        const bool last = at + piece == text.size();
        parsed = XML_Parse(state.parser, text.data() + at, static_cast<int>(piece), last) == XML_STATUS_OK;
        at += piece;
        if (last)
            break;
    }
    // Only for faults expat found itself: after GpxFail the error is already there, and expat
    // would merely say that parsing was aborted.
    if (!parsed && state.error.empty())
        state.error = "line " + std::to_string(XML_GetCurrentLineNumber(state.parser)) + ", column " +
                      std::to_string(XML_GetCurrentColumnNumber(state.parser) + 1) + ": not XML: " +
                      XML_ErrorString(XML_GetErrorCode(state.parser));
    // After the last question about places and errors, which the parser answers, and before the
    // first return.
    XML_ParserFree(state.parser);
    if (!state.error.empty()) {
        error = state.error;
        return false;
    }
    if (state.area.IsEmpty()) {
        error = "no track or route with a point in the file";
        return false;
    }
    // The caller's area is touched only on success.
    area = std::move(state.area);
    return true;
}

bool ReadGeoJsonFile(const std::string& path, GeoArea& area, std::string& error, const std::atomic<bool>* cancel)
{
    std::string text;
    return (ReadAreaText(path, text, error) && ReadGeoJsonArea(text, area, error, cancel)) || Prefixed(path, error);
}

bool ReadGpxFile(const std::string& path, double widthMetres, GeoArea& area, std::string& error,
                 const std::atomic<bool>* cancel)
{
    std::string text;
    return (ReadAreaText(path, text, error) && ReadGpxArea(text, widthMetres, area, error, cancel)) ||
           Prefixed(path, error);
}
