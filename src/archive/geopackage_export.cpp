/*
 * Writes one map layer's tiles into a GeoPackage, an SQLite database with fixed metadata tables,
 * and counts the tiles in such a file. ExportArchive drives the writer: Open creates the tables,
 * AddTile inserts one row per tile and widens the extent, and Finish turns that extent into the
 * metadata rows and commits. The metadata therefore can only be written after the last tile.
 * Columns and rows are stored as the program counts them, from the world's north-west corner,
 * while the metadata gives metres in Web Mercator.
 */
#include "archive/geopackage_export.h"

#include <cmath>
#include <cstdio>

#include "archive/mbtiles_format.h"
#include "archive/sqlite_archive.h"

namespace {

// The half width of the Web Mercator square in metres.
constexpr double kHalfWidth = 20037508.342789244;
constexpr int kTileSize = 256;

// The format's own numbers in the SQLite header: "GPKG", and version 1.3.0.
constexpr char kSchema[] =
    "PRAGMA application_id = 1196444487; PRAGMA user_version = 10300;"
    "CREATE TABLE gpkg_spatial_ref_sys (srs_name TEXT NOT NULL, srs_id INTEGER NOT NULL PRIMARY KEY,"
    " organization TEXT NOT NULL, organization_coordsys_id INTEGER NOT NULL, definition TEXT NOT NULL,"
    " description TEXT);"
    "INSERT INTO gpkg_spatial_ref_sys VALUES"
    " ('Undefined cartesian SRS', -1, 'NONE', -1, 'undefined', 'undefined cartesian coordinate reference system'),"
    " ('Undefined geographic SRS', 0, 'NONE', 0, 'undefined', 'undefined geographic coordinate reference system'),"
    " ('WGS 84 geodetic', 4326, 'EPSG', 4326, 'GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,"
    "298.257223563,AUTHORITY[\"EPSG\",\"7030\"]],AUTHORITY[\"EPSG\",\"6326\"]],PRIMEM[\"Greenwich\",0,"
    "AUTHORITY[\"EPSG\",\"8901\"]],UNIT[\"degree\",0.0174532925199433,AUTHORITY[\"EPSG\",\"9122\"]],"
    "AXIS[\"Latitude\",NORTH],AXIS[\"Longitude\",EAST],AUTHORITY[\"EPSG\",\"4326\"]]',"
    " 'longitude/latitude coordinates in decimal degrees on the WGS 84 spheroid'),"
    " ('WGS 84 / Pseudo-Mercator', 3857, 'EPSG', 3857, 'PROJCS[\"WGS 84 / Pseudo-Mercator\",GEOGCS[\"WGS 84\","
    "DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563,AUTHORITY[\"EPSG\",\"7030\"]],"
    "AUTHORITY[\"EPSG\",\"6326\"]],PRIMEM[\"Greenwich\",0,AUTHORITY[\"EPSG\",\"8901\"]],UNIT[\"degree\","
    "0.0174532925199433,AUTHORITY[\"EPSG\",\"9122\"]],AUTHORITY[\"EPSG\",\"4326\"]],"
    "PROJECTION[\"Mercator_1SP\"],PARAMETER[\"central_meridian\",0],PARAMETER[\"scale_factor\",1],"
    "PARAMETER[\"false_easting\",0],PARAMETER[\"false_northing\",0],UNIT[\"metre\",1,AUTHORITY[\"EPSG\",\"9001\"]],"
    "AXIS[\"Easting\",EAST],AXIS[\"Northing\",NORTH],EXTENSION[\"PROJ4\",\"+proj=merc +a=6378137 +b=6378137 "
    "+lat_ts=0 +lon_0=0 +x_0=0 +y_0=0 +k=1 +units=m +nadgrids=@null +wktext +no_defs\"],"
    "AUTHORITY[\"EPSG\",\"3857\"]]', 'Web Mercator, the square of the tiles of web maps');"
    "CREATE TABLE gpkg_contents (table_name TEXT NOT NULL PRIMARY KEY, data_type TEXT NOT NULL,"
    " identifier TEXT UNIQUE, description TEXT DEFAULT '',"
    " last_change DATETIME NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')),"
    " min_x DOUBLE, min_y DOUBLE, max_x DOUBLE, max_y DOUBLE, srs_id INTEGER,"
    " CONSTRAINT fk_gc_r_srs_id FOREIGN KEY (srs_id) REFERENCES gpkg_spatial_ref_sys(srs_id));"
    "CREATE TABLE gpkg_tile_matrix_set (table_name TEXT NOT NULL PRIMARY KEY, srs_id INTEGER NOT NULL,"
    " min_x DOUBLE NOT NULL, min_y DOUBLE NOT NULL, max_x DOUBLE NOT NULL, max_y DOUBLE NOT NULL,"
    " CONSTRAINT fk_gtms_table_name FOREIGN KEY (table_name) REFERENCES gpkg_contents(table_name),"
    " CONSTRAINT fk_gtms_srs FOREIGN KEY (srs_id) REFERENCES gpkg_spatial_ref_sys (srs_id));"
    "CREATE TABLE gpkg_tile_matrix (table_name TEXT NOT NULL, zoom_level INTEGER NOT NULL,"
    " matrix_width INTEGER NOT NULL, matrix_height INTEGER NOT NULL, tile_width INTEGER NOT NULL,"
    " tile_height INTEGER NOT NULL, pixel_x_size DOUBLE NOT NULL, pixel_y_size DOUBLE NOT NULL,"
    " CONSTRAINT pk_ttm PRIMARY KEY (table_name, zoom_level),"
    " CONSTRAINT fk_tmm_table_name FOREIGN KEY (table_name) REFERENCES gpkg_contents(table_name));"
    "CREATE TABLE tiles (id INTEGER PRIMARY KEY AUTOINCREMENT, zoom_level INTEGER NOT NULL,"
    " tile_column INTEGER NOT NULL, tile_row INTEGER NOT NULL, tile_data BLOB NOT NULL,"
    " UNIQUE (zoom_level, tile_column, tile_row));";

// One writer serves one file, since the extent is never cleared between files. Order is not
// overridden, so tiles arrive by program zoom, then row, then column.
class GeoPackageWriter : public SqliteArchiveWriter {
public:
    bool Open(const std::string& name) override
    {
        // The schema has to be in place first, as preparing the insert fails without the tiles
        // table. The statement is prepared once and reused for each tile.
        return Create(name, kSchema) &&
               Prepare("INSERT INTO tiles (zoom_level, tile_column, tile_row, tile_data) VALUES (?1, ?2, ?3, ?4)",
                       insertTile);
    }

