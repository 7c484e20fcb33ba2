// The IFO tables a title's stream is found by. Every field is read through
// ReadIfo, which refuses a read past the end of the file or of the table it
// belongs to; tables are located by sector (the file's header) or by byte
// offset from their own start (their entries).
#include "dvd_ifo.h"

#include <cstring>

namespace {

// A table: where its bytes lie in the file.
struct IfoTable {
    // The start of the whole file, not of the table. ReadIfo adds begin to each offset, so a table
    // within a table is opened by moving begin alone. The bytes stay the caller's.
    const uint8_t *ifo;
    int64_t begin;
    int64_t end;  // one past its last byte, at most the file's size
};

// Reads a big-endian field of one to four bytes, at counted from the table's start. value is
// untouched on failure, so callers must test the result before using it.
bool ReadIfo(const IfoTable &table, int64_t at, int32_t bytes, uint32_t &value)
{
    // Subtracting on the right keeps the test free of overflow. A table shorter than the field
    // makes that side negative, which refuses every at from 0 up.
    if (at < 0 || at > table.end - table.begin - bytes)
        return false;
    value = 0;
    for (int32_t i = 0; i < bytes; i++)
        value = value << 8 | table.ifo[table.begin + at + i];
    return true;
}

// The table whose sector a file header field at `at` names, with its end
// as its header's end address gives it (the offset of its last byte).
int32_t OpenSectorTable(const uint8_t *ifo, int64_t size, int64_t at, IfoTable &table)
{
    const IfoTable file{ifo, 0, size};
    // Sector 0 holds the file's own header, so a zero field names no table.
    uint32_t sector, last;
    if (!ReadIfo(file, at, 4, sector) || sector == 0)
        return DVD_IFO_TABLE_OUTSIDE;
    // Widened before multiplying: a 32-bit sector number times 2048 does not fit in 32 bits.
    const int64_t begin = static_cast<int64_t>(sector) * DVD_SECTOR_BYTES;
    // The table's end is not known yet, so its header is read against the file's end. With sector
    // 2 and a last byte offset of 99, the table runs from 4096 to 4196, the end exclusive.
    const IfoTable header{ifo, begin, size};
    if (begin >= size || !ReadIfo(header, 4, 4, last) || begin + last >= size)
        return DVD_IFO_TABLE_OUTSIDE;
    table = {ifo, begin, begin + last + 1};
    return DVD_IFO_READ;
}

bool HasIdentifier(const uint8_t *ifo, int64_t size, const char *identifier)
{
    const int64_t length = static_cast<int64_t>(std::strlen(identifier));
    return size >= length && std::memcmp(ifo, identifier, static_cast<size_t>(length)) == 0;
}

// One decimal digit to each half of the byte: 0x59 gives 5 * 10 + 9 = 59.
int32_t FromBcd(uint32_t byte)
{
    return static_cast<int32_t>((byte >> 4) * 10 + (byte & 0x0F));
}

bool ReadTime(const IfoTable &table, int64_t at, DvdTime &time)
{
    uint32_t bcd;
    if (!ReadIfo(table, at, 4, bcd))
        return false;
    time.hours = FromBcd(bcd >> 24);
    time.minutes = FromBcd(bcd >> 16 & 0xFF);
    time.seconds = FromBcd(bcd >> 8 & 0xFF);
    // The last byte shares its bits: the low six are the frames in BCD, the top two the rate. 0xD2
    // is rate 3 and 12 frames.
    time.frames = FromBcd(bcd & 0x3F);
    time.frameRate = static_cast<int32_t>(bcd >> 6 & 3);
    return true;
}

// The fixed part of a program chain, up to its four table offsets.
constexpr int64_t PGC_HEADER_BYTES = 0xEC;
constexpr int32_t CELL_PLAYBACK_BYTES = 24;
constexpr int32_t CELL_POSITION_BYTES = 4;

// Fills chain.cells from two parallel tables, both placed by 16-bit offsets from the chain's own
// start. count comes from a one-byte field, so it cannot pass MAX_DVD_CELLS. On failure the cells
// before the bad one stay filled.
int32_t ReadCells(const IfoTable &pgc, int32_t count, DvdTitleChain &chain)
{
    uint32_t playbackAt, positionAt;
    if (!ReadIfo(pgc, 0xE8, 2, playbackAt) || !ReadIfo(pgc, 0xEA, 2, positionAt))
        return DVD_IFO_TABLE_OUTSIDE;
    for (int32_t i = 0; i < count; i++) {
        const int64_t at = playbackAt + static_cast<int64_t>(i) * CELL_PLAYBACK_BYTES;
        const int64_t position = positionAt + static_cast<int64_t>(i) * CELL_POSITION_BYTES;
        DvdCell &cell = chain.cells[i];
        uint32_t category, first, last, vobId, cellId;
        if (!ReadIfo(pgc, at, 1, category) || !ReadTime(pgc, at + 4, cell.playbackTime) ||
            !ReadIfo(pgc, at + 8, 4, first) || !ReadIfo(pgc, at + 20, 4, last) || !ReadIfo(pgc, position, 2, vobId) ||
            !ReadIfo(pgc, position + 3, 1, cellId))
            return DVD_IFO_TABLE_OUTSIDE;
        // Both sectors belong to the cell, so equal values are a cell of one sector.
        if (first > last)
            return DVD_IFO_BAD_CELL;
        // The top two bits are the block mode and the next two the block type, 1 being an angle
        // block. 0x50 is the first cell of an angle block, 0x90 one inside it, 0xD0 its last.
        cell.blockMode = static_cast<int32_t>(category >> 6);
        cell.angleBlock = (category >> 4 & 3) == 1;
        cell.firstSector = first;
        cell.lastSector = last;
        cell.vobId = static_cast<int32_t>(vobId);
        cell.cellId = static_cast<int32_t>(cellId);
        // Counting first cells alone counts a block once, however many angles it has.
        if (cell.angleBlock && cell.blockMode == DVD_FIRST_IN_BLOCK)
            chain.angleBlocks++;
    }
    return DVD_IFO_READ;
}

// The program chain numbered number (from 1) in the title set's table: its
// programs' entry cells and its cells.
int32_t ReadProgramChain(const IfoTable &pgcit, int32_t number, DvdTitleChain &chain, uint8_t entryCells[MAX_DVD_CELLS])
{
    uint32_t chains, offset;
    if (!ReadIfo(pgcit, 0, 2, chains))
        return DVD_IFO_TABLE_OUTSIDE;
    // The number comes from a chapter's entry, so one outside the table is reported as a bad
    // chapter.
    if (number < 1 || static_cast<uint32_t>(number) > chains)
        return DVD_IFO_BAD_CHAPTER;
    // Entries of 8 bytes follow an 8-byte header, with the chain's offset in their second half:
    // chain 2's offset is read at 8 + 8 + 4 = 20.
    if (!ReadIfo(pgcit, 8 + 8 * static_cast<int64_t>(number - 1) + 4, 4, offset))
        return DVD_IFO_TABLE_OUTSIDE;
    if (offset > pgcit.end - pgcit.begin - PGC_HEADER_BYTES)
        return DVD_IFO_TABLE_OUTSIDE;
    // The chain is given no length of its own, so its reads are bounded by the end of the table
    // that holds it.
    const IfoTable pgc{pgcit.ifo, pgcit.begin + offset, pgcit.end};
    uint32_t programs, cells, mapAt;
    if (!ReadIfo(pgc, 2, 1, programs) || !ReadIfo(pgc, 3, 1, cells) || !ReadTime(pgc, 4, chain.playbackTime) ||
        !ReadIfo(pgc, 0xE6, 2, mapAt))
        return DVD_IFO_TABLE_OUTSIDE;
    // Both counts are single bytes, so programs <= cells also keeps the map within entryCells.
    if (programs == 0 || cells == 0 || programs > cells)
        return DVD_IFO_BAD_COUNT;
    chain.programChain = number;
    chain.programs = static_cast<int32_t>(programs);
    chain.cellCount = static_cast<int32_t>(cells);
    for (uint32_t i = 0; i < programs; i++) {
        uint32_t entry;
        if (!ReadIfo(pgc, mapAt + i, 1, entry))
            return DVD_IFO_TABLE_OUTSIDE;
        // Entry cells must rise strictly, so every program owns at least one cell.
        // ReadDvdTitleChain relies on this when it takes chapter lengths as differences.
        if (entry < 1 || entry > cells || (i > 0 && entry <= entryCells[i - 1]))
            return DVD_IFO_BAD_CELL;
        entryCells[i] = static_cast<uint8_t>(entry);
    }
    return ReadCells(pgc, chain.cellCount, chain);
}

}  // namespace

