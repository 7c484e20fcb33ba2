// Reads at any offset of a file the survey's reader is reading in order: a
// second handle on the same path, for containers that say where their data
// lies elsewhere in the file (a MOV's sample tables after its samples).
#ifndef RAVLO_SURVEY_POSITIONED_FILE_H
#define RAVLO_SURVEY_POSITIONED_FILE_H

#include "bitstream.h"

#include <cstdint>
#include <cstdio>

struct PositionedFile {
#ifdef _WIN32
    FILE *file;
#else
    int descriptor;  // -1: not open
#endif
    int64_t size;
};

// Opens the source's path once more, for a reader opened on it (whose UTF-16
// form of a UTF-8 path it takes on Windows). False, the file left closed,
// when there is no source, or it is no longer a regular file or block
// device.
bool OpenPositionedFile(PositionedFile &file, const BitstreamSource *source, const Bitstream *reader);

bool PositionedFileIsOpen(const PositionedFile &file);

// Reads up to size bytes from offset; the bytes read, fewer at the file's
// end, or -1 when the read failed.
int32_t ReadPositioned(PositionedFile &file, int64_t offset, uint8_t *bytes, int32_t size);

void ClosePositionedFile(PositionedFile &file);

#endif
