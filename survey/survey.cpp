// The survey's pass over a file: the container layer that yields the first
// video stream's bytes, and the reading of the picture and sequence headers
// in them. Container headers are read with the reader's GetBits; the video's
// bytes are handed on in spans of the reader's buffer, where the vector
// scanner finds the headers, so a header split between packets is read whole.
#include "survey.h"

#include "check.h"
#include "codescan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

static const uint32_t PICTURE_START_CODE = 0x00000100;
static const uint32_t SEQUENCE_HEADER_CODE = 0x000001B3;
static const uint32_t PACK_START_CODE = 0x000001BA;
static const uint8_t PICTURE_CODE_BYTE = 0x00;
static const uint8_t EXTENSION_CODE_BYTE = 0xB5;
static const uint32_t SEQUENCE_EXTENSION_ID = 1;
static const uint32_t PICTURE_CODING_EXTENSION_ID = 8;
static const uint32_t FRAME_PICTURE = 3;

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
    // being fed if need be, and the fill of the buffer it was found in: in a
    // program stream the video's packets follow each other closely, so one
    // scan serves many.
    const uint8_t *nextCodeEnd;
    int64_t scannedFill;
};

static ElementaryState gElementary;
static SurveyRecord *gSurvey;

// Index of the first 00 00 01 at or after from in bytes[0 .. size), or -1.
static int32_t FirstStartCode(const uint8_t *bytes, int32_t from, int32_t size)
{
    for (int32_t i = from; i + 3 <= size; i++)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1)
            return i;
    return -1;
}

// Index of the extension with this identifier that a header of fixedBytes
// bytes is followed by, its flags wanted up to byte need; -1 when none is.
static int32_t FollowingExtension(const uint8_t *bytes, int32_t size, int32_t fixedBytes, uint32_t id, int32_t need)
{
    const int32_t at = FirstStartCode(bytes, fixedBytes, size);
    if (at < 0 || at + 4 + need > size || bytes[at + 3] != EXTENSION_CODE_BYTE ||
        static_cast<uint32_t>(bytes[at + 4] >> 4) != id)
        return -1;
    return at + 4;
}

static void ReadSequenceHeader(const uint8_t *bytes, int32_t size)
{
    SurveyRecord &survey = *gSurvey;
    survey.counts.sequenceHeaders++;
    if (size < 4)
        return;
    const int32_t frame_rate_code = bytes[3] & 0x0F;
    int32_t progressive_sequence = -1;
    const int32_t extension = FollowingExtension(bytes, size, 8, SEQUENCE_EXTENSION_ID, 2);
    if (extension >= 0) {
        survey.counts.sequenceExtensions++;
        progressive_sequence = (bytes[extension + 1] >> 3) & 1;
    }
    if (survey.frame_rate_code < 0) {
        survey.frame_rate_code = frame_rate_code;
        survey.progressive_sequence = progressive_sequence;
    } else {
        survey.frameRateChanges += frame_rate_code != survey.latestFrameRateCode;
        survey.progressiveSequenceChanges += progressive_sequence != survey.latestProgressiveSequence;
    }
    survey.latestFrameRateCode = frame_rate_code;
    survey.latestProgressiveSequence = progressive_sequence;
}

static void ReadPictureHeader(const uint8_t *bytes, int32_t size, int64_t offset)
{
    // MPEG video begins with a sequence header: picture start codes before
    // the first are other data's bytes (a PNG's, say), as for the check.
    if (gSurvey->counts.sequenceHeaders == 0)
        return;
    SurveyCounts &counts = gSurvey->counts;
    counts.pictures++;
    switch (size >= 2 ? (bytes[1] >> 3) & 7 : 0) {
    case 1:
        counts.iPictures++;
        break;
    case 2:
        counts.pPictures++;
        break;
    case 3:
        counts.bPictures++;
        break;
    default:
        counts.otherPictures++;
    }
    // Without a picture coding extension (MPEG-1) a picture is a progressive frame.
    bool frame = true, interlaced = false, repeat = false;
    const int32_t extension = FollowingExtension(bytes, size, 4, PICTURE_CODING_EXTENSION_ID, 5);
    if (extension >= 0) {
        const uint8_t *flags = bytes + extension;
        const uint32_t picture_structure = flags[2] & 3;
        const bool top_field_first = flags[3] >> 7;
        const bool repeat_first_field = (flags[3] >> 1) & 1;
        const bool progressive_frame = flags[4] >> 7;
        counts.pictureCodingExtensions++;
        counts.topFieldFirst += top_field_first;
        counts.repeatFirstField += repeat_first_field;
        counts.progressiveFrame += progressive_frame;
        frame = picture_structure == FRAME_PICTURE;
        interlaced = !frame || !progressive_frame;
        repeat = frame && repeat_first_field;
    }
    const int32_t fields = frame ? 2 + repeat : 1;
    (frame ? counts.framePictures : counts.fieldPictures)++;
    counts.displayedFields += fields;
    AddPictureToSegments(*gSurvey, offset, interlaced, repeat, fields);
}

