#pragma once
// Directory listing, folder creation and whole-file writes over POSIX.

#include <cstddef>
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

// Writes the bytes to a temporary file in the target's folder (unnamed where the system
// allows) and only then puts it in the target's place, so the target is either its old self
// or whole, never cut short.
// On failure nothing is left behind and false is returned.
bool WriteFileWhole(const std::string& path, const void* data, size_t size);

// The folder of the running executable, without a trailing slash.
std::string ProgramFolder();
