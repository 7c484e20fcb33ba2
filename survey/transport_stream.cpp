// Transport streams as broadcast and capture hardware write them: 188-byte
// packets, 192 with a time code before each (Blu-ray, AVCHD) or 204 with
// Reed-Solomon parity after each (DVB). The video followed is the first
// MPEG-1 or MPEG-2 video stream of the first program in the PAT that has one,
// the tables' sections assembled across packets and their CRCs checked; until
// the tables name one, and in captures that kept no tables, it is the first
// PID whose PES headers carry a video stream_id, as ffmpeg finds it. Its PES
// payload is handed to the video layer. When the tables name another PID than
// the one found by its PES headers, what was counted of that one is set aside
// and the named one followed from there.
#include "demuxer.h"

#include <algorithm>
#include <cstring>

constexpr int32_t TS_PACKET_SIZE = 188;
static const uint8_t TS_SYNC_BYTE = 0x47;
static const int32_t PAT_PID = 0;
constexpr int32_t PID_COUNT = 0x2000;

// How packets lie in the file: bytes before each one's sync byte, and the
// stride from one sync byte to the next.
struct PacketLayout {
    int32_t prefixBytes;
    int32_t stride;
};
static const PacketLayout PACKET_LAYOUTS[] = {{0, 188}, {4, 192}, {0, 204}};

// Sync bytes a stride apart that make a transport stream, where the probed
// bytes hold that many packets; fewer, at least PACKETS_TO_SYNC_MIN, where
// the file is that short.
constexpr int32_t PACKETS_TO_SYNC = 8;
constexpr int32_t PACKETS_TO_SYNC_MIN = 3;

// A PSI section: 3 bytes of header and a section_length of at most 1,021.
constexpr int32_t MAX_SECTION_BYTES = 1024;
// Programs one PAT lists at most: (1,021 - 9) / 4.
constexpr int32_t MAX_PROGRAMS = 253;
// Sections assembled at once, each of its own PID (TransportState names four).
constexpr int32_t SECTION_ASSEMBLIES = 4;
// PIDs the tables name as streams of other kinds, never taken for MPEG video
// by their PES headers.
constexpr int32_t MAX_OTHER_STREAMS = 32;
// A PES header: 9 bytes, then up to 255 of optional fields.
constexpr int32_t MAX_PES_HEADER_BYTES = 9 + 255;

static const uint8_t PAT_TABLE_ID = 0x00;
static const uint8_t PMT_TABLE_ID = 0x02;
static const uint8_t MPEG1_VIDEO_STREAM_TYPE = 0x01;
static const uint8_t MPEG2_VIDEO_STREAM_TYPE = 0x02;

struct SectionAssembly {
    int32_t pid;  // -1 when free
    int32_t bytes;
    uint8_t section[MAX_SECTION_BYTES];
};

struct Program {
    int32_t number;
    int32_t pmtPid;
    int32_t videoPid;  // its PMT's first MPEG-1 or MPEG-2 video stream; -1 when none, or its PMT not seen
    bool pmtSeen;
};

// What the transport stream's packets have told so far.
struct TransportState {
    SurveyContext &context;
    Program programs[MAX_PROGRAMS] = {};  // in the order of the PAT
    int32_t programCount = 0;
    int32_t patVersion = -1;                 // -1 until a PAT is read
    uint8_t isTablePid[PID_COUNT / 8] = {};  // the PMTs' PIDs, a bit each
    SectionAssembly assemblies[SECTION_ASSEMBLIES] = {{-1, 0, {}}, {-1, 0, {}}, {-1, 0, {}}, {-1, 0, {}}};
    int32_t otherStreamPids[MAX_OTHER_STREAMS] = {};
    int32_t otherStreamCount = 0;
    int32_t videoPid = -1;        // -1 until one is followed
    int32_t continuity = -1;      // of the video PID's latest packet with payload, -1 at first
    bool inPes = false;           // a video PES packet's header is read: payload bytes are video
    int32_t pesHeaderBytes = -1;  // of a video PES header split between packets; -1 when none is collected
    uint8_t pesHeader[MAX_PES_HEADER_BYTES] = {};
    // The four header bytes, as one word, of a video packet that needs only
    // its header read, for each continuity_counter and then each again, so
    // that those of the packets after any counter are read in a row.
    uint32_t quietHeaders[32] = {};
};

