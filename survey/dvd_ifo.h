// A DVD-Video disc's titles, from its IFO files: the title table of
// VIDEO_TS.IFO, and a title set's chapters and program chains from its
// VTS_nn_0.IFO. Plain functions over the file's bytes, read whole by the
// caller; every count, offset and length is checked against the buffer, so
// any IFO gives a result, never a read outside it.
#ifndef RAVLO_SURVEY_DVD_IFO_H
#define RAVLO_SURVEY_DVD_IFO_H

#include <cstdint>

constexpr int32_t DVD_SECTOR_BYTES = 2048;
constexpr int32_t MAX_DVD_TITLES = 99;         // titles of a disc, and of a title set
constexpr int32_t MAX_DVD_CHAPTERS = 999;      // chapters (parts of a title) of one title
constexpr int32_t MAX_DVD_CELLS = 255;         // cells of one program chain
constexpr int32_t MAX_DVD_TITLE_SET_VOBS = 9;  // VTS_nn_1.VOB .. VTS_nn_9.VOB
// An IFO is a few tables: a larger file is not one.
constexpr int64_t MAX_DVD_IFO_BYTES = 16 << 20;

enum DvdIfoResult : int32_t {
    DVD_IFO_READ = 0,
    DVD_IFO_NOT_VMG,        // no "DVDVIDEO-VMG" at its start
    DVD_IFO_NOT_VTS,        // no "DVDVIDEO-VTS" at its start
    DVD_IFO_TABLE_OUTSIDE,  // a table, or an entry of one, lies past the file's end or its table's
    DVD_IFO_BAD_COUNT,      // a count of titles, chapters, programs or cells out of its range
    DVD_IFO_NO_SUCH_TITLE,  // the title set lists no such title
    DVD_IFO_BAD_CHAPTER,    // a chapter names no program chain or program of its title set
    DVD_IFO_BAD_CELL,       // a program's entry cell, or a cell's sectors, out of order
};

// A cell's or a program chain's playback time as the IFO gives it: binary-coded
// decimal hours, minutes, seconds and frames, the frame rate in the frames
// byte's top bits (1: 25 frames a second, 3: 30000/1001).
struct DvdTime {
    int32_t hours;
    int32_t minutes;
    int32_t seconds;
    int32_t frames;
    int32_t frameRate;  // 1 or 3; 0 or 2 (none named) for a time without frames
};

// The time in milliseconds, its frames at 25 or 29.97 a second.
int64_t DvdTimeMilliseconds(const DvdTime &time);

struct DvdTitleEntry {
    int32_t titleSet;    // VTS_nn: 1..99
    int32_t titleInSet;  // VTS_TTN: its number among its title set's titles
    int32_t chapters;
    int32_t angles;
};

struct DvdTitleTable {
    int32_t titleSets;
    int32_t titleCount;
    DvdTitleEntry titles[MAX_DVD_TITLES];  // the disc's title n is titles[n - 1]
};

// Reads VIDEO_TS.IFO's title table.
int32_t ReadDvdTitleTable(const uint8_t *ifo, int64_t size, DvdTitleTable &table);

// Cell categories: a cell of an angle block is one angle of it.
enum DvdBlockMode : int32_t {
    DVD_NOT_IN_BLOCK = 0,
    DVD_FIRST_IN_BLOCK,
    DVD_IN_BLOCK,
    DVD_LAST_IN_BLOCK,
};

struct DvdCell {
    int32_t blockMode;  // DvdBlockMode
    bool angleBlock;    // the block is an angle block: its cells play in place of each other
    DvdTime playbackTime;
    // Sectors of the title set's title VOBs (VTS_nn_1.VOB onwards, one address
    // space), first and last of the cell, both included.
    int64_t firstSector;
    int64_t lastSector;
    int32_t vobId;  // from the cell position table
    int32_t cellId;
};

struct DvdChapter {
    int32_t program;    // of the title's program chain, from 1
    int32_t firstCell;  // its entry cell, index into the chain's cells
    int32_t cells;      // up to the next chapter's, or the chain's end
};

// One title of a title set: the program chain its first chapter plays in, its
// cells in playback order, and its chapters in that chain.
struct DvdTitleChain {
    int32_t titleInSet;
    int32_t programChain;  // number in the title set's program chain table, from 1
    int32_t programs;
    DvdTime playbackTime;
    int32_t cellCount;
    DvdCell cells[MAX_DVD_CELLS];
    int32_t chapterCount;  // chapters in this chain
    DvdChapter chapters[MAX_DVD_CHAPTERS];
    int32_t chaptersElsewhere;  // the title's chapters in other program chains: not followed
    int32_t angleBlocks;        // angle blocks among the cells: their first angle plays
};

// Reads title titleInSet (from 1) of a title set's VTS_nn_0.IFO.
int32_t ReadDvdTitleChain(const uint8_t *ifo, int64_t size, int32_t titleInSet, DvdTitleChain &chain);

// Whether a cell is played when the first angle is chosen: outside an angle
// block, or the first cell of one.
bool DvdCellPlaysFirstAngle(const DvdCell &cell);

// What a result means, for output.
const char *DescribeDvdIfoResult(int32_t result);

#endif
