// Program streams (MPEG-1 system streams and MPEG-2 program streams, DVD
// VOBs and VCDs included, and PES packets with no packs around them): packs
// and PES packets, the video stream followed handed to the video layer. That
// stream is the first of 0xE0 to 0xEF in whose payload a sequence header code
// is found: a stream that carries none (empty, or of other data) is passed
// over, as ffmpeg's own choice of a video stream passes over one whose codec
// its probe does not find.
#include "demuxer.h"
#include "video_syntax.h"

#include <algorithm>
#include <cstring>

static const uint8_t END_CODE_BYTE = 0xB9;
static const uint8_t PACK_CODE_BYTE = 0xBA;
static const uint8_t FIRST_VIDEO_STREAM_ID = 0xE0;
constexpr int32_t VIDEO_STREAM_IDS = 16;

// PES packets in a row, each where the one before ends, that make a stream of
// PES packets with no packs around them.
constexpr int32_t PES_PACKETS_TO_SYNC = 3;

struct ProgramState {
    SurveyContext &context;
    // Until a video stream is followed, the last four payload bytes of each,
    // in which a sequence header code may have begun.
    uint32_t windows[VIDEO_STREAM_IDS];
    int32_t firstVideoStreamId;  // of the first video PES packet met; -1 before
};

static bool IsVideoStream(int32_t streamId)
{
    return (streamId & 0xF0) == FIRST_VIDEO_STREAM_ID;
}

// Whether a video PES packet's payload is read: its stream is followed, or
// none is yet.
static bool IsVideoRead(const SurveyRecord &survey, int32_t streamId)
{
    return IsVideoStream(streamId) && (survey.videoStreamId < 0 || survey.videoStreamId == streamId);
}

// After 00 00 01 BA: the rest of an MPEG-2 or an MPEG-1 pack header.
static void SkipPackHeader(SurveyContext &context)
{
    uint32_t first, rest;
    if (!ReadField(context, 1, first))
        return;
    if (first >> 6 == 1) {
        // MPEG-2: ten bytes in all, the last ending with the stuffing length.
        PassBytes(context, 8, false);
        if (ReadField(context, 1, rest))
            PassBytes(context, rest & 7, false);
    } else if (first >> 4 == 2) {
        PassBytes(context, 7, false);
    }
}

// Until a video stream is followed, the length bytes of a video PES packet's
// payload are looked through for a sequence header code, and the first
// stream to hold one is followed from the span of the reader's buffer that
// ends the code. Returns how many of them are left: none, or that span's and
// the rest.
static int64_t LookForSequenceHeader(ProgramState &program, int32_t streamId, int64_t length)
{
    SurveyContext &context = program.context;
    if (program.firstVideoStreamId < 0)
        program.firstVideoStreamId = streamId;
    uint32_t &window = program.windows[streamId - FIRST_VIDEO_STREAM_ID];
    for (BitstreamSpan buffered = PeekSurveySpan(context.reader); length > 0 && buffered.size > 0;
         buffered = PeekSurveySpan(context.reader)) {
        const int32_t count = static_cast<int32_t>(std::min<int64_t>(length, buffered.size));
        uint32_t ahead = window;
        for (int32_t i = 0; i < count && ahead != SEQUENCE_HEADER_CODE; i++)
            ahead = ahead << 8 | buffered.bytes[i];
        if (ahead == SEQUENCE_HEADER_CODE) {
            // The video layer takes the code's first bytes from its window.
            context.survey.videoStreamId = streamId;
            context.video.window = window & 0xFFFFFF;
            break;
        }
        window = ahead;
        SkipSurveyBytes(context.reader, count);
        length -= count;
    }
    return length;
}

// The length bytes of a video PES packet's payload: to the video layer when
// its stream is followed.
static void PassVideoBytes(ProgramState &program, int32_t streamId, int64_t length)
{
    SurveyContext &context = program.context;
    if (context.survey.videoStreamId < 0)
        length = LookForSequenceHeader(program, streamId, length);
    PassBytes(context, length, context.survey.videoStreamId == streamId);
}

// The rest of a video PES packet of length bytes whose header took used of
// them, or lost sync when the header claims more than that.
static void PassVideoPayload(ProgramState &program, int32_t streamId, int64_t length, int64_t used)
{
    if (used > length)
        program.context.survey.resyncs++;
    else
        PassVideoBytes(program, streamId, length - used);
}

// A PTS whose first byte is first, its other four read.
static bool ReadTimestamp(SurveyContext &context, uint32_t first, int64_t &pts)
{
    uint32_t rest;
    if (!ReadField(context, 4, rest))
        return false;
    const uint8_t bytes[5] = {static_cast<uint8_t>(first), static_cast<uint8_t>(rest >> 24),
                              static_cast<uint8_t>(rest >> 16), static_cast<uint8_t>(rest >> 8),
                              static_cast<uint8_t>(rest)};
    pts = PesTimestamp(bytes);
    return true;
}

