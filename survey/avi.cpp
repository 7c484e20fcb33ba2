// AVI files: the RIFF chunk tree walked by chunk ID and size, and the chunks
// of the first video stream whose handler or compression names MPEG-1 or
// MPEG-2 video handed to the video layer, from the movi list of the RIFF AVI
// chunk and from those of the OpenDML RIFF AVIX chunks after it. The stream
// headers (hdrl) come before any movi list, so the stream is known before its
// first chunk in one pass in file order; the indexes (idx1, ix##) are not
// needed and are passed over. AVI gives chunks no time stamps of their own.
#include "demuxer.h"

#include <algorithm>
#include <cstring>
#include <iterator>

// A four-character code as ReadField reads it: its first character highest.
constexpr uint32_t FourCc(const char (&code)[5])
{
    return static_cast<uint32_t>(static_cast<uint8_t>(code[0])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 8 | static_cast<uint8_t>(code[3]);
}

static const uint32_t RIFF_ID = FourCc("RIFF");
static const uint32_t LIST_ID = FourCc("LIST");
static const uint32_t JUNK_ID = FourCc("JUNK");
static const uint32_t INDEX_ID = FourCc("idx1");
static const uint32_t STREAM_HEADER_ID = FourCc("strh");
static const uint32_t STREAM_FORMAT_ID = FourCc("strf");
static const uint32_t VIDEO_STREAM_TYPE = FourCc("vids");

// The RIFF forms and list types whose chunks the walk enters.
static const uint32_t ENTERED_TYPES[] = {FourCc("AVI "), FourCc("AVIX"), FourCc("hdrl"),
                                         FourCc("strl"), FourCc("movi"), FourCc("rec ")};

// The handler and compression codes ffmpeg reads as MPEG-1 or MPEG-2 video,
// in capitals: it compares them without regard to case, as here.
static const uint32_t MPEG_VIDEO_CODES[] = {
    FourCc("MPG1"), FourCc("MPG2"), FourCc("MPEG"), FourCc("PIM1"), FourCc("PIM2"), FourCc("VCR2"), FourCc("DVR "),
    FourCc("MMES"), FourCc("LMP2"), FourCc("SLIF"), FourCc("EM2V"), FourCc("M701"), FourCc("M702"), FourCc("M703"),
    FourCc("M704"), FourCc("M705"), FourCc("MPGV"), FourCc("BW10"), FourCc("XMPG"), FourCc("M2V1"), FourCc("MX3N"),
    FourCc("MX3P"), FourCc("MX4N"), FourCc("MX4P"), FourCc("MX5N"), FourCc("MX5P"),
    0x01000010,  // the bytes 01 00 00 10: MPEG-1
    0x02000010,  // MPEG-2
};

// The second half of a stream's chunk IDs, after its two-digit number.
static const uint32_t COMPRESSED_VIDEO = 0x6463;    // "dc"
static const uint32_t UNCOMPRESSED_VIDEO = 0x6462;  // "db"
static const uint32_t STREAM_CHUNK_KINDS[] = {COMPRESSED_VIDEO, UNCOMPRESSED_VIDEO, 0x7762 /* wb */, 0x7063 /* pc */,
                                              0x7478 /* tx */};

// The RIFF chunk and the lists within it that are open: RIFF, movi, rec.
constexpr int32_t MAX_LIST_DEPTH = 4;

// The size of a RIFF chunk or a list written to a pipe, never filled in (as
// ffmpeg leaves those of RIFF and movi): it runs to the end of the list
// around it, or, for a RIFF chunk, to the file's.
constexpr uint32_t UNKNOWN_SIZE = 0xFFFFFFFF;
constexpr int64_t OPEN_END = INT64_MAX;

struct AviState {
    SurveyContext &context;
    int64_t ends[MAX_LIST_DEPTH];  // end offsets of the chunk and lists open, outermost first
    int32_t depth;
    int32_t streams;           // stream headers read
    bool latestStreamIsVideo;  // the latest stream header's fccType is vids
};

static uint32_t LittleEndian(uint32_t value)
{
    return value >> 24 | (value >> 8 & 0xFF00) | (value << 8 & 0xFF0000) | value << 24;
}

static bool IsFourCcCharacter(uint32_t c)
{
    return c == ' ' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

static bool IsFourCcText(uint32_t id)
{
    return IsFourCcCharacter(id >> 24) && IsFourCcCharacter(id >> 16 & 0xFF) && IsFourCcCharacter(id >> 8 & 0xFF) &&
           IsFourCcCharacter(id & 0xFF);
}

static bool IsDigit(uint32_t c)
{
    return c >= '0' && c <= '9';
}

static bool Holds(const uint32_t *codes, size_t count, uint32_t code)
{
    return std::find(codes, codes + count, code) != codes + count;
}

// A stream's data chunk ("00dc", "01wb") or index chunk ("ix00").
static bool IsStreamChunkId(uint32_t id)
{
    const bool numbered = IsDigit(id >> 24) && IsDigit(id >> 16 & 0xFF);
    const bool indexed = id >> 16 == 0x6978 && IsDigit(id >> 8 & 0xFF) && IsDigit(id & 0xFF);
    return indexed || (numbered && Holds(STREAM_CHUNK_KINDS, std::size(STREAM_CHUNK_KINDS), id & 0xFFFF));
}

// The IDs a walk that lost its place resumes at.
static bool IsResyncChunkId(uint32_t id)
{
    return IsStreamChunkId(id) || id == LIST_ID || id == RIFF_ID || id == JUNK_ID || id == INDEX_ID;
}

static bool IsVideoChunkOf(uint32_t id, int32_t stream)
{
    const uint32_t number = static_cast<uint32_t>('0' + stream / 10) << 8 | ('0' + stream % 10);
    return stream < 100 && id >> 16 == number &&
           ((id & 0xFFFF) == COMPRESSED_VIDEO || (id & 0xFFFF) == UNCOMPRESSED_VIDEO);
}

static uint32_t InCapitals(uint32_t code)
{
    uint32_t capitals = 0;
    for (int32_t shift = 24; shift >= 0; shift -= 8) {
        const uint32_t c = code >> shift & 0xFF;
        capitals |= (c >= 'a' && c <= 'z' ? c - 0x20 : c) << shift;
    }
    return capitals;
}

// A handler or compression code of the latest stream header's video stream:
// the stream is followed when it is the first to name MPEG-1 or MPEG-2 video.
static void FollowIfMpegVideo(AviState &avi, uint32_t code)
{
    SurveyRecord &survey = avi.context.survey;
    if (survey.videoStreamId < 0 && Holds(MPEG_VIDEO_CODES, std::size(MPEG_VIDEO_CODES), InCapitals(code)))
        survey.videoStreamId = avi.streams - 1;
}

// Lists that end at or before offset are closed.
static void CloseEndedLists(AviState &avi, int64_t offset)
{
    while (avi.depth > 0 && avi.ends[avi.depth - 1] <= offset)
        avi.depth--;
}

// Whether a chunk whose data of size bytes begins at dataStart lies within
// every list open.
static bool FitsInLists(const AviState &avi, int64_t dataStart, uint32_t size)
{
    for (int32_t i = 0; i < avi.depth; i++)
        if (size > avi.ends[i] - dataStart)
            return false;
    return true;
}

static bool HasUnknownSize(uint32_t id, uint32_t size)
{
    return size == UNKNOWN_SIZE && (id == RIFF_ID || id == LIST_ID);
}

// Whether a chunk header read can stand where it begins: a four-character
// ID, and data within the lists open.
static bool IsPlausibleChunk(AviState &avi, uint32_t id, uint32_t size, int64_t dataStart, bool resync)
{
    if (!(resync ? IsResyncChunkId(id) : IsFourCcText(id)))
        return false;
    CloseEndedLists(avi, dataStart - 8);
    return id == RIFF_ID || HasUnknownSize(id, size) || FitsInLists(avi, dataStart, size);
}

// Reads the next chunk's ID and size; false, with nothing read, at the
// file's end, or when it ends within the header (truncated is then set).
static bool ReadChunkHeader(SurveyContext &context, uint32_t &id, uint32_t &size)
{
    uint32_t fileOrderSize;
    if (PeekSurveySpan(context.reader).size == 0 || !ReadField(context, 4, id) || !ReadField(context, 4, fileOrderSize))
        return false;
    size = LittleEndian(fileOrderSize);
    return true;
}

// After a chunk header that cannot stand where it was read: reads the next
// plausible one, looked for from that header's second byte on, into id and
// size. False when the file ends first.
static bool Resync(AviState &avi, uint32_t &id, uint32_t &size)
{
    SurveyContext &context = avi.context;
    SurveyRecord &survey = context.survey;
    survey.resyncs++;
    const int64_t from = SurveyOffset(context.reader) - 8;
    uint64_t window = static_cast<uint64_t>(id) << 32 | LittleEndian(size);
    for (BitstreamSpan buffered = PeekSurveySpan(context.reader); buffered.size > 0;
         buffered = PeekSurveySpan(context.reader)) {
        int32_t used = 0;
        bool found = false;
        while (!found && used < buffered.size) {
            window = window << 8 | buffered.bytes[used++];
            id = static_cast<uint32_t>(window >> 32);
            size = LittleEndian(static_cast<uint32_t>(window));
            found = IsPlausibleChunk(avi, id, size, buffered.offset + used, true);
        }
        SkipSurveyBytes(context.reader, used);
        if (found) {
            survey.skippedBytes += SurveyOffset(context.reader) - 8 - from;
            return true;
        }
    }
    survey.skippedBytes += SurveyOffset(context.reader) - from;
    return false;
}

// The byte that pads a chunk of odd size to even, unless the file ends first.
static void PassPadding(SurveyContext &context, uint32_t size)
{
    if (size & 1 && PeekSurveySpan(context.reader).size > 0)
        SkipSurveyBytes(context.reader, 1);
}

static void PassChunk(SurveyContext &context, int64_t left, uint32_t size)
{
    PassBytes(context, left, false);
    PassPadding(context, size);
}

// A chunk's data of size bytes, after its header.
static void ReadChunk(AviState &avi, uint32_t id, uint32_t size)
{
    SurveyContext &context = avi.context;
    SurveyRecord &survey = context.survey;
    const int64_t dataStart = SurveyOffset(context.reader);
    uint32_t type, handler;
    if ((id == RIFF_ID || id == LIST_ID) && size >= 4) {
        if (!ReadField(context, 4, type))
            return;
        // A RIFF chunk stands at the top, the AVIX extensions after the first.
        if (id == RIFF_ID)
            avi.depth = 0;
        const bool unknownSize = HasUnknownSize(id, size);
        const int64_t end = !unknownSize ? dataStart + size : avi.depth > 0 ? avi.ends[avi.depth - 1] : OPEN_END;
        if (Holds(ENTERED_TYPES, std::size(ENTERED_TYPES), type) && avi.depth < MAX_LIST_DEPTH)
            avi.ends[avi.depth++] = end;
        else
            PassChunk(context, end - dataStart - 4, unknownSize ? 0 : size);
    } else if (id == STREAM_HEADER_ID && size >= 8) {
        if (!ReadField(context, 4, type) || !ReadField(context, 4, handler))
            return;
        avi.streams++;
        avi.latestStreamIsVideo = type == VIDEO_STREAM_TYPE;
        if (avi.latestStreamIsVideo)
            FollowIfMpegVideo(avi, handler);
        PassChunk(context, size - 8, size);
    } else if (id == STREAM_FORMAT_ID && size >= 20 && avi.latestStreamIsVideo) {
        // A BITMAPINFOHEADER: biCompression after its size, width, height,
        // planes and bit count.
        uint32_t compression;
        PassBytes(context, 16, false);
        if (!ReadField(context, 4, compression))
            return;
        FollowIfMpegVideo(avi, compression);
        PassChunk(context, size - 20, size);
    } else {
        const bool video = survey.videoStreamId >= 0 && IsVideoChunkOf(id, survey.videoStreamId);
        PassBytes(context, size, video);
        PassPadding(context, size);
    }
}

static void RunAvi(SurveyContext &context)
{
    AviState avi{context, {}, 0, 0, false};
    uint32_t id, size;
    for (bool read = ReadChunkHeader(context, id, size); read; read = ReadChunkHeader(context, id, size)) {
        if (!IsPlausibleChunk(avi, id, size, SurveyOffset(context.reader), false) && !Resync(avi, id, size))
            break;
        ReadChunk(avi, id, size);
    }
    const int64_t end = SurveyOffset(context.reader);
    for (int32_t i = 0; i < avi.depth; i++)
        context.survey.truncated = context.survey.truncated || (avi.ends[i] != OPEN_END && avi.ends[i] > end);
}

// RIFF, its size and the form type "AVI ", within the first bytes.
static int32_t ProbeAvi(const uint8_t *bytes, int32_t size)
{
    const int32_t candidates = std::min(MAX_PROBE_OFFSET, size - 11);
    for (int32_t at = 0; (at = FindByte(bytes, at, candidates, 'R')) >= 0; at++)
        if (std::memcmp(bytes + at, "RIFF", 4) == 0 && std::memcmp(bytes + at + 8, "AVI ", 4) == 0)
            return at;
    return -1;
}

const SurveyDemuxer AVI_DEMUXER = {SURVEY_AVI, "avi", ProbeAvi, RunAvi, false};
