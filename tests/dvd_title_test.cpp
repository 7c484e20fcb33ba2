// A DVD title as one stream, on a title set laid out here: two VOB files,
// cells out of sector order, one across the files' seam, an angle block,
// and a chapter no picture begins in. Every expected offset and byte comes
// from the layout drawn below.
#include "dvd_title.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

// The title set's address space, a sector a column:
//   sector  0 1 2 3 4 | 5 6 7 8
//   file    VTS_01_1  | VTS_01_2
//   cell    2 2 4 1 1 | 1 0 0 3
// Played in chain order: cell 0, cell 1 (across the seam), cell 2 (the
// first angle of a block), cell 3 (its second angle, not played), cell 4.
constexpr int64_t SECTOR = DVD_SECTOR_BYTES;
const int64_t VOB_BYTES[] = {5 * SECTOR, 4 * SECTOR};

DvdCell Cell(int64_t first, int64_t last, int32_t seconds, int32_t frames, int32_t blockMode = DVD_NOT_IN_BLOCK)
{
    DvdCell cell{};
    cell.blockMode = blockMode;
    cell.angleBlock = blockMode != DVD_NOT_IN_BLOCK;
    cell.playbackTime = {0, 0, seconds, frames, 1};  // 25 frames a second: a frame is 40 ms
    cell.firstSector = first;
    cell.lastSector = last;
    return cell;
}

std::unique_ptr<DvdTitleFigures> Title()
{
    auto figures = std::make_unique<DvdTitleFigures>();
    DvdTitleChain &chain = figures->chain;
    const DvdCell cells[] = {Cell(6, 7, 1, 0), Cell(3, 5, 2, 0), Cell(0, 1, 4, 0, DVD_FIRST_IN_BLOCK),
                             Cell(8, 8, 7, 0, DVD_LAST_IN_BLOCK), Cell(2, 2, 0, 12)};
    chain.cellCount = 5;
    std::copy(std::begin(cells), std::end(cells), chain.cells);
    // Chapter 2 holds the angle block; chapter 3 begins at the last cell.
    const DvdChapter chapters[] = {{1, 0, 2}, {2, 2, 2}, {3, 4, 1}};
    chain.chapterCount = 3;
    std::copy(std::begin(chapters), std::end(chapters), chain.chapters);
    return figures;
}

// The played cells' bytes, as pieces of the two files: cell 0, cell 1 to
// the seam and past it, cell 2, cell 4.
struct Piece {
    int32_t file;
    int64_t offset, length;
};
const Piece PIECES[] = {
    {1, 1 * SECTOR, 2 * SECTOR}, {0, 3 * SECTOR, 2 * SECTOR}, {1, 0, SECTOR},
    {0, 0, 2 * SECTOR},          {0, 2 * SECTOR, SECTOR},
};

uint8_t ByteAt(int32_t file, int64_t offset)
{
    return static_cast<uint8_t>(file * 131 + offset * 7 + offset / SECTOR * 29);
}

// The VOB files in memory, each cut to its length, refusing any read that
// crosses its measured end.
struct MemoryVobs {
    int64_t lengths[2] = {VOB_BYTES[0], VOB_BYTES[1]};
    int32_t failingFile = -1;  // its reads fail with EACCES
    bool crossedEnd = false;
};

int32_t ReadMemory(void *context, int32_t file, int64_t offset, uint8_t *bytes, int32_t size)
{
    MemoryVobs &vobs = *static_cast<MemoryVobs *>(context);
    if (offset + size > VOB_BYTES[file])
        vobs.crossedEnd = true;
    if (file == vobs.failingFile) {
        errno = EACCES;
        return -1;
    }
    int32_t got = 0;
    for (; got < size && offset + got < vobs.lengths[file]; got++)
        bytes[got] = ByteAt(file, offset + got);
    // A read at a file's end leaves errno as it was: stale, from some
    // earlier call.
    if (got == 0)
        errno = ENOENT;
    return got;
}

TEST(DvdTitle, LaysCellsOutInChainOrder)
{
    const auto title = Title();
    DvdTitleLayout layout;
    ASSERT_EQ(LayOutDvdTitle(title->chain, VOB_BYTES, 2, layout), -1);
    EXPECT_EQ(layout.vobFiles, 2);
    EXPECT_EQ(layout.vobStarts[1], 5 * SECTOR);
    EXPECT_EQ(layout.vobStarts[2], 9 * SECTOR);
    // Cell 3 is not played: it stands where cell 4 begins.
    const int64_t offsets[] = {0, 2 * SECTOR, 5 * SECTOR, 7 * SECTOR, 7 * SECTOR};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(layout.cellOffsets[i], offsets[i]) << "cell " << i;
    EXPECT_EQ(layout.titleBytes, 8 * SECTOR);
    EXPECT_EQ(layout.angles, 2);
}

