// The IFO reader on the IFO files of the disc tests/survey_dvd.py authors
// with dvdauthor (its angle block and reversed cells patched in), against
// what lsdvd lists for them; on every cut of them and on damaged tables.
#include "dvd_ifo.h"
#include "dvd_ifo_invariants.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector rather than an error, so a caller has to
// notice that itself.
Bytes ReadIfo(const char *name)
{
    std::ifstream in(std::filesystem::path(RAVLO_TEST_DATA_DIR) / "dvd" / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

int32_t ReadChain(const Bytes &ifo, int32_t title, DvdTitleChain &chain)
{
    return ReadDvdTitleChain(ifo.data(), static_cast<int64_t>(ifo.size()), title, chain);
}

// Reads a big-endian number of up to four bytes: 01 02 gives 0x0102, or 258. The checked at()
// throws on an offset past the end, so a wrong offset fails the test instead of reading stray
// memory.
uint32_t At(const Bytes &ifo, size_t at, int bytes)
{
    uint32_t value = 0;
    for (int i = 0; i < bytes; i++)
        value = value << 8 | ifo.at(at + i);
    return value;
}

// Byte offsets of a title set IFO's tables, found as the layout places them.
size_t PttTable(const Bytes &vts)
{
    return At(vts, 0xC8, 4) * DVD_SECTOR_BYTES;
}
// number counts from 1. The table has 8 bytes before its 8-byte entries, and an entry's last four
// bytes hold the chain's offset from the table's start: chain 1's is read at pgcit + 12, chain 2's
// at pgcit + 20.
size_t ProgramChain(const Bytes &vts, int number)
{
    const size_t pgcit = At(vts, 0xCC, 4) * DVD_SECTOR_BYTES;
    return pgcit + At(vts, pgcit + 8 + 8 * (number - 1) + 4, 4);
}

TEST(DvdIfo, TitleTableAsLsdvdListsIt)
{
    const Bytes vmg = ReadIfo("VIDEO_TS.IFO");
    DvdTitleTable table;
    ASSERT_EQ(ReadDvdTitleTable(vmg.data(), static_cast<int64_t>(vmg.size()), table), DVD_IFO_READ);
    // Stops the test on a mismatch, as the loop below reads four entries.
    ASSERT_EQ(table.titleCount, 4);
    EXPECT_EQ(table.titleSets, 2);
    const DvdTitleEntry lsdvd[] = {{1, 1, 4, 1}, {1, 2, 2, 2}, {2, 1, 4, 1}, {2, 2, 4, 1}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(table.titles[i].titleSet, lsdvd[i].titleSet) << i;
        EXPECT_EQ(table.titles[i].titleInSet, lsdvd[i].titleInSet) << i;
        EXPECT_EQ(table.titles[i].chapters, lsdvd[i].chapters) << i;
        EXPECT_EQ(table.titles[i].angles, lsdvd[i].angles) << i;
    }
}

// Both sectors belong to the cell: one ending at 122 is followed by one starting at 123.
struct CellCase {
    int64_t first, last, milliseconds;
};

TEST(DvdIfo, ChainsAsLsdvdListsThem)
{
    struct Case {
        const char *file;
        int32_t title;
        // The chain's own playback time, not a sum over its cells: the cells of title 1 in
        // VTS_02_0.IFO add up to 10032 ms against 10000 here.
        int64_t milliseconds;
        // Counted from 1, while the chain's firstCell counts from 0, so the comparison adds one.
        std::vector<int32_t> startCells;
        std::vector<CellCase> cells;
        int32_t angleBlocks;
    };
    const Case cases[] = {
        {"VTS_01_0.IFO",
         1,
         20000,
         {1, 2, 3, 4},
         {{0, 122, 2000}, {123, 431, 8000}, {432, 601, 3133}, {602, 899, 6867}},
         0},
        {"VTS_01_0.IFO", 2, 10000, {1, 2}, {{900, 993, 1900}, {994, 1107, 1867}, {1108, 1367, 6233}}, 1},
        {"VTS_02_0.IFO",
         1,
         10000,
         {1, 2, 3, 4},
         {{0, 55, 1266}, {56, 169, 1900}, {170, 245, 1266}, {246, 467, 5600}},
         0},
        // Played in the reverse of the stored order.
        {"VTS_02_0.IFO",
         2,
         10000,
         {1, 2, 3, 4},
         {{663, 899, 7000}, {591, 662, 1000}, {519, 590, 1000}, {468, 518, 1000}},
         0},
    };
    // One chain serves all the cases, so a value left over from an earlier read would show up as a
    // mismatch.
    auto chain = std::make_unique<DvdTitleChain>();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + " title " + std::to_string(c.title));
        ASSERT_EQ(ReadChain(ReadIfo(c.file), c.title, *chain), DVD_IFO_READ);
        EXPECT_EQ(chain->programChain, c.title);
        EXPECT_EQ(DvdTimeMilliseconds(chain->playbackTime), c.milliseconds);
        ASSERT_EQ(chain->chapterCount, static_cast<int32_t>(c.startCells.size()));
        for (int32_t i = 0; i < chain->chapterCount; i++)
            EXPECT_EQ(chain->chapters[i].firstCell + 1, c.startCells[i]);
        // The sizes must agree before the loop indexes the expected cells by the chain's count.
        ASSERT_EQ(chain->cellCount, static_cast<int32_t>(c.cells.size()));
        for (int32_t i = 0; i < chain->cellCount; i++) {
            EXPECT_EQ(chain->cells[i].firstSector, c.cells[i].first);
            EXPECT_EQ(chain->cells[i].lastSector, c.cells[i].last);
            EXPECT_EQ(DvdTimeMilliseconds(chain->cells[i].playbackTime), c.cells[i].milliseconds);
        }
        EXPECT_EQ(chain->angleBlocks, c.angleBlocks);
    }
    // The loop ended on another file, so the title with the angle block is read again. Its cells 1
    // and 2, counted from 0, are the two angles of that block.
    ASSERT_EQ(ReadChain(ReadIfo("VTS_01_0.IFO"), 2, *chain), DVD_IFO_READ);
    EXPECT_TRUE(DvdCellPlaysFirstAngle(chain->cells[1]));
    EXPECT_FALSE(DvdCellPlaysFirstAngle(chain->cells[2]));
}

