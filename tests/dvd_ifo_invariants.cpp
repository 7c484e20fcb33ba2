/*
 * Feeds the same bytes to both IFO readers and returns a message for the first promise found
 * broken, or null. A result other than DVD_IFO_READ only has to be a defined code; the table's
 * contents are looked at after a successful read alone.
 */
#include "dvd_ifo_invariants.h"

#include "dvd_ifo.h"

#include <initializer_list>
#include <memory>

namespace {

bool Defined(int32_t result)
{
    return result >= DVD_IFO_READ && result <= DVD_IFO_BAD_CELL;
}

const char *BrokenChain(const DvdTitleChain &chain)
{
    // The upper bound on cellCount must be tested before the loops below use it to index cells.
    if (chain.programs < 1 || chain.programs > chain.cellCount || chain.cellCount > MAX_DVD_CELLS)
        return "programs or cells out of range";
    if (chain.chapterCount + chain.chaptersElsewhere < 1 || chain.chapterCount > MAX_DVD_CHAPTERS)
        return "chapters out of range";
    for (int32_t i = 0; i < chain.cellCount; i++)
        if (chain.cells[i].firstSector > chain.cells[i].lastSector)
            return "a cell ends before it begins";
    // next is the cell the coming chapter must start at. Four chapters of one cell each, from cell
    // 0, move it 0, 1, 2, 3, 4, which must equal cellCount. Without chapters it starts at
    // cellCount, so the last test holds.
    int32_t next = chain.chapterCount ? chain.chapters[0].firstCell : chain.cellCount;
    for (int32_t i = 0; i < chain.chapterCount; i++) {
        const DvdChapter &chapter = chain.chapters[i];
        if (chapter.firstCell != next || chapter.cells < 1 || chapter.program < 1 || chapter.program > chain.programs)
            return "chapters do not divide the cells in order";
        next = chapter.firstCell + chapter.cells;
    }
    return next == chain.cellCount ? nullptr : "the last chapter does not end with the chain";
}

}  // namespace

const char *BrokenIfoInvariant(const uint8_t *ifo, int64_t size)
{
    DvdTitleTable table;
    const int32_t read = ReadDvdTitleTable(ifo, size, table);
    if (!Defined(read))
        return "title table: result out of range";
    if (read == DVD_IFO_READ) {
        if (table.titleCount < 1 || table.titleCount > MAX_DVD_TITLES)
            return "title count out of range";
        for (int32_t i = 0; i < table.titleCount; i++) {
            const DvdTitleEntry &title = table.titles[i];
            if (title.titleSet < 1 || title.titleSet > table.titleSets || title.titleInSet < 1 || title.chapters < 1 ||
                title.angles < 1 || title.angles > 9)
                return "title entry out of range";
        }
    }
    const auto chain = std::make_unique<DvdTitleChain>();
    // Takes in the values just outside the valid range at both ends, 0 and MAX_DVD_TITLES + 1,
    // which must never read successfully.
    for (int32_t title : {0, 1, 2, 3, MAX_DVD_TITLES, MAX_DVD_TITLES + 1}) {
        const int32_t result = ReadDvdTitleChain(ifo, size, title, *chain);
        if (!Defined(result))
            return "title chain: result out of range";
        if (result == DVD_IFO_READ) {
            if (const char *broken = BrokenChain(*chain))
                return broken;
            if (title < 1 || title > MAX_DVD_TITLES)
                return "a title out of range read";
        }
    }
    return nullptr;
}
