// The image is read a sector at a time into the record's one buffer: a
// directory record never crosses a sector's end, so each is whole in it.
#include "disc_image.h"

#include <cstring>

namespace {

// The offsets of ISO 9660's fields: the volume descriptor's and the
// directory record's.
constexpr int32_t DESCRIPTOR_TYPE = 0;
constexpr int32_t DESCRIPTOR_IDENTIFIER = 1;
constexpr int32_t VOLUME_SPACE_SIZE = 80;
constexpr int32_t LOGICAL_BLOCK_SIZE = 128;
constexpr int32_t ROOT_DIRECTORY_RECORD = 156;
constexpr int32_t ROOT_RECORD_BYTES = 34;
constexpr uint8_t PRIMARY_DESCRIPTOR = 1;
constexpr uint8_t DESCRIPTOR_SET_TERMINATOR = 255;

constexpr int32_t RECORD_LENGTH = 0;
constexpr int32_t EXTENDED_ATTRIBUTE_LENGTH = 1;
constexpr int32_t EXTENT_LOCATION = 2;  // both byte orders: the little-endian half first
// Also stored in both byte orders; reading four bytes from here takes the little-endian half.
constexpr int32_t DATA_LENGTH = 10;
constexpr int32_t FILE_FLAGS = 25;
constexpr int32_t FILE_UNIT_SIZE = 26;
constexpr int32_t INTERLEAVE_GAP = 27;
constexpr int32_t IDENTIFIER_LENGTH = 32;
constexpr int32_t IDENTIFIER = 33;
constexpr uint8_t DIRECTORY_FLAG = 0x02;
constexpr uint8_t MULTI_EXTENT_FLAG = 0x80;

// Builds the value from the last byte down, so it needs no alignment and gives the same result on
// any host. With count 2, the bytes 00 08 give 0x0800, 2048. A count above 4 would shift the high
// bytes out.
uint32_t LittleEndian(const uint8_t *bytes, int32_t count)
{
    uint32_t value = 0;
    for (int32_t i = count - 1; i >= 0; i--)
        value = value << 8 | bytes[i];
    return value;
}

// Holds the sector in the image's buffer, the part past the image's end
// zero.
int32_t LoadSector(DiscImage &image, int64_t sector)
{
    // Successive records of one directory sector are served from the buffer without another read.
    if (sector == image.loadedSector)
        return DISC_IMAGE_READ;
    const int64_t offset = sector * ISO_SECTOR_BYTES;
    if (sector < 0 || offset >= image.source.size)
        return DISC_IMAGE_OUTSIDE;
    const int64_t left = image.source.size - offset;
    const int32_t want = left < ISO_SECTOR_BYTES ? static_cast<int32_t>(left) : ISO_SECTOR_BYTES;
    // Forgotten before the read, since a failed or short one may have overwritten part of the
    // buffer: the next call must not take it for the old sector.
    image.loadedSector = -1;
    if (image.source.read(image.source.context, offset, image.sector, want) != want)
        return DISC_IMAGE_UNREADABLE;
    // With 2048-byte sectors and an image of 5000 bytes, sector 2 has 904 bytes and 1144 zeros
    // after them. In a directory those zeros read as padding, not as what the previous sector
    // left.
    std::memset(image.sector + want, 0, static_cast<size_t>(ISO_SECTOR_BYTES - want));
    image.loadedSector = sector;
    return DISC_IMAGE_READ;
}

bool HasIdentifier(const uint8_t *descriptor, const char *identifier)
{
    return std::memcmp(descriptor + DESCRIPTOR_IDENTIFIER, identifier, 5) == 0;
}

// A directory record of length bytes, its identifier's length checked
// against it.
bool ReadRecord(const uint8_t *record, int32_t length, IsoEntry &entry)
{
    if (length <= IDENTIFIER)
        return false;
    const int32_t nameLength = record[IDENTIFIER_LENGTH];
    if (nameLength == 0 || IDENTIFIER + nameLength > length)
        return false;
    // The file's data begins after its extended attribute record: location 100 with an attribute
    // length of 1 gives sector 101. The sum is made in 64 bits, so it cannot wrap.
    const uint8_t flags = record[FILE_FLAGS];
    entry.firstSector =
        static_cast<int64_t>(LittleEndian(record + EXTENT_LOCATION, 4)) + record[EXTENDED_ATTRIBUTE_LENGTH];
    entry.bytes = LittleEndian(record + DATA_LENGTH, 4);
    entry.directory = flags & DIRECTORY_FLAG;
    // The data is not one contiguous run described by this record alone: further extents follow,
    // or the file is interleaved.
    entry.inPieces = (flags & MULTI_EXTENT_FLAG) || record[FILE_UNIT_SIZE] || record[INTERLEAVE_GAP];
    const uint8_t *name = record + IDENTIFIER;
    // The one-byte identifiers 0 and 1 stand for the directory itself and its parent. They become
    // "." and "..", whose lengths are the byte plus one.
    if (nameLength == 1 && name[0] <= 1) {
        std::strcpy(entry.name, name[0] == 0 ? "." : "..");
        entry.nameLength = name[0] + 1;
        return true;
    }
    // The version and a dot left with no extension are dropped: "README.;1" stops at 7 characters
    // and ends as "README", while "MOVIE.VOB;1" becomes "MOVIE.VOB". A name that is only a dot
    // keeps it.
    int32_t kept = 0;
    while (kept < nameLength && name[kept] != ';' && name[kept] != 0)
        kept++;
    if (kept > 1 && name[kept - 1] == '.')
        kept--;
    std::memcpy(entry.name, name, static_cast<size_t>(kept));
    entry.name[kept] = 0;
    entry.nameLength = kept;
    return true;
}

char UpperAscii(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Only ASCII letters are folded; other bytes must match exactly. The loop stops at the first
// difference or at the end of a, so the last comparison holds only when both strings end together.
bool SameName(const char *a, const char *b)
{
    for (; *a && UpperAscii(*a) == UpperAscii(*b); a++, b++) {
    }
    return UpperAscii(*a) == UpperAscii(*b);
}

}  // namespace

// Walks the descriptors from sector 16 until the primary one, filling volumeSectors and root from
// it. Must come before the directory functions, which rely on loadedSector being set here. Each
// turn moves one sector on, so an image with no terminator ends the walk at its size.
int32_t OpenDiscImage(DiscImage &image)
{
    image.loadedSector = -1;
    for (int64_t sector = ISO_FIRST_DESCRIPTOR_SECTOR;; sector++) {
        // A descriptor is a whole sector.
        if (sector * ISO_SECTOR_BYTES + ISO_SECTOR_BYTES > image.source.size)
            return sector == ISO_FIRST_DESCRIPTOR_SECTOR ? DISC_IMAGE_NOT_ISO : DISC_IMAGE_NO_PRIMARY;
        // This form, used below too, relies on DISC_IMAGE_READ being zero: any other result is
        // returned as it is.
        if (const int32_t result = LoadSector(image, sector))
            return result;
        const uint8_t *descriptor = image.sector;
        if (!HasIdentifier(descriptor, "CD001")) {
            // A foreign sector after at least one CD001 descriptor means the set broke off; only
            // at the first sector does it tell what kind of image this is. BEA01 opens UDF's
            // recognition sequence, so an image carrying both file systems, with CD001 first, is
            // still read.
            if (sector > ISO_FIRST_DESCRIPTOR_SECTOR)
                return DISC_IMAGE_NO_PRIMARY;
            return HasIdentifier(descriptor, "BEA01") ? DISC_IMAGE_UDF_ONLY : DISC_IMAGE_NOT_ISO;
        }
        if (descriptor[DESCRIPTOR_TYPE] == DESCRIPTOR_SET_TERMINATOR)
            return DISC_IMAGE_NO_PRIMARY;
        if (descriptor[DESCRIPTOR_TYPE] != PRIMARY_DESCRIPTOR)
            continue;
        image.volumeSectors = LittleEndian(descriptor + VOLUME_SPACE_SIZE, 4);
        const uint8_t *root = descriptor + ROOT_DIRECTORY_RECORD;
        // Extent locations count logical blocks, and the rest of this code uses them as sector
        // numbers, which holds only when the two sizes are equal.
        if (LittleEndian(descriptor + LOGICAL_BLOCK_SIZE, 2) != static_cast<uint32_t>(ISO_SECTOR_BYTES) ||
            root[RECORD_LENGTH] < ROOT_RECORD_BYTES || !ReadRecord(root, ROOT_RECORD_BYTES, image.root) ||
            !image.root.directory)
            return DISC_IMAGE_BAD_VOLUME;
        return CheckIsoExtent(image, image.root);
    }
}

int32_t CheckIsoExtent(const DiscImage &image, const IsoEntry &entry)
{
    const int64_t size = image.source.size;
    // The first test keeps the subtraction from going below zero. For 10000 bytes in 2048-byte
    // sectors, sector 4 is the last allowed and leaves 10000 - 8192 = 1808 bytes. An empty extent
    // may begin exactly at the image's end.
    return entry.firstSector <= size / ISO_SECTOR_BYTES && entry.bytes <= size - entry.firstSector * ISO_SECTOR_BYTES
               ? DISC_IMAGE_READ
               : DISC_IMAGE_OUTSIDE;
}

int32_t BeginIsoDirectory(const DiscImage &image, const IsoEntry &directory, IsoDirectoryWalk &walk)
{
    if (!directory.directory)
        return DISC_IMAGE_NOT_DIRECTORY;
    if (const int32_t result = CheckIsoExtent(image, directory))
        return result;
    // The walk holds only positions, no buffer of its own, so walks of several directories can be
    // interleaved at the cost of reloading sectors.
    walk = {directory.firstSector, directory.bytes, 0};
    return DISC_IMAGE_READ;
}

// Returns one record per call, "." and ".." included, and moves the walk past it. On an error the
// walk stays where it is, so calling again meets the same record.
int32_t ReadIsoDirectoryEntry(DiscImage &image, IsoDirectoryWalk &walk, IsoEntry &entry)
{
    while (walk.at < walk.bytes) {
        const int32_t inSector = static_cast<int32_t>(walk.at % ISO_SECTOR_BYTES);
        if (const int32_t result = LoadSector(image, walk.firstSector + walk.at / ISO_SECTOR_BYTES))
            return result;
        const int32_t length = image.sector[inSector + RECORD_LENGTH];
        // No record begins here: the rest of the sector is padding.
        if (length == 0) {
            // To the start of the next sector: at 2040 of a 2048-byte sector this adds 8. The step
            // is at least one byte, so the loop ends.
            walk.at += ISO_SECTOR_BYTES - inSector;
            continue;
        }
        // The record must end within both the sector and the directory, checked before ReadRecord
        // looks at its fields.
        if (length > ISO_SECTOR_BYTES - inSector || length > walk.bytes - walk.at ||
            !ReadRecord(image.sector + inSector, length, entry))
            return DISC_IMAGE_BAD_RECORD;
        walk.at += length;
        return DISC_IMAGE_READ;
    }
    return DISC_IMAGE_END;
}

// Searches one directory level, not a path, and the first match wins. found doubles as the walk's
// scratch entry, so after any other result it may hold an unrelated record.
int32_t FindIsoEntry(DiscImage &image, const IsoEntry &directory, const char *name, IsoEntry &found)
{
    IsoDirectoryWalk walk;
    int32_t result = BeginIsoDirectory(image, directory, walk);
    while (result == DISC_IMAGE_READ) {
        result = ReadIsoDirectoryEntry(image, walk, found);
        if (result == DISC_IMAGE_READ && SameName(found.name, name))
            return DISC_IMAGE_READ;
    }
    // Running out of records means the name is absent; damage or a failed read keeps its own
    // result, so it is not mistaken for a missing file.
    return result == DISC_IMAGE_END ? DISC_IMAGE_NOT_FOUND : result;
}

// Some texts are whole phrases, others ("is a file, not a directory, in the image") are meant to
// follow a name. They are string literals, not to be freed.
const char *DescribeDiscImageResult(int32_t result)
{
    switch (result) {
    case DISC_IMAGE_READ:
        return "read";
    case DISC_IMAGE_END:
        return "no further directory record";
    case DISC_IMAGE_NOT_ISO:
        return "no ISO 9660 volume descriptor at sector 16";
    case DISC_IMAGE_UDF_ONLY:
        return "UDF-only image: not read";
    case DISC_IMAGE_NO_PRIMARY:
        return "the image's volume descriptors hold no primary volume descriptor";
    case DISC_IMAGE_BAD_VOLUME:
        return "the image's primary volume descriptor is damaged";
    case DISC_IMAGE_BAD_RECORD:
        return "a directory record of the image is damaged";
    case DISC_IMAGE_OUTSIDE:
        return "lies past the image's end";
    case DISC_IMAGE_NOT_DIRECTORY:
        return "is a file, not a directory, in the image";
    case DISC_IMAGE_NOT_FOUND:
        return "not found in the image";
    case DISC_IMAGE_UNREADABLE:
        return "the image cannot be read";
    default:
        return "unknown disc image result";
    }
}
