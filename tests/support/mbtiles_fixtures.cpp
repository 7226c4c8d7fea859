/*
 * Builds a small SQLite database in one pass: tables first, then metadata and tile rows inside a
 * single transaction, then the optional index and the commit. Failures surface as GoogleTest
 * failures in the calling test.
 */
#include "support/mbtiles_fixtures.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

void WritePlainMbtiles(const std::string& path, const std::vector<std::pair<std::string, std::string>>& metadata,
                       const std::vector<std::tuple<int, int, int, std::string>>& tiles, bool indexed)
{
    sqlite3* db = nullptr;
    // A failed ASSERT returns from this function only; the caller runs on unless it checks for
    // fatal failures.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK) << path;
    // A fixture needs no syncs: a test that makes a thousand files waits on none.
    ASSERT_EQ(sqlite3_exec(db,
                           "PRAGMA synchronous=OFF;"
                           "CREATE TABLE metadata (name TEXT, value TEXT);"
                           "CREATE TABLE tiles (zoom_level INTEGER, tile_column INTEGER, tile_row INTEGER, tile_data BLOB);"
                           "BEGIN;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO metadata VALUES (?1, ?2)", -1, &stmt, nullptr);
    for (const auto& [name, value] : metadata) {
        sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, value.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        // A stepped statement must be reset before it takes new bindings.
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_prepare_v2(db, "INSERT INTO tiles VALUES (?1, ?2, ?3, ?4)", -1, &stmt, nullptr);
    for (const auto& [z, column, row, bytes] : tiles) {
        sqlite3_bind_int(stmt, 1, z);
        sqlite3_bind_int(stmt, 2, column);
        sqlite3_bind_int(stmt, 3, row);
        // The explicit length keeps zero bytes inside the tile, where the -1 used for metadata
        // text stops at the first one.
        sqlite3_bind_blob(stmt, 4, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    // Two tiles at one address make the index fail, so COMMIT is never reached and closing rolls
    // back every row.
    const char* end = indexed ? "CREATE UNIQUE INDEX tile_index ON tiles (zoom_level, tile_column, tile_row); COMMIT;"
                              : "COMMIT;";
    EXPECT_EQ(sqlite3_exec(db, end, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

