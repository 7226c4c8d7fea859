#include "archive/sqlite_archive.h"

#include <cerrno>
#include <cstring>

SqliteArchiveWriter::~SqliteArchiveWriter()
{
    if (db)
        sqlite3_close(db);
}

bool SqliteArchiveWriter::Create(const std::string& file, const char* schema)
{
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
        return false;
    // The file is new and only renamed into place once committed and synced, so it needs no
    // journal and no syncs of its own: a failure throws the whole file away.
    return Run("PRAGMA journal_mode=OFF;"
               // In the largest pages a tile of a few kilobytes lies whole in its leaf beside its
               // neighbours instead of across overflow pages, and the file is written in a
               // thirtieth of the calls.
               "PRAGMA page_size=65536; PRAGMA synchronous=OFF; PRAGMA locking_mode=EXCLUSIVE;"
               "PRAGMA cache_size=-32768; BEGIN;") &&
           Run(schema);
}

bool SqliteArchiveWriter::Run(const char* sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool SqliteArchiveWriter::Prepare(const char* sql, SqliteStatement& statement)
{
    return sqlite3_prepare_v2(db, sql, -1, &statement.stmt, nullptr) == SQLITE_OK;
}

bool SqliteArchiveWriter::Step(SqliteStatement& statement)
{
    const bool done = sqlite3_step(statement.stmt) == SQLITE_DONE;
    sqlite3_reset(statement.stmt);
    return done;
}

bool SqliteArchiveWriter::Commit()
{
    return Run("COMMIT;") && sqlite3_close(db) == SQLITE_OK && (db = nullptr, true);
}

std::string SqliteArchiveWriter::Why() const
{
    if (!db)
        return std::strerror(ENOMEM);
    const int code = sqlite3_extended_errcode(db);
    if ((code & 0xff) == SQLITE_FULL)
        return std::strerror(ENOSPC);
    const int system = sqlite3_system_errno(db);
    if (system != 0 && ((code & 0xff) == SQLITE_IOERR || (code & 0xff) == SQLITE_CANTOPEN))
        return std::strerror(system);
    return sqlite3_errmsg(db);
}