static void FinishHeader()
{
    ElementaryState &state = gElementary;
    if (state.headerCode == PICTURE_CODE_BYTE)
        ReadPictureHeader(state.header, state.headerBytes, state.headerOffset);
    else if (state.headerCode >= 0)
        ReadSequenceHeader(state.header, state.headerBytes);
    state.headerCode = -1;
}

// Whether a code begun in the bytes fed so far can end in the next three:
// they end in 00, or in 00 00 01.
static inline bool CodeMayContinue(uint32_t window)
{
    return (window & 0xFF) == 0 || window == 0x000001;
}

// The same for the three bytes before end, put together only when the last
// is 00 or 01: the quiet packet run tests every packet's end.
static inline bool CodeMayContinueAfter(const uint8_t *end)
{
    return end[-1] <= 1 && CodeMayContinue(static_cast<uint32_t>(end[-3]) << 16 | end[-2] << 8 | end[-1]);
}

static inline bool HeaderWantsBytes()
{
    return gElementary.headerCode >= 0 && gElementary.headerBytes < HEADER_BYTES;
}

// Whether nextCodeEnd was found in the reader's buffer as it now holds.
static inline bool ScanIsOfThisFill()
{
    return gElementary.scannedFill == gBitstream.bytesRead;
}

// Whether spans of the buffer may now need nothing but the window moved on:
// the header being collected is whole and nextCodeEnd is of this fill. Such a
// span must also lie before nextCodeEnd, with no code begun before it that
// could end in it.
static inline bool QuietSpansMayFollow()
{
    return !HeaderWantsBytes() && ScanIsOfThisFill();
}

// Whether bytes lie in the reader's buffer, not in a copy.
static inline bool InReaderBuffer(const uint8_t *bytes)
{
    const uintptr_t at = reinterpret_cast<uintptr_t>(bytes), first = reinterpret_cast<uintptr_t>(gBitstream.buffer);
    return at >= first && at < first + BITSTREAM_BUFFER_SIZE;
}

// The end index in bytes[from .. size) of the next picture or sequence header
// code, size when there is none; codes that began in earlier spans included.
static int32_t NextHeaderCode(const uint8_t *bytes, int32_t from, int32_t size)
{
    uint32_t window = gElementary.window;
    for (int32_t k = 0; CodeMayContinue(gElementary.window) && k < 3 && k < size; k++) {
        window = window << 8 | bytes[k];
        if (k >= from && (window == PICTURE_START_CODE || window == SEQUENCE_HEADER_CODE))
            return k;
    }
    from = std::max(from, 3);
    if (from >= size)
        return size;
    ElementaryState &state = gElementary;
    const uint8_t *buffer = gBitstream.buffer;
    if (!InReaderBuffer(bytes))
        return state.scan(bytes, from, size, PICTURE_START_CODE, SEQUENCE_HEADER_CODE);
    if (!ScanIsOfThisFill() || state.nextCodeEnd < bytes + from) {
        const int32_t start = static_cast<int32_t>(bytes + from - buffer);
        state.nextCodeEnd =
            buffer + state.scan(buffer, start, gBitstream.validBytes, PICTURE_START_CODE, SEQUENCE_HEADER_CODE);
        state.scannedFill = gBitstream.bytesRead;
    }
    return state.nextCodeEnd < bytes + size ? static_cast<int32_t>(state.nextCodeEnd - bytes) : size;
}

