/*
 * Replays one start-code walk with two searches on the one shared reader and compares what each
 * left behind. RunWalk opens the file, skips to the starting bit, searches until a failure or the
 * limit, and closes the reader, so that the second walk starts afresh. FirstSearchDifference then
 * compares the two records state by state.
 */
#include "reader_fixture.h"

#include <algorithm>
#include <memory>

Bitstream *TestReader()
{
    static const std::unique_ptr<Bitstream> reader = std::make_unique<Bitstream>();
    return reader.get();
}

bool ReaderState::operator==(const ReaderState &o) const
{
    return result == o.result && bytePos == o.bytePos && bitsLeft == o.bitsLeft && validBytes == o.validBytes &&
           atEnd == o.atEnd && readError == o.readError;
}

std::ostream &operator<<(std::ostream &out, const ReaderState &s)
{
    return out << "{result " << s.result << ", bytePos " << s.bytePos << ", bitsLeft " << s.bitsLeft << ", validBytes "
               << s.validBytes << ", atEnd " << s.atEnd << ", readError " << s.readError << "}";
}

// Skips bits as GetBits would, the whole bytes in the buffer at once, so that
// a walk can begin deep in a file without reading its way there.
static void SkipBits(int32_t bits)
{
    // Only whole bytes still in the buffer are skipped at once; the rest, such as the 3 bits of 8
    // * n + 3, goes through GetBits.
    const int32_t bytes = std::min(bits / 8, TestReader()->validBytes - TestReader()->bytePos);
    if (bytes > 0 && !TestReader()->atEnd) {
        SkipBufferedBytes(TestReader(), bytes);
        bits -= bytes * 8;
    }
    for (; bits > 0; bits -= 32)
        GetBits(TestReader(), std::min(bits, 32));
}

static void RunWalk(const char *path, const SearchWalk &walk, int (*search)(Bitstream *, uint32_t, int32_t),
                    WalkRecord &record)
{
    record.count = 0;
    if (OpenBitstream(TestReader(), path) == 0) {
        SkipBits(walk.skipBits);
        while (record.count < MAX_WALK_SEARCHES) {
            int result = search(TestReader(), walk.code, 32);
            // Recorded before the loop can end, so a failed search's state is compared too.
            record.states[record.count++] = {result,
                                             TestReader()->bytePos,
                                             TestReader()->bitsLeft,
                                             TestReader()->validBytes,
                                             TestReader()->atEnd,
                                             TestReader()->readError};
            if (!result)
                break;
            GetBits(TestReader(), walk.bitsAfterMatch);
        }
    }
    // Runs after a failed open as well, since an empty file fails to open yet leaves the reader
    // open.
    CloseBitstream(TestReader());
}

int FirstSearchDifference(const char *path, const SearchWalk &walk, WalkRecord &fast, WalkRecord &reference)
{
    RunWalk(path, walk, FindStartCode, fast);
    RunWalk(path, walk, FindStartCodeByteByByte, reference);
    for (int i = 0; i < fast.count && i < reference.count; i++)
        if (!(fast.states[i] == reference.states[i]))
            return i;
    // The states both walks have are equal here, so the shorter count is the index of the first
    // search one lacks.
    return fast.count == reference.count ? -1 : std::min(fast.count, reference.count);
}
