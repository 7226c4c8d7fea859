#include "area/area_rows.h"

#include <algorithm>
#include <cmath>

namespace {

double Clamp01(double t)
{
    return std::min(1.0, std::max(0.0, t));
}

double PointToBoxSquared(double px, double py, double x0, double y0, double x1, double y1)
{
    const double dx = std::max({x0 - px, 0.0, px - x1});
    const double dy = std::max({y0 - py, 0.0, py - y1});
    return dx * dx + dy * dy;
}

double PointToPieceSquared(double px, double py, const WorldPoint& a, const WorldPoint& b)
{
    const double vx = b.x - a.x, vy = b.y - a.y;
    const double length = vx * vx + vy * vy;
    const double t = length > 0 ? Clamp01(((px - a.x) * vx + (py - a.y) * vy) / length) : 0;
    const double dx = a.x + t * vx - px, dy = a.y + t * vy - py;
    return dx * dx + dy * dy;
}

// Whether the piece crosses or touches the closed box (clipped against each side in turn).
bool PieceMeetsBox(const WorldPoint& a, const WorldPoint& b, double x0, double y0, double x1, double y1)
{
    double t0 = 0, t1 = 1;
    const double d[2] = {b.x - a.x, b.y - a.y};
    const double p[2] = {a.x, a.y};
    const double low[2] = {x0, y0}, high[2] = {x1, y1};
    for (int axis = 0; axis < 2; ++axis) {
        if (d[axis] == 0) {
            if (p[axis] < low[axis] || p[axis] > high[axis])
                return false;
            continue;
        }
        double ta = (low[axis] - p[axis]) / d[axis], tb = (high[axis] - p[axis]) / d[axis];
        if (ta > tb)
            std::swap(ta, tb);
        t0 = std::max(t0, ta);
        t1 = std::min(t1, tb);
        if (t0 > t1)
            return false;
    }
    return true;
}

// The tiles per axis at a usual zoom.
int64_t TilesAt(int32_t zoom)
{
    return int64_t{1} << std::clamp(zoom, 0, kAreaMaxZoom);
}

} // namespace

bool PieceNearTile(const WorldPoint& a, const WorldPoint& b, double radius, int64_t column, int64_t row)
{
    const double x0 = static_cast<double>(column), y0 = static_cast<double>(row);
    const double x1 = x0 + 1, y1 = y0 + 1;
    if (PieceMeetsBox(a, b, x0, y0, x1, y1))
        return true;
    double nearest = std::min(PointToBoxSquared(a.x, a.y, x0, y0, x1, y1), PointToBoxSquared(b.x, b.y, x0, y0, x1, y1));
    for (const double cx : {x0, x1})
        for (const double cy : {y0, y1})
            nearest = std::min(nearest, PointToPieceSquared(cx, cy, a, b));
    return nearest < radius * radius;
}