// Moves the window of the last three bytes fed on past bytes[0 .. size).
static inline void SlideWindow(const uint8_t *bytes, int32_t size, int64_t offset)
{
    ElementaryState &state = gElementary;
    if (size >= 3) {
        state.window = static_cast<uint32_t>(bytes[size - 3]) << 16 | bytes[size - 2] << 8 | bytes[size - 1];
        for (int32_t j = 0; j < 3; j++)
            state.windowOffsets[j] = offset + size - 3 + j;
        return;
    }
    for (int32_t j = 0; j < size; j++) {
        state.window = (state.window << 8 | bytes[j]) & 0xFFFFFF;
        state.windowOffsets[0] = state.windowOffsets[1];
        state.windowOffsets[1] = state.windowOffsets[2];
        state.windowOffsets[2] = offset + j;
    }
}

static void FeedVideoBytesWithCodes(const uint8_t *bytes, int32_t size, int64_t offset)
{
    ElementaryState &state = gElementary;
    for (int32_t from = 0; from < size;) {
        const int32_t end = NextHeaderCode(bytes, from, size);
        const int32_t upTo = end < size ? end + 1 : size;
        if (HeaderWantsBytes()) {
            const int32_t count = std::min(upTo - from, HEADER_BYTES - state.headerBytes);
            std::memcpy(state.header + state.headerBytes, bytes + from, count);
            state.headerBytes += count;
        }
        if (end == size)
            break;
        FinishHeader();
        state.headerCode = bytes[end];
        state.headerOffset = end >= 3 ? offset + end - 3 : state.windowOffsets[end];
        state.headerBytes = 0;
        from = end + 1;
    }
    SlideWindow(bytes, size, offset);
}

// Takes the next size bytes of the video, the first at file offset offset.
static inline void FeedVideoBytes(const uint8_t *bytes, int32_t size, int64_t offset)
{
    // Most spans, a transport packet's payload say, need nothing but the
    // window moved on: the header being collected is whole, no code begun
    // before them can end in them, and the scan of the reader's buffer has
    // found the next code past them.
    const bool quiet = size >= 3 && QuietSpansMayFollow() && !CodeMayContinue(gElementary.window) &&
                       gElementary.nextCodeEnd >= bytes + size && InReaderBuffer(bytes);
    if (quiet)
        SlideWindow(bytes, size, offset);
    else
        FeedVideoBytesWithCodes(bytes, size, offset);
}

// Passes over the next length bytes of the file, handing them to the video
// when feed is set. Fewer at the file's end: the packet was cut off.
static void PassBytes(int64_t length, bool feed)
{
    while (length > 0 && !gBitstream.atEnd) {
        const int32_t count =
            static_cast<int32_t>(std::min<int64_t>(length, gBitstream.validBytes - gBitstream.bytePos));
        if (feed)
            FeedVideoBytes(gBitstream.buffer + gBitstream.bytePos, count, BitstreamOffset());
        SkipBufferedBytes(count);
        length -= count;
    }
    if (length > 0)
        gSurvey->truncated = true;
}

// Reads bytes whole bytes into value; false when the file ended first.
static bool ReadField(int32_t bytes, uint32_t &value)
{
    value = 0;
    // From the buffer at once when they are all there, as GetBits would.
    if (!gBitstream.atEnd && gBitstream.validBytes - gBitstream.bytePos >= bytes) {
        const uint8_t *at = gBitstream.buffer + gBitstream.bytePos;
        for (int32_t i = 0; i < bytes; i++)
            value = value << 8 | at[i];
        SkipBufferedBytes(bytes);
        return true;
    }
    for (int32_t i = 0; i < bytes; i++) {
        if (gBitstream.atEnd) {
            gSurvey->truncated = true;
            return false;
        }
        value = value << 8 | GetBits(8);
    }
    return true;
}

// After 00 00 01 BA: the rest of an MPEG-2 or an MPEG-1 pack header.
static void SkipPackHeader()
{
    uint32_t first, rest;
    if (!ReadField(1, first))
        return;
    if (first >> 6 == 1) {
        // MPEG-2: ten bytes in all, the last ending with the stuffing length.
        PassBytes(8, false);
        if (ReadField(1, rest))
            PassBytes(rest & 7, false);
    } else if (first >> 4 == 2) {
        PassBytes(7, false);
    }
}

// The rest of a video PES packet of length bytes whose header took used of
// them: to the video, or lost sync when the header claims more than that.
static void PassVideoPayload(int64_t length, int64_t used)
{
    if (used > length)
        gSurvey->resyncs++;
    else
        PassBytes(length - used, true);
}

