// The survey's reader: the core's reader's chunks as spans, whole bytes
// only. A regular file on a local file system is read, past its first chunk,
// through a mapping of it where the platform has one (mapped_chunks.h), so
// that the start-code scan is the only pass over its bytes; anything else,
// and the rest of a file that grew, through the core's reader as before. The
// chunks are the same either way: BITSTREAM_BUFFER_SIZE bytes at multiples
// of it, the last one shorter, so that what the demuxers see does not depend
// on how the bytes came.
#ifndef RAVLO_SURVEY_READER_H
#define RAVLO_SURVEY_READER_H

#include "bitstream.h"
#include "mapped_chunks.h"

#include <cstdint>

struct SurveyReader {
    Bitstream *copying;  // open: its buffer holds the chunk when it is not mapped
    MappedChunks mapped;
    const uint8_t *bytes;  // the chunk being read
    int32_t validBytes;
    int32_t bytePos;
    bool atEnd;
    int64_t bytesRead;  // file offset of the chunk's end
    bool readError;
    int systemError;
    int64_t failedReadOffset;
};

// Takes over a reader that OpenBitstreamSource has just opened, its first
// chunk read.
void BeginSurveyReader(SurveyReader &reader, Bitstream *copying);

// The outcome of the reads, the core's reader's open included.
BitstreamOutcome GetSurveyReaderOutcome(SurveyReader &reader);

// Unmaps what is mapped and closes the core's reader.
void EndSurveyReader(SurveyReader &reader);

// As PeekBitstreamSpan.
inline BitstreamSpan PeekSurveySpan(const SurveyReader *reader)
{
    if (reader->atEnd)
        return {reader->bytes, 0, reader->bytesRead};
    return {reader->bytes + reader->bytePos, reader->validBytes - reader->bytePos,
            reader->bytesRead - reader->validBytes + reader->bytePos};
}

// As BitstreamOffset.
inline int64_t SurveyOffset(const SurveyReader *reader)
{
    return reader->atEnd ? reader->bytesRead : reader->bytesRead - reader->validBytes + reader->bytePos;
}

// Moves to the next chunk, or declares the end: after a short chunk, after
// the last, or when a read failed.
void NextSurveyChunk(SurveyReader *reader);

// As SkipBufferedBytes: 0 < count <= the span's size.
inline void SkipSurveyBytes(SurveyReader *reader, int32_t count)
{
    reader->bytePos += count;
    if (reader->bytePos == reader->validBytes)
        NextSurveyChunk(reader);
}

// The next byte, as GetBits(8) on a byte boundary gives it: 0 at the end.
uint32_t ReadSurveyByte(SurveyReader *reader);

// As FindStartCode for a width of whole bytes (8 to 32): moves to just after
// the next occurrence of code in the low width bits of the bytes read, the
// window first filled with width / 8 bytes, compared before the end is
// tested. Returns 1 when found, 0 when the data ended first.
int FindSurveyCode(SurveyReader *reader, uint32_t code, int32_t width);

#endif
