/*
 * Builds ISO 9660 images in memory from the bottom up: directory records are byte strings, packed
 * into whole-sector directories, which are then written into an image at fixed sectors. The root's
 * own record serves twice, in the root directory and inside the primary volume descriptor, so that
 * a reader can go from sector 16 to the root and on to VIDEO_TS. Later writes to an image replace
 * earlier ones, so their order matters.
 */
#include "disc_image_file.h"

#include <cstring>

namespace {

constexpr size_t SECTOR = 2048;

// Writes value low byte first at offset, then high byte first in the four bytes after it: 20
// becomes 14 00 00 00 00 00 00 14 in hexadecimal.
void PutBothEndian32(Bytes &at, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; i++) {
        at[offset + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
        at[offset + 7 - static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
    }
}

}  // namespace

Bytes IsoRecord(const std::string &name, uint32_t sector, uint32_t bytes, uint8_t flags)
{
    // Even length: a pad byte after an identifier of even length.
    Bytes record(33 + name.size() + (name.size() % 2 == 0 ? 1 : 0), 0);
    // The length is one byte, so a name may have at most 221 characters: 222 would make a record
    // of 256 bytes and a stored length of 0.
    record[0] = static_cast<uint8_t>(record.size());
    PutBothEndian32(record, 2, sector);
    PutBothEndian32(record, 10, bytes);
    record[25] = flags;
    record[28] = 1;  // volume sequence number, both byte orders
    record[31] = 1;
    record[32] = static_cast<uint8_t>(name.size());
    std::memcpy(record.data() + 33, name.data(), name.size());
    return record;
}

Bytes VolumeDescriptor(uint8_t type, const char *identifier)
{
    Bytes descriptor(SECTOR, 0);
    descriptor[0] = type;
    std::memcpy(descriptor.data() + 1, identifier, 5);
    descriptor[6] = 1;
    return descriptor;
}

Bytes PrimaryVolumeDescriptor(uint32_t volumeSectors, const Bytes &rootRecord)
{
    Bytes descriptor = VolumeDescriptor(1, "CD001");
    PutBothEndian32(descriptor, 80, volumeSectors);
    descriptor[128] = SECTOR & 0xFF;  // logical block size, little-endian then big-endian
    descriptor[129] = SECTOR >> 8;
    descriptor[130] = SECTOR >> 8;
    descriptor[131] = SECTOR & 0xFF;
    // The room here is 34 bytes, just what a record with a one-character name takes; a longer
    // record is cut.
    std::memcpy(descriptor.data() + 156, rootRecord.data(), std::min<size_t>(rootRecord.size(), 34));
    return descriptor;
}

Bytes IsoDirectory(const std::vector<Bytes> &records)
{
    Bytes directory;
    for (const Bytes &record : records) {
        const size_t used = directory.size() % SECTOR;
        // A record that ends exactly at the sector's end stays, and a sector already full needs no
        // padding, since used is then 0.
        if (used && used + record.size() > SECTOR)
            directory.resize(directory.size() + SECTOR - used, 0);
        directory.insert(directory.end(), record.begin(), record.end());
    }
    // Rounds up, so 212 bytes of records become 2048; no records give no sectors.
    directory.resize((directory.size() + SECTOR - 1) / SECTOR * SECTOR, 0);
    return directory;
}

void PutSector(Bytes &image, int64_t sector, const Bytes &bytes)
{
    // A gap before the sector fills with zeros, and bytes already beyond the written range are
    // kept.
    const size_t at = static_cast<size_t>(sector) * SECTOR;
    if (image.size() < at + bytes.size())
        image.resize(at + bytes.size(), 0);
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
}

std::vector<Bytes> DvdRootRecords()
{
    // Built by count, as a literal "\0" would give an empty string. The root's parent is the root
    // itself.
    return {IsoRecord(std::string(1, '\0'), IMAGE_ROOT_SECTOR, SECTOR, ISO_DIRECTORY_FLAG),
            IsoRecord(std::string(1, '\1'), IMAGE_ROOT_SECTOR, SECTOR, ISO_DIRECTORY_FLAG),
            IsoRecord("VIDEO_TS", IMAGE_VIDEO_TS_SECTOR, SECTOR, ISO_DIRECTORY_FLAG)};
}

std::vector<Bytes> DvdVideoTsRecords()
{
    const uint32_t first = IMAGE_FIRST_FILE_SECTOR;
    return {IsoRecord(std::string(1, '\0'), IMAGE_VIDEO_TS_SECTOR, SECTOR, ISO_DIRECTORY_FLAG),
            IsoRecord(std::string(1, '\1'), IMAGE_ROOT_SECTOR, SECTOR, ISO_DIRECTORY_FLAG),
            IsoRecord("VIDEO_TS.IFO;1", first, SECTOR), IsoRecord("VTS_01_0.IFO;1", first + 1, SECTOR),
            IsoRecord("VTS_01_1.VOB;1", first + 2, 2 * SECTOR)};
}

Bytes DvdVideoImage(const std::vector<Bytes> &root, const std::vector<Bytes> &videoTs)
{
    Bytes image;
    const int64_t sectors = IMAGE_FIRST_FILE_SECTOR + 4;
    PutSector(image, 16, PrimaryVolumeDescriptor(static_cast<uint32_t>(sectors), root.front()));
    PutSector(image, 17, VolumeDescriptor(255, "CD001"));
    // The files first: a directory of more sectors takes their place.
    PutSector(image, IMAGE_FIRST_FILE_SECTOR, Bytes(4 * SECTOR, 'V'));
    PutSector(image, IMAGE_ROOT_SECTOR, IsoDirectory(root));
    PutSector(image, IMAGE_VIDEO_TS_SECTOR, IsoDirectory(videoTs));
    return image;
}

std::vector<std::pair<std::string, Bytes>> DiscImageSeeds()
{
    const Bytes image = DvdVideoImage();
    const Bytes fromDescriptors(image.begin() + 16 * SECTOR, image.end());
    return {{"disc-image-dvd-video", fromDescriptors},
            {"disc-image-udf-only",
             Concat({VolumeDescriptor(0, "BEA01"), VolumeDescriptor(0, "NSR02"), VolumeDescriptor(0, "TEA01")})}};
}
