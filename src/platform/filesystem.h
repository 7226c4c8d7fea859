#pragma once
// Directory listing, folder creation and whole-file writes over POSIX.

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

struct DirEntry {
    std::string name;
    bool isDirectory = false;
};

// The entries of a folder in the order the system lists them, without "." and "..".
// A folder that cannot be listed gives no entries.
std::vector<DirEntry> ListDirectory(const std::string& folder);

// Creates one folder; an existing folder (or any failure) is not reported,
// since a later file creation inside it tells.
void MakeFolder(const std::string& path);

// Reads exactly size bytes at offset; false when the file ends first or a read fails.
bool ReadExactlyAt(int fd, void* buffer, size_t size, int64_t offset);

// A name beside path for a file being written before it is renamed into path's place; it
// ends in ".part", which no reader of the cache tree or of the program folder accepts.
std::string TemporaryNameBeside(const std::string& path);

// How many of the bytes from offset on, up to limit, lie in a hole of a sparse file and so
// read as zeros without being stored; 0 where the system cannot tell.
int64_t HoleBytesAt(int fd, int64_t offset, int64_t limit);

// Writes the bytes to a temporary file in the target's folder (unnamed where the system
// allows) and only then puts it in the target's place, so the target is either its old self
// or whole, never cut short.
// On failure nothing is left behind and false is returned.
bool WriteFileWhole(const std::string& path, const void* data, size_t size);

// Opens a regular file for binary reading; none for anything else under the name (a folder,
// a pipe, a device), which is never waited on: a pipe without a writer would block an
// ordinary open for good.
std::FILE* OpenFileForReading(const std::string& path);

// The whole content of a regular file of at most limit bytes; false for anything else, a
// larger file, or a read that comes up short.
bool ReadFileWhole(const std::string& path, std::string& out, size_t limit);

// Whether the name is a regular file that can be opened for reading.
bool FileOpensForReading(const std::string& path);
