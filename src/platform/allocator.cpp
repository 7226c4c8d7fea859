#include "platform/allocator.h"

#include <malloc.h>

namespace {

// A picture is at most 256 KB (256 x 256 at 32 bits); a fixed threshold well above it keeps
// pictures on the heap and stops the allocator from moving the threshold by itself.
constexpr int kMapThreshold = 4 << 20;
// Free memory at the heap's top is handed back only beyond this: several grids' worth.
constexpr int kTrimThreshold = 64 << 20;

} // namespace

void KeepFreedPictureMemory()
{
    mallopt(M_MMAP_THRESHOLD, kMapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}
