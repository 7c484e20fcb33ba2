// What the survey's demuxers share: the context of one survey, the video
// layer they hand the first video stream's bytes to, and container fields read
// through the survey's reader (survey_reader.h). Each demuxer keeps its own state in its run.
#ifndef RAVLO_SURVEY_DEMUXER_H
#define RAVLO_SURVEY_DEMUXER_H

#include "codescan.h"
#include "survey.h"
#include "survey_reader.h"
#include "video_syntax.h"

#include <cstdint>
#include <cstring>

// Bytes kept after a picture or sequence header code: enough for a sequence
// header with both quantiser matrices and its extension's progressive_sequence,
// and for a picture header, stuffing and its coding extension's flags.
constexpr int32_t HEADER_BYTES = 160;

// The video's bytes as they arrive, and the header being collected.
struct ElementaryState {
    uint32_t window;           // the last three bytes fed, in the low 24 bits
    int64_t windowOffsets[3];  // their file offsets, oldest first
    int32_t headerCode;        // code byte of the header being collected, -1 when none
    int64_t headerOffset;      // file offset of its 00 00 01
    int32_t headerBytes;
    uint8_t header[HEADER_BYTES];
    PairScanner scan;
    // The next code the scanner found in the reader's buffer, past the span
    // being fed if need be, and the end offset of the buffer's fill it was
    // found in: in a program stream the video's packets follow each other
    // closely, so one scan serves many.
    const uint8_t *nextCodeEnd;
    int64_t scannedFillEnd;
    // A PES header's time stamp is the first picture's whose start code
    // begins in its payload: the latest video PES header's (-1 when it had
    // none, or a picture took it) and where its payload begins; the one
    // before, for a picture whose code began before that payload and ends in
    // it.
    int64_t pendingPts;
    int64_t pendingFrom;
    int64_t earlierPts;
    int64_t headerPts;  // of the picture header being collected
};

// One survey: its record, the video layer's state and the segment rule's.
struct SurveyContext {
    SurveyReader *reader;
    SurveyRecord &survey;
    const SurveyObserver *observer;  // null: none
    ElementaryState video;
    SegmentState segments;
    // The source, when it is a path that may be opened again to read at any
    // offset; null for a stream or a FIFO, read once.
    const BitstreamSource *rereadable;
};

// How far into a file a container's start is looked for: past leading junk,
// or the rest of a packet a cut left.
constexpr int32_t MAX_PROBE_OFFSET = 65536;

// Index of the first byte of this value in bytes[from .. end), or -1: a
// probe's candidates, found by memchr rather than byte by byte.
inline int32_t FindByte(const uint8_t *bytes, int32_t from, int32_t end, uint8_t value)
{
    const void *found = from < end ? std::memchr(bytes + from, value, end - from) : nullptr;
    return found ? static_cast<int32_t>(static_cast<const uint8_t *>(found) - bytes) : -1;
}

// A container the survey reads: found by a probe of the file's first bytes,
// then run over the file from where the probe found it. Whatever the bytes
// say, every loop over them, the reader's or a copy's (a packet, a table
// section, a header), takes at least one byte each time round or stops:
// a length of 0 read from the file moves on like any other, so every run
// ends.
struct SurveyDemuxer {
    int32_t method;  // SurveyMethod
    const char *name;
    // Where in the file's first bytes, as the reader's buffer holds them,
    // this container begins; -1 when it is not found before MAX_PROBE_OFFSET.
    int32_t (*probe)(const uint8_t *bytes, int32_t size);
    void (*run)(SurveyContext &context);
    // Whether the video's codes are found by the strict pair scan (codescan.h).
    bool strictScan;
};

extern const SurveyDemuxer TRANSPORT_STREAM_DEMUXER;
extern const SurveyDemuxer PROGRAM_STREAM_DEMUXER;
extern const SurveyDemuxer MATROSKA_DEMUXER;
extern const SurveyDemuxer AVI_DEMUXER;
extern const SurveyDemuxer MXF_DEMUXER;
extern const SurveyDemuxer ISO_MEDIA_DEMUXER;

// Moves the window of the last three bytes fed on past bytes[0 .. size).
inline void SlideWindow(ElementaryState &video, const uint8_t *bytes, int32_t size, int64_t offset)
{
    if (size >= 3) {
        video.window = static_cast<uint32_t>(bytes[size - 3]) << 16 | bytes[size - 2] << 8 | bytes[size - 1];
        for (int32_t j = 0; j < 3; j++)
            video.windowOffsets[j] = offset + size - 3 + j;
        return;
    }
    for (int32_t j = 0; j < size; j++) {
        video.window = (video.window << 8 | bytes[j]) & 0xFFFFFF;
        video.windowOffsets[0] = video.windowOffsets[1];
        video.windowOffsets[1] = video.windowOffsets[2];
        video.windowOffsets[2] = offset + j;
    }
}

// Time stamps count the 90 kHz clock of MPEG systems in 33 bits.
constexpr int64_t PTS_LIMIT = int64_t{1} << 33;