// After a video PES packet's length: its header, then its payload to the video.
static void ReadVideoPacket(int64_t length)
{
    uint32_t byte;
    if (!ReadField(1, byte))
        return;
    int64_t used = 1;
    if (byte >> 6 == 2) {
        // MPEG-2: flags, then the header data length.
        uint32_t flagsAndLength;
        if (!ReadField(2, flagsAndLength))
            return;
        used += 2 + (flagsAndLength & 0xFF);
        PassBytes(flagsAndLength & 0xFF, false);
    } else {
        // MPEG-1: stuffing, an optional buffer size, then the time stamps.
        while (byte == 0xFF && used < length && ReadField(1, byte))
            used++;
        if (byte >> 6 == 1) {
            PassBytes(1, false);  // the rest of the buffer size
            ReadField(1, byte);
            used += 2;
        }
        const int32_t stamps = byte >> 4 == 2 ? 4 : byte >> 4 == 3 ? 9 : 0;
        PassBytes(stamps, false);
        used += stamps;
    }
    PassVideoPayload(length, used);
}

// Whether a program stream's packet of this stream_id is the video followed:
// the first video stream met.
static bool IsFollowedVideo(int32_t streamId)
{
    const int32_t followed = gSurvey->videoStreamId;
    return streamId >= 0xE0 && streamId <= 0xEF && (followed < 0 || followed == streamId);
}

// A pack header, or a PES packet of MPEG-2 form or of a stream not read, when
// its header lies whole in the buffer: read there, as SkipPackHeader,
// ReadVideoPacket and PassBytes would read it field by field. False, with
// nothing read, for anything else.
static bool ReadUnitInPlace()
{
    const int32_t buffered = gBitstream.validBytes - gBitstream.bytePos;
    const uint8_t *at = gBitstream.buffer + gBitstream.bytePos;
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
    SurveyRecord &survey = *gSurvey;
    if (!IsFollowedVideo(streamId)) {
        SkipBufferedBytes(6);
        PassBytes(length, false);
        return true;
    }
    const int32_t headerBytes = 9 + at[8];
    if (at[6] >> 6 != 2 || headerBytes > buffered)
        return false;
    survey.videoStreamId = streamId;
    const int64_t used = headerBytes - 6;
    SkipBufferedBytes(headerBytes);
    PassVideoPayload(length, used);
    return true;
}

static void SurveyProgramStream()
{
    SurveyRecord &survey = *gSurvey;
    while (!gBitstream.atEnd) {
        if (ReadUnitInPlace())
            continue;
        const int64_t at = BitstreamOffset();
        uint32_t code;
        if (!ReadField(4, code))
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
            SkipPackHeader();
        else if (streamId == 0xB9 || !ReadField(2, length))
            continue;
        else if (IsFollowedVideo(streamId)) {
            survey.videoStreamId = streamId;
            ReadVideoPacket(length);
        } else {
            PassBytes(length, false);
        }
    }
}

// A transport stream's packets: 188 bytes, or 192 with a 4-byte time code
// before each (Blu-ray, AVCHD).
constexpr int32_t TS_PACKET_SIZE = 188;
constexpr int32_t TS_PREFIXED_PACKET_SIZE = 192;
static const uint8_t TS_SYNC_BYTE = 0x47;
static const int32_t PAT_PID = 0;

// What the transport stream's packets have told so far.
struct TransportState {
    int32_t pmtPid;      // -1 until the PAT names the first program's
    int32_t videoPid;    // -1 until its PMT names an MPEG-1 or MPEG-2 video stream
    int32_t continuity;  // of the video PID's latest packet with payload, -1 at first
    bool inPes;          // a video PES packet has begun: payload bytes are video
};

static TransportState gTransport;

// A PAT or PMT section that begins in this payload; one packet holds it.
static void ReadProgramTable(int32_t pid, const uint8_t *table, int32_t payloadBytes)
{
    const int32_t start = 1 + table[0];  // after the pointer field
    if (start + 12 > payloadBytes)
        return;
    const uint8_t *section = table + start;
    const int32_t end = std::min(payloadBytes, start + 3 + ((section[1] & 0x0F) << 8 | section[2]) - 4);
    if (pid == PAT_PID && section[0] == 0x00) {
        for (int32_t at = start + 8; at + 4 <= end; at += 4) {
            const int32_t program = table[at] << 8 | table[at + 1];
            if (program != 0) {
                gTransport.pmtPid = (table[at + 2] & 0x1F) << 8 | table[at + 3];
                return;
            }
        }
    } else if (pid == gTransport.pmtPid && section[0] == 0x02) {
        const int32_t infoLength = (section[10] & 0x0F) << 8 | section[11];
        for (int32_t at = start + 12 + infoLength; at + 5 <= end;
             at += 5 + ((table[at + 3] & 0x0F) << 8 | table[at + 4])) {
            if (table[at] == 0x01 || table[at] == 0x02) {  // MPEG-1 or MPEG-2 video
                gTransport.videoPid = (table[at + 1] & 0x1F) << 8 | table[at + 2];
                gSurvey->videoStreamId = gTransport.videoPid;
                return;
            }
        }
    }
}