static bool IsTablePid(const TransportState &transport, int32_t pid)
{
    return transport.isTablePid[pid >> 3] & (1 << (pid & 7));
}

static void MarkTablePid(TransportState &transport, int32_t pid)
{
    transport.isTablePid[pid >> 3] |= static_cast<uint8_t>(1 << (pid & 7));
}

// The CRC-32 of MPEG-2 systems (polynomial 0x04C11DB7, most significant bit
// first, from all ones, not inverted), a byte at a time from a table made at
// compile time: 0 over a section whose CRC is right.
struct CrcTable {
    uint32_t entries[256];
};

static constexpr CrcTable MakeCrcTable()
{
    CrcTable table{};
    for (uint32_t byte = 0; byte < 256; byte++) {
        uint32_t crc = byte << 24;
        for (int32_t bit = 0; bit < 8; bit++)
            crc = crc & 0x80000000 ? crc << 1 ^ 0x04C11DB7 : crc << 1;
        table.entries[byte] = crc;
    }
    return table;
}

static constexpr CrcTable CRC_TABLE = MakeCrcTable();

static uint32_t SectionCrc(const uint8_t *bytes, int32_t size)
{
    uint32_t crc = 0xFFFFFFFF;
    for (int32_t i = 0; i < size; i++)
        crc = crc << 8 ^ CRC_TABLE.entries[(crc >> 24 ^ bytes[i]) & 0xFF];
    return crc;
}

static void FollowVideo(TransportState &transport, int32_t pid, bool fromTables)
{
    SurveyRecord &survey = transport.context.survey;
    // A stream found by its PES headers that the tables do not name is not
    // the program's video: what was counted of it is set aside. A later PMT
    // that moves the program's video to another PID goes on counting it.
    if (pid != transport.videoPid && transport.videoPid >= 0 && survey.videoFromPesHeaders)
        SetVideoAside(transport.context);
    survey.videoFromPesHeaders = !fromTables;
    if (pid == transport.videoPid)
        return;
    transport.videoPid = pid;
    // Transport error, unit start and priority clear; not scrambled, no
    // adaptation field.
    for (int32_t i = 0; i < 32; i++) {
        const uint8_t header[4] = {TS_SYNC_BYTE, static_cast<uint8_t>(pid >> 8), static_cast<uint8_t>(pid),
                                   static_cast<uint8_t>(0x10 | (i & 0x0F))};
        std::memcpy(&transport.quietHeaders[i], header, 4);
    }
    transport.continuity = -1;
    transport.inPes = false;
    transport.pesHeaderBytes = -1;
    survey.videoStreamId = pid;
}

static bool IsOtherStream(const TransportState &transport, int32_t pid)
{
    for (int32_t i = 0; i < transport.otherStreamCount; i++)
        if (transport.otherStreamPids[i] == pid)
            return true;
    return false;
}

// The video of the first program in the PAT whose PMT names one. A video
// found by its PES headers is dropped only when the tables name its PID as a
// stream of another kind.
static void ChooseVideo(TransportState &transport)
{
    for (int32_t i = 0; i < transport.programCount; i++) {
        if (transport.programs[i].videoPid >= 0) {
            FollowVideo(transport, transport.programs[i].videoPid, true);
            return;
        }
    }
    if (transport.videoPid >= 0 && IsOtherStream(transport, transport.videoPid))
        FollowVideo(transport, -1, true);
}

