#pragma once
// An archive written as one new SQLite file, in one transaction: what the MBTiles and
// GeoPackage writers share.

#include <string>

#include <sqlite3.h>

#include "archive/archive_writer.h"
#include "archive/mbtiles_format.h"

class SqliteArchiveWriter : public ArchiveWriter {
public:
    // The statements of the writer have been finalized with its members by then.
    ~SqliteArchiveWriter() override;
    std::string Why() const override;

protected:
    // Creates the file, begins the transaction and runs the schema.
    bool Create(const std::string& file, const char* schema);
    bool Run(const char* sql);
    bool Prepare(const char* sql, SqliteStatement& statement);
    // Runs a statement that returns no rows and resets it.
    static bool Step(SqliteStatement& statement);
    // Commits and closes the file; every statement must have been finalized.
    bool Commit();

    sqlite3* db = nullptr;
};
