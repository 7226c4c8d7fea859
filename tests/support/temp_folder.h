#pragma once
// A fresh temporary program folder that becomes the working directory for one test.

#include <string>

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const { return path; }

private:
    std::string path;
    std::string previous;
};

// Small file helpers for fixtures.
void WriteBytes(const std::string& path, const std::string& bytes);
std::string ReadBytes(const std::string& path);
bool FileExists(const std::string& path);
// Creates every folder of a relative path's parent, like "mkdir -p".
void MakeParents(const std::string& path);