AreaRows::AreaRows(const GeoArea& area, int32_t zoom, int32_t fromRow)
    : size(TilesAt(zoom)), row(std::max(fromRow, 0))
{
    const double scale = static_cast<double>(size);
    double top = INFINITY, bottom = -INFINITY;
    for (const AreaPolygon& polygon : area.polygons) {
        PolygonSweep& sweep = polygons.emplace_back();
        for (const std::vector<WorldPoint>& ring : polygon.rings) {
            for (size_t i = 0; i < ring.size(); ++i) {
                WorldPoint a = ring[i], b = ring[(i + 1) % ring.size()];
                if (a.y == b.y) {
                    sweep.flats.push_back({a.y * scale, std::min(a.x, b.x) * scale, std::max(a.x, b.x) * scale});
                    continue;
                }
                if (a.y > b.y)
                    std::swap(a, b);
                const Edge edge{a.y * scale, b.y * scale, a.x * scale, (b.x - a.x) / (b.y - a.y)};
                sweep.edges.push_back(edge);
                top = std::min(top, edge.top);
                bottom = std::max(bottom, edge.bottom);
            }
        }
        std::sort(sweep.edges.begin(), sweep.edges.end(), [](const Edge& l, const Edge& r) { return l.top < r.top; });
        std::sort(sweep.flats.begin(), sweep.flats.end(), [](const Flat& l, const Flat& r) { return l.y < r.y; });
    }
    for (const AreaCorridor& corridor : area.corridors) {
        // A lone point is a piece of its own; a line is the pieces between its points.
        const size_t count = corridor.points.size() == 1 ? 1 : corridor.points.size() - 1;
        for (size_t i = 0; i < count && !corridor.points.empty(); ++i) {
            const WorldPoint& a = corridor.points[i];
            const WorldPoint& b = corridor.points[std::min(i + 1, corridor.points.size() - 1)];
            // The width on the map grows away from the equator; the piece's end farther from it
            // sets the width of the whole piece, so the corridor is never narrower than asked.
            const double latitude = std::max(std::fabs(WorldLatitude(a.y)), std::fabs(WorldLatitude(b.y)));
            const double radius = corridor.widthMetres / (kEquatorMetres * std::cos(latitude * M_PI / 180)) * scale;
            Piece piece{{a.x * scale, a.y * scale}, {b.x * scale, b.y * scale}, radius, 0, 0};
            piece.top = std::min(piece.a.y, piece.b.y) - radius;
            piece.bottom = std::max(piece.a.y, piece.b.y) + radius;
            pieces.push_back(piece);
            top = std::min(top, piece.top);
            bottom = std::max(bottom, piece.bottom);
        }
    }
    std::sort(pieces.begin(), pieces.end(), [](const Piece& l, const Piece& r) { return l.top < r.top; });
    if (!(top < bottom)) {
        lastRow = -1;
        return;
    }
    // Rows whose band reaches into the area, within the world.
    row = static_cast<int32_t>(std::max<double>(row, std::floor(std::max(top, 0.0))));
    lastRow = static_cast<int32_t>(std::min<double>(static_cast<double>(size - 1), std::ceil(bottom) - 1));
}

bool AreaRows::Next(int32_t& outRow, std::vector<ColumnSpan>& spans)
{
    spans.clear();
    for (; row <= lastRow; ++row) {
        found.clear();
        for (PolygonSweep& sweep : polygons)
            PolygonRow(sweep, row);
        CorridorRow(row);
        if (found.empty())
            continue;
        std::sort(found.begin(), found.end());
        for (const auto& [first, last] : found) {
            if (!spans.empty() && first <= int64_t{spans.back().last} + 1)
                spans.back().last = std::max<int32_t>(spans.back().last, static_cast<int32_t>(last));
            else
                spans.push_back({static_cast<int32_t>(first), static_cast<int32_t>(last)});
        }
        outRow = row++;
        return true;
    }
    return false;
}

void AreaRows::AddColumns(int64_t first, int64_t last)
{
    if (last < first)
        return;
    if (last - first + 1 >= size) {
        found.emplace_back(0, size - 1);
        return;
    }
    // Columns west or east of the world are its columns on the other side.
    const int64_t wrapped = ((first % size) + size) % size;
    const int64_t end = wrapped + (last - first);
    if (end < size) {
        found.emplace_back(wrapped, end);
    } else {
        found.emplace_back(wrapped, size - 1);
        found.emplace_back(0, end - size);
    }
}