int64_t DvdTimeMilliseconds(const DvdTime &time)
{
    const int64_t whole = ((time.hours * 60 + time.minutes) * 60 + static_cast<int64_t>(time.seconds)) * 1000;
    if (time.frameRate == 1)
        return whole + time.frames * 40;
    // Integer division drops the fraction: 15 frames give 1500000 / 2997 = 500 ms.
    if (time.frameRate == 3)
        return whole + time.frames * 100000 / 2997;
    return whole;
}

// The counts are stored before the entries are checked, so after a failure titleCount may cover
// entries still zero. Use the table only when the result is DVD_IFO_READ.
int32_t ReadDvdTitleTable(const uint8_t *ifo, int64_t size, DvdTitleTable &table)
{
    table = DvdTitleTable{};
    if (!HasIdentifier(ifo, size, "DVDVIDEO-VMG"))
        return DVD_IFO_NOT_VMG;
    uint32_t titleSets, titles;
    if (!ReadIfo({ifo, 0, size}, 0x3E, 2, titleSets))
        return DVD_IFO_TABLE_OUTSIDE;
    IfoTable srpt;
    // DVD_IFO_READ is 0, so any non-zero result is a failure to hand on.
    if (const int32_t result = OpenSectorTable(ifo, size, 0xC4, srpt))
        return result;
    if (!ReadIfo(srpt, 0, 2, titles))
        return DVD_IFO_TABLE_OUTSIDE;
    // The limit on titles is what keeps the loop below inside table.titles.
    if (titles == 0 || titles > MAX_DVD_TITLES || titleSets == 0 || titleSets > MAX_DVD_TITLES)
        return DVD_IFO_BAD_COUNT;
    table.titleSets = static_cast<int32_t>(titleSets);
    table.titleCount = static_cast<int32_t>(titles);
    for (int32_t i = 0; i < table.titleCount; i++) {
        // Entries of 12 bytes follow an 8-byte header: title 3 starts at 32, with its angles at
        // 33, chapters at 34, title set at 38 and number in that set at 39.
        const int64_t at = 8 + 12 * static_cast<int64_t>(i);
        uint32_t angles, chapters, set, number;
        if (!ReadIfo(srpt, at + 1, 1, angles) || !ReadIfo(srpt, at + 2, 2, chapters) ||
            !ReadIfo(srpt, at + 6, 1, set) || !ReadIfo(srpt, at + 7, 1, number))
            return DVD_IFO_TABLE_OUTSIDE;
        if (set == 0 || set > titleSets || number == 0 || number > MAX_DVD_TITLES || chapters == 0 ||
            chapters > MAX_DVD_CHAPTERS || angles == 0 || angles > 9)
            return DVD_IFO_BAD_COUNT;
        table.titles[i] = {static_cast<int32_t>(set), static_cast<int32_t>(number), static_cast<int32_t>(chapters),
                           static_cast<int32_t>(angles)};
    }
    return DVD_IFO_READ;
}