// A time on that clock that a container gives as a whole count (a MOV's
// media time, an MXF frame's index over its rate) as a stamp: -1 when it is
// none, or when it lies past what 33 bits hold (26.5 hours).
inline int64_t StampOfTicks(int64_t ticks)
{
    return ticks >= 0 && ticks < PTS_LIMIT ? ticks : -1;
}

// A 33-bit time stamp from its five bytes, marker bits dropped.
inline int64_t PesTimestamp(const uint8_t *bytes)
{
    return static_cast<int64_t>(bytes[0] >> 1 & 7) << 30 | bytes[1] << 22 | (bytes[2] >> 1) << 15 | bytes[3] << 7 |
           bytes[4] >> 1;
}

// An MPEG-2 PES header's PTS, from its 00 00 01 with the header whole; -1
// when it has none.
inline int64_t PesHeaderPts(const uint8_t *header)
{
    return header[7] & 0x80 && header[8] >= 5 ? PesTimestamp(header + 9) : -1;
}

// A video PES header read: its PTS (-1: none) and the file offset of its payload.
inline void BeginPesPayload(ElementaryState &video, int64_t pts, int64_t payloadOffset)
{
    video.earlierPts = video.pendingPts;
    video.pendingPts = pts;
    video.pendingFrom = payloadOffset;
}

// FeedVideoBytes for a span that may hold or end codes.
void FeedVideoBytesWithCodes(SurveyContext &context, const uint8_t *bytes, int32_t size, int64_t offset);

// Whether a code begun in the bytes fed so far can end in the next three:
// they end in 00, or in 00 00 01.
inline bool CodeMayContinue(uint32_t window)
{
    return (window & 0xFF) == 0 || window == 0x000001;
}

// The three bytes before end as a window.
inline uint32_t WindowBefore(const uint8_t *end)
{
    return static_cast<uint32_t>(end[-3]) << 16 | end[-2] << 8 | end[-1];
}

// Whether a code may begin in the three bytes before end, put together only
// when the last is 00 or 01: the quiet packet run tests every packet's end.
inline bool CodeMayContinueAfter(const uint8_t *end)
{
    return end[-1] <= 1 && CodeMayContinue(WindowBefore(end));
}

// The least k in [from, min(3, size)) at which a picture or sequence header
// code begun in window ends at bytes[k]; -1 when none does.
inline int32_t CodeEndContinued(uint32_t window, const uint8_t *bytes, int32_t from, int32_t size)
{
    for (int32_t k = 0; k < 3 && k < size; k++) {
        window = window << 8 | bytes[k];
        if (k >= from && (window == PICTURE_START_CODE || window == SEQUENCE_HEADER_CODE))
            return k;
    }
    return -1;
}

inline bool HeaderWantsBytes(const ElementaryState &video)
{
    return video.headerCode >= 0 && video.headerBytes < HEADER_BYTES;
}

// Whether nextCodeEnd was found in the reader's buffer as it now holds.
inline bool ScanIsOfThisFill(const ElementaryState &video, const BitstreamSpan &buffered)
{
    return video.scannedFillEnd == buffered.offset + buffered.size;
}

// Whether spans of the buffer may now need nothing but the window moved on:
// the header being collected is whole and nextCodeEnd is of this fill. Such a
// span must also lie before nextCodeEnd, with no code begun before it that
// could end in it.
inline bool QuietSpansMayFollow(const ElementaryState &video, const BitstreamSpan &buffered)
{
    return !HeaderWantsBytes(video) && ScanIsOfThisFill(video, buffered);
}

// Whether bytes lie in the reader's buffer, not in a copy.
inline bool InBufferedSpan(const uint8_t *bytes, const BitstreamSpan &buffered)
{
    return bytes >= buffered.bytes && bytes < buffered.bytes + buffered.size;
}

// Takes the next size bytes of the video, the first at file offset offset;
// buffered is the reader's span as it now stands (bytes may lie in it).
inline void FeedVideoBytes(SurveyContext &context, const BitstreamSpan &buffered, const uint8_t *bytes, int32_t size,
                           int64_t offset)
{
    // Most spans, a transport packet's payload say, need nothing but the
    // window moved on: the header being collected is whole, no code begun
    // before them can end in them, and the scan of the reader's buffer has
    // found the next code past them.
    ElementaryState &video = context.video;
    const bool quiet = size >= 3 && QuietSpansMayFollow(video, buffered) && !CodeMayContinue(video.window) &&
                       video.nextCodeEnd >= bytes + size && InBufferedSpan(bytes, buffered);
    if (quiet)
        SlideWindow(video, bytes, size, offset);
    else
        FeedVideoBytesWithCodes(context, bytes, size, offset);
}

// The video layer from the start, nothing fed or counted, with the scanner
// its demuxer chose.
void BeginVideo(SurveyContext &context);

// Drops what the video layer has counted, adding its pictures to
// picturesSetAside: the demuxer follows another stream from here.
void SetVideoAside(SurveyContext &context);

// Passes over the next length bytes of the file, handing them to the video
// when feed is set. Fewer at the file's end: the packet was cut off.
void PassBytes(SurveyContext &context, int64_t length, bool feed);

// Reads bytes whole bytes into value; false when the file ended first.
bool ReadField(SurveyContext &context, int32_t bytes, uint32_t &value);

#endif