TEST(DvdIfo, MillisecondsAsLsdvdCountsFrames)
{
    // 1:02:03 and 12 frames: at 25 a second 480 ms; at 29.97, 400 ms.
    EXPECT_EQ(DvdTimeMilliseconds({1, 2, 3, 12, 1}), 3723480);
    EXPECT_EQ(DvdTimeMilliseconds({1, 2, 3, 12, 3}), 3723400);
    // 29 frames at 29.97 a second last 967.6 ms; the expected 967 shows that the fraction is
    // dropped, not rounded.
    EXPECT_EQ(DvdTimeMilliseconds({0, 0, 1, 29, 3}), 1967);
    // With a rate code of 0 the five frames add nothing, and only the whole second counts.
    EXPECT_EQ(DvdTimeMilliseconds({0, 0, 1, 5, 0}), 1000);
}

TEST(DvdIfo, EveryCutGivesADefinedResult)
{
    for (const char *name : {"VIDEO_TS.IFO", "VTS_01_0.IFO", "VTS_02_0.IFO"}) {
        const Bytes ifo = ReadIfo(name);
        ASSERT_FALSE(ifo.empty()) << name;
        // Runs from no bytes at all up to and including the whole file.
        for (size_t size = 0; size <= ifo.size(); size++) {
            // A copy of exactly that size, so that a read past it is seen.
            const Bytes cut(ifo.begin(), ifo.begin() + static_cast<std::ptrdiff_t>(size));
            const char *broken = BrokenIfoInvariant(cut.data(), static_cast<int64_t>(cut.size()));
            ASSERT_EQ(broken, nullptr) << name << " cut to " << size << ": " << broken;
        }
    }
}

