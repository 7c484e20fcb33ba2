// A DVD title surveyed as one stream: its played cells in program-chain
// order, each as bytes of its title set's title VOB files (VTS_nn_1.VOB
// onwards, one sector address space), read through the caller's function;
// and figures per chapter from the pictures the survey meets. Plain
// functions over records of fixed size.
#ifndef RAVLO_SURVEY_DVD_TITLE_H
#define RAVLO_SURVEY_DVD_TITLE_H

#include "dvd_ifo.h"
#include "survey.h"

#include <cstdint>

// Where a title's cells lie: in its title set's VOB files, and in its stream.
struct DvdTitleLayout {
    int32_t vobFiles;
    // Each VOB file's first byte in the title set's address space;
    // vobStarts[vobFiles] is the end of the last.
    int64_t vobStarts[MAX_DVD_TITLE_SET_VOBS + 1];
    // Where each cell begins in the title's stream, or would, played.
    int64_t cellOffsets[MAX_DVD_CELLS];
    int64_t titleBytes;  // of its cells played
    int32_t angles;      // in its largest angle block
};

// Lays the chain's cells out over VOB files of vobBytes[0 .. vobFiles)
// bytes. Returns -1, or the index of the first played cell that lies past
// the files' end.
int32_t LayOutDvdTitle(const DvdTitleChain &chain, const int64_t *vobBytes, int32_t vobFiles, DvdTitleLayout &layout);

// The caller's VOB files: reads up to size bytes at offset of the title
// set's file (0: VTS_nn_1.VOB), a range never asked past the file's
// measured end; returns the count, 0 at the file's end, or -1 on an error
// with errno set.
struct DvdVobSource {
    int32_t (*read)(void *context, int32_t file, int64_t offset, uint8_t *bytes, int32_t size);
    void *context;
};

// A title's stream, read cell by cell through its VOB files.
struct DvdTitleStream {
    const DvdTitleChain *chain;
    const DvdTitleLayout *layout;
    DvdVobSource source;
    int32_t cell;          // the cell being read
    int64_t cellDone;      // its bytes read
    int64_t delivered;     // bytes of the title read
    int systemError;       // of the read that failed; 0: none did
    int64_t failedOffset;  // the title's byte where it failed; -1: none did
};

// From the title's first byte, on a layout with every played cell inside
// the VOB files (LayOutDvdTitle returned -1).
void BeginDvdTitleStream(DvdTitleStream &stream, const DvdTitleChain &chain, const DvdTitleLayout &layout,
                         const DvdVobSource &source);

// Reads the next bytes of the title (the context a DvdTitleStream), in the
// shape of a reader's read function: the count, 0 at its end, or -1 on an
// error with errno set. A VOB file that ends before its measured size fails
// with EIO.
int32_t ReadDvdTitleBytes(void *context, uint8_t *buffer, int32_t size);

// A chapter's figures: from the IFO, and from the survey's pictures.
struct DvdChapterFigures {
    DvdChapter chapter;
    int64_t playbackMilliseconds;  // its cells' playback times, as the IFO gives them
    int64_t firstPicture;          // -1: no picture begins in it
    int64_t offset;                // title stream offset of its first picture; -1: none
    int64_t pictures;
    int64_t startTicks;
    int64_t ticks;
    int64_t kindTicks[PICTURE_KIND_COUNT];
    int64_t unlistedTicks;  // past the listed segments: of no kind known
};

struct DvdTitleFigures {
    DvdTitleChain chain;
    DvdTitleLayout layout;
    DvdChapterFigures chapters[MAX_DVD_CHAPTERS];  // chain.chapterCount of them
};

// The chain's chapters as the IFO gives them, no picture placed yet.
void BeginDvdChapters(DvdTitleFigures &figures);

// Places each picture the survey meets in the chapter whose played cells its
// offset in the title's stream lies in (the context a DvdChapterPlacer, for
// a SurveyObserver), and tells the caller's observer of it too.
struct DvdChapterPlacer {
    DvdTitleFigures *figures;
    const SurveyObserver *also;  // null: none
    int32_t chapter;             // the latest picture's
};

void PlaceInDvdChapter(void *context, const SurveyPicture &picture);

// Each chapter's displayed time by kind, from the survey's final segments,
// once its pictures are placed.
void ShareDvdChaptersByKind(DvdTitleFigures &figures, const SurveyRecord &survey);

#endif
