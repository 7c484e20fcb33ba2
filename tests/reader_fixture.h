// The reader opened on a temporary file, for tests of the reader itself, and
// the comparison of the fast start-code search with the byte-by-byte one.
#ifndef RAVLO_TESTS_READER_FIXTURE_H
#define RAVLO_TESTS_READER_FIXTURE_H

#include "bitstream.h"
#include "fixture.h"

#include <ostream>
#include <stdexcept>

// The reader the tests check, survey and read with, as a thread of a program
// holds one: made once, at its first use.
Bitstream *TestReader();

// Opens the reader on a file of the given bytes; closes it when it goes.
class OpenedBitstream {
public:
    explicit OpenedBitstream(const Bytes &data) : file_(data)
    {
        if (OpenBitstream(TestReader(), file_.path()) != 0)
            throw std::runtime_error(std::string("cannot open ") + file_.path());
    }
    ~OpenedBitstream() { CloseBitstream(TestReader()); }

private:
    TempFile file_;
};

// A search's result and the whole reader state it left.
struct ReaderState {
    int result;
    int32_t bytePos, bitsLeft, validBytes;
    int atEnd, readError;
    bool operator==(const ReaderState &o) const;
};
std::ostream &operator<<(std::ostream &out, const ReaderState &state);

// What a walk does: skip some bits, then search for code again and again,
// reading a few bits after each match as the check does, until a search fails
// or MAX_WALK_SEARCHES searches have run.
struct SearchWalk {
    int32_t skipBits;
    uint32_t code;
    int32_t bitsAfterMatch;
};
constexpr int MAX_WALK_SEARCHES = 64;

// The states after each search of a walk; fixed in size, so that the fuzzer
// allocates nothing for it.
struct WalkRecord {
    ReaderState states[MAX_WALK_SEARCHES];
    int count;
};

// Runs the walk on the file at path with FindStartCode and with
// FindStartCodeByteByByte. Returns the index of the first search whose result
// or reader state differs, or of the first search one walk has and the other
// lacks; -1 when the walks are the same.
int FirstSearchDifference(const char *path, const SearchWalk &walk, WalkRecord &fast, WalkRecord &reference);

#endif