static void ReadPat(TransportState &transport, const uint8_t *section, int32_t size)
{
    const int32_t version = section[5] >> 1 & 0x1F;
    if (version != transport.patVersion) {
        transport.patVersion = version;
        transport.programCount = 0;
        std::memset(transport.isTablePid, 0, sizeof transport.isTablePid);
    }
    for (int32_t at = 8; at + 4 <= size - 4; at += 4) {
        const int32_t number = section[at] << 8 | section[at + 1];
        const int32_t pid = (section[at + 2] & 0x1F) << 8 | section[at + 3];
        bool listed = false;
        for (int32_t i = 0; i < transport.programCount; i++)
            listed = listed || transport.programs[i].number == number;
        // Program 0 names the network information table.
        if (number == 0 || listed || transport.programCount == MAX_PROGRAMS)
            continue;
        transport.programs[transport.programCount++] = Program{number, pid, -1, false};
        MarkTablePid(transport, pid);
    }
    transport.context.survey.programs = transport.programCount;
}

static void ReadPmt(TransportState &transport, int32_t pid, const uint8_t *section, int32_t size)
{
    const int32_t number = section[3] << 8 | section[4];
    Program *program = nullptr;
    for (int32_t i = 0; i < transport.programCount; i++)
        if (transport.programs[i].number == number && transport.programs[i].pmtPid == pid)
            program = &transport.programs[i];
    if (!program)
        return;
    program->pmtSeen = true;
    program->videoPid = -1;
    const int32_t infoLength = (section[10] & 0x0F) << 8 | section[11];
    for (int32_t at = 12 + infoLength; at + 5 <= size - 4;
         at += 5 + ((section[at + 3] & 0x0F) << 8 | section[at + 4])) {
        const int32_t streamPid = (section[at + 1] & 0x1F) << 8 | section[at + 2];
        // The PMT's own PID carries the table, not a stream: ffmpeg reads
        // the list no further.
        if (streamPid == pid)
            break;
        const bool video = section[at] == MPEG1_VIDEO_STREAM_TYPE || section[at] == MPEG2_VIDEO_STREAM_TYPE;
        if (video && program->videoPid < 0)
            program->videoPid = streamPid;
        else if (!video && transport.otherStreamCount < MAX_OTHER_STREAMS && !IsOtherStream(transport, streamPid))
            transport.otherStreamPids[transport.otherStreamCount++] = streamPid;
    }
    ChooseVideo(transport);
}

// A whole section of a table PID: its CRC checked, then read if current.
static void ReadSection(TransportState &transport, int32_t pid, const uint8_t *section, int32_t size)
{
    const bool pat = pid == PAT_PID && section[0] == PAT_TABLE_ID;
    const bool pmt = pid != PAT_PID && section[0] == PMT_TABLE_ID;
    // Zero bytes after the sections, where some muxers stuff with them
    // instead of 0xFF, read as empty sections: no table's, and not damage.
    if ((!pat && !pmt) || size == 3)
        return;
    if (size < 12 || SectionCrc(section, size) != 0) {
        transport.context.survey.badSections++;
        return;
    }
    if (!(section[5] & 1))  // current_next_indicator: not yet in force
        return;
    if (pat)
        ReadPat(transport, section, size);
    else
        ReadPmt(transport, pid, section, size);
}

static SectionAssembly *AssemblyOf(TransportState &transport, int32_t pid)
{
    for (SectionAssembly &assembly : transport.assemblies)
        if (assembly.pid == pid)
            return &assembly;
    return nullptr;
}

static SectionAssembly *NewAssembly(TransportState &transport, int32_t pid)
{
    SectionAssembly *assembly = AssemblyOf(transport, pid);
    for (int32_t i = 0; !assembly && i < SECTION_ASSEMBLIES; i++)
        if (transport.assemblies[i].pid < 0)
            assembly = &transport.assemblies[i];
    if (assembly) {
        assembly->pid = pid;
        assembly->bytes = 0;
    }
    return assembly;
}

// The bytes of the section being assembled, once its 3 header bytes are
// held; 3 before.
static int32_t WholeSectionBytes(const SectionAssembly &assembly)
{
    return assembly.bytes < 3 ? 3 : 3 + ((assembly.section[1] & 0x0F) << 8 | assembly.section[2]);
}

