// A disc image's ISO 9660 file system: its primary volume descriptor and the
// directory records of the directories it leads to, as a DVD-Video image
// holds its VIDEO_TS folder. Plain functions over a record that reads the
// image a sector at a time through the caller's function; every length and
// offset of a record is checked against its sector, its directory and the
// image's size, so any image gives a result, never a read outside the bytes
// read. Joliet's and UDF's trees are not read: a DVD-Video image made with
// the UDF bridge has the ISO 9660 tree too.
#ifndef RAVLO_SURVEY_DISC_IMAGE_H
#define RAVLO_SURVEY_DISC_IMAGE_H

#include <cstdint>

constexpr int32_t ISO_SECTOR_BYTES = 2048;
// Sectors 0-15 are the system area; the volume descriptors follow.
constexpr int64_t ISO_FIRST_DESCRIPTOR_SECTOR = 16;
constexpr int32_t MAX_ISO_NAME_BYTES = 255;  // a record's identifier length is one byte

enum DiscImageResult : int32_t {
    DISC_IMAGE_READ = 0,
    DISC_IMAGE_END,            // the directory has no further record
    DISC_IMAGE_NOT_ISO,        // no ISO 9660 volume descriptor at sector 16
    DISC_IMAGE_UDF_ONLY,       // a UDF volume recognition sequence at sector 16, no ISO 9660
    DISC_IMAGE_NO_PRIMARY,     // the descriptor set ends without a primary volume descriptor
    DISC_IMAGE_BAD_VOLUME,     // a logical block size other than 2048, or no root directory record
    DISC_IMAGE_BAD_RECORD,     // a directory record shorter than its fields, or across its sector's end
    DISC_IMAGE_OUTSIDE,        // an extent lies past the image's end
    DISC_IMAGE_NOT_DIRECTORY,  // a directory's record says it is a file
    DISC_IMAGE_NOT_FOUND,      // no entry of that name
    DISC_IMAGE_UNREADABLE,     // the caller's read failed
};

// The caller's image: reads size bytes (at most a sector) at a byte offset,
// returning the count read, or -1 on an error.
struct DiscImageSource {
    int32_t (*read)(void *context, int64_t offset, uint8_t *bytes, int32_t size);
    void *context;
    int64_t size;  // the image's bytes
};

// A directory record: a file's or a directory's extent.
struct IsoEntry {
    int64_t firstSector;  // of its data, past any extended attribute record
    int64_t bytes;
    bool directory;
    bool inPieces;  // its data is not its one extent: it goes on in the next record, or is interleaved
    int32_t nameLength;
    // Its identifier up to a ";1" version (or a NUL), without a final ".";
    // "." and ".." for a directory's own record and its parent's. NUL-ended;
    // empty for an identifier of a version alone.
    char name[MAX_ISO_NAME_BYTES + 1];
};

struct DiscImage {
    DiscImageSource source;
    int64_t volumeSectors;  // as the primary volume descriptor gives it
    IsoEntry root;
    uint8_t sector[ISO_SECTOR_BYTES];
    int64_t loadedSector;  // the sector held in sector; -1: none
};

// Reads the volume descriptors from sector 16 up to the primary one, and its
// root directory record. The source is set by the caller.
int32_t OpenDiscImage(DiscImage &image);

// Whether an entry's extent lies within the image: READ, or OUTSIDE.
int32_t CheckIsoExtent(const DiscImage &image, const IsoEntry &entry);

// Reading a directory's records in order, from its first.
struct IsoDirectoryWalk {
    int64_t firstSector;
    int64_t bytes;
    int64_t at;  // offset of the next record in the directory
};

int32_t BeginIsoDirectory(const DiscImage &image, const IsoEntry &directory, IsoDirectoryWalk &walk);

// The next record: READ with the entry, END after the last, or an error.
int32_t ReadIsoDirectoryEntry(DiscImage &image, IsoDirectoryWalk &walk, IsoEntry &entry);

// The entry of a directory named name (ASCII, any case).
int32_t FindIsoEntry(DiscImage &image, const IsoEntry &directory, const char *name, IsoEntry &found);

// What a result means, for output.
const char *DescribeDiscImageResult(int32_t result);

#endif
