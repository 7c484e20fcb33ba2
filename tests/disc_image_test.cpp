// The disc image reader on small images built here (tests/disc_image_file.h):
// the volume descriptors it accepts and refuses, the records of a DVD-Video
// image's root and VIDEO_TS directories, and damaged records and extents.
#include "disc_image.h"
#include "disc_image_file.h"
#include "disc_image_invariants.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t SECTOR = 2048;

// The image opened in memory, and its results.
struct OpenImage {
    // Opens a copy of the image, so a test may pass a temporary. The memory source points into
    // that copy, not into the argument, and must be set before OpenDiscImage reads through it.
    explicit OpenImage(const Bytes &bytes)
        : bytes(bytes), memory{this->bytes.data(), static_cast<int64_t>(bytes.size())}
    {
        image->source = MemoryImageSource(memory);
        opened = OpenDiscImage(*image);
    }
    // VIDEO_TS's files' entries: the walk's last result, and the entries.
    int32_t ListVideoTs(std::vector<IsoEntry> &entries)
    {
        IsoEntry folder;
        // Asked for in lower case, though the record says VIDEO_TS: the search must ignore case. A
        // failure here skips the steps below and is returned.
        int32_t result = FindIsoEntry(*image, image->root, "video_ts", folder);
        IsoDirectoryWalk walk;
        if (result == DISC_IMAGE_READ)
            result = BeginIsoDirectory(*image, folder, walk);
        IsoEntry entry;
        // Stops at the first result other than DISC_IMAGE_READ: DISC_IMAGE_END after a whole walk,
        // or the error, with the entries read before it kept.
        while (result == DISC_IMAGE_READ && (result = ReadIsoDirectoryEntry(*image, walk, entry)) == DISC_IMAGE_READ)
            entries.push_back(entry);
        return result;
    }
    // Declared before memory, which takes its address while the members are initialised in this
    // order.
    Bytes bytes;
    MemoryImage memory;
    std::unique_ptr<DiscImage> image = std::make_unique<DiscImage>();
    int32_t opened;
};

std::vector<std::string> Names(const std::vector<IsoEntry> &entries)
{
    std::vector<std::string> names;
    for (const IsoEntry &entry : entries)
        names.emplace_back(entry.name, static_cast<size_t>(entry.nameLength));
    return names;
}

}  // namespace

TEST(DiscImage, ListsVideoTsAsWritten)
{
    OpenImage image(DvdVideoImage());
    ASSERT_EQ(image.opened, DISC_IMAGE_READ);
    EXPECT_EQ(image.image->volumeSectors, IMAGE_FIRST_FILE_SECTOR + 4);
    EXPECT_EQ(image.image->root.firstSector, IMAGE_ROOT_SECTOR);
    std::vector<IsoEntry> entries;
    ASSERT_EQ(image.ListVideoTs(entries), DISC_IMAGE_END);
    // Versions dropped; a directory's own and parent's records named as such.
    EXPECT_EQ(Names(entries), (std::vector<std::string>{".", "..", "VIDEO_TS.IFO", "VTS_01_0.IFO", "VTS_01_1.VOB"}));
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_TRUE(entries[0].directory && entries[1].directory && !entries[2].directory);
    // The two IFOs take sectors 20 and 21, so the VOB starts at 22 and its two sectors end exactly
    // at the image's 24.
    EXPECT_EQ(entries[4].firstSector, IMAGE_FIRST_FILE_SECTOR + 2);
    EXPECT_EQ(entries[4].bytes, 2 * SECTOR);
    EXPECT_FALSE(entries[4].inPieces);
    EXPECT_EQ(CheckIsoExtent(*image.image, entries[4]), DISC_IMAGE_READ);
    EXPECT_EQ(BrokenDiscImageInvariant(image.bytes.data(), static_cast<int64_t>(image.bytes.size())), nullptr);
}

