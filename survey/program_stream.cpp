// Program streams (MPEG-1 system streams and MPEG-2 program streams, DVD
// VOBs included): packs and PES packets, the first video stream's payload
// handed to the video layer.
#include "demuxer.h"

static const uint32_t PACK_START_CODE = 0x000001BA;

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

// The rest of a video PES packet of length bytes whose header took used of
// them: to the video, or lost sync when the header claims more than that.
static void PassVideoPayload(SurveyContext &context, int64_t length, int64_t used)
{
    if (used > length)
        context.survey.resyncs++;
    else
        PassBytes(context, length - used, true);
}

// After a video PES packet's length: its header, then its payload to the video.
static void ReadVideoPacket(SurveyContext &context, int64_t length)
{
    uint32_t byte;
    if (!ReadField(context, 1, byte))
        return;
    int64_t used = 1;
    if (byte >> 6 == 2) {
        // MPEG-2: flags, then the header data length.
        uint32_t flagsAndLength;
        if (!ReadField(context, 2, flagsAndLength))
            return;
        used += 2 + (flagsAndLength & 0xFF);
        PassBytes(context, flagsAndLength & 0xFF, false);
    } else {
        // MPEG-1: stuffing, an optional buffer size, then the time stamps.
        while (byte == 0xFF && used < length && ReadField(context, 1, byte))
            used++;
        if (byte >> 6 == 1) {
            PassBytes(context, 1, false);  // the rest of the buffer size
            ReadField(context, 1, byte);
            used += 2;
        }
        const int32_t stamps = byte >> 4 == 2 ? 4 : byte >> 4 == 3 ? 9 : 0;
        PassBytes(context, stamps, false);
        used += stamps;
    }
    PassVideoPayload(context, length, used);
}

// Whether a program stream's packet of this stream_id is the video followed:
// the first video stream met.
static bool IsFollowedVideo(const SurveyRecord &survey, int32_t streamId)
{
    const int32_t followed = survey.videoStreamId;
    return streamId >= 0xE0 && streamId <= 0xEF && (followed < 0 || followed == streamId);
}

// A pack header, or a PES packet of MPEG-2 form or of a stream not read, when
// its header lies whole in the buffer: read there, as SkipPackHeader,
// ReadVideoPacket and PassBytes would read it field by field. False, with
// nothing read, for anything else.
static bool ReadUnitInPlace(SurveyContext &context)
{
    const BitstreamSpan span = PeekBitstreamSpan();
    const int32_t buffered = span.size;
    const uint8_t *at = span.bytes;
    if (buffered < 9 || at[0] != 0 || at[1] != 0 || at[2] != 1 || at[3] < 0xB9)
        return false;
    const int32_t streamId = at[3];
    if (streamId == 0xBA) {
        const bool mpeg2 = at[4] >> 6 == 1;
        if (mpeg2 && buffered < 14)
            return false;
        const int32_t size = mpeg2 ? 14 + (at[13] & 7) : at[4] >> 4 == 2 ? 12 : 5;
        if (size > buffered)
            return false;
        SkipBufferedBytes(size);
        return true;
    }
    if (streamId == 0xB9) {
        SkipBufferedBytes(4);
        return true;
    }
    const int64_t length = at[4] << 8 | at[5];
    SurveyRecord &survey = context.survey;
    if (!IsFollowedVideo(survey, streamId)) {
        SkipBufferedBytes(6);
        PassBytes(context, length, false);
        return true;
    }
    const int32_t headerBytes = 9 + at[8];
    if (at[6] >> 6 != 2 || headerBytes > buffered)
        return false;
    survey.videoStreamId = streamId;
    const int64_t used = headerBytes - 6;
    SkipBufferedBytes(headerBytes);
    PassVideoPayload(context, length, used);
    return true;
}

static void RunProgramStream(SurveyContext &context)
{
    SurveyRecord &survey = context.survey;
    while (PeekBitstreamSpan().size > 0) {
        if (ReadUnitInPlace(context))
            continue;
        const int64_t at = BitstreamOffset();
        uint32_t code;
        if (!ReadField(context, 4, code))
            return;
        if (code >> 8 != 1 || (code & 0xFF) < 0xB9) {
            // Lost: the next pack starts over.
            survey.resyncs++;
            const bool found = FindStartCode(PACK_START_CODE, 32);
            survey.skippedBytes += BitstreamOffset() - (found ? 4 : 0) - at;
            if (!found)
                return;
            code = PACK_START_CODE;
        }
        const int32_t streamId = code & 0xFF;
        uint32_t length;
        if (code == PACK_START_CODE)
            SkipPackHeader(context);
        else if (streamId == 0xB9 || !ReadField(context, 2, length))
            continue;
        else if (IsFollowedVideo(survey, streamId)) {
            survey.videoStreamId = streamId;
            ReadVideoPacket(context, length);
        } else {
            PassBytes(context, length, false);
        }
    }
}

static int32_t ProbeProgramStream(const uint8_t *bytes, int32_t size)
{
    const bool starts =
        size >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1 && bytes[3] == (PACK_START_CODE & 0xFF);
    return starts ? 0 : -1;
}

const SurveyDemuxer PROGRAM_STREAM_DEMUXER = {SURVEY_PS, "ps", ProbeProgramStream, RunProgramStream, false};