// The payload of a video packet: a PES header first where one starts.
static inline void ReadVideoPayload(bool unitStart, const uint8_t *payload, int32_t payloadBytes, int64_t offset)
{
    if (unitStart) {
        gTransport.inPes = false;
        if (payloadBytes < 9)
            return;
        const int32_t headerBytes = 9 + payload[8];
        if (payload[0] != 0 || payload[1] != 0 || payload[2] != 1 || (payload[3] & 0xF0) != 0xE0 ||
            headerBytes > payloadBytes) {
            gSurvey->resyncs++;
            return;
        }
        gTransport.inPes = true;
        payload += headerBytes;
        payloadBytes -= headerBytes;
        offset += headerBytes;
    }
    if (gTransport.inPes && payloadBytes > 0)
        FeedVideoBytes(payload, payloadBytes, offset);
}

// One packet of 188 bytes from its sync byte, at file offset offset.
static inline void ReadTransportPacket(const uint8_t *packet, int64_t offset)
{
    const int32_t pid = (packet[1] & 0x1F) << 8 | packet[2];
    const bool unitStart = packet[1] & 0x40;
    const uint32_t adaptation = packet[3] >> 4 & 3;
    int32_t payloadStart = 4;
    if (adaptation & 2)
        payloadStart = std::min(TS_PACKET_SIZE, 5 + packet[4]);
    // No payload, or scrambled.
    if (!(adaptation & 1) || (packet[3] >> 6) || payloadStart == TS_PACKET_SIZE)
        return;
    const uint8_t *payload = packet + payloadStart;
    const int32_t payloadBytes = TS_PACKET_SIZE - payloadStart;
    if (pid == gTransport.videoPid) {
        const int32_t continuity = packet[3] & 0x0F;
        if (gTransport.continuity >= 0 && continuity != ((gTransport.continuity + 1) & 0x0F)) {
            gSurvey->continuityErrors++;
            if (continuity == gTransport.continuity)  // a repeated packet
                return;
        }
        gTransport.continuity = continuity;
        ReadVideoPayload(unitStart, payload, payloadBytes, offset + payloadStart);
    } else if (unitStart && gTransport.videoPid < 0 && (pid == PAT_PID || pid == gTransport.pmtPid)) {
        ReadProgramTable(pid, payload, payloadBytes);
    }
}

// From buffer index next, with packet starts before limit, the run of packets
// that need only their header read, as most of a video's do: video, payload
// only, in sequence, inside a PES packet begun earlier, no header awaiting
// bytes, no code begun before them and the buffer's scan already past them.
// Exactly what ReadTransportPacket would do with each. Returns the index of
// the first packet left.
static int32_t SkipQuietVideoPackets(const uint8_t *buffer, int64_t bufferOffset, int32_t next, int32_t limit,
                                     int32_t prefixBytes)
{
    ElementaryState &state = gElementary;
    if (!gTransport.inPes || gTransport.videoPid < 0 || gTransport.continuity < 0 || !QuietSpansMayFollow())
        return next;
    // Transport error, unit start and priority clear; not scrambled, no
    // adaptation field.
    const uint8_t pidHigh = static_cast<uint8_t>(gTransport.videoPid >> 8);
    const uint8_t pidLow = static_cast<uint8_t>(gTransport.videoPid);
    const uint8_t *scanPassed = state.nextCodeEnd;
    int32_t continuity = gTransport.continuity;
    bool codeMayContinue = CodeMayContinue(state.window);
    const uint8_t *last = nullptr;
    for (; next < limit; next += prefixBytes + TS_PACKET_SIZE) {
        const uint8_t *packet = buffer + next + prefixBytes;
        const int32_t expected = (continuity + 1) & 0x0F;
        if (packet[0] != TS_SYNC_BYTE || packet[1] != pidHigh || packet[2] != pidLow ||
            packet[3] != (0x10 | expected) || packet + TS_PACKET_SIZE > scanPassed || codeMayContinue)
            break;
        continuity = expected;
        codeMayContinue = CodeMayContinueAfter(packet + TS_PACKET_SIZE);
        last = packet;
    }
    if (last) {
        gTransport.continuity = continuity;
        SlideWindow(last + TS_PACKET_SIZE - 3, 3, bufferOffset + (last - buffer) + TS_PACKET_SIZE - 3);
    }
    return next;
}

