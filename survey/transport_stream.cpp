// Transport streams: 188-byte packets, or 192 with a time code before each;
// the PAT and PMT name the first program's MPEG-1 or MPEG-2 video stream, whose
// PES payload is handed to the video layer.
#include "demuxer.h"

#include <algorithm>

// A transport stream's packets: 188 bytes, or 192 with a 4-byte time code
// before each (Blu-ray, AVCHD).
constexpr int32_t TS_PACKET_SIZE = 188;
constexpr int32_t TS_PREFIXED_PACKET_SIZE = 192;
static const uint8_t TS_SYNC_BYTE = 0x47;
static const int32_t PAT_PID = 0;

// What the transport stream's packets have told so far.
struct TransportState {
    SurveyContext &context;
    int32_t pmtPid;      // -1 until the PAT names the first program's
    int32_t videoPid;    // -1 until its PMT names an MPEG-1 or MPEG-2 video stream
    int32_t continuity;  // of the video PID's latest packet with payload, -1 at first
    bool inPes;          // a video PES packet has begun: payload bytes are video
};

// A PAT or PMT section that begins in this payload; one packet holds it.
static void ReadProgramTable(TransportState &transport, int32_t pid, const uint8_t *table, int32_t payloadBytes)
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
                transport.pmtPid = (table[at + 2] & 0x1F) << 8 | table[at + 3];
                return;
            }
        }
    } else if (pid == transport.pmtPid && section[0] == 0x02) {
        const int32_t infoLength = (section[10] & 0x0F) << 8 | section[11];
        for (int32_t at = start + 12 + infoLength; at + 5 <= end;
             at += 5 + ((table[at + 3] & 0x0F) << 8 | table[at + 4])) {
            if (table[at] == 0x01 || table[at] == 0x02) {  // MPEG-1 or MPEG-2 video
                transport.videoPid = (table[at + 1] & 0x1F) << 8 | table[at + 2];
                transport.context.survey.videoStreamId = transport.videoPid;
                return;
            }
        }
    }
}

// The payload of a video packet: a PES header first where one starts.
static inline void ReadVideoPayload(TransportState &transport, const BitstreamSpan &buffered, bool unitStart,
                                    const uint8_t *payload, int32_t payloadBytes, int64_t offset)
{
    if (unitStart) {
        transport.inPes = false;
        if (payloadBytes < 9)
            return;
        const int32_t headerBytes = 9 + payload[8];
        if (payload[0] != 0 || payload[1] != 0 || payload[2] != 1 || (payload[3] & 0xF0) != 0xE0 ||
            headerBytes > payloadBytes) {
            transport.context.survey.resyncs++;
            return;
        }
        transport.inPes = true;
        payload += headerBytes;
        payloadBytes -= headerBytes;
        offset += headerBytes;
    }
    if (transport.inPes && payloadBytes > 0)
        FeedVideoBytes(transport.context, buffered, payload, payloadBytes, offset);
}

// One packet of 188 bytes from its sync byte, at file offset offset.
static inline void ReadTransportPacket(TransportState &transport, const BitstreamSpan &buffered, const uint8_t *packet,
                                       int64_t offset)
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
    if (pid == transport.videoPid) {
        const int32_t continuity = packet[3] & 0x0F;
        if (transport.continuity >= 0 && continuity != ((transport.continuity + 1) & 0x0F)) {
            transport.context.survey.continuityErrors++;
            if (continuity == transport.continuity)  // a repeated packet
                return;
        }
        transport.continuity = continuity;
        ReadVideoPayload(transport, buffered, unitStart, payload, payloadBytes, offset + payloadStart);
    } else if (unitStart && transport.videoPid < 0 && (pid == PAT_PID || pid == transport.pmtPid)) {
        ReadProgramTable(transport, pid, payload, payloadBytes);
    }
}

// From span index next, with packet starts before limit, the run of packets
// that need only their header read, as most of a video's do: video, payload
// only, in sequence, inside a PES packet begun earlier, no header awaiting
// bytes, no code begun before them and the buffer's scan already past them.
// Exactly what ReadTransportPacket would do with each. Returns the index of
// the first packet left.
static int32_t SkipQuietVideoPackets(TransportState &transport, const BitstreamSpan &buffered, int32_t next,
                                     int32_t limit, int32_t prefixBytes)
{
    ElementaryState &video = transport.context.video;
    if (!transport.inPes || transport.videoPid < 0 || transport.continuity < 0 || !QuietSpansMayFollow(video, buffered))
        return next;
    // Transport error, unit start and priority clear; not scrambled, no
    // adaptation field.
    const uint8_t pidHigh = static_cast<uint8_t>(transport.videoPid >> 8);
    const uint8_t pidLow = static_cast<uint8_t>(transport.videoPid);
    const uint8_t *scanPassed = video.nextCodeEnd;
    int32_t continuity = transport.continuity;
    bool codeMayContinue = CodeMayContinue(video.window);
    const uint8_t *last = nullptr;
    for (; next < limit; next += prefixBytes + TS_PACKET_SIZE) {
        const uint8_t *packet = buffered.bytes + next + prefixBytes;
        const int32_t expected = (continuity + 1) & 0x0F;
        if (packet[0] != TS_SYNC_BYTE || packet[1] != pidHigh || packet[2] != pidLow ||
            packet[3] != (0x10 | expected) || packet + TS_PACKET_SIZE > scanPassed || codeMayContinue)
            break;
        continuity = expected;
        codeMayContinue = CodeMayContinueAfter(packet + TS_PACKET_SIZE);
        last = packet;
    }
    if (last) {
        transport.continuity = continuity;
        SlideWindow(video, last + TS_PACKET_SIZE - 3, 3,
                    buffered.offset + (last - buffered.bytes) + TS_PACKET_SIZE - 3);
    }
    return next;
}