TEST(DvdIfo, DamagedTablesGiveTheirErrors)
{
    struct Case {
        const char *what;
        const char *file;
        int32_t title;
        // Edits a private copy of the whole file in place; an empty function leaves the file as it
        // is, for cases where the title or the file is what is wrong.
        std::function<void(Bytes &)> damage;
        int32_t result;
    };
    const Case cases[] = {
        {"another file's identifier", "VTS_01_0.IFO", 1, [](Bytes &b) { b[9] = 'X'; }, DVD_IFO_NOT_VTS},
        {"a VMG read as a VTS", "VIDEO_TS.IFO", 1, [](Bytes &) {}, DVD_IFO_NOT_VTS},
        {"no title 0", "VTS_01_0.IFO", 0, [](Bytes &) {}, DVD_IFO_NO_SUCH_TITLE},
        {"no title 3 of 2", "VTS_01_0.IFO", 3, [](Bytes &) {}, DVD_IFO_NO_SUCH_TITLE},
        {"chapter table past the end", "VTS_01_0.IFO", 1, [](Bytes &b) { b[0xC8] = 0x7F; }, DVD_IFO_TABLE_OUTSIDE},
        {"no titles", "VTS_01_0.IFO", 1, [](Bytes &b) { b[PttTable(b)] = 0, b[PttTable(b) + 1] = 0; },
         DVD_IFO_BAD_COUNT},
        {"chapter of program 0", "VTS_01_0.IFO", 1,
         [](Bytes &b) {
             // The four bytes at offset 8 of the table give where title 1's chapter list starts,
             // counted from the table. A chapter takes four bytes, a two-byte program chain number
             // and then a two-byte program, so list + 4 + 3 is the low byte of the second
             // chapter's program.
             const size_t list = PttTable(b) + At(b, PttTable(b) + 8, 4);
             b[list + 4 + 3] = 0;  // the second chapter's program
         },
         DVD_IFO_BAD_CHAPTER},
        {"chapters out of order", "VTS_01_0.IFO", 1,
         [](Bytes &b) {
             // This title's chapters start at programs 1, 2, 3, 4; the change makes that 1, 3, 3,
             // 4, so a repeated program is enough to be refused.
             const size_t list = PttTable(b) + At(b, PttTable(b) + 8, 4);
             b[list + 4 + 3] = 3;  // the second chapter's program after the third's
         },
         DVD_IFO_BAD_CHAPTER},
        {"chapter of program chain 99", "VTS_01_0.IFO", 1,
         [](Bytes &b) { b[PttTable(b) + At(b, PttTable(b) + 8, 4) + 1] = 99; }, DVD_IFO_BAD_CHAPTER},
        {"more programs than cells", "VTS_01_0.IFO", 1, [](Bytes &b) { b[ProgramChain(b, 1) + 2] = 5; },
         DVD_IFO_BAD_COUNT},
        {"no cells", "VTS_01_0.IFO", 1, [](Bytes &b) { b[ProgramChain(b, 1) + 3] = 0; }, DVD_IFO_BAD_COUNT},
        {"entry cells out of order", "VTS_01_0.IFO", 1,
         [](Bytes &b) {
             const size_t pgc = ProgramChain(b, 1);
             // The two bytes at 0xE6 locate a map with one entry cell per program. Setting the
             // second to 1 makes programs 1 and 2 both start at cell 1.
             b[pgc + At(b, pgc + 0xE6, 2) + 1] = 1;
         },
         DVD_IFO_BAD_CELL},
        {"a cell that ends before it begins", "VTS_01_0.IFO", 1,
         [](Bytes &b) {
             const size_t pgc = ProgramChain(b, 1);
             // Cell entries are 24 bytes long with the first sector at byte 8, high byte first.
             // 0xFF there puts the start at 0xFF000000 or later, far past the cell's last sector,
             // 431.
             b[pgc + At(b, pgc + 0xE8, 2) + 24 + 8] = 0xFF;  // the second cell's first sector
         },
         DVD_IFO_BAD_CELL},
        {"cell table past the end", "VTS_01_0.IFO", 1,
         [](Bytes &b) {
             const size_t pgc = ProgramChain(b, 1);
             // Raises the high byte of the cell table's offset, placing the table at least 65280
             // bytes after the chain's start.
             b[pgc + 0xE8] = 0xFF;
         },
         DVD_IFO_TABLE_OUTSIDE},
    };
    auto chain = std::make_unique<DvdTitleChain>();
    for (const Case &c : cases) {
        // Read afresh for each case, so that damage does not build up.
        Bytes ifo = ReadIfo(c.file);
        c.damage(ifo);
        EXPECT_EQ(ReadChain(ifo, c.title, *chain), c.result) << c.what;
        // Whatever the damage, the other titles and the title table reader must keep their
        // promises on the same bytes too.
        EXPECT_EQ(BrokenIfoInvariant(ifo.data(), static_cast<int64_t>(ifo.size())), nullptr) << c.what;
    }
    Bytes vmg = ReadIfo("VIDEO_TS.IFO");
    DvdTitleTable table;
    // The title table has 8 bytes before its first entry, in which byte 1 is the number of angles
    // and byte 6 the title set. The escapes below are octal, so '\12' is 10, one above the nine
    // angles allowed.
    const size_t srpt = At(vmg, 0xC4, 4) * DVD_SECTOR_BYTES;
    for (const auto &[at, value, result] :
         {std::tuple{size_t{0}, 'X', DVD_IFO_NOT_VMG}, std::tuple{srpt + 1, '\0', DVD_IFO_BAD_COUNT},  // no titles
          std::tuple{srpt + 8 + 6, '\3', DVD_IFO_BAD_COUNT},      // title set 3 of 2
          std::tuple{srpt + 8 + 1, '\12', DVD_IFO_BAD_COUNT}}) {  // 10 angles
        Bytes damaged = vmg;
        damaged[at] = static_cast<uint8_t>(value);
        EXPECT_EQ(ReadDvdTitleTable(damaged.data(), static_cast<int64_t>(damaged.size()), table), result) << at;
    }
}

}  // namespace