// Adds bytes to a section being assembled, and reads it once whole. Returns
// how many it took: no more than the section's end, and at least one of
// any: each time round, the assembly lacks bytes and takes some.
static int32_t AssembleSection(TransportState &transport, SectionAssembly &assembly, const uint8_t *bytes, int32_t size)
{
    int32_t used = 0;
    while (used < size) {
        const int32_t whole = WholeSectionBytes(assembly);
        if (whole > MAX_SECTION_BYTES) {
            transport.context.survey.badSections++;
            assembly.pid = -1;
            return size;
        }
        const int32_t count = std::min(whole - assembly.bytes, size - used);
        std::memcpy(assembly.section + assembly.bytes, bytes + used, count);
        assembly.bytes += count;
        used += count;
        // Whole, the header's length read: a section_length of 0 too.
        if (assembly.bytes == WholeSectionBytes(assembly)) {
            const int32_t pid = assembly.pid;
            assembly.pid = -1;
            ReadSection(transport, pid, assembly.section, assembly.bytes);
            return used;
        }
    }
    return used;
}

// The payload of a table PID's packet: the end of a section begun earlier,
// then, after a unit start's pointer field, the sections that begin here.
static void ReadTablePayload(TransportState &transport, int32_t pid, bool unitStart, const uint8_t *payload,
                             int32_t size)
{
    SectionAssembly *assembly = AssemblyOf(transport, pid);
    if (!unitStart) {
        if (assembly)
            AssembleSection(transport, *assembly, payload, size);
        return;
    }
    const int32_t pointer = payload[0];
    if (assembly)
        AssembleSection(transport, *assembly, payload + 1, std::min(pointer, size - 1));
    // Stuffing (0xFF) ends the sections of a packet.
    for (int32_t at = 1 + pointer; at < size && payload[at] != 0xFF;) {
        assembly = NewAssembly(transport, pid);
        if (!assembly)
            return;
        at += AssembleSection(transport, *assembly, payload + at, size - at);
        if (AssemblyOf(transport, pid))  // continued in a later packet
            return;
    }
}

static bool IsVideoPesStart(const uint8_t *bytes)
{
    return bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1 && (bytes[3] & 0xF0) == 0xE0;
}

// Takes a video PES header's bytes, whole in this payload or split between
// packets, the first at file offset offset. Returns how many of them it took;
// inPes is set once the header is whole, and a header that is not a video PES
// packet's is lost sync.
static int32_t ReadPesHeader(TransportState &transport, const uint8_t *payload, int32_t size, int64_t offset)
{
    if (transport.pesHeaderBytes == 0 && size >= 9 && 9 + payload[8] <= size) {
        transport.pesHeaderBytes = -1;
        transport.inPes = IsVideoPesStart(payload);
        if (!transport.inPes) {
            transport.context.survey.resyncs++;
            return size;
        }
        BeginPesPayload(transport.context.video, PesHeaderPts(payload), offset + 9 + payload[8]);
        return 9 + payload[8];
    }
    uint8_t *header = transport.pesHeader;
    int32_t used = 0;
    while (used < size) {
        const int32_t whole = transport.pesHeaderBytes < 9 ? 9 : 9 + header[8];
        const int32_t count = std::min(whole - transport.pesHeaderBytes, size - used);
        std::memcpy(header + transport.pesHeaderBytes, payload + used, count);
        transport.pesHeaderBytes += count;
        used += count;
        if (transport.pesHeaderBytes < whole)
            break;
        if (!IsVideoPesStart(header)) {
            transport.context.survey.resyncs++;
            transport.pesHeaderBytes = -1;
            return size;
        }
        if (whole > 9 || header[8] == 0) {
            transport.pesHeaderBytes = -1;
            transport.inPes = true;
            BeginPesPayload(transport.context.video, PesHeaderPts(header), offset + used);
            break;
        }
    }
    return used;
}

