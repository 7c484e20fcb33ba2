/*
 * Presents a file as successive chunks read in place, from a mapping while one is active and
 * otherwise from the core reader's buffer. Skipping a chunk's last byte calls NextSurveyChunk,
 * which replaces the chunk or sets atEnd, so a span must be peeked again after a skip. A failed
 * read also sets atEnd: scanning loops simply stop, and GetSurveyReaderOutcome tells failure from
 * a true end.
 */
#include "survey_reader.h"

// The first chunk stays in copying's buffer, so copying must remain open while the reader is used.
void BeginSurveyReader(SurveyReader &reader, Bitstream *copying)
{
    reader.copying = copying;
    reader.mapped = MappedChunks{};
    reader.bytes = copying->buffer;
    reader.validBytes = copying->validBytes;
    reader.bytePos = copying->bytePos;
    reader.atEnd = copying->atEnd != 0;
    reader.bytesRead = copying->bytesRead;
    reader.readError = copying->readError != 0;
    reader.systemError = copying->systemError;
    reader.failedReadOffset = copying->failedReadOffset;
    // A shorter first chunk is the whole file.
    reader.mapped.active = reader.validBytes == BITSTREAM_BUFFER_SIZE && !reader.atEnd &&
                           BeginMappedChunks(reader.mapped, copying, reader.bytesRead);
}

static void FailRead(SurveyReader *reader, int64_t offset, int systemError)
{
    reader->readError = true;
    reader->systemError = systemError;
    reader->failedReadOffset = offset;
    reader->atEnd = true;
}

// A mapped page that faulted was read as zeros: the file failed to give it.
static bool TakeMappedFault(SurveyReader *reader)
{
    int64_t offset;
    int systemError;
    // An earlier error is kept: its offset and code are not overwritten by a later fault.
    if (reader->readError || !MappedChunksFaulted(reader->mapped, offset, systemError))
        return false;
    FailRead(reader, offset, systemError);
    return true;
}

// The next chunk from the mapping, or false once its chunks are used up (the
// reads take over from there) or it failed.
static bool NextMappedChunk(SurveyReader *reader)
{
    int systemError = 0;
    if (reader->bytesRead < reader->mapped.end) {
        const uint8_t *chunk = MapChunk(reader->mapped, reader->bytesRead, systemError);
        if (!chunk) {
            FailRead(reader, reader->bytesRead, systemError);
            // True means handled, not succeeded: it keeps NextSurveyChunk from going on to
            // FillBitstream after a failure.
            return true;
        }
        reader->bytes = chunk;
        reader->validBytes = BITSTREAM_BUFFER_SIZE;
        reader->bytesRead += BITSTREAM_BUFFER_SIZE;
        return true;
    }
    reader->mapped.active = false;
    if (!EndMappedChunks(reader->mapped, reader->copying, reader->bytesRead, systemError)) {
        FailRead(reader, reader->bytesRead, systemError);
        return true;
    }
    // NextSurveyChunk copies this count back after the next fill, so it must include the mapped
    // chunks.
    reader->copying->bytesRead = reader->bytesRead;
    return false;
}

void NextSurveyChunk(SurveyReader *reader)
{
    reader->bytePos = 0;
    if (reader->validBytes < BITSTREAM_BUFFER_SIZE) {
        reader->atEnd = true;
        return;
    }
    // The fault test comes first, as it concerns bytes already handed out.
    if (reader->mapped.active && (TakeMappedFault(reader) || NextMappedChunk(reader)))
        return;
    Bitstream *copying = reader->copying;
    if (!FillBitstream(copying)) {
        reader->atEnd = true;
        reader->bytesRead = copying->bytesRead;
        if (copying->readError)
            FailRead(reader, copying->failedReadOffset, copying->systemError);
        return;
    }
    reader->bytes = copying->buffer;
    reader->validBytes = copying->validBytes;
    reader->bytesRead = copying->bytesRead;
}

BitstreamOutcome GetSurveyReaderOutcome(SurveyReader &reader)
{
    // The chunk read last may have faulted with no NextSurveyChunk call since to notice it.
    TakeMappedFault(&reader);
    return {reader.copying->openFailure, reader.readError, reader.systemError, reader.failedReadOffset,
            reader.bytesRead};
}

void EndSurveyReader(SurveyReader &reader)
{
    UnmapChunks(reader.mapped);
    CloseBitstream(reader.copying);
}

uint32_t ReadSurveyByte(SurveyReader *reader)
{
    if (reader->atEnd)
        return 0;
    // Taken before the skip, which may replace the chunk.
    const uint32_t byte = reader->bytes[reader->bytePos];
    SkipSurveyBytes(reader, 1);
    return byte;
}

int FindSurveyCode(SurveyReader *reader, uint32_t code, int32_t width)
{
    // Shifting a 32-bit value by 32 is undefined, hence the separate case; width 24 gives
    // 0xFFFFFF.
    const uint32_t mask = width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1;
    uint32_t window = 0;
    for (int32_t i = 0; i < width / 8; i++)
        window = window << 8 | ReadSurveyByte(reader);
    for (;;) {
        // Compared before the end is tested: a code ending on the file's
        // last byte is found.
        if ((window & mask) == code)
            return 1;
        if (reader->atEnd)
            return 0;
        // Older bytes move up out of the mask: at width 24, 00 00 00 01 matches code 000001 on its
        // fourth byte.
        window = window << 8 | ReadSurveyByte(reader);
    }
}