// After a video PES packet's length: its header, then its payload.
static void ReadVideoPacket(ProgramState &program, int32_t streamId, int64_t length)
{
    SurveyContext &context = program.context;
    uint32_t byte;
    if (!ReadField(context, 1, byte))
        return;
    int64_t used = 1, pts = -1;
    if (byte >> 6 == 2) {
        // MPEG-2: flags, then the header data length, a PTS first in it.
        uint32_t flagsAndLength;
        if (!ReadField(context, 2, flagsAndLength))
            return;
        const int32_t headerData = flagsAndLength & 0xFF;
        used += 2 + headerData;
        if (flagsAndLength & 0x8000 && headerData >= 5) {
            if (!ReadField(context, 1, byte) || !ReadTimestamp(context, byte, pts))
                return;
            PassBytes(context, headerData - 5, false);
        } else {
            PassBytes(context, headerData, false);
        }
    } else {
        // MPEG-1: stuffing, an optional buffer size, then the time stamps.
        while (byte == 0xFF && used < length && ReadField(context, 1, byte))
            used++;
        if (byte >> 6 == 1) {
            PassBytes(context, 1, false);  // the rest of the buffer size
            ReadField(context, 1, byte);
            used += 2;
        }
        // The PTS's first byte is this one.
        const int32_t stamps = byte >> 4 == 2 ? 4 : byte >> 4 == 3 ? 9 : 0;
        if (stamps > 0 && !ReadTimestamp(context, byte, pts))
            return;
        PassBytes(context, stamps - 4 * (stamps > 0), false);
        used += stamps;
    }
    BeginPesPayload(context.video, pts, SurveyOffset(context.reader));
    PassVideoPayload(program, streamId, length, used);
}

// The length of a pack header from its 00 00 01 BA, given 14 bytes of it:
// MPEG-2's, with its stuffing, or MPEG-1's; 5 for neither, whose first byte
// after the code SkipPackHeader reads.
static int32_t PackHeaderBytes(const uint8_t *pack)
{
    return pack[4] >> 6 == 1 ? 14 + (pack[13] & 7) : pack[4] >> 4 == 2 ? 12 : 5;
}

// A pack header, or a PES packet of MPEG-2 form or of a stream not read, when
// its header lies whole in the buffer: read there, as SkipPackHeader,
// ReadVideoPacket and PassBytes would read it field by field. False, with
// nothing read, for anything else.
static bool ReadUnitInPlace(ProgramState &program)
{
    SurveyContext &context = program.context;
    const BitstreamSpan span = PeekSurveySpan(context.reader);
    const int32_t buffered = span.size;
    const uint8_t *at = span.bytes;
    if (buffered < 9 || at[0] != 0 || at[1] != 0 || at[2] != 1 || at[3] < END_CODE_BYTE)
        return false;
    const int32_t streamId = at[3];
    if (streamId == PACK_CODE_BYTE) {
        if (at[4] >> 6 == 1 && buffered < 14)
            return false;
        const int32_t size = PackHeaderBytes(at);
        if (size > buffered)
            return false;
        SkipSurveyBytes(context.reader, size);
        return true;
    }
    if (streamId == END_CODE_BYTE) {
        SkipSurveyBytes(context.reader, 4);
        return true;
    }
    const int64_t length = at[4] << 8 | at[5];
    if (!IsVideoRead(context.survey, streamId)) {
        SkipSurveyBytes(context.reader, 6);
        PassBytes(context, length, false);
        return true;
    }
    const int32_t headerBytes = 9 + at[8];
    if (at[6] >> 6 != 2 || headerBytes > buffered)
        return false;
    BeginPesPayload(context.video, PesHeaderPts(at), span.offset + headerBytes);
    SkipSurveyBytes(context.reader, headerBytes);
    PassVideoPayload(program, streamId, length, headerBytes - 6);
    return true;
}

// Passes over zero bytes; returns how many.
static int64_t PassZeroBytes(SurveyContext &context)
{
    int64_t zeros = 0;
    for (BitstreamSpan buffered = PeekSurveySpan(context.reader); buffered.size > 0;
         buffered = PeekSurveySpan(context.reader)) {
        int32_t count = 0;
        while (count < buffered.size && buffered.bytes[count] == 0)
            count++;
        if (count > 0)
            SkipSurveyBytes(context.reader, count);
        zeros += count;
        if (count < buffered.size)
            break;
    }
    return zeros;
}

// After 00 00 01: reads a system code's last byte, B9 to FF, into code when
// one follows.
static bool ReadSystemCodeByte(SurveyContext &context, uint32_t &code)
{
    const BitstreamSpan next = PeekSurveySpan(context.reader);
    if (next.size == 0 || next.bytes[0] < END_CODE_BYTE)
        return false;
    code = 0x100 | next.bytes[0];
    SkipSurveyBytes(context.reader, 1);
    return true;
}