// The payload of a video packet: a PES header first where one starts.
static inline void ReadVideoPayload(TransportState &transport, const BitstreamSpan &buffered, bool unitStart,
                                    const uint8_t *payload, int32_t payloadBytes, int64_t offset)
{
    if (unitStart) {
        transport.inPes = false;
        transport.pesHeaderBytes = 0;
    }
    if (transport.pesHeaderBytes >= 0) {
        const int32_t used = ReadPesHeader(transport, payload, payloadBytes, offset);
        payload += used;
        payloadBytes -= used;
        offset += used;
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
    if (packet[3] >> 6) {
        transport.context.survey.scrambledPackets++;
        return;
    }
    if (!(adaptation & 1) || payloadStart == TS_PACKET_SIZE)
        return;
    const uint8_t *payload = packet + payloadStart;
    const int32_t payloadBytes = TS_PACKET_SIZE - payloadStart;
    // Until the tables name a video stream, the first PES packet of video
    // on a PID that they do not name as something else.
    if (transport.videoPid < 0 && unitStart && payloadBytes >= 4 && IsVideoPesStart(payload) &&
        !IsTablePid(transport, pid) && pid != PAT_PID && !IsOtherStream(transport, pid))
        FollowVideo(transport, pid, false);
    if (pid == transport.videoPid) {
        const int32_t continuity = packet[3] & 0x0F;
        if (transport.continuity >= 0 && continuity != ((transport.continuity + 1) & 0x0F)) {
            transport.context.survey.continuityErrors++;
            if (continuity == transport.continuity)  // a repeated packet
                return;
        }
        transport.continuity = continuity;
        ReadVideoPayload(transport, buffered, unitStart, payload, payloadBytes, offset + payloadStart);
    } else if (pid == PAT_PID || IsTablePid(transport, pid)) {
        ReadTablePayload(transport, pid, unitStart, payload, payloadBytes);
    }
}

static uint32_t HeaderWord(const uint8_t *packet)
{
    uint32_t header;
    std::memcpy(&header, packet, 4);
    return header;
}

// Of the packets a stride apart from packet, those starting before end, how
// many in a row take the video's continuity counter on from continuity and
// need only their header read, none of them but the last ending where a
// code may begin: four at a time, each header word against quietHeaders and
// each payload's last byte above 01 (CodeMayContinueAfter's first test).
static int32_t QuietPacketsInFours(const TransportState &transport, const uint8_t *packet, const uint8_t *end,
                                   int32_t stride, uint32_t continuity)
{
    int32_t count = 0;
    for (; end - packet > 3 * stride; packet += 4 * stride, count += 4) {
        const uint32_t *expected = transport.quietHeaders + ((continuity + count) & 0x0F) + 1;
        const uint8_t *payloadEnd = packet + TS_PACKET_SIZE;
        if (HeaderWord(packet) != expected[0] || payloadEnd[-1] <= 1 || HeaderWord(packet + stride) != expected[1] ||
            payloadEnd[stride - 1] <= 1 || HeaderWord(packet + 2 * stride) != expected[2] ||
            payloadEnd[2 * stride - 1] <= 1 || HeaderWord(packet + 3 * stride) != expected[3])
            break;
        if (payloadEnd[3 * stride - 1] <= 1)
            return count + 4;
    }
    return count;
}

// From span index next, with packet starts before limit, the run of packets
// that need only their header read, as most of a video's do: video, payload
// only, in sequence, inside a PES packet begun earlier, no header awaiting
// bytes, no code ending in them and the buffer's scan already past them. A
// code split between two of them is not in the scan's bytes: where one may
// begin at a packet's end, the next packet's first bytes are tested for its
// end, as FeedVideoBytesWithCodes would test them. Exactly what
// ReadTransportPacket would do with each. Returns the index of the first
// packet left.
static int32_t SkipQuietVideoPackets(TransportState &transport, const BitstreamSpan &buffered, int32_t next,
                                     int32_t limit, const PacketLayout &layout)
{
    ElementaryState &video = transport.context.video;
    if (!transport.inPes || transport.videoPid < 0 || transport.continuity < 0 || !QuietSpansMayFollow(video, buffered))
        return next;
    // Packets that end by the code the scan found, those it has passed.
    const int64_t scanPassed = video.nextCodeEnd - buffered.bytes - layout.prefixBytes - TS_PACKET_SIZE + 1;
    const int64_t stop = std::min<int64_t>(limit, scanPassed);
    if (stop <= next)
        return next;
    const int32_t stride = layout.stride;
    const uint8_t *packet = buffered.bytes + next + layout.prefixBytes;
    const uint8_t *end = buffered.bytes + stop + layout.prefixBytes;
    const uint8_t *first = packet;
    uint32_t continuity = static_cast<uint32_t>(transport.continuity);
    // The bytes before the packet, where a code may begin in them.
    uint32_t window = video.window;
    bool mayContinue = CodeMayContinue(window);
    while (packet < end) {
        const int32_t fours = mayContinue ? 0 : QuietPacketsInFours(transport, packet, end, stride, continuity);
        if (fours > 0) {
            continuity = (continuity + static_cast<uint32_t>(fours)) & 0x0F;
            packet += fours * stride;
        } else {
            const uint32_t expected = (continuity + 1) & 0x0F;
            if (HeaderWord(packet) != transport.quietHeaders[expected])
                break;
            if (mayContinue && CodeEndContinued(window, packet + 4, 0, 3) >= 0)
                break;
            continuity = expected;
            packet += stride;
        }
        const uint8_t *packetEnd = packet - stride + TS_PACKET_SIZE;
        mayContinue = CodeMayContinueAfter(packetEnd);
        if (mayContinue)
            window = WindowBefore(packetEnd);
    }
    next += static_cast<int32_t>(packet - first);
    if (packet > first) {
        transport.continuity = static_cast<int32_t>(continuity);
        const int32_t lastEnd = next - stride + layout.prefixBytes + TS_PACKET_SIZE;
        SlideWindow(video, buffered.bytes + lastEnd - 3, 3, buffered.offset + lastEnd - 3);
    }
    return next;
}

// Copies the rest of a packet from its byte from, as much at a time as the
// buffer holds; false, the survey truncated, when the file ends first.
static bool CopyPacket(SurveyContext &context, uint8_t *packet, int32_t from)
{
    for (int32_t i = from; i < TS_PACKET_SIZE;) {
        const BitstreamSpan buffered = PeekSurveySpan(context.reader);
        if (buffered.size == 0) {
            context.survey.truncated = true;
            return false;
        }
        const int32_t count = std::min(buffered.size, TS_PACKET_SIZE - i);
        std::memcpy(packet + i, buffered.bytes, count);
        SkipSurveyBytes(context.reader, count);
        i += count;
    }
    return true;
}

// The packets in sync that the buffer holds whole, from its start, and one
// byte more so that the reader's position stays in it, read in place and
// consumed; returns at the first packet out of sync or not held whole.
static void ReadBufferedPackets(TransportState &transport, const PacketLayout &layout)
{
    SurveyContext &context = transport.context;
    const BitstreamSpan buffered = PeekSurveySpan(context.reader);
    const int32_t limit = buffered.size - layout.stride;
    int32_t next = 0;
    for (;;) {
        next = SkipQuietVideoPackets(transport, buffered, next, limit, layout);
        if (next >= limit || buffered.bytes[next + layout.prefixBytes] != TS_SYNC_BYTE)
            break;
        ReadTransportPacket(transport, buffered, buffered.bytes + next + layout.prefixBytes,
                            buffered.offset + next + layout.prefixBytes);
        next += layout.stride;
    }
    if (next > 0)
        SkipSurveyBytes(context.reader, next);
}

// Each packet is read where it lies in the buffer, or, where a refill falls
// in it, from a copy.
static void ReadPackets(TransportState &transport, const PacketLayout &layout)
{
    SurveyContext &context = transport.context;
    SurveyRecord &survey = context.survey;
    const int32_t suffixBytes = layout.stride - layout.prefixBytes - TS_PACKET_SIZE;
    uint8_t copy[TS_PACKET_SIZE];
    while (PeekSurveySpan(context.reader).size > 0) {
        ReadBufferedPackets(transport, layout);
        PassBytes(context, layout.prefixBytes, false);
        const BitstreamSpan buffered = PeekSurveySpan(context.reader);
        if (buffered.size == 0)
            return;
        if (buffered.bytes[0] != TS_SYNC_BYTE) {
            // Lost: the next sync byte starts over; a false one is lost again.
            survey.resyncs++;
            const bool found = FindSurveyCode(context.reader, TS_SYNC_BYTE, 8);
            survey.skippedBytes += SurveyOffset(context.reader) - (found ? 1 : 0) - buffered.offset;
            if (!found)
                return;
            copy[0] = TS_SYNC_BYTE;
            if (!CopyPacket(context, copy, 1))
                return;
            ReadTransportPacket(transport, PeekSurveySpan(context.reader), copy,
                                SurveyOffset(context.reader) - TS_PACKET_SIZE);
        } else if (buffered.size >= TS_PACKET_SIZE) {
            ReadTransportPacket(transport, buffered, buffered.bytes, buffered.offset);
            SkipSurveyBytes(context.reader, TS_PACKET_SIZE);
        } else {
            if (!CopyPacket(context, copy, 0))
                return;
            ReadTransportPacket(transport, PeekSurveySpan(context.reader), copy, buffered.offset);
        }
        PassBytes(context, suffixBytes, false);
    }
}

// Whether a packet may begin at bytes[at]: a sync byte, and where its header
// is held an adaptation_field_control other than the reserved 00. A run of
// sync bytes (47 47 47 47) is no packet.
static bool PacketAt(const uint8_t *bytes, int32_t size, int32_t at)
{
    return bytes[at] == TS_SYNC_BYTE && (at + 3 >= size || bytes[at + 3] & 0x30);
}

// The first offset from which this layout's packets stand a stride apart,
// PACKETS_TO_SYNC times (or as often as the bytes hold packets, at least
// PACKETS_TO_SYNC_MIN); -1 when there is none before MAX_PROBE_OFFSET.
static int32_t FindPackets(const uint8_t *bytes, int32_t size, const PacketLayout &layout)
{
    const int32_t limit = std::min(MAX_PROBE_OFFSET, size - layout.prefixBytes);
    for (int32_t start = 0; start < limit; start++) {
        // Only where a sync byte stands: memchr finds the next one.
        const void *sync = std::memchr(bytes + start + layout.prefixBytes, TS_SYNC_BYTE, limit - start);
        if (!sync)
            return -1;
        start = static_cast<int32_t>(static_cast<const uint8_t *>(sync) - bytes) - layout.prefixBytes;
        const int32_t held = (size - start - layout.prefixBytes - 1) / layout.stride + 1;
        const int32_t wanted = std::min(PACKETS_TO_SYNC, held);
        int32_t found = 0;
        while (found < wanted && PacketAt(bytes, size, start + layout.prefixBytes + found * layout.stride))
            found++;
        if (found == wanted && wanted >= PACKETS_TO_SYNC_MIN)
            return start;
    }
    return -1;
}

// The layout found first in the file, and where.
static int32_t FindLayout(const uint8_t *bytes, int32_t size, const PacketLayout **layout)
{
    int32_t first = -1;
    for (const PacketLayout &candidate : PACKET_LAYOUTS) {
        const int32_t at = FindPackets(bytes, size, candidate);
        if (at >= 0 && (first < 0 || at < first)) {
            first = at;
            *layout = &candidate;
        }
    }
    return first;
}

static int32_t ProbeTransportStream(const uint8_t *bytes, int32_t size)
{
    const PacketLayout *layout;
    return FindLayout(bytes, size, &layout);
}

// Run from the first packet's slot, as the probe found it.
static void RunTransportStream(SurveyContext &context)
{
    const BitstreamSpan first = PeekSurveySpan(context.reader);
    const PacketLayout *layout = &PACKET_LAYOUTS[0];
    FindLayout(first.bytes, first.size, &layout);
    TransportState transport{context};
    context.survey.programs = -1;
    ReadPackets(transport, *layout);
}

// The strict scan: the codes' last two bytes, 01 00, follow every sync byte
// of PID 0x100.
const SurveyDemuxer TRANSPORT_STREAM_DEMUXER = {SURVEY_TS, "ts", ProbeTransportStream, RunTransportStream, true};