TEST(DvdTitle, FindsTheFirstPlayedCellPastTheFiles)
{
    const struct {
        std::vector<int64_t> vobBytes;
        int32_t cell;
    } cases[] = {
        {{5 * SECTOR, 4 * SECTOR}, -1},
        {{5 * SECTOR, 3 * SECTOR}, -1},          // only cell 3 lies past the end: not played
        {{5 * SECTOR, 3 * SECTOR - 1}, 0},       // cell 0's last byte is missing
        {{5 * SECTOR}, 0},                       // cells 0 and 1 lie in the missing file
        {{3 * SECTOR, 5 * SECTOR, SECTOR}, -1},  // the same address space, cut elsewhere
        {{}, 0},
    };
    const auto title = Title();
    for (const auto &c : cases) {
        DvdTitleLayout layout;
        EXPECT_EQ(LayOutDvdTitle(title->chain, c.vobBytes.data(), static_cast<int32_t>(c.vobBytes.size()), layout),
                  c.cell)
            << c.vobBytes.size() << " files";
    }
}

std::vector<uint8_t> ExpectedStream()
{
    std::vector<uint8_t> bytes;
    for (const Piece &piece : PIECES)
        for (int64_t i = 0; i < piece.length; i++)
            bytes.push_back(ByteAt(piece.file, piece.offset + i));
    return bytes;
}

TEST(DvdTitle, StreamsThePlayedCellsWithoutCrossingAFileEnd)
{
    const auto title = Title();
    ASSERT_EQ(LayOutDvdTitle(title->chain, VOB_BYTES, 2, title->layout), -1);
    for (int32_t size : {1, 1000, 3 * DVD_SECTOR_BYTES, 1 << 20}) {
        MemoryVobs vobs;
        DvdTitleStream stream;
        BeginDvdTitleStream(stream, title->chain, title->layout, {ReadMemory, &vobs});
        std::vector<uint8_t> read, buffer(static_cast<size_t>(size));
        std::vector<int32_t> counts;
        for (int32_t got; (got = ReadDvdTitleBytes(&stream, buffer.data(), size)) > 0;) {
            read.insert(read.end(), buffer.begin(), buffer.begin() + got);
            counts.push_back(got);
        }
        EXPECT_EQ(read, ExpectedStream()) << size;
        EXPECT_FALSE(vobs.crossedEnd) << size;
        EXPECT_EQ(stream.systemError, 0) << size;
        EXPECT_EQ(stream.delivered, 8 * SECTOR) << size;
        // A read large enough takes a piece whole.
        if (size == 1 << 20) {
            EXPECT_EQ(counts, (std::vector<int32_t>{2 * SECTOR, 2 * SECTOR, SECTOR, 2 * SECTOR, SECTOR}));
        }
    }
}

TEST(DvdTitle, StreamFailsWhereAFileFails)
{
    const auto title = Title();
    ASSERT_EQ(LayOutDvdTitle(title->chain, VOB_BYTES, 2, title->layout), -1);
    const struct {
        int64_t secondFileLength;
        int32_t failingFile;
        int error;
        int64_t failedOffset;
    } cases[] = {
        // Shorter than measured: cell 0, from the second file's second
        // sector, ends before its first byte or 1000 bytes in.
        {1000, -1, EIO, 0},
        {SECTOR + 1000, -1, EIO, 1000},
        // Unreadable: cell 1's first bytes are the first of the first file.
        {VOB_BYTES[1], 0, EACCES, 2 * SECTOR},
        {VOB_BYTES[1], 1, EACCES, 0},
    };
    for (const auto &c : cases) {
        MemoryVobs vobs;
        vobs.lengths[1] = c.secondFileLength;
        vobs.failingFile = c.failingFile;
        DvdTitleStream stream;
        BeginDvdTitleStream(stream, title->chain, title->layout, {ReadMemory, &vobs});
        uint8_t buffer[4096];
        int32_t got;
        while ((got = ReadDvdTitleBytes(&stream, buffer, sizeof buffer)) > 0) {
        }
        EXPECT_EQ(got, -1) << c.failedOffset;
        EXPECT_EQ(stream.systemError, c.error) << c.failedOffset;
        EXPECT_EQ(stream.failedOffset, c.failedOffset);
    }
}