// The checks rely on the order of the records: the five usual ones are entries 0 to 4, the two
// rippers' names 5 and 6, the fillers 7 to 46 and the special shapes 47 to 51.
TEST(DiscImage, RecordsOfEveryShape)
{
    // Names as rippers write them, a record past its sector's room (it
    // begins the next), the extended attribute record's sectors skipped, a
    // file in two extents, an interleaved one, a name of a version alone.
    std::vector<Bytes> videoTs = DvdVideoTsRecords();
    videoTs.push_back(IsoRecord("video_ts.bup", 30, 10));
    videoTs.push_back(IsoRecord("README.", 30, 10));
    for (int i = 0; i < 40; i++)
        videoTs.push_back(IsoRecord("FILLER" + std::to_string(100 + i) + ".TXT;1", 30, 10));
    Bytes attributed = IsoRecord("ATTRIBUTED.IFO;1", 30, 10);
    // Byte 1 is the extended attribute record's length, here two sectors, so the data is expected
    // at 30 + 2 = 32.
    attributed[1] = 2;
    videoTs.push_back(attributed);
    videoTs.push_back(IsoRecord("BIG.VOB;1", 31, 10, ISO_MULTI_EXTENT_FLAG));
    videoTs.push_back(IsoRecord("BIG.VOB;1", 32, 10));
    Bytes interleaved = IsoRecord("WOVEN.VOB;1", 31, 10);
    interleaved[26] = 1;
    videoTs.push_back(interleaved);
    videoTs.push_back(IsoRecord(";1", 30, 10));
    // The records up to FILLER135 take 2026 bytes, so the next, of 48, would end at 2074 and moves
    // to the second sector, behind 22 zero bytes the walk must skip.
    ASSERT_GT(IsoDirectory(videoTs).size(), SECTOR);
    Bytes root = DvdRootRecords().back();
    root[10] = 0;  // VIDEO_TS's size: two sectors
    // The size's little-endian half becomes 00 10 00 00, or 4096; the big-endian half still says
    // 2048, so the test needs the reader to go by the first.
    root[11] = 2 * SECTOR >> 8;
    std::vector<Bytes> rootRecords = DvdRootRecords();
    rootRecords.back() = root;
    Bytes bytes = DvdVideoImage(rootRecords, videoTs);
    // Lengthens the image to 41 sectors, so that sectors 30 to 32 named above lie inside it.
    PutSector(bytes, 40, Bytes(SECTOR, 0));
    OpenImage image(bytes);
    std::vector<IsoEntry> entries;
    ASSERT_EQ(image.ListVideoTs(entries), DISC_IMAGE_END);
    ASSERT_EQ(entries.size(), videoTs.size());
    EXPECT_EQ(Names(entries)[5], "video_ts.bup");
    EXPECT_EQ(Names(entries)[6], "README");
    EXPECT_EQ(Names(entries)[46], "FILLER139.TXT");
    EXPECT_EQ(entries[47].firstSector, 32);
    // Of BIG.VOB's two records just the first has the multi-extent flag, so the second alone does
    // not show that the file is split.
    EXPECT_TRUE(entries[48].inPieces && !entries[49].inPieces && entries[50].inPieces);
    EXPECT_EQ(Names(entries)[51], "");
}

TEST(DiscImage, VolumesReadAndRefused)
{
    const Bytes good = DvdVideoImage();
    const auto with = [&](int64_t sector, const Bytes &descriptor) {
        Bytes image = good;
        PutSector(image, sector, descriptor);
        return image;
    };
    Bytes smallBlocks = good;
    smallBlocks[16 * SECTOR + 128] = 0;
    smallBlocks[16 * SECTOR + 129] = 2;  // 512
    Bytes noRoot = good;
    noRoot[16 * SECTOR + 156] = 0;
    Bytes rootAFile = good;
    rootAFile[16 * SECTOR + 156 + 25] = 0;
    Bytes rootOutside = good;
    rootOutside[16 * SECTOR + 156 + 2] = 200;
    // A supplementary (Joliet) descriptor before the primary one.
    Bytes joliet = with(17, PrimaryVolumeDescriptor(24, DvdRootRecords().front()));
    // Sector 17 now holds the primary descriptor in place of the set's end, so the reader must
    // pass over sector 16's type 2 to find it. Cut to 17 sectors, the same image has no primary
    // one left.
    PutSector(joliet, 16, VolumeDescriptor(2, "CD001"));
    const struct {
        const char *what;
        Bytes image;
        int32_t result;
    } cases[] = {
        {"no descriptor", with(16, Bytes(SECTOR, 0)), DISC_IMAGE_NOT_ISO},
        {"sector 16 cut", Bytes(good.begin(), good.begin() + 16 * SECTOR + 100), DISC_IMAGE_NOT_ISO},
        {"UDF only", with(16, VolumeDescriptor(0, "BEA01")), DISC_IMAGE_UDF_ONLY},
        {"the set ends first", with(16, VolumeDescriptor(255, "CD001")), DISC_IMAGE_NO_PRIMARY},
        {"the set ends at the image's end", Bytes(joliet.begin(), joliet.begin() + 17 * SECTOR), DISC_IMAGE_NO_PRIMARY},
        {"512-byte blocks", smallBlocks, DISC_IMAGE_BAD_VOLUME},
        {"no root record", noRoot, DISC_IMAGE_BAD_VOLUME},
        {"the root a file", rootAFile, DISC_IMAGE_BAD_VOLUME},
        {"the root past the end", rootOutside, DISC_IMAGE_OUTSIDE},
        {"Joliet's first", joliet, DISC_IMAGE_READ},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(OpenImage(c.image).opened, c.result) << c.what;
        EXPECT_EQ(BrokenDiscImageInvariant(c.image.data(), static_cast<int64_t>(c.image.size())), nullptr) << c.what;
    }
}