// Copies the rest of a packet from its byte from; false when the file ends first.
static bool CopyPacket(uint8_t *packet, int32_t from)
{
    uint32_t byte;
    for (int32_t i = from; i < TS_PACKET_SIZE; i++) {
        if (!ReadField(1, byte))
            return false;
        packet[i] = static_cast<uint8_t>(byte);
    }
    return true;
}

// Each packet is read where it lies in the buffer, or, where a refill falls
// in it, from a copy.
static void SurveyTransportStream(int32_t prefixBytes)
{
    gTransport = TransportState{-1, -1, -1, false};
    SurveyRecord &survey = *gSurvey;
    uint8_t copy[TS_PACKET_SIZE];
    const int32_t packetBytes = prefixBytes + TS_PACKET_SIZE;
    while (!gBitstream.atEnd) {
        // The packets in sync that the buffer holds whole, and one byte more
        // so that the reader's position stays in it, are read in place.
        const uint8_t *buffer = gBitstream.buffer;
        const int64_t bufferOffset = gBitstream.bytesRead - gBitstream.validBytes;
        const int32_t limit = gBitstream.validBytes - packetBytes;
        int32_t next = gBitstream.bytePos;
        for (;;) {
            next = SkipQuietVideoPackets(buffer, bufferOffset, next, limit, prefixBytes);
            if (next >= limit || buffer[next + prefixBytes] != TS_SYNC_BYTE)
                break;
            ReadTransportPacket(buffer + next + prefixBytes, bufferOffset + next + prefixBytes);
            next += packetBytes;
        }
        gBitstream.bytePos = next;
        PassBytes(prefixBytes, false);
        const int64_t at = BitstreamOffset();
        if (gBitstream.atEnd)
            return;
        if (gBitstream.buffer[gBitstream.bytePos] != TS_SYNC_BYTE) {
            // Lost: the next sync byte starts over; a false one is lost again.
            survey.resyncs++;
            const bool found = FindStartCode(TS_SYNC_BYTE, 8);
            survey.skippedBytes += BitstreamOffset() - (found ? 1 : 0) - at;
            if (!found)
                return;
            copy[0] = TS_SYNC_BYTE;
            if (!CopyPacket(copy, 1))
                return;
            ReadTransportPacket(copy, BitstreamOffset() - TS_PACKET_SIZE);
        } else if (gBitstream.validBytes - gBitstream.bytePos >= TS_PACKET_SIZE) {
            ReadTransportPacket(gBitstream.buffer + gBitstream.bytePos, at);
            SkipBufferedBytes(TS_PACKET_SIZE);
        } else {
            if (!CopyPacket(copy, 0))
                return;
            ReadTransportPacket(copy, at);
        }
    }
}

// The first bytes hold sync bytes a packet apart, three times.
static bool BufferHoldsPackets(int32_t packetSize, int32_t prefixBytes)
{
    for (int32_t i = 0; i < 3; i++) {
        const int32_t at = prefixBytes + i * packetSize;
        if (at >= gBitstream.validBytes || gBitstream.buffer[at] != TS_SYNC_BYTE)
            return false;
    }
    return true;
}

// The whole rest of the file is the video.
static void SurveyWholeFile()
{
    while (!gBitstream.atEnd)
        PassBytes(gBitstream.validBytes - gBitstream.bytePos, true);
}

static bool BufferStartsWith(uint32_t code)
{
    uint32_t first;
    return PeekBufferedBits(32, first) && first == code;
}

