/*
 * Writes the texts that describe the served layers to clients, as strings put together piece by
 * piece. Each of the three documents walks from a layer to its source in the catalogue and shares
 * the helpers for titles, tile templates, zoom limits and bounds, so that they agree with each
 * other. The templates use LayerPath and ServedExtension, which the request parser also goes by.
 * Free text from sources passes through EscapeJson or EscapeXml on its way in; numbers go in as
 * they are.
 */
#include "serve/served_documents.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "serve/served_request.h"

namespace {

// Web Mercator ends where the world is square.
constexpr double kMercatorLatitude = 85.0511287798066;
// Half the width of the world in Web Mercator metres, and the scale of zoom 0 at the
// standard pixel of 0.28 mm.
constexpr double kMercatorHalf = 20037508.3427892;
// Half of this is the scale of zoom 1, and so on down, as TileMatrixSet works out.
constexpr double kScaleZoom0 = 559082264.0287178;
constexpr char kMatrixSet[] = "WebMercatorQuad";

// Fifteen significant digits keep all of kMercatorHalf, 20037508.3427892, while a round value such
// as 180 prints without a decimal point or trailing zeros.
std::string Number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

std::string EscapeJson(const std::string& text)
{
    std::string out;
    // Read as unsigned, the bytes of UTF-8 letters are 0x80 and above, so they miss the control
    // character branch and are copied unchanged. As a signed char they would be negative and count
    // as below 0x20.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            // Backslash, u, four digits and the closing zero take seven of the eight bytes.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Replaces all five characters that XML reserves, so the result fits in element text and in a
// quoted attribute alike. Text must pass through once: a second pass would turn "&amp;" into
// "&amp;amp;".
std::string EscapeXml(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

double MercatorX(double longitude)
{
    return std::clamp(longitude / 180 * kMercatorHalf, -kMercatorHalf, kMercatorHalf);
}

double MercatorY(double latitude)
{
    // The angle is 45 degrees plus half the latitude. At the equator the tangent is 1 and its
    // logarithm 0, so y is 0; at kMercatorLatitude the logarithm is pi, so y is kMercatorHalf. The
    // clamp takes off rounding beyond the edge, and at -90 degrees the infinity that the logarithm
    // of 0 gives.
    const double y = std::log(std::tan(M_PI / 4 + latitude * M_PI / 360)) / M_PI * kMercatorHalf;
    return std::clamp(y, -kMercatorHalf, kMercatorHalf);
}

// A source without bounds of its own gets the default GeoBounds. Latitudes are cut to the square
// world, so bounds reaching 90 degrees north are announced as ending at kMercatorLatitude.
GeoBounds LayerBounds(const TileSource& source)
{
    GeoBounds bounds = source.bounded ? source.bounds : GeoBounds{};
    bounds.south = std::max(bounds.south, -kMercatorLatitude);
    bounds.north = std::min(bounds.north, kMercatorLatitude);
    return bounds;
}

// The usual zooms the source serves.
void ZoomRange(const TileSource& source, int32_t& minZoom, int32_t& maxZoom)
{
    minZoom = std::max(source.minZoom, 0);
    maxZoom = std::min(source.maxZoom, kFinestServedZoom);
}

// z, x and y are text, so that callers can pass the placeholders their document format uses. The
// order z, x, y is the one ParseRequestPath reads.
std::string TileTemplate(const ServedLayer& layer, const TileSource& source, const std::string& baseUrl,
                         const char* z, const char* x, const char* y)
{
    return baseUrl + LayerPath(layer) + "/" + z + "/" + x + "/" + y + "." + ServedExtension(source, layer.type);
}

std::string Title(const ServedLayer& layer, const TileSource& source)
{
    return source.name + " (" + layer.layer + ")";
}

// A layer links to the matrix set that ends at its finest zoom, so that a client sizes the
// layer by what it serves: the usual set down to the finest zoom served, a set of its own
// name where the layer stops earlier.
std::string MatrixSetName(int32_t maxZoom)
{
    return maxZoom == kFinestServedZoom ? kMatrixSet : std::string(kMatrixSet) + "-" + std::to_string(maxZoom);
}

// Describes the tile grid of each zoom from 0 to maxZoom, whatever zoom a layer starts at, since
// the set belongs to all layers that end at maxZoom.
std::string TileMatrixSet(int32_t maxZoom)
{
    std::string xml = "    <TileMatrixSet>\n";
    xml += "      <ows:Identifier>" + MatrixSetName(maxZoom) + "</ows:Identifier>\n";
    xml += "      <ows:SupportedCRS>urn:ogc:def:crs:EPSG::3857</ows:SupportedCRS>\n";
    for (int32_t z = 0; z <= maxZoom; ++z) {
        // The world is one tile at zoom 0 and doubles each way with every zoom: 8 by 8 at zoom 3.
        const std::string n = std::to_string(int64_t{1} << z);
        xml += "      <TileMatrix>\n";
        xml += "        <ows:Identifier>" + std::to_string(z) + "</ows:Identifier>\n";
        // Each zoom halves the scale: 559082264.0287178 at zoom 0, 279541132.014359 as printed at
        // zoom 1.
        xml += "        <ScaleDenominator>" + Number(kScaleZoom0 / std::ldexp(1.0, z)) + "</ScaleDenominator>\n";
        // West edge first, then north edge: columns count eastwards and rows southwards from this
        // corner.
        xml += "        <TopLeftCorner>" + Number(-kMercatorHalf) + " " + Number(kMercatorHalf) + "</TopLeftCorner>\n";
        xml += "        <TileWidth>256</TileWidth><TileHeight>256</TileHeight>\n";
        xml += "        <MatrixWidth>" + n + "</MatrixWidth><MatrixHeight>" + n + "</MatrixHeight>\n";
        xml += "      </TileMatrix>\n";
    }
    return xml + "    </TileMatrixSet>\n";
}

} // namespace

// Turns the usual zoom into the program's, where a smaller number is a finer level, and takes the
// box around the source's rectangles there. The box also takes in gaps between rectangles, so a
// tile inside it may still not be served. range is left untouched when the result is false.
bool ServedTileRange(const TileSource& source, int32_t type, int32_t usualZoom, ServedRange& range)
{
    if (!HasLayer(source, type) || usualZoom < 0 || usualZoom > kFinestServedZoom)
        return false;
    // The built-in coverage is kept down to one level; finer tiles are judged by their
    // ancestor there, so its rectangles grow with every level below.
    int32_t zoom = kMaxZoom - usualZoom, shift = 0;
    // If the table's last row is for level 3 and level 1 is asked for, shift is 2 and the
    // rectangles are looked up at level 3.
    if (source.IsBuiltIn() && zoom < CoverageTable[kCoverageRows - 1].zoom) {
        shift = CoverageTable[kCoverageRows - 1].zoom - zoom;
        zoom += shift;
    }
    const std::vector<CoverageRect> rects = SourceRects(source, zoom);
    if (rects.empty())
        return false;
    // Starting from the first rectangle needs no made-up extremes, and is valid because an empty
    // list has returned above.
    range = {rects[0].minX, rects[0].minY, rects[0].maxX, rects[0].maxY};
    for (const CoverageRect& rect : rects) {
        range.minX = std::min(range.minX, rect.minX);
        range.minY = std::min(range.minY, rect.minY);
        range.maxX = std::max(range.maxX, rect.maxX);
        range.maxY = std::max(range.maxY, rect.maxY);
    }
    // Each level down splits a tile in two each way, so with a shift of 2 column 5 becomes columns
    // 20 to 23. A shift of 0 changes nothing.
    range.minX <<= shift;
    range.minY <<= shift;
    // The maximum is inclusive: one is added to reach the far edge before shifting and taken off
    // after, (5 + 1) * 4 - 1 = 23. Shifting 5 alone would give 20 and lose three columns.
    range.maxX = ((range.maxX + 1) << shift) - 1;
    range.maxY = ((range.maxY + 1) << shift) - 1;
    return true;
}

// The layer must come from this catalogue, as its store index is looked up there.
std::string TileJsonDocument(const CServedCatalog& catalog, const ServedLayer& layer, const std::string& baseUrl)
{
    const TileSource* source = &catalog.SourceOf(layer);
    int32_t minZoom, maxZoom;
    ZoomRange(*source, minZoom, maxZoom);
    const GeoBounds b = LayerBounds(*source);
    std::string json = "{\n";
    json += "  \"tilejson\": \"3.0.0\",\n";
    json += "  \"name\": \"" + EscapeJson(Title(layer, *source)) + "\",\n";
    if (!source->attribution.empty())
        json += "  \"attribution\": \"" + EscapeJson(source->attribution) + "\",\n";
    json += "  \"scheme\": \"xyz\",\n";
    // The braces stay in the text for the client to fill in; EscapeJson leaves them alone.
    json += "  \"tiles\": [\"" + EscapeJson(TileTemplate(layer, *source, baseUrl, "{z}", "{x}", "{y}")) + "\"],\n";
    json += "  \"minzoom\": " + std::to_string(minZoom) + ",\n";
    json += "  \"maxzoom\": " + std::to_string(maxZoom) + ",\n";
    // TileJSON wants the order west, south, east, north, in degrees.
    json += "  \"bounds\": [" + Number(b.west) + ", " + Number(b.south) + ", " + Number(b.east) + ", " +
            Number(b.north) + "],\n";
    json += "  \"format\": \"" + std::string(ServedExtension(*source, layer.type)) + "\"\n";
    json += "}\n";
    return json;
}

// Writes the layers first and the matrix sets they link to after them. Both parts take the finest
// zoom from ZoomRange and the name from MatrixSetName; if they differed, a layer would link to a
// set that is not there.
std::string CapabilitiesDocument(const CServedCatalog& catalog, const std::string& baseUrl)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<Capabilities xmlns=\"http://www.opengis.net/wmts/1.0\" xmlns:ows=\"http://www.opengis.net/ows/1.1\""
                      " xmlns:xlink=\"http://www.w3.org/1999/xlink\" version=\"1.0.0\">\n"
                      "  <ows:ServiceIdentification>\n"
                      "    <ows:Title>Tilestash</ows:Title>\n"
                      "    <ows:ServiceType>OGC WMTS</ows:ServiceType>\n"
                      "    <ows:ServiceTypeVersion>1.0.0</ows:ServiceTypeVersion>\n"
                      "  </ows:ServiceIdentification>\n"
                      "  <Contents>\n";
    for (const ServedLayer& layer : catalog.Layers()) {
        const TileSource* source = &catalog.SourceOf(layer);
        const GeoBounds b = LayerBounds(*source);
        const char* media = ServedMediaType(*source, layer.type);
        xml += "    <Layer>\n";
        xml += "      <ows:Title>" + EscapeXml(Title(layer, *source)) + "</ows:Title>\n";
        if (!source->attribution.empty())
            xml += "      <ows:Abstract>" + EscapeXml(source->attribution) + "</ows:Abstract>\n";
        xml += "      <ows:WGS84BoundingBox>\n";
        xml += "        <ows:LowerCorner>" + Number(b.west) + " " + Number(b.south) + "</ows:LowerCorner>\n";
        xml += "        <ows:UpperCorner>" + Number(b.east) + " " + Number(b.north) + "</ows:UpperCorner>\n";
        xml += "      </ows:WGS84BoundingBox>\n";
        // The same in the matrix set's own metres, which clients take the layer's extent from.
        xml += "      <ows:BoundingBox crs=\"urn:ogc:def:crs:EPSG::3857\">\n";
        // South and west make the lower corner, x before y as in TopLeftCorner.
        xml += "        <ows:LowerCorner>" + Number(MercatorX(b.west)) + " " + Number(MercatorY(b.south)) + "</ows:LowerCorner>\n";
        xml += "        <ows:UpperCorner>" + Number(MercatorX(b.east)) + " " + Number(MercatorY(b.north)) + "</ows:UpperCorner>\n";
        xml += "      </ows:BoundingBox>\n";
        xml += "      <ows:Identifier>" + EscapeXml(layer.source + "/" + layer.layer) + "</ows:Identifier>\n";
        xml += "      <Style isDefault=\"true\"><ows:Identifier>default</ows:Identifier></Style>\n";
        xml += "      <Format>" + std::string(media) + "</Format>\n";
        xml += "      <TileMatrixSetLink>\n";
        int32_t minZoom, maxZoom;
        ZoomRange(*source, minZoom, maxZoom);
        xml += "        <TileMatrixSet>" + MatrixSetName(maxZoom) + "</TileMatrixSet>\n";
        xml += "        <TileMatrixSetLimits>\n";
        // A zoom at which the source has no tiles gets no limits entry. If minZoom is above
        // maxZoom the list stays empty.
        for (int32_t z = minZoom; z <= maxZoom; ++z) {
            ServedRange range;
            if (!ServedTileRange(*source, layer.type, z, range))
                continue;
            xml += "          <TileMatrixLimits><TileMatrix>" + std::to_string(z) + "</TileMatrix>";
            // Rows are y and columns are x; the range includes both ends, as the limits do.
            xml += "<MinTileRow>" + std::to_string(range.minY) + "</MinTileRow>";
            xml += "<MaxTileRow>" + std::to_string(range.maxY) + "</MaxTileRow>";
            xml += "<MinTileCol>" + std::to_string(range.minX) + "</MinTileCol>";
            xml += "<MaxTileCol>" + std::to_string(range.maxX) + "</MaxTileCol></TileMatrixLimits>\n";
        }
        xml += "        </TileMatrixSetLimits>\n";
        xml += "      </TileMatrixSetLink>\n";
        // The column comes before the row because the tile path is z, x, y.
        xml += "      <ResourceURL format=\"" + std::string(media) + "\" resourceType=\"tile\" template=\"" +
               EscapeXml(TileTemplate(layer, *source, baseUrl, "{TileMatrix}", "{TileCol}", "{TileRow}")) + "\"/>\n";
        xml += "    </Layer>\n";
    }
    // A set, so that layers ending at the same zoom share one definition: layers ending at 12, 15
    // and 12 lead to two matrix sets, in rising order.
    std::set<int32_t> finest;
    for (const ServedLayer& layer : catalog.Layers()) {
        int32_t minZoom, maxZoom;
        ZoomRange(catalog.SourceOf(layer), minZoom, maxZoom);
        finest.insert(maxZoom);
    }
    for (int32_t maxZoom : finest)
        xml += TileMatrixSet(maxZoom);
    xml += "  </Contents>\n";
    xml += "  <ServiceMetadataURL xlink:href=\"" + EscapeXml(baseUrl + kCapabilitiesPath) + "\"/>\n";
    xml += "</Capabilities>\n";
    return xml;
}

// Links are paths without a host, which the browser resolves against the address it loaded the
// page from. The tile templates and the capabilities address are shown in full with baseUrl, for
// use in other programs.
std::string IndexPage(const CServedCatalog& catalog, const std::string& baseUrl)
{
    std::string html = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Tilestash tiles</title></head><body>\n"
                       "<h1>Tiles served by Tilestash</h1>\n";
    html += "<p>WMTS capabilities: <a href=\"" + EscapeXml(kCapabilitiesPath) + "\">" +
            EscapeXml(baseUrl + kCapabilitiesPath) + "</a></p>\n";
    html += "<table>\n<tr><th>source</th><th>layer</th><th>tiles</th><th>TileJSON</th></tr>\n";
    for (const ServedLayer& layer : catalog.Layers()) {
        const TileSource* source = &catalog.SourceOf(layer);
        const std::string json = LayerPath(layer) + ".json";
        html += "<tr><td>" + EscapeXml(source->name) + "</td><td>" + EscapeXml(layer.layer) + "</td><td><code>" +
                EscapeXml(TileTemplate(layer, *source, baseUrl, "{z}", "{x}", "{y}")) + "</code></td><td><a href=\"" +
                EscapeXml(json) + "\">" + EscapeXml(json) + "</a></td></tr>\n";
    }
    html += "</table>\n</body></html>\n";
    return html;
}