TEST(DiscImage, DamagedDirectoriesGiveTheirErrors)
{
    // The index counts DvdVideoTsRecords: 2 is VIDEO_TS.IFO and 3 is VTS_01_0.IFO, both 48 bytes
    // long. An identifier length of 40 thus needs 33 + 40 = 73 bytes, more than the record has.
    const auto videoTsWith = [](size_t index, const std::function<void(Bytes &)> &change) {
        std::vector<Bytes> records = DvdVideoTsRecords();
        change(records[index]);
        return DvdVideoImage(DvdRootRecords(), records);
    };
    // Changes the VIDEO_TS record, the root's last. Sector 24 is the first past the end, and a 1
    // in byte 12 adds 65536 to the size, making 67584 bytes against the image's 49152.
    const auto rootWith = [](const std::function<void(Bytes &)> &change) {
        std::vector<Bytes> records = DvdRootRecords();
        change(records.back());
        return DvdVideoImage(records, DvdVideoTsRecords());
    };
    // A record across its sector's end: after records up to 12 bytes before
    // it, one of 48 bytes.
    std::vector<Bytes> full = DvdVideoTsRecords();
    for (int i = 0; i < 38; i++)
        full.push_back(IsoRecord("FILLER" + std::to_string(100 + i) + ".TXT;1", 30, 10));
    // VIDEO_TS of two sectors, so that only its sector's end is crossed.
    std::vector<Bytes> twoSectors = DvdRootRecords();
    twoSectors.back()[11] = 2 * SECTOR >> 8;
    Bytes across = DvdVideoImage(twoSectors, full);
    // The five usual records take 212 bytes and the 38 fillers 48 each, 2036 in all, so the last
    // one starts at 1988. This confirms the layout before the next line plants a length of 48 with
    // 12 bytes left.
    ASSERT_EQ(across[IMAGE_VIDEO_TS_SECTOR * SECTOR + SECTOR - 12 - 48], 48);
    across[IMAGE_VIDEO_TS_SECTOR * SECTOR + SECTOR - 12] = 48;
    const struct {
        const char *what;
        Bytes image;
        int32_t result;  // of listing VIDEO_TS
    } cases[] = {
        {"an identifier past its record", videoTsWith(2, [](Bytes &r) { r[32] = 40; }), DISC_IMAGE_BAD_RECORD},
        {"no identifier", videoTsWith(3, [](Bytes &r) { r[32] = 0; }), DISC_IMAGE_BAD_RECORD},
        {"a record shorter than its fields", videoTsWith(2, [](Bytes &r) { r[0] = 20; }), DISC_IMAGE_BAD_RECORD},
        {"a record across its sector's end", across, DISC_IMAGE_BAD_RECORD},
        {"no VIDEO_TS", rootWith([](Bytes &r) { r[33 + 7] = 'X'; }), DISC_IMAGE_NOT_FOUND},
        {"VIDEO_TS a file", rootWith([](Bytes &r) { r[25] = 0; }), DISC_IMAGE_NOT_DIRECTORY},
        {"VIDEO_TS past the image's end", rootWith([](Bytes &r) { r[2] = 24; }), DISC_IMAGE_OUTSIDE},
        {"VIDEO_TS longer than the image", rootWith([](Bytes &r) { r[12] = 1; }), DISC_IMAGE_OUTSIDE},
    };
    for (const auto &c : cases) {
        OpenImage image(c.image);
        ASSERT_EQ(image.opened, DISC_IMAGE_READ) << c.what;
        std::vector<IsoEntry> entries;
        EXPECT_EQ(image.ListVideoTs(entries), c.result) << c.what;
        EXPECT_EQ(BrokenDiscImageInvariant(c.image.data(), static_cast<int64_t>(c.image.size())), nullptr) << c.what;
    }
}

