// A title's cells as one stream: a cell is a range of the title set's
// sector address space, which its VOB files cut into one file after
// another, so a read never crosses a file's end; and the chapters its
// pictures fall in.
#include "dvd_title.h"

#include <algorithm>
#include <cerrno>

int32_t LayOutDvdTitle(const DvdTitleChain &chain, const int64_t *vobBytes, int32_t vobFiles, DvdTitleLayout &layout)
{
    layout = DvdTitleLayout{};
    layout.vobFiles = vobFiles;
    layout.angles = 1;
    for (int32_t f = 0; f < vobFiles; f++)
        layout.vobStarts[f + 1] = layout.vobStarts[f] + vobBytes[f];
    int32_t angleCells = 0;
    for (int32_t i = 0; i < chain.cellCount; i++) {
        const DvdCell &cell = chain.cells[i];
        angleCells = cell.angleBlock && cell.blockMode != DVD_FIRST_IN_BLOCK ? angleCells + 1 : 1;
        layout.angles = std::max(layout.angles, angleCells);
        layout.cellOffsets[i] = layout.titleBytes;
        if (!DvdCellPlaysFirstAngle(cell))
            continue;
        const int64_t from = cell.firstSector * DVD_SECTOR_BYTES;
        const int64_t to = (cell.lastSector + 1) * DVD_SECTOR_BYTES;
        if (to > layout.vobStarts[vobFiles])
            return i;
        layout.titleBytes += to - from;
    }
    return -1;
}

void BeginDvdTitleStream(DvdTitleStream &stream, const DvdTitleChain &chain, const DvdTitleLayout &layout,
                         const DvdVobSource &source)
{
    stream = DvdTitleStream{&chain, &layout, source, 0, 0, 0, 0, -1};
}

int32_t ReadDvdTitleBytes(void *context, uint8_t *buffer, int32_t size)
{
    DvdTitleStream &stream = *static_cast<DvdTitleStream *>(context);
    const DvdTitleChain &chain = *stream.chain;
    const int64_t *starts = stream.layout->vobStarts;
    for (; stream.cell < chain.cellCount; stream.cell++, stream.cellDone = 0) {
        const DvdCell &cell = chain.cells[stream.cell];
        const int64_t at = cell.firstSector * DVD_SECTOR_BYTES + stream.cellDone;
        const int64_t to = (cell.lastSector + 1) * DVD_SECTOR_BYTES;
        if (!DvdCellPlaysFirstAngle(cell) || at >= to)
            continue;
        int32_t file = 0;
        while (at >= starts[file + 1])
            file++;
        const int64_t want = std::min({static_cast<int64_t>(size), to - at, starts[file + 1] - at});
        const int32_t got =
            stream.source.read(stream.source.context, file, at - starts[file], buffer, static_cast<int32_t>(want));
        if (got <= 0) {
            // A file shorter than when it was measured is an error too.
            if (got == 0)
                errno = EIO;
            stream.systemError = errno ? errno : EIO;
            stream.failedOffset = stream.delivered;
            return -1;
        }
        stream.cellDone += got;
        stream.delivered += got;
        return got;
    }
    return 0;
}

void BeginDvdChapters(DvdTitleFigures &figures)
{
    const DvdTitleChain &chain = figures.chain;
    for (int32_t i = 0; i < chain.chapterCount; i++) {
        DvdChapterFigures &chapter = figures.chapters[i];
        chapter = DvdChapterFigures{};
        chapter.chapter = chain.chapters[i];
        chapter.firstPicture = -1;
        chapter.offset = -1;
        for (int32_t c = chapter.chapter.firstCell; c < chapter.chapter.firstCell + chapter.chapter.cells; c++)
            if (DvdCellPlaysFirstAngle(chain.cells[c]))
                chapter.playbackMilliseconds += DvdTimeMilliseconds(chain.cells[c].playbackTime);
    }
}

void PlaceInDvdChapter(void *context, const SurveyPicture &picture)
{
    DvdChapterPlacer &placer = *static_cast<DvdChapterPlacer *>(context);
    if (placer.also)
        placer.also->picture(placer.also->context, picture);
    DvdTitleFigures &figures = *placer.figures;
    const int32_t chapters = figures.chain.chapterCount;
    if (chapters == 0)
        return;
    // A chapter begins where its first cell does: played, or where it would be.
    const auto begins = [&figures](int32_t chapter) {
        return figures.layout.cellOffsets[figures.chapters[chapter].chapter.firstCell];
    };
    while (placer.chapter + 1 < chapters && picture.offset >= begins(placer.chapter + 1))
        placer.chapter++;
    DvdChapterFigures &chapter = figures.chapters[placer.chapter];
    if (chapter.pictures++ == 0) {
        chapter.firstPicture = picture.index;
        chapter.offset = picture.offset;
        chapter.startTicks = picture.startTicks;
    }
    chapter.ticks += picture.ticks;
}

// The part of each final segment that a chapter's pictures, consecutive in
// coding order, cover. The displayed time before a picture is known at each
// chapter's and each segment's first. Past the listed segments the kind is
// not known: that part is told apart.
void ShareDvdChaptersByKind(DvdTitleFigures &figures, const SurveyRecord &survey)
{
    const int64_t listedEnd = survey.segmentCount ? survey.segments[survey.segmentCount - 1].startTicks +
                                                        survey.segments[survey.segmentCount - 1].ticks
                                                  : 0;
    for (int32_t c = 0; c < figures.chain.chapterCount; c++) {
        DvdChapterFigures &chapter = figures.chapters[c];
        if (chapter.pictures == 0)
            continue;
        const int64_t from = chapter.startTicks, to = chapter.startTicks + chapter.ticks;
        for (int32_t i = 0; i < survey.segmentCount; i++) {
            const SurveySegment &segment = survey.segments[i];
            const int64_t covered =
                std::min(to, segment.startTicks + segment.ticks) - std::max(from, segment.startTicks);
            if (covered > 0)
                chapter.kindTicks[segment.kind] += covered;
        }
        chapter.unlistedTicks = std::max<int64_t>(0, to - std::max(from, listedEnd));
    }
}