// Reads the next system code, 00 00 01 B9 to FF, into code. Zero bytes before
// it are padding, as VCDs have between packs and after the end code; other
// bytes are lost sync, and the next system code starts over (a video stream's
// own start codes are all below B9). False at the file's end.
static bool ReadSystemCode(SurveyContext &context, uint32_t &code)
{
    SurveyRecord &survey = context.survey;
    const int64_t at = SurveyOffset(context.reader);
    const int64_t zeros = PassZeroBytes(context);
    const BitstreamSpan next = PeekSurveySpan(context.reader);
    if (next.size == 0)
        return false;
    if (zeros >= 2 && next.bytes[0] == 1) {
        SkipSurveyBytes(context.reader, 1);
        if (ReadSystemCodeByte(context, code))
            return true;
        if (PeekSurveySpan(context.reader).size == 0) {
            survey.truncated = true;
            return false;
        }
    }
    survey.resyncs++;
    bool read = false;
    while (!read && FindSurveyCode(context.reader, 0x000001, 24))
        read = ReadSystemCodeByte(context, code);
    survey.skippedBytes += SurveyOffset(context.reader) - (read ? 4 : 0) - at;
    return read;
}

static void RunProgramStream(SurveyContext &context)
{
    ProgramState program{context, {}, -1};
    for (uint32_t &window : program.windows)
        window = 0xFFFFFFFF;
    SurveyRecord &survey = context.survey;
    while (PeekSurveySpan(context.reader).size > 0) {
        if (ReadUnitInPlace(program))
            continue;
        uint32_t code;
        if (!ReadSystemCode(context, code))
            break;
        const int32_t streamId = code & 0xFF;
        uint32_t length;
        if (streamId == PACK_CODE_BYTE)
            SkipPackHeader(context);
        else if (streamId == END_CODE_BYTE || !ReadField(context, 2, length))
            continue;
        else if (IsVideoRead(survey, streamId))
            ReadVideoPacket(program, streamId, length);
        else
            PassBytes(context, length, false);
    }
    // With no sequence header in any, the first video stream is named.
    if (survey.videoStreamId < 0)
        survey.videoStreamId = program.firstVideoStreamId;
}

// Whether bytes[at .. size) begins with 00 00 01 and a code of lowest or above.
static bool IsCodeAt(const uint8_t *bytes, int32_t size, int64_t at, int32_t lowest)
{
    return at + 4 <= size && bytes[at] == 0 && bytes[at + 1] == 0 && bytes[at + 2] == 1 && bytes[at + 3] >= lowest;
}

// Whether a pack header, given 14 bytes of it, is MPEG-2's or MPEG-1's with
// every marker bit set.
static bool PackMarkersSet(const uint8_t *pack)
{
    if (pack[4] >> 6 == 1)
        return (pack[4] & 0x04) && (pack[6] & 0x04) && (pack[8] & 0x04) && (pack[9] & 0x01) &&
               (pack[12] & 0x03) == 0x03;
    return pack[4] >> 4 == 2 && (pack[4] & 0x01) && (pack[6] & 0x01) && (pack[8] & 0x01) && (pack[9] & 0x80) &&
           (pack[11] & 0x01);
}

// Whether a program stream begins at bytes[at]: a pack header with its
// marker bits set, followed where it ends by another pack, a system header or
// a PES packet; or PES_PACKETS_TO_SYNC PES packets (or system headers) in a
// row, each where the one before ends. Fewer will do before an end code, and
// a pack among them decides.
static bool ProgramStreamAt(const uint8_t *bytes, int32_t size, int64_t at)
{
    for (int32_t packets = 0;; packets++) {
        if (packets > 0 && IsCodeAt(bytes, size, at, END_CODE_BYTE) && bytes[at + 3] == END_CODE_BYTE)
            return true;
        if (!IsCodeAt(bytes, size, at, PACK_CODE_BYTE))
            return false;
        if (bytes[at + 3] == PACK_CODE_BYTE)
            return at + 14 <= size && PackMarkersSet(bytes + at) &&
                   IsCodeAt(bytes, size, at + PackHeaderBytes(bytes + at), PACK_CODE_BYTE);
        if (packets + 1 == PES_PACKETS_TO_SYNC)
            return true;
        if (at + 6 > size)
            return false;
        at += 6 + (bytes[at + 4] << 8 | bytes[at + 5]);
    }
}

static int32_t ProbeProgramStream(const uint8_t *bytes, int32_t size)
{
    // Only where a code's 01 stands, two bytes in: memchr finds the next one.
    const int32_t limit = std::min(MAX_PROBE_OFFSET + 2, size - 1);
    for (int32_t one = 2; one < limit; one++) {
        const void *found = std::memchr(bytes + one, 1, static_cast<size_t>(limit - one));
        if (!found)
            return -1;
        one = static_cast<int32_t>(static_cast<const uint8_t *>(found) - bytes);
        if (IsCodeAt(bytes, size, one - 2, PACK_CODE_BYTE) && ProgramStreamAt(bytes, size, one - 2))
            return one - 2;
    }
    return -1;
}

const SurveyDemuxer PROGRAM_STREAM_DEMUXER = {SURVEY_PS, "ps", ProbeProgramStream, RunProgramStream, false};