void AreaRows::PolygonRow(PolygonSweep& sweep, int32_t y)
{
    const double y0 = y, y1 = y + 1.0;
    while (sweep.next < sweep.edges.size() && sweep.edges[sweep.next].top < y1)
        sweep.active.push_back(sweep.edges[sweep.next++]);
    std::erase_if(sweep.active, [&](const Edge& edge) { return edge.bottom <= y0; });
    // The inside's tiles in the row, in work that grows as the sides in it do, not as their
    // square: walking down from a point inside within the row, one meets a side within the row
    // or goes on to the row's bottom, and up likewise. So the columns are those the sides reach
    // within the row, and those inside along a line through the row that meets no corner.
    const auto reach = [&](double west, double east) {
        // A side along a tile's edge touches the tiles either side of it only along that edge.
        if (east > west || west != std::floor(west))
            AddColumns(static_cast<int64_t>(std::floor(west)),
                       std::max(static_cast<int64_t>(std::floor(west)), static_cast<int64_t>(std::ceil(east)) - 1));
    };
    for (; sweep.nextFlat < sweep.flats.size() && sweep.flats[sweep.nextFlat].y < y1; ++sweep.nextFlat) {
        const Flat& flat = sweep.flats[sweep.nextFlat];
        if (flat.y > y0 && flat.east > flat.west)
            reach(flat.west, flat.east);
    }
    if (sweep.active.empty())
        return;
    events.assign({y0, y1});
    for (const Edge& edge : sweep.active) {
        const double a = edge.X(std::max(edge.top, y0)), b = edge.X(std::min(edge.bottom, y1));
        reach(std::min(a, b), std::max(a, b));
        if (edge.top > y0)
            events.push_back(edge.top);
        if (edge.bottom < y1)
            events.push_back(edge.bottom);
    }
    // The line halfway across the widest gap between corners.
    std::sort(events.begin(), events.end());
    double line = y0, gap = -1;
    for (size_t e = 0; e + 1 < events.size(); ++e)
        if (events[e + 1] - events[e] > gap) {
            gap = events[e + 1] - events[e];
            line = (events[e] + events[e + 1]) / 2;
        }
    crossings.clear();
    for (const Edge& edge : sweep.active)
        if (edge.top < line && edge.bottom > line)
            crossings.push_back(edge.X(line));
    std::sort(crossings.begin(), crossings.end());
    for (size_t i = 0; i + 1 < crossings.size(); i += 2)
        if (crossings[i + 1] > crossings[i])
            AddColumns(static_cast<int64_t>(std::floor(crossings[i])), static_cast<int64_t>(std::ceil(crossings[i + 1])) - 1);
}

void AreaRows::CorridorRow(int32_t y)
{
    const double y0 = y, y1 = y + 1.0;
    while (nextPiece < pieces.size() && pieces[nextPiece].top < y1)
        activePieces.push_back(pieces[nextPiece++]);
    std::erase_if(activePieces, [&](const Piece& piece) { return piece.bottom <= y0; });
    for (const Piece& piece : activePieces) {
        // The piece's point nearest the row: the tile of the row under it is nearest of all,
        // and the tiles nearer than the width form one run about it (the corridor about a piece
        // is convex).
        WorldPoint near = piece.a.y < piece.b.y ? piece.a : piece.b;
        const WorldPoint& far = piece.a.y < piece.b.y ? piece.b : piece.a;
        if (far.y < y0) {
            near = far;
        } else if (near.y <= y1) {
            const double inside = std::clamp((y0 + y1) / 2, near.y, far.y);
            const double t = far.y > near.y ? (inside - near.y) / (far.y - near.y) : 0;
            near = {near.x + t * (far.x - near.x), inside};
        }
        const int64_t start = static_cast<int64_t>(std::floor(near.x));
        const auto member = [&](int64_t column) { return PieceNearTile(piece.a, piece.b, piece.radius, column, y); };
        if (!member(start))
            continue;
        // The last member on each side, between a member and a column beyond the piece's reach.
        int64_t in = start, out = static_cast<int64_t>(std::floor(std::max(piece.a.x, piece.b.x) + piece.radius)) + 1;
        while (out - in > 1) {
            const int64_t middle = in + (out - in) / 2;
            (member(middle) ? in : out) = middle;
        }
        const int64_t east = in;
        in = start;
        out = static_cast<int64_t>(std::floor(std::min(piece.a.x, piece.b.x) - piece.radius)) - 1;
        while (in - out > 1) {
            const int64_t middle = out + (in - out) / 2;
            (member(middle) ? in : out) = middle;
        }
        AddColumns(in, east);
    }
}

int64_t CountAreaTiles(const GeoArea& area, int32_t zoom)
{
    AreaRows rows(area, zoom);
    std::vector<ColumnSpan> spans;
    int32_t row;
    int64_t count = 0;
    while (rows.Next(row, spans))
        for (const ColumnSpan& span : spans)
            count += int64_t{span.last} - span.first + 1;
    return count;
}

int64_t CountAreaTiles(const GeoArea& area, int32_t firstZoom, int32_t lastZoom)
{
    int64_t count = 0;
    for (int32_t zoom = firstZoom; zoom <= lastZoom; ++zoom)
        count += CountAreaTiles(area, zoom);
    return count;
}