    bool AddTile(const TileKey& key, const std::string& bytes) override
    {
        sqlite3_bind_int(insertTile.stmt, 1, MbtilesZoom(key.zoom));
        sqlite3_bind_int(insertTile.stmt, 2, key.x);
        // The row goes in unflipped: GeoPackage counts rows from the north as the program does,
        // unlike MBTiles, which counts them from the south.
        sqlite3_bind_int(insertTile.stmt, 3, key.y);
        // SQLITE_STATIC lets SQLite read the caller's buffer in place, so bytes must stay
        // unchanged until Step has run.
        sqlite3_bind_blob(insertTile.stmt, 4, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
        if (!Step(insertTile))
            return false;
        // Only a tile whose row went in widens the extent, so the metadata never covers a tile
        // that failed.
        extent.Add(key);
        return true;
    }

    // Needs at least one added tile: with an empty extent the fractions stay at left 1 and right
    // 0, and the bounds would come out reversed.
    bool Finish(int32_t type, const TileSource& source) override
    {
        SqliteStatement contents, matrixSet, matrix;
        double left, top, right, bottom;
        extent.WorldFractions(left, top, right, bottom);
        const std::string identifier = source.name + " (" + MbtilesLayerName(type) + ")";
        bool ok = Prepare("INSERT INTO gpkg_contents (table_name, data_type, identifier, description, min_x, min_y,"
                          " max_x, max_y, srs_id) VALUES ('tiles', 'tiles', ?1, ?2, ?3, ?4, ?5, ?6, 3857)",
                          contents) &&
                  Prepare("INSERT INTO gpkg_tile_matrix_set VALUES ('tiles', 3857, ?1, ?1, ?2, ?2)", matrixSet) &&
                  Prepare("INSERT INTO gpkg_tile_matrix VALUES ('tiles', ?1, ?2, ?2, ?3, ?3, ?4, ?4)", matrix);
        // Binding waits until all three statements are prepared, and a failure skips straight to
        // the finalizing below.
        if (ok) {
            sqlite3_bind_text(contents.stmt, 1, identifier.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(contents.stmt, 2, source.attribution.c_str(), -1, SQLITE_TRANSIENT);
            // Fractions from 0 to 1 become metres from the centre of the square: left 0.25 gives
            // -0.5 half widths, about -10018754. Fractions grow southwards but metres northwards,
            // so min_y comes from bottom: 0.75 also gives -0.5 half widths.
            sqlite3_bind_double(contents.stmt, 3, (2 * left - 1) * kHalfWidth);
            sqlite3_bind_double(contents.stmt, 4, (1 - 2 * bottom) * kHalfWidth);
            sqlite3_bind_double(contents.stmt, 5, (2 * right - 1) * kHalfWidth);
            sqlite3_bind_double(contents.stmt, 6, (1 - 2 * top) * kHalfWidth);
            // The matrix set spans the whole world, not the tiles' extent, because columns and
            // rows are counted from the world's corner. A smaller square would shift every tile.
            sqlite3_bind_double(matrixSet.stmt, 1, -kHalfWidth);
            sqlite3_bind_double(matrixSet.stmt, 2, kHalfWidth);
            // The contents row goes in first, as the matrix set refers to it by table name.
            ok = Step(contents) && Step(matrixSet);
        }
        // Program zooms grow towards the coarser levels, so counting down writes the coarsest
        // level first. Levels without tiles get no row.
        for (int32_t zoom = kMaxZoom; ok && zoom >= kMinZoom; --zoom) {
            if (!extent.HasZoom(zoom))
                continue;
            const int32_t n = TilesPerAxis(zoom);
            sqlite3_bind_int(matrix.stmt, 1, MbtilesZoom(zoom));
            sqlite3_bind_int(matrix.stmt, 2, n);
            sqlite3_bind_int(matrix.stmt, 3, kTileSize);
            // Metres per pixel at this level: with n = 1 the world's 40075016.69 m over 256 pixels
            // give about 156543.03, and with n = 2 half of that.
            sqlite3_bind_double(matrix.stmt, 4, 2 * kHalfWidth / (double(n) * kTileSize));
            ok = Step(matrix);
        }
        // Runs after a failure too; finalizing a null statement does nothing. SQLite will not
        // close a connection with sqlite3_close while statements are open, and the cleared
        // pointers keep any from being finalized twice.
        for (SqliteStatement* s : {&contents, &matrixSet, &matrix, &insertTile}) {
            sqlite3_finalize(s->stmt);
            s->stmt = nullptr;
        }
        return ok && Commit();
    }

private:
    SqliteStatement insertTile;
    TileExtent extent;
};

} // namespace

// The caller owns the writer and needs a new one for each file.
std::unique_ptr<ArchiveWriter> NewGeoPackageWriter()
{
    return std::make_unique<GeoPackageWriter>();
}

// Returns 0 for an empty tiles table and equally for a file that is absent, is no database or has
// no such table. Opening read-only keeps a missing file from being created.
int64_t GeoPackageTileCount(const std::string& path)
{
    sqlite3* db = nullptr;
    int64_t count = 0;
    SqliteStatement query;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT count(*) FROM tiles", -1, &query.stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(query.stmt) == SQLITE_ROW)
        count = sqlite3_column_int64(query.stmt, 0);
    // The statement goes before the connection, which would otherwise refuse to close. The close
    // is reached even when opening failed, because SQLite usually hands out a handle then too.
    sqlite3_finalize(query.stmt);
    query.stmt = nullptr;
    sqlite3_close(db);
    return count;
}

bool ExportGeoPackage(const CTileStore& store, int32_t type, const std::string& path, const JobProgressFn& progress)
{
    GeoPackageWriter writer;
    return ExportArchive(store, type, path, writer, progress);
}
