// The reader opened on a temporary file, for tests of the reader itself.
#ifndef RAVLO_TESTS_READER_FIXTURE_H
#define RAVLO_TESTS_READER_FIXTURE_H

#include "bitstream.h"
#include "fixture.h"

#include <stdexcept>

// Opens the reader on a file of the given bytes; closes it when it goes.
class OpenedBitstream {
public:
    explicit OpenedBitstream(const Bytes &data) : file_(data)
    {
        if (OpenBitstream(file_.path()) != 0)
            throw std::runtime_error(std::string("cannot open ") + file_.path());
    }
    ~OpenedBitstream() { CloseBitstream(); }

private:
    TempFile file_;
};

#endif
