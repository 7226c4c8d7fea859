/*
 * Makes test data of exact sizes and interrupts work at a chosen moment. OneBitPng pads a valid
 * image by adding a text chunk, and NumberedBytes produces repeatable filler. RunKilledPartWay
 * forks, polls a condition supplied by the caller and kills the child; WritesFileOfSize can serve
 * as that condition, since it looks at another process's open files through /proc.
 */
#include "support/pack_fixtures.h"

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

#include <FreeImage.h>

#include "platform/filesystem.h"
#include "support/pictures.h"

namespace {

void PutBigEndian(std::string& out, uint32_t value)
{
    // PNG stores its numbers high byte first: 258 becomes 00 00 01 02.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>(value >> shift & 0xFF));
}

} // namespace

std::string OneBitPng(uint8_t blue, uint8_t green, uint8_t red, size_t size)
{
    FIBITMAP* bitmap = FreeImage_Allocate(256, 256, 1, 0, 0, 0);
    RGBQUAD* palette = FreeImage_GetPalette(bitmap);
    palette[0] = RGBQUAD{blue, green, red, 0};
    // The complement differs from the colour in every channel, so a pixel wrongly read as entry 1
    // cannot pass for entry 0.
    palette[1] = RGBQUAD{static_cast<BYTE>(~blue), static_cast<BYTE>(~green), static_cast<BYTE>(~red), 0};
    for (unsigned y = 0; y < 256; ++y)
        for (unsigned x = 0; x < 256; ++x) {
            BYTE index = 0;
            FreeImage_SetPixelIndex(bitmap, x, y, &index);
        }
    std::string png = EncodeBitmap(bitmap, FIF_PNG, PNG_Z_BEST_COMPRESSION);
    FreeImage_Unload(bitmap);
    if (size == 0)
        return png;
    // A tEXt chunk before IEND (the last 12 bytes) costs 12 bytes plus its text.
    const size_t chunkOverhead = 12 + 2; // "c" keyword and its terminating 0
    if (size < png.size() + chunkOverhead)
        return {};
    // For a 100-byte PNG and a size of 200, the text is 200 - 100 - 14 = 86 letters. With keyword
    // and zero the data is 88 bytes, and length, type and checksum add 12, which makes the 100
    // bytes needed.
    std::string data = std::string("c") + '\0' + std::string(size - png.size() - chunkOverhead, 'x');
    std::string chunk;
    PutBigEndian(chunk, static_cast<uint32_t>(data.size()));
    std::string body = "tEXt" + data;
    chunk += body;
    // The checksum covers the chunk's type and data but not its length, which is why body is built
    // apart from chunk.
    PutBigEndian(chunk, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                    static_cast<uInt>(body.size()))));
    png.insert(png.size() - 12, chunk);
    return png;
}

namespace {

std::string HowItEnded(int status)
{
    if (WIFSIGNALED(status))
        return "by signal " + std::to_string(WTERMSIG(status));
    return "with exit status " + std::to_string(WEXITSTATUS(status));
}

} // namespace

testing::AssertionResult RunKilledPartWay(const std::function<void()>& work,
                                          const std::function<bool(pid_t child)>& started)
{
    const pid_t child = fork();
    if (child < 0)
        return testing::AssertionFailure() << "no child process: " << std::strerror(errno);
    if (child == 0) {
        work();
        // _exit skips the exit handlers and buffered output that the child inherited from the test
        // process.
        _exit(0);
    }
    int status = 0;
    for (;;) {
        if (started(child))
            break;
        // Polling without blocking notices a child that ends early, which would otherwise keep the
        // loop waiting for good.
        if (waitpid(child, &status, WNOHANG) == child)
            return testing::AssertionFailure() << "the child ended " << HowItEnded(status)
                                               << " before it was seen at its work";
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    kill(child, SIGKILL);
    if (waitpid(child, &status, 0) != child)
        return testing::AssertionFailure() << "the child was lost: " << std::strerror(errno);
    // The child may finish between the last look and the kill. The signal then changes nothing,
    // and the collected status still tells how the child really ended.
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
        return testing::AssertionFailure() << "the child had ended " << HowItEnded(status)
                                           << " before the kill: its work ran to the end after it was seen at it";
    return testing::AssertionSuccess();
}

bool WritesFileOfSize(pid_t process, long long size)
{
    const std::string folder = "/proc/" + std::to_string(process) + "/fd";
    for (const DirEntry& entry : ListDirectory(folder)) {
        struct stat info {};
        // stat follows the /proc link to the open file itself, so a file already unlinked is
        // measured too. A descriptor closed since the listing just fails here and is passed over.
        if (stat((folder + "/" + entry.name).c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= size)
            return true;
    }
    return false;
}

std::string NumberedBytes(uint32_t seed, size_t size)
{
    std::string bytes(size, '\0');
    // The odd multiplier gives each seed its own starting state, and the same seed repeats the
    // same bytes. The top byte is taken because the low bits of such a generator repeat after
    // short periods. Seed 0 starts at state 1, and its first byte is 60.
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes[i] = static_cast<char>(state >> 24);
    }
    return bytes;
}

long long FileSizeOf(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}
