// libFuzzer target: each input is a disc image from sector 16 on (the
// system area before it zeros, as the reader never reads it), read as the
// tool reads a DVD-Video image's root and VIDEO_TS directories, from a copy
// of exactly its size, so that AddressSanitizer sees any read past it; the
// reader's invariants must hold (disc_image_invariants.h).
#include "disc_image_invariants.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> image(16 * ISO_SECTOR_BYTES, 0);
    image.insert(image.end(), data, data + size);
    if (const char *broken = BrokenDiscImageInvariant(image.data(), static_cast<int64_t>(image.size()))) {
        std::fprintf(stderr, "ravlo disc image fuzz: %s\n", broken);
        std::abort();
    }
    return 0;
}