TEST(DiscImage, ExtentsPastTheEndAreTold)
{
    const Bytes good = DvdVideoImage();
    // Lists VIDEO_TS and checks one entry's extent; an index past the entries gives -1 instead of
    // a read outside the vector.
    const auto checked = [&](const Bytes &image, size_t entry) {
        OpenImage open(image);
        std::vector<IsoEntry> entries;
        EXPECT_EQ(open.ListVideoTs(entries), DISC_IMAGE_END);
        return entry < entries.size() ? CheckIsoExtent(*open.image, entries[entry]) : -1;
    };
    std::vector<Bytes> records = DvdVideoTsRecords();
    // The extent runs from sector 22 for 4097 bytes and ends at 49153, one past the image's 49152.
    records[4] = IsoRecord("VTS_01_1.VOB;1", IMAGE_FIRST_FILE_SECTOR + 2, 2 * SECTOR + 1);
    EXPECT_EQ(checked(DvdVideoImage(DvdRootRecords(), records), 4), DISC_IMAGE_OUTSIDE) << "a byte past";
    // The start is 8796093020160 bytes in, so the sector must be read unsigned and multiplied in
    // 64 bits.
    records[4] = IsoRecord("VTS_01_1.VOB;1", 0xFFFFFFFF, 1);
    EXPECT_EQ(checked(DvdVideoImage(DvdRootRecords(), records), 4), DISC_IMAGE_OUTSIDE) << "the last sector named";
    // Sector 24 is the image's end; with no bytes to read, an extent may begin there.
    records[4] = IsoRecord("VTS_01_1.VOB;1", IMAGE_FIRST_FILE_SECTOR + 4, 0);
    EXPECT_EQ(checked(DvdVideoImage(DvdRootRecords(), records), 4), DISC_IMAGE_READ) << "empty, at the end";
    // An image cut short: the VOB's last sector lost.
    EXPECT_EQ(checked(Bytes(good.begin(), good.end() - SECTOR), 4), DISC_IMAGE_OUTSIDE) << "cut";
    // The unchanged image passes, which ties the failures above to their changes.
    EXPECT_EQ(checked(good, 4), DISC_IMAGE_READ);
}

TEST(DiscImage, AFailedReadIsTold)
{
    const Bytes good = DvdVideoImage();
    const auto failing = [](void *, int64_t, uint8_t *, int32_t) -> int32_t { return -1; };
    DiscImage image{};
    image.source = {failing, nullptr, static_cast<int64_t>(good.size())};
    EXPECT_EQ(OpenDiscImage(image), DISC_IMAGE_UNREADABLE);
    // Reads that fail from VIDEO_TS's sector on.
    struct Failing {
        const Bytes &bytes;
    } context{good};
    // Serves bytes 0 to 38911, sectors 0 to 18, which hold the descriptors and the root directory.
    const auto fromVideoTs = [](void *at, int64_t offset, uint8_t *bytes, int32_t size) -> int32_t {
        if (offset >= IMAGE_VIDEO_TS_SECTOR * SECTOR)
            return -1;
        std::memcpy(bytes, static_cast<Failing *>(at)->bytes.data() + offset, static_cast<size_t>(size));
        return size;
    };
    image.source = {fromVideoTs, &context, static_cast<int64_t>(good.size())};
    ASSERT_EQ(OpenDiscImage(image), DISC_IMAGE_READ);
    IsoEntry folder, entry;
    ASSERT_EQ(FindIsoEntry(image, image.root, "VIDEO_TS", folder), DISC_IMAGE_READ);
    IsoDirectoryWalk walk;
    // Beginning the walk must succeed, as the failing sector is first needed for the record below.
    ASSERT_EQ(BeginIsoDirectory(image, folder, walk), DISC_IMAGE_READ);
    EXPECT_EQ(ReadIsoDirectoryEntry(image, walk, entry), DISC_IMAGE_UNREADABLE);
}

TEST(DiscImage, EveryCutGivesADefinedResult)
{
    const Bytes good = DvdVideoImage();
    // 97 shares no factor with 2048, so the cuts fall at changing places within sectors; 0, the
    // empty image, is included, and the largest cut is 49082 of 49152 bytes.
    for (size_t size = 0; size <= good.size(); size += 97) {
        const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
        const char *broken = BrokenDiscImageInvariant(cut.data(), static_cast<int64_t>(cut.size()));
        ASSERT_EQ(broken, nullptr) << size << " bytes: " << broken;
    }
}
