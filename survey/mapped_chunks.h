// A regular file's whole chunks, from some offset on, read through a mapping
// of the file rather than copied: where the platform can (Linux), for a
// local file system's regular file. A file cut or shrunk while mapped, or a
// page the disk cannot give, would fault on its next touch (SIGBUS): the
// fault instead puts zeroed pages in the rest of the window and is recorded,
// and the survey's reader reports a failed read at its next chunk.
#ifndef RAVLO_SURVEY_MAPPED_CHUNKS_H
#define RAVLO_SURVEY_MAPPED_CHUNKS_H

#include "bitstream.h"

#include <cstdint>

// Bytes mapped at once, at multiples of this offset: each window is
// unmapped once read, so that the process holds no more of the file than
// two of them (the one read, the next made ready).
constexpr int64_t MAPPED_WINDOW_BYTES = 8 * int64_t{BITSTREAM_BUFFER_SIZE};

// Where the platform makes the next window ready while one is read.
struct MappingAhead;

struct MappedChunks {
    bool active;  // the whole chunks up to end are mapped, not read
    int64_t end;  // the end of the whole chunks the file held when mapped
    int descriptor;
    const uint8_t *window;  // null when none is mapped
    int64_t windowOffset;
    int64_t windowSize;
    MappingAhead *ahead;  // null once ended
    // Set by the fault: the least file offset of the pages that faulted.
    volatile bool faulted;
    int64_t faultOffset;
};

// Maps, if it may, the whole chunks of the reader's file from offset (a
// multiple of BITSTREAM_BUFFER_SIZE) on: true when they are to be taken
// from MapChunk, false (nothing done) when they are to be read.
bool BeginMappedChunks(MappedChunks &chunks, const Bitstream *reader, int64_t offset);

// The chunk at offset (< end, a multiple of BITSTREAM_BUFFER_SIZE), asked
// for in order; null when it could not be mapped (systemError says why).
const uint8_t *MapChunk(MappedChunks &chunks, int64_t offset, int &systemError);

// Whether a page faulted: its file offset, and the error that stands for it.
bool MappedChunksFaulted(const MappedChunks &chunks, int64_t &offset, int &systemError);

// Unmaps what is mapped. Harmless when nothing is.
void UnmapChunks(MappedChunks &chunks);

// Unmaps, and leaves the reader's file at offset for the reads that follow;
// false when it cannot be moved there (systemError says why).
bool EndMappedChunks(MappedChunks &chunks, Bitstream *reader, int64_t offset, int &systemError);

#endif
