#pragma once
// The fuzz input laid down as a file, for the readers that open files by name.

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

// Writes the input to one file of the working folder (which fuzz.sh makes a fresh temporary one
// for each target), named by the process and the extension; the path, or an empty one on failure.
inline std::string WriteInputFile(const uint8_t* data, size_t size, const char* extension)
{
    const std::string path = "fuzz-" + std::to_string(getpid()) + extension;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return {};
    std::fwrite(data, 1, size, file);
    std::fclose(file);
    return path;
}
