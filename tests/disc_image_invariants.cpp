/*
 * Runs the reader over an image in memory and reports the first broken promise as a text, or null.
 * The memory source counts reads and notes those out of range, while the walk checks results,
 * progress and names record by record; the source's notes are judged last, when the reading is
 * over. A refusal or an error counts as good behaviour as long as its code is a known one.
 */
#include "disc_image_invariants.h"

#include <cstring>
#include <memory>

namespace {

int32_t ReadMemoryImage(void *context, int64_t offset, uint8_t *bytes, int32_t size)
{
    MemoryImage &image = *static_cast<MemoryImage *>(context);
    image.reads++;
    // Subtracting keeps the test from overflowing for an offset near the top of int64_t, where
    // offset + size would. An image shorter than size gives a negative limit, so the read is
    // refused.
    if (offset < 0 || size < 0 || offset > image.size - size) {
        image.readOutside = true;
        return -1;
    }
    std::memcpy(bytes, image.bytes + offset, static_cast<size_t>(size));
    return size;
}

bool KnownResult(int32_t result)
{
    return result >= DISC_IMAGE_READ && result <= DISC_IMAGE_UNREADABLE;
}

// Walks a directory whole; null, or what broke.
const char *BrokenWalk(DiscImage &image, const IsoEntry &directory)
{
    IsoDirectoryWalk walk;
    int32_t result = BeginIsoDirectory(image, directory, walk);
    while (result == DISC_IMAGE_READ) {
        const int64_t before = walk.at;
        IsoEntry entry;
        result = ReadIsoDirectoryEntry(image, walk, entry);
        if (!KnownResult(result))
            return "a directory walk gives an unknown result";
        if (result != DISC_IMAGE_READ)
            break;
        // Each record must take the walk strictly forward and not past the directory's end, which
        // also bounds this loop.
        if (walk.at <= before || walk.at > walk.bytes)
            return "a record read does not move the walk on within its directory";
        if (entry.nameLength < 0 || entry.nameLength > MAX_ISO_NAME_BYTES ||
            std::strlen(entry.name) != static_cast<size_t>(entry.nameLength))
            return "a record's name is not NUL-ended at its length";
        if (!KnownResult(CheckIsoExtent(image, entry)))
            return "an extent check gives an unknown result";
    }
    return KnownResult(result) ? nullptr : "a directory walk gives an unknown result";
}

}  // namespace

DiscImageSource MemoryImageSource(MemoryImage &image)
{
    // The source holds image's address, so image must outlive it.
    return {ReadMemoryImage, &image, image.size};
}

const char *BrokenDiscImageInvariant(const uint8_t *bytes, int64_t size)
{
    MemoryImage memory{bytes, size};
    const auto image = std::make_unique<DiscImage>();
    image->source = MemoryImageSource(memory);
    const char *broken = nullptr;
    const int32_t opened = OpenDiscImage(*image);
    if (!KnownResult(opened))
        return "opening gives an unknown result";
    if (opened == DISC_IMAGE_READ) {
        broken = BrokenWalk(*image, image->root);
        IsoEntry folder;
        const int32_t found = FindIsoEntry(*image, image->root, "VIDEO_TS", folder);
        // The search runs even after a broken walk, but the first break found is the one kept.
        if (!broken && !KnownResult(found))
            broken = "a search gives an unknown result";
        if (!broken && found == DISC_IMAGE_READ)
            broken = BrokenWalk(*image, folder);
    }
    if (!broken && memory.readOutside)
        broken = "a read lies outside the image";
    // Sectors read: the descriptors once, the root twice (walked, then
    // searched) and VIDEO_TS once, each no more sectors than the image has.
    if (!broken && memory.reads > 4 * (size / ISO_SECTOR_BYTES + 1))
        broken = "more reads than the image has sectors, four times over";
    return broken;
}