SurveyPicture Picture(int64_t index, int64_t offset)
{
    constexpr int64_t FRAME = DISPLAY_TICKS_PER_SECOND / 25;
    SurveyPicture picture{};
    picture.index = index;
    picture.offset = offset;
    picture.ticks = FRAME;
    picture.startTicks = index * FRAME;
    return picture;
}

void CountPicture(void *context, const SurveyPicture &picture)
{
    static_cast<std::vector<int64_t> *>(context)->push_back(picture.index);
}

TEST(DvdTitle, PlacesPicturesInTheChaptersTheirOffsetsLieIn)
{
    constexpr int64_t FRAME = DISPLAY_TICKS_PER_SECOND / 25;
    const auto title = Title();
    ASSERT_EQ(LayOutDvdTitle(title->chain, VOB_BYTES, 2, title->layout), -1);
    BeginDvdChapters(*title);
    std::vector<int64_t> told;
    const SurveyObserver also{CountPicture, &told};
    DvdChapterPlacer placer{title.get(), &also, 0};
    // Chapters begin at bytes 0, 5 sectors (cell 2) and 7 sectors (cell 4):
    // the third picture is chapter 1's last byte's, the fourth chapter 3's
    // first; none begins in chapter 2.
    for (const SurveyPicture &picture :
         {Picture(0, 100), Picture(1, 5000), Picture(2, 5 * SECTOR - 1), Picture(3, 7 * SECTOR), Picture(4, 15000)})
        PlaceInDvdChapter(&placer, picture);
    EXPECT_EQ(told, (std::vector<int64_t>{0, 1, 2, 3, 4}));
    // A title of no chapters still tells the caller's observer.
    const auto unchaptered = Title();
    unchaptered->chain.chapterCount = 0;
    DvdChapterPlacer none{unchaptered.get(), &also, 0};
    PlaceInDvdChapter(&none, Picture(5, 100));
    EXPECT_EQ(told.back(), 5);
    // Film for two frames, then interlaced for two; the fifth frame lies
    // past the segments listed.
    SurveyRecord survey{};
    survey.segmentCount = 2;
    survey.segments[0] = {KIND_SOFT_PULLDOWN, 0, 100, 2, 4, 2 * FRAME, 0, -1};
    survey.segments[1] = {KIND_INTERLACED, 2, 5 * SECTOR - 1, 2, 4, 2 * FRAME, 2 * FRAME, -1};
    ShareDvdChaptersByKind(*title, survey);

    const struct {
        int64_t milliseconds, pictures, firstPicture, offset, startTicks, ticks;
        int64_t kindTicks[PICTURE_KIND_COUNT];
        int64_t unlistedTicks;
    } chapters[] = {
        {3000, 3, 0, 100, 0, 3 * FRAME, {2 * FRAME, 0, FRAME}, 0},
        {4000, 0, -1, -1, 0, 0, {0, 0, 0}, 0},  // cell 3's 7 s are another angle's
        {480, 2, 3, 7 * SECTOR, 3 * FRAME, 2 * FRAME, {0, 0, FRAME}, FRAME},
    };
    for (int i = 0; i < 3; i++) {
        const DvdChapterFigures &got = title->chapters[i];
        const auto &want = chapters[i];
        EXPECT_EQ(got.chapter.program, i + 1);
        EXPECT_EQ(got.playbackMilliseconds, want.milliseconds) << "chapter " << i + 1;
        EXPECT_EQ(got.pictures, want.pictures) << "chapter " << i + 1;
        EXPECT_EQ(got.firstPicture, want.firstPicture) << "chapter " << i + 1;
        EXPECT_EQ(got.offset, want.offset) << "chapter " << i + 1;
        EXPECT_EQ(got.startTicks, want.startTicks) << "chapter " << i + 1;
        EXPECT_EQ(got.ticks, want.ticks) << "chapter " << i + 1;
        for (int kind = 0; kind < PICTURE_KIND_COUNT; kind++)
            EXPECT_EQ(got.kindTicks[kind], want.kindTicks[kind]) << "chapter " << i + 1 << " kind " << kind;
        EXPECT_EQ(got.unlistedTicks, want.unlistedTicks) << "chapter " << i + 1;
    }
}

}  // namespace