// With noSequenceHeader, the check has just read every byte of the file and
// found no sequence header code: surveyed raw, it would count nothing.
// Returns true when it left the rest of the file unread for that reason.
static bool RunSurvey(bool noSequenceHeader)
{
    SurveyRecord &survey = *gSurvey;
    gElementary = ElementaryState{};
    gElementary.window = 0xFFFFFF;
    gElementary.headerCode = -1;
    BeginSegments(survey);
    const bool plainPackets = BufferHoldsPackets(TS_PACKET_SIZE, 0);
    if (BufferStartsWith(PACK_START_CODE))
        survey.method = SURVEY_PS;
    else if (plainPackets || BufferHoldsPackets(TS_PREFIXED_PACKET_SIZE, 4))
        survey.method = SURVEY_TS;
    else
        survey.method = BufferStartsWith(SEQUENCE_HEADER_CODE) ? SURVEY_ES : SURVEY_RAW;
    gElementary.scan = SelectPairScanner(survey.method == SURVEY_TS);
    bool leftUnread = false;
    if (survey.method == SURVEY_PS) {
        SurveyProgramStream();
    } else if (survey.method == SURVEY_TS) {
        SurveyTransportStream(plainPackets ? 0 : 4);
    } else {
        // Read raw, the survey finds codes where the check does, and no
        // picture counts before a sequence header: a large file that is not
        // MPEG video (an MP4, an MKV) is not read a second time for nothing.
        // A program or transport stream may still hold one split between
        // packets, and is read.
        leftUnread = noSequenceHeader;
        if (!leftUnread)
            SurveyWholeFile();
    }
    FinishHeader();
    EndSegments(survey);
    return leftUnread;
}

// A FIFO named by the caller gives its data once: the check's own read would
// leave the survey nothing, and a wait for a writer that may never come. It
// is surveyed alone, as a stream is. (A walked path is refused by both if it
// is no longer a regular file.)
static bool ReadableOnce(const BitstreamSource &source)
{
    struct stat status;
    return source.path && !source.regularFileOnly && stat(source.path, &status) == 0 && S_ISFIFO(status.st_mode);
}

int SurveyMpegVideoSource(const BitstreamSource &source, SurveyRecord &survey)
{
    survey = SurveyRecord{};
    bool noSequenceHeader = false;
    int64_t checkedBytes = 0;
    if (!source.stream && !ReadableOnce(source)) {
        CheckEvidence evidence;
        survey.checkResult = CheckMpegVideoSource(source, &evidence);
        survey.checkRun = evidence.ending != CHECK_OVERLAPPED;
        // A failure that might not happen again is the file's answer: the
        // survey does not read it again and find it fine.
        if (evidence.ending == CHECK_READ_ERROR) {
            survey.ending = SURVEY_READ_ERROR;
            survey.openFailure = evidence.openFailure;
            survey.systemError = evidence.systemError;
            survey.failedReadOffset = evidence.failedReadOffset;
            survey.bytesRead = evidence.bytesRead;
            return -1;
        }
        noSequenceHeader = evidence.ending == CHECK_NO_SEQUENCE_HEADER;
        checkedBytes = evidence.bytesRead;
    }
    if (!ClaimBitstreamReader()) {
        survey.ending = SURVEY_OVERLAPPED;
        return -1;
    }
    gSurvey = &survey;
    survey.videoStreamId = -1;
    survey.frame_rate_code = -1;
    survey.progressive_sequence = -1;
    bool leftUnread = false;
    if (OpenBitstreamSource(source) != 0) {
        survey.ending = gBitstream.openFailure == BITSTREAM_FIRST_READ_FAILED ? SURVEY_READ_ERROR : SURVEY_NOT_OPENED;
    } else {
        leftUnread = RunSurvey(noSequenceHeader);
        survey.ending = SURVEY_COMPLETE;
    }
    if (gBitstream.readError) {
        // Part of a file is not a survey of it: only the failure is kept.
        const SurveyRecord partial = survey;
        survey = SurveyRecord{};
        survey.method = partial.method;
        survey.checkRun = partial.checkRun;
        survey.checkResult = partial.checkResult;
        survey.ending = SURVEY_READ_ERROR;
    }
    survey.openFailure = gBitstream.openFailure;
    survey.systemError = gBitstream.systemError;
    survey.failedReadOffset = gBitstream.failedReadOffset;
    survey.bytesRead = leftUnread ? checkedBytes : gBitstream.bytesRead;
    gSurvey = nullptr;
    ReleaseBitstreamReader();
    return survey.ending == SURVEY_COMPLETE ? 0 : -1;
}

const char *SurveyMethodName(int32_t method)
{
    switch (method) {
    case SURVEY_ES:
        return "es";
    case SURVEY_PS:
        return "ps";
    case SURVEY_TS:
        return "ts";
    default:
        return "raw";
    }
}
