// What the disc image reader promises for any image, for the unit tests and
// the fuzzer.
#ifndef RAVLO_TESTS_DISC_IMAGE_INVARIANTS_H
#define RAVLO_TESTS_DISC_IMAGE_INVARIANTS_H

#include "disc_image.h"

#include <cstdint>

// The image in memory, for a DiscImageSource; reads of it are counted, and
// any outside it noted.
struct MemoryImage {
    const uint8_t *bytes;
    int64_t size;
    int64_t reads = 0;
    bool readOutside = false;
};

DiscImageSource MemoryImageSource(MemoryImage &image);

// Opens the image and reads its root and its VIDEO_TS directory as the
// tool does: no read lies outside the image, each result is one of
// DiscImageResult, each record read has a NUL-ended name of its length and
// moves the walk on within its directory, and the reads end, fewer than the
// image's sectors and descriptors. Null when all hold, else what broke.
const char *BrokenDiscImageInvariant(const uint8_t *image, int64_t size);

#endif