// Copies the rest of a packet from its byte from; false when the file ends first.
static bool CopyPacket(SurveyContext &context, uint8_t *packet, int32_t from)
{
    uint32_t byte;
    for (int32_t i = from; i < TS_PACKET_SIZE; i++) {
        if (!ReadField(context, 1, byte))
            return false;
        packet[i] = static_cast<uint8_t>(byte);
    }
    return true;
}

// The packets in sync that the buffer holds whole, from its start, and one
// byte more so that the reader's position stays in it, read in place and
// consumed; returns at the first packet out of sync or not held whole.
static void ReadBufferedPackets(TransportState &transport, int32_t prefixBytes)
{
    const BitstreamSpan buffered = PeekBitstreamSpan();
    const int32_t packetBytes = prefixBytes + TS_PACKET_SIZE;
    const int32_t limit = buffered.size - packetBytes;
    int32_t next = 0;
    for (;;) {
        next = SkipQuietVideoPackets(transport, buffered, next, limit, prefixBytes);
        if (next >= limit || buffered.bytes[next + prefixBytes] != TS_SYNC_BYTE)
            break;
        ReadTransportPacket(transport, buffered, buffered.bytes + next + prefixBytes,
                            buffered.offset + next + prefixBytes);
        next += packetBytes;
    }
    if (next > 0)
        SkipBufferedBytes(next);
}

// Each packet is read where it lies in the buffer, or, where a refill falls
// in it, from a copy.
static void ReadPackets(SurveyContext &context, int32_t prefixBytes)
{
    TransportState transport{context, -1, -1, -1, false};
    SurveyRecord &survey = context.survey;
    uint8_t copy[TS_PACKET_SIZE];
    while (PeekBitstreamSpan().size > 0) {
        ReadBufferedPackets(transport, prefixBytes);
        PassBytes(context, prefixBytes, false);
        const BitstreamSpan buffered = PeekBitstreamSpan();
        if (buffered.size == 0)
            return;
        if (buffered.bytes[0] != TS_SYNC_BYTE) {
            // Lost: the next sync byte starts over; a false one is lost again.
            survey.resyncs++;
            const bool found = FindStartCode(TS_SYNC_BYTE, 8);
            survey.skippedBytes += BitstreamOffset() - (found ? 1 : 0) - buffered.offset;
            if (!found)
                return;
            copy[0] = TS_SYNC_BYTE;
            if (!CopyPacket(context, copy, 1))
                return;
            ReadTransportPacket(transport, PeekBitstreamSpan(), copy, BitstreamOffset() - TS_PACKET_SIZE);
        } else if (buffered.size >= TS_PACKET_SIZE) {
            ReadTransportPacket(transport, buffered, buffered.bytes, buffered.offset);
            SkipBufferedBytes(TS_PACKET_SIZE);
        } else {
            if (!CopyPacket(context, copy, 0))
                return;
            ReadTransportPacket(transport, PeekBitstreamSpan(), copy, buffered.offset);
        }
    }
}

// The first bytes hold sync bytes a packet apart, three times.
static bool HoldsPackets(const uint8_t *bytes, int32_t size, int32_t packetSize, int32_t prefixBytes)
{
    for (int32_t i = 0; i < 3; i++) {
        const int32_t at = prefixBytes + i * packetSize;
        if (at >= size || bytes[at] != TS_SYNC_BYTE)
            return false;
    }
    return true;
}

static bool StartsWithPackets(const uint8_t *bytes, int32_t size)
{
    return HoldsPackets(bytes, size, TS_PACKET_SIZE, 0) || HoldsPackets(bytes, size, TS_PREFIXED_PACKET_SIZE, 4);
}

static void RunTransportStream(SurveyContext &context)
{
    const BitstreamSpan first = PeekBitstreamSpan();
    ReadPackets(context, HoldsPackets(first.bytes, first.size, TS_PACKET_SIZE, 0) ? 0 : 4);
}

// The strict scan: the codes' last two bytes, 01 00, follow every sync byte
// of PID 0x100.
const SurveyDemuxer TRANSPORT_STREAM_DEMUXER = {SURVEY_TS, "ts", StartsWithPackets, RunTransportStream, true};