// Finds the title's chapter list, loads the program chain its first chapter names, then maps each
// chapter in that chain to a run of cells. The chain is cleared first and filled as the reading
// goes, so its contents count only when the result is DVD_IFO_READ.
int32_t ReadDvdTitleChain(const uint8_t *ifo, int64_t size, int32_t titleInSet, DvdTitleChain &chain)
{
    chain = DvdTitleChain{};
    chain.titleInSet = titleInSet;
    if (!HasIdentifier(ifo, size, "DVDVIDEO-VTS"))
        return DVD_IFO_NOT_VTS;
    IfoTable ptt, pgcit;
    if (const int32_t result = OpenSectorTable(ifo, size, 0xC8, ptt))
        return result;
    if (const int32_t result = OpenSectorTable(ifo, size, 0xCC, pgcit))
        return result;
    uint32_t titles, from, to;
    if (!ReadIfo(ptt, 0, 2, titles))
        return DVD_IFO_TABLE_OUTSIDE;
    if (titles == 0 || titles > MAX_DVD_TITLES)
        return DVD_IFO_BAD_COUNT;
    if (titleInSet < 1 || static_cast<uint32_t>(titleInSet) > titles)
        return DVD_IFO_NO_SUCH_TITLE;
    // The title's chapters run from its offset to the next title's, or to
    // the table's end.
    const int64_t listAt = 8 + 4 * static_cast<int64_t>(titleInSet - 1);
    if (!ReadIfo(ptt, listAt, 4, from))
        return DVD_IFO_TABLE_OUTSIDE;
    if (static_cast<uint32_t>(titleInSet) == titles)
        to = static_cast<uint32_t>(ptt.end - ptt.begin);
    else if (!ReadIfo(ptt, listAt + 4, 4, to))
        return DVD_IFO_TABLE_OUTSIDE;
    // A chapter list cannot begin inside the array of title offsets, and holds whole 4-byte
    // entries, at least one. With 2 titles the array ends at 16; a list from 16 to 28 has 3
    // chapters.
    if (from < 8 + 4 * titles || to > ptt.end - ptt.begin || to <= from || (to - from) % 4 != 0)
        return DVD_IFO_TABLE_OUTSIDE;
    const int64_t chapters = (to - from) / 4;
    if (chapters > MAX_DVD_CHAPTERS)
        return DVD_IFO_BAD_COUNT;
    uint8_t entryCells[MAX_DVD_CELLS];
    int32_t previousProgram = 0;
    for (int64_t i = 0; i < chapters; i++) {
        uint32_t chainNumber, program;
        if (!ReadIfo(ptt, from + 4 * i, 2, chainNumber) || !ReadIfo(ptt, from + 4 * i + 2, 2, program))
            return DVD_IFO_TABLE_OUTSIDE;
        // The chain must be loaded before the comparison below, which needs chain.programChain,
        // and before any use of entryCells, which is not initialised.
        if (i == 0) {
            if (const int32_t result = ReadProgramChain(pgcit, static_cast<int32_t>(chainNumber), chain, entryCells))
                return result;
        }
        if (static_cast<int32_t>(chainNumber) != chain.programChain) {
            chain.chaptersElsewhere++;
            continue;
        }
        // Chapters that divide the chain: programs in increasing order.
        if (program < 1 || static_cast<int32_t>(program) > chain.programs ||
            static_cast<int32_t>(program) <= previousProgram)
            return DVD_IFO_BAD_CHAPTER;
        previousProgram = static_cast<int32_t>(program);
        DvdChapter &chapter = chain.chapters[chain.chapterCount++];
        chapter.program = static_cast<int32_t>(program);
        // The file numbers cells from 1, chain.cells from 0.
        chapter.firstCell = entryCells[program - 1] - 1;
    }
    // Lengths need the next chapter's start, hence a second pass. In a chain of 5 cells, chapters
    // entering at 0, 2 and 3 get 2, 1 and 2 cells. A program that no chapter names falls to the
    // chapter before it.
    for (int32_t i = 0; i < chain.chapterCount; i++) {
        const int32_t next = i + 1 < chain.chapterCount ? chain.chapters[i + 1].firstCell : chain.cellCount;
        chain.chapters[i].cells = next - chain.chapters[i].firstCell;
    }
    return DVD_IFO_READ;
}

bool DvdCellPlaysFirstAngle(const DvdCell &cell)
{
    // An angle cell marked as in no block has no alternatives to choose from, so it plays too.
    return !cell.angleBlock || cell.blockMode == DVD_FIRST_IN_BLOCK || cell.blockMode == DVD_NOT_IN_BLOCK;
}

const char *DescribeDvdIfoResult(int32_t result)
{
    switch (result) {
    case DVD_IFO_READ:
        return "read";
    case DVD_IFO_NOT_VMG:
        return "not a video manager IFO (no DVDVIDEO-VMG)";
    case DVD_IFO_NOT_VTS:
        return "not a title set IFO (no DVDVIDEO-VTS)";
    case DVD_IFO_TABLE_OUTSIDE:
        return "a table lies outside the IFO file";
    case DVD_IFO_BAD_COUNT:
        return "a count of titles, chapters, programs or cells out of range";
    case DVD_IFO_NO_SUCH_TITLE:
        return "the title set has no such title";
    case DVD_IFO_BAD_CHAPTER:
        return "a chapter names no program chain or program of the title set";
    // Covers DVD_IFO_BAD_CELL, and also any value outside the enum, so the result is never null.
    default:
        return "a program's entry cell or a cell's sectors out of order";
    }
}
