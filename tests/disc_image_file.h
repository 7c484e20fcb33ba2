// Small ISO 9660 disc images, laid out as genisoimage -dvd-video lays out a
// DVD-Video disc, for the disc image reader's unit tests and the fuzzer's
// seeds: the volume descriptors from sector 16, the root directory, the
// VIDEO_TS directory and its files, each placed at its sector.
#ifndef RAVLO_TESTS_DISC_IMAGE_FILE_H
#define RAVLO_TESTS_DISC_IMAGE_FILE_H

#include "fixture.h"

#include <string>
#include <utility>
#include <vector>

constexpr uint8_t ISO_DIRECTORY_FLAG = 0x02;
constexpr uint8_t ISO_MULTI_EXTENT_FLAG = 0x80;
constexpr int64_t IMAGE_ROOT_SECTOR = 18;
constexpr int64_t IMAGE_VIDEO_TS_SECTOR = 19;
constexpr int64_t IMAGE_FIRST_FILE_SECTOR = 20;

// A directory record: name "\0" for a directory's own record, "\1" for its
// parent's. Its identifier length is record[32].
Bytes IsoRecord(const std::string &name, uint32_t sector, uint32_t bytes, uint8_t flags = 0);

// A volume descriptor of a type and a five-letter identifier; the primary
// one also holds the volume's size in sectors and the root's record.
Bytes VolumeDescriptor(uint8_t type, const char *identifier);
Bytes PrimaryVolumeDescriptor(uint32_t volumeSectors, const Bytes &rootRecord);

// A directory's records packed as ISO 9660 packs them: a record that would
// cross a sector's end begins the next sector. Whole sectors.
Bytes IsoDirectory(const std::vector<Bytes> &records);

// Writes bytes at a sector of the image, which grows to hold them.
void PutSector(Bytes &image, int64_t sector, const Bytes &bytes);

// The root's records (its own, its parent's, VIDEO_TS) and VIDEO_TS's
// (its own, its parent's, VIDEO_TS.IFO;1, VTS_01_0.IFO;1 and
// VTS_01_1.VOB;1, a sector each from IMAGE_FIRST_FILE_SECTOR, the VOB two).
std::vector<Bytes> DvdRootRecords();
std::vector<Bytes> DvdVideoTsRecords();

// The image of those directories (or others given): its descriptors, the
// root at IMAGE_ROOT_SECTOR, VIDEO_TS at IMAGE_VIDEO_TS_SECTOR, the files'
// sectors (of 'V' bytes).
Bytes DvdVideoImage(const std::vector<Bytes> &root = DvdRootRecords(),
                    const std::vector<Bytes> &videoTs = DvdVideoTsRecords());

// Images for the disc image fuzzer, from sector 16 on (it reads sectors 0
// to 15 as zeros).
std::vector<std::pair<std::string, Bytes>> DiscImageSeeds();

#endif
