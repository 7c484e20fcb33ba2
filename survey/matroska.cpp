// Matroska and WebM: the EBML structure walked by element ID and size, and
// the frames of the first V_MPEG1 or V_MPEG2 track handed to the video layer
// where they lie in the reader's buffer. Elements are known by their IDs
// wherever they stand, so a segment or cluster of unknown size needs no end:
// an unknown-size cluster ends where the next cluster, or another of the
// segment's own elements, begins. Damage is passed over to the next element
// of the segment's level, whatever the sizes around it say; a file whose
// start is lost is read from its first segment or cluster left, the video
// track, with no track list read, found by its frames.
#include "demuxer.h"
#include "video_syntax.h"

#include <algorithm>
#include <cstring>

static const uint32_t EBML_HEADER_ID = 0x1A45DFA3;
static const uint32_t DOC_TYPE_ID = 0x4282;
static const uint32_t SEGMENT_ID = 0x18538067;
static const uint32_t TRACKS_ID = 0x1654AE6B;
static const uint32_t CLUSTER_ID = 0x1F43B675;
static const uint32_t TRACK_ENTRY_ID = 0xAE;
static const uint32_t TRACK_NUMBER_ID = 0xD7;
static const uint32_t CODEC_ID_ID = 0x86;
static const uint32_t CODEC_PRIVATE_ID = 0x63A2;
static const uint32_t CONTENT_ENCODINGS_ID = 0x6D80;
static const uint32_t CONTENT_ENCODING_ID = 0x6240;
static const uint32_t CONTENT_ENCODING_SCOPE_ID = 0x5032;
static const uint32_t CONTENT_COMPRESSION_ID = 0x5034;
static const uint32_t CONTENT_COMP_ALGO_ID = 0x4254;
static const uint32_t CONTENT_COMP_SETTINGS_ID = 0x4255;
static const uint32_t CONTENT_ENCRYPTION_ID = 0x5035;
static const uint32_t BLOCK_GROUP_ID = 0xA0;
static const uint32_t BLOCK_ID = 0xA1;
static const uint32_t SIMPLE_BLOCK_ID = 0xA3;
static const uint32_t TIMESTAMP_ID = 0xE7;
static const uint32_t CRC_32_ID = 0xBF;
// A SeekHead's SeekID element header, as muxers write it: its data is the ID
// of an element it names, and no element's start.
static const uint32_t SEEK_ID_HEADER = 0x53AB84;

// ContentCompAlgo 3: the bytes of ContentCompSettings were taken off the
// front of every frame.
static const uint64_t HEADER_REMOVAL = 3;
// ContentEncodingScope bits: the frames, the track's CodecPrivate.
static const uint64_t SCOPE_FRAMES = 1;
static const uint64_t SCOPE_PRIVATE = 2;

enum Lacing : uint32_t { NO_LACING = 0, XIPH_LACING, FIXED_LACING, EBML_LACING };

// Kept of a CodecPrivate: more than a sequence header with both quantiser
// matrices and its extensions.
constexpr int32_t MAX_PRIVATE_BYTES = 512;
// Bytes that header removal may take off each frame, at most.
constexpr int32_t MAX_STRIPPED_BYTES = 256;
// A lace's count byte is one less than its frames.
constexpr int32_t MAX_LACED_FRAMES = 256;
// A CodecID read: "V_MPEG2" and zero padding.
constexpr int32_t MAX_CODEC_ID_BYTES = 16;
// Of a frame's first bytes, what tells whether it begins with a sequence
// header: its code, and its fields as far as marker_bit.
constexpr int32_t FRAME_START_BYTES = 11;

// How reading an element went.
enum ReadOutcome : int32_t {
    READ_DONE = 0,
    READ_ENDED,  // the file ended first: truncated is set
    READ_BAD,    // an ID or size that cannot stand there: the sync is lost
    // An element of the segment's level began inside the element passed,
    // whose size was wrong: its ID is read (MatroskaState::foundId).
    READ_INTERRUPTED,
};

// Where an element of this level stands: its containers are a segment (level
// 0), a cluster (1) and a block group (2); Void and CRC-32 stand anywhere.
constexpr int32_t ANY_LEVEL = -1;
constexpr int32_t CONTAINER_LEVELS = 3;
// The end of a container of unknown size, open until an element of its level
// or above begins; a pass to it goes on to the file's end.
constexpr int64_t OPEN_END = INT64_MAX;

struct ElementKind {
    uint32_t id;
    int32_t level;
};

// Every element the walk meets, the frequent first; any other ID is damage.
static const ElementKind ELEMENT_KINDS[] = {
    {SIMPLE_BLOCK_ID, 2},
    {BLOCK_GROUP_ID, 2},
    {BLOCK_ID, 3},
    {CLUSTER_ID, 1},
    {TIMESTAMP_ID, 2},
    {0xAB, 2},          // PrevSize
    {0xA7, 2},          // Position
    {0x5854, 2},        // SilentTracks
    {0xAF, 2},          // EncryptedBlock
    {0x9B, 3},          // BlockDuration
    {0xFB, 3},          // ReferenceBlock
    {0xFA, 3},          // ReferencePriority
    {0xFD, 3},          // ReferenceVirtual
    {0xA2, 3},          // BlockVirtual
    {0x75A1, 3},        // BlockAdditions
    {0xA4, 3},          // CodecState
    {0x75A2, 3},        // DiscardPadding
    {0x8E, 3},          // Slices
    {0xC8, 3},          // ReferenceFrame
    {0xEC, ANY_LEVEL},  // Void
    {CRC_32_ID, ANY_LEVEL},
    {TRACKS_ID, 1},
    {0x114D9B74, 1},  // SeekHead
    {0x1549A966, 1},  // Info
    {0x1C53BB6B, 1},  // Cues
    {0x1043A770, 1},  // Chapters
    {0x1254C367, 1},  // Tags
    {0x1941A469, 1},  // Attachments
    {SEGMENT_ID, 0},
    {EBML_HEADER_ID, 0},  // a further file's, where files were joined
};

static const ElementKind *KindOf(uint32_t id)
{
    for (const ElementKind &kind : ELEMENT_KINDS)
        if (kind.id == id)
            return &kind;
    return nullptr;
}

// The IDs of the segment's level or above, all of four bytes: the walk
// finds its way again at each.
static bool IsSegmentLevelId(uint32_t id)
{
    const ElementKind *kind = KindOf(id);
    return kind && (kind->level == 0 || kind->level == 1);
}

struct Element {
    uint32_t id;
    int64_t start;      // file offset of its ID
    int64_t dataStart;  // of its data
    int64_t size;       // -1: unknown
    // The header's bytes after its first, the last three at most: where a
    // resync after it begins, as an ID may begin in them.
    uint32_t lastBytes;
};

// A track entry as read, and the video track chosen.
struct MatroskaTrack {
    int64_t number;  // TrackNumber; -1 for no track chosen
    bool mpegVideo;  // CodecID V_MPEG1 or V_MPEG2
    int32_t privateBytes;
    int64_t privateOffset;
    uint8_t codecPrivate[MAX_PRIVATE_BYTES];
    int32_t strippedBytes;  // taken off each frame by header removal
    uint8_t stripped[MAX_STRIPPED_BYTES];
    bool framesEncoded;   // compressed otherwise, or encrypted: the frames are not MPEG video's bytes
    bool privateEncoded;  // the same for CodecPrivate
    bool frameSeen;
};

// A ContentEncoding as read.
struct ContentEncoding {
    uint64_t scope;
    bool compressed;
    uint64_t algorithm;
    bool encrypted;
    int32_t settingsBytes;  // more than MAX_STRIPPED_BYTES: not kept
    uint8_t settings[MAX_STRIPPED_BYTES];
};

struct MatroskaState {
    SurveyContext &context;
    // End offsets of the segment, cluster and block group open, by level;
    // OPEN_END for one of unknown size, -1 when none is open.
    int64_t ends[CONTAINER_LEVELS] = {-1, -1, -1};
    uint32_t foundId = 0;        // READ_INTERRUPTED's
    uint32_t lostLastBytes = 0;  // READ_BAD's, of a header that could not stand; 0: none
    MatroskaTrack track = {};
    MatroskaTrack entry = {};
    ContentEncoding encoding = {};
    int64_t lacedSizes[MAX_LACED_FRAMES] = {};
};

// Bytes of an EBML variable-length integer by its first byte's leading
// zeros; 0 when that would be more than maxBytes.
static int32_t VintLength(uint32_t first, int32_t maxBytes)
{
    for (int32_t length = 1; length <= maxBytes; length++)
        if (first & 0x80u >> (length - 1))
            return length;
    return 0;
}

// A variable-length integer in bytes[at .. size); false when it is not whole there.
static bool VintAt(const uint8_t *bytes, int32_t size, int32_t &at, int32_t maxBytes, bool keepMarker, uint64_t &value)
{
    const int32_t length = at < size ? VintLength(bytes[at], maxBytes) : 0;
    if (length == 0 || length > size - at)
        return false;
    value = keepMarker ? bytes[at] : bytes[at] & (0xFFu >> length);
    for (int32_t i = 1; i < length; i++)
        value = value << 8 | bytes[at + i];
    at += length;
    return true;
}

// All of a size's value bits set: its size is unknown.
static bool IsUnknownSize(uint64_t value, int32_t length)
{
    return value == (uint64_t{1} << (7 * length)) - 1;
}

// A variable-length integer in the file; an ID keeps its length marker.
static int32_t ReadVint(SurveyContext &context, int32_t maxBytes, bool keepMarker, uint64_t &value, int32_t &length)
{
    uint32_t byte;
    if (!ReadField(context, 1, byte))
        return READ_ENDED;
    length = VintLength(byte, maxBytes);
    if (length == 0)
        return READ_BAD;
    value = keepMarker ? byte : byte & (0xFFu >> length);
    for (int32_t i = 1; i < length; i++) {
        if (!ReadField(context, 1, byte))
            return READ_ENDED;
        value = value << 8 | byte;
    }
    return READ_DONE;
}

// An element's header: its ID (unless a resync has read it) and size.
static int32_t ReadElementHeader(SurveyContext &context, uint32_t readId, Element &element)
{
    uint64_t value = readId;
    int32_t length = 4;
    int32_t outcome = readId ? READ_DONE : ReadVint(context, 4, true, value, length);
    if (outcome != READ_DONE)
        return outcome;
    element.id = static_cast<uint32_t>(value);
    element.start = SurveyOffset(context.reader) - length;
    uint64_t raw;
    outcome = ReadVint(context, 8, true, raw, length);
    if (outcome != READ_DONE)
        return outcome;
    element.dataStart = SurveyOffset(context.reader);
    value = raw & ((uint64_t{1} << (7 * length)) - 1);
    element.size = IsUnknownSize(value, length) ? -1 : static_cast<int64_t>(value);
    const uint64_t tail = length >= 3 ? raw : static_cast<uint64_t>(element.id) << (8 * length) | raw;
    const int64_t kept = std::min<int64_t>(3, element.dataStart - element.start - 1);
    element.lastBytes = static_cast<uint32_t>(tail & ((uint64_t{1} << (8 * kept)) - 1));
    return READ_DONE;
}

// Copies count bytes of the file.
static bool CopyBytes(SurveyContext &context, uint8_t *to, int64_t count)
{
    while (count > 0) {
        const BitstreamSpan buffered = PeekSurveySpan(context.reader);
        if (buffered.size == 0) {
            context.survey.truncated = true;
            return false;
        }
        const int32_t part = static_cast<int32_t>(std::min<int64_t>(count, buffered.size));
        std::memcpy(to, buffered.bytes, part);
        SkipSurveyBytes(context.reader, part);
        to += part;
        count -= part;
    }
    return true;
}

// An unsigned integer element's value; 0 for one of more than 8 bytes.
static int32_t ReadUnsigned(SurveyContext &context, const Element &element, uint64_t &value)
{
    uint8_t bytes[8];
    value = 0;
    if (element.size > 8)
        return READ_DONE;
    if (!CopyBytes(context, bytes, element.size))
        return READ_ENDED;
    for (int64_t i = 0; i < element.size; i++)
        value = value << 8 | bytes[i];
    return READ_DONE;
}

// Up to capacity bytes of a binary element's data into to; bytes is its
// size, or capacity + 1 when it holds more.
static int32_t ReadBinary(SurveyContext &context, const Element &element, uint8_t *to, int32_t capacity, int32_t &bytes)
{
    bytes = static_cast<int32_t>(std::min<int64_t>(element.size, capacity + 1));
    return CopyBytes(context, to, std::min(bytes, capacity)) ? READ_DONE : READ_ENDED;
}

using ChildReader = int32_t (*)(MatroskaState &mkv, const Element &child);

// The children of an element whose data ends at end, each handed to read;
// what read leaves of a child is passed over.
static int32_t ReadChildren(MatroskaState &mkv, int64_t end, ChildReader read)
{
    SurveyContext &context = mkv.context;
    while (SurveyOffset(context.reader) < end) {
        Element child;
        int32_t outcome = ReadElementHeader(context, 0, child);
        if (outcome != READ_DONE)
            return outcome;
        if (child.size < 0 || child.size > end - child.dataStart)
            return READ_BAD;
        outcome = read(mkv, child);
        if (outcome != READ_DONE)
            return outcome;
        PassBytes(context, child.dataStart + child.size - SurveyOffset(context.reader), false);
    }
    return READ_DONE;
}

static int32_t ReadCompressionChild(MatroskaState &mkv, const Element &child)
{
    ContentEncoding &encoding = mkv.encoding;
    if (child.id == CONTENT_COMP_ALGO_ID)
        return ReadUnsigned(mkv.context, child, encoding.algorithm);
    if (child.id == CONTENT_COMP_SETTINGS_ID)
        return ReadBinary(mkv.context, child, encoding.settings, MAX_STRIPPED_BYTES, encoding.settingsBytes);
    return READ_DONE;
}

static int32_t ReadEncodingChild(MatroskaState &mkv, const Element &child)
{
    ContentEncoding &encoding = mkv.encoding;
    if (child.id == CONTENT_ENCODING_SCOPE_ID)
        return ReadUnsigned(mkv.context, child, encoding.scope);
    if (child.id == CONTENT_ENCRYPTION_ID)
        encoding.encrypted = true;
    if (child.id != CONTENT_COMPRESSION_ID)
        return READ_DONE;
    encoding.compressed = true;
    return ReadChildren(mkv, child.dataStart + child.size, ReadCompressionChild);
}

// A ContentEncoding: header removal of frames is undone as they are read;
// any other compression, or encryption, leaves what it covers unreadable.
static int32_t ReadEncodingsChild(MatroskaState &mkv, const Element &child)
{
    if (child.id != CONTENT_ENCODING_ID)
        return READ_DONE;
    ContentEncoding &encoding = mkv.encoding;
    encoding = ContentEncoding{};
    encoding.scope = SCOPE_FRAMES;
    const int32_t outcome = ReadChildren(mkv, child.dataStart + child.size, ReadEncodingChild);
    if (outcome != READ_DONE || (!encoding.compressed && !encoding.encrypted))
        return outcome;
    MatroskaTrack &entry = mkv.entry;
    const bool removal =
        !encoding.encrypted && encoding.algorithm == HEADER_REMOVAL && encoding.settingsBytes <= MAX_STRIPPED_BYTES;
    if (encoding.scope & SCOPE_FRAMES) {
        if (removal) {
            entry.strippedBytes = encoding.settingsBytes;
            std::memcpy(entry.stripped, encoding.settings, encoding.settingsBytes);
        } else {
            entry.framesEncoded = true;
        }
    }
    if ((encoding.scope & SCOPE_PRIVATE) && !removal)
        entry.privateEncoded = true;
    return READ_DONE;
}

// Whether a string element's data of this size is name, padded with zeros or not.
static bool IsString(const uint8_t *data, int32_t size, const char *name)
{
    const int32_t length = static_cast<int32_t>(std::strlen(name));
    bool same = size >= length && std::memcmp(data, name, length) == 0;
    for (int32_t i = length; same && i < size; i++)
        same = data[i] == 0;
    return same;
}

static int32_t ReadEntryChild(MatroskaState &mkv, const Element &child)
{
    SurveyContext &context = mkv.context;
    MatroskaTrack &entry = mkv.entry;
    switch (child.id) {
    case TRACK_NUMBER_ID: {
        uint64_t number;
        const int32_t outcome = ReadUnsigned(context, child, number);
        entry.number = number <= INT32_MAX ? static_cast<int64_t>(number) : 0;
        return outcome;
    }
    case CODEC_ID_ID: {
        uint8_t codec[MAX_CODEC_ID_BYTES];
        int32_t bytes;
        const int32_t outcome = ReadBinary(context, child, codec, MAX_CODEC_ID_BYTES, bytes);
        entry.mpegVideo = outcome == READ_DONE && bytes <= MAX_CODEC_ID_BYTES &&
                          (IsString(codec, bytes, "V_MPEG1") || IsString(codec, bytes, "V_MPEG2"));
        return outcome;
    }
    case CODEC_PRIVATE_ID:
        entry.privateOffset = child.dataStart;
        return ReadBinary(context, child, entry.codecPrivate, MAX_PRIVATE_BYTES, entry.privateBytes);
    case CONTENT_ENCODINGS_ID:
        return ReadChildren(mkv, child.dataStart + child.size, ReadEncodingsChild);
    default:
        return READ_DONE;
    }
}

// A TrackEntry: counted, and followed when it is the first MPEG video track
// (TrackNumber 0 is no track's).
static int32_t ReadTracksChild(MatroskaState &mkv, const Element &child)
{
    if (child.id != TRACK_ENTRY_ID)
        return READ_DONE;
    mkv.entry = MatroskaTrack{};
    const int32_t outcome = ReadChildren(mkv, child.dataStart + child.size, ReadEntryChild);
    if (outcome != READ_DONE)
        return outcome;
    SurveyRecord &survey = mkv.context.survey;
    survey.tracks++;
    MatroskaTrack &entry = mkv.entry;
    entry.privateBytes = std::min(entry.privateBytes, MAX_PRIVATE_BYTES);
    if (entry.mpegVideo && entry.number > 0 && mkv.track.number < 0) {
        mkv.track = entry;
        survey.videoStreamId = static_cast<int32_t>(entry.number);
        survey.videoEncoded = entry.framesEncoded;
    }
    return READ_DONE;
}

// Feeds bytes that are not in the reader's buffer, placed at offset in the
// file but never before bytes already fed, so that offsets keep to file order.
static void FeedCopy(SurveyContext &context, const uint8_t *bytes, int32_t size, int64_t offset)
{
    FeedVideoBytes(context, PeekSurveySpan(context.reader), bytes, size,
                   std::max(offset, context.video.windowOffsets[2] + 1));
}

static const uint8_t SEQUENCE_HEADER_START[] = {0x00, 0x00, 0x01, CodeByte(SEQUENCE_HEADER_CODE)};

// Whether the bytes after a sequence header's code hold fields that can
// stand: sizes not zero, a frame rate code neither forbidden nor reserved,
// the marker bit set.
static bool SequenceHeaderCanStand(const uint8_t *bytes, int32_t size)
{
    constexpr int32_t FIELD_BYTES = FRAME_START_BYTES - 4;
    if (size < FIELD_BYTES)
        return false;
    uint64_t bits = 0;
    for (int32_t i = 0; i < FIELD_BYTES; i++)
        bits = bits << 8 | bytes[i];
    int32_t left = 8 * FIELD_BYTES;
    SequenceHeaderFields fields;
    ReadSequenceHeaderFields(
        [&bits, &left](int32_t count) {
            left -= count;
            return static_cast<uint32_t>(bits >> left & ((uint64_t{1} << count) - 1));
        },
        fields);
    return fields.horizontal_size_value != 0 && fields.vertical_size_value != 0 && fields.frame_rate_code >= 1 &&
           fields.frame_rate_code <= 8 && fields.marker_bit == 1;
}

// Hands one frame of track number's block to the video layer, its stripped
// bytes first, placed just before it. Before the first frame, the stream's
// first bytes are CodecPrivate's sequence header, unless the frame starts
// with one of its own, as mkvmerge leaves it: then the stream's headers are
// counted once, as in the stream the file was made from. With no track list
// read, the first track whose frame begins with a sequence header is taken
// for the video: its frames are the stream, from that frame on.
static void FeedFrame(MatroskaState &mkv, uint64_t number, int64_t size)
{
    SurveyContext &context = mkv.context;
    MatroskaTrack &track = mkv.track;
    if (track.framesEncoded) {
        PassBytes(context, size, false);
        return;
    }
    // A frame of no bytes (a lace may hold one) has nothing to feed and tells
    // nothing of how the stream begins: the first frame is the first with bytes.
    if (size == 0)
        return;
    const int64_t offset = SurveyOffset(context.reader);
    // The stripped bytes are placed over the offsets of the frame's own first
    // bytes at the latest, so only before a frame that has that many bytes in
    // the file: a shorter one, or one that the file's end cuts short, is
    // read without them. A full buffer may be followed by more of the file.
    const BitstreamSpan buffered = PeekSurveySpan(context.reader);
    const bool moreMayCome = (buffered.offset + buffered.size) % BITSTREAM_BUFFER_SIZE == 0;
    const bool strippedFit = size >= track.strippedBytes && (buffered.size >= track.strippedBytes || moreMayCome);
    if (!track.frameSeen) {
        uint8_t start[FRAME_START_BYTES];
        const int32_t stripped = std::min(track.strippedBytes, FRAME_START_BYTES);
        const int32_t fromFile = static_cast<int32_t>(std::min<int64_t>(size, FRAME_START_BYTES - stripped));
        std::memcpy(start, track.stripped, stripped);
        if (!CopyBytes(context, start + stripped, fromFile))
            return;
        const bool ownHeader = stripped + fromFile >= 4 && std::memcmp(start, SEQUENCE_HEADER_START, 4) == 0;
        if (track.number < 0) {
            if (!ownHeader || !SequenceHeaderCanStand(start + 4, stripped + fromFile - 4) || number == 0 ||
                number > INT32_MAX) {
                PassBytes(context, size - fromFile, false);
                return;
            }
            track.number = static_cast<int64_t>(number);
            context.survey.videoStreamId = static_cast<int32_t>(number);
        }
        track.frameSeen = true;
        if (!ownHeader && !track.privateEncoded)
            FeedCopy(context, track.codecPrivate, track.privateBytes, track.privateOffset);
        if (strippedFit)
            FeedCopy(context, track.stripped, track.strippedBytes, offset - track.strippedBytes);
        FeedCopy(context, start + stripped, fromFile, offset);
        size -= fromFile;
    } else if (track.strippedBytes && strippedFit) {
        FeedCopy(context, track.stripped, track.strippedBytes, offset - track.strippedBytes);
    }
    PassBytes(context, size, true);
}

// The sizes of a laced block's frames but the last, from its lace header;
// left is what the block holds after it.
static int32_t ReadLaceSizes(MatroskaState &mkv, uint32_t lacing, int32_t frames, int64_t &left)
{
    SurveyContext &context = mkv.context;
    int64_t laced = 0;
    for (int32_t i = 0; i + 1 < frames; i++) {
        int64_t frame = 0;
        if (lacing == XIPH_LACING) {
            // 255 adds and goes on; any other byte ends the size.
            for (uint32_t byte = 255; byte == 255; frame += byte) {
                if (left-- == 0)
                    return READ_BAD;
                if (!ReadField(context, 1, byte))
                    return READ_ENDED;
            }
        } else if (lacing == EBML_LACING) {
            // The first size, then each as a signed difference from the one before.
            uint64_t value;
            int32_t length;
            const int32_t outcome = ReadVint(context, 8, false, value, length);
            if (outcome != READ_DONE)
                return outcome;
            left -= length;
            const int64_t bias = (int64_t{1} << (7 * length - 1)) - 1;
            frame = i == 0 ? static_cast<int64_t>(value) : mkv.lacedSizes[i - 1] + static_cast<int64_t>(value) - bias;
        } else {
            frame = left / frames;
        }
        if (left < 0 || frame < 0 || frame > left - laced)
            return READ_BAD;
        mkv.lacedSizes[i] = frame;
        laced += frame;
    }
    if (lacing == FIXED_LACING && left % frames != 0)
        return READ_BAD;
    left -= laced;
    return READ_DONE;
}

// A SimpleBlock's or a Block's size bytes: the video track's frames to the
// video layer, another track's block passed over. With no track list read,
// each unlaced block is looked at until one is the video's (FeedFrame):
// muxers lace audio, never video.
static int32_t ReadBlock(MatroskaState &mkv, int64_t size)
{
    SurveyContext &context = mkv.context;
    uint64_t track;
    int32_t length;
    int32_t outcome = ReadVint(context, 8, false, track, length);
    if (outcome != READ_DONE)
        return outcome;
    int64_t left = size - length;
    if (left < 0)
        return READ_BAD;
    const bool seeking = mkv.track.number < 0 && context.survey.tracks < 0;
    if (static_cast<int64_t>(track) != mkv.track.number && !seeking) {
        PassBytes(context, left, false);
        return READ_DONE;
    }
    // A 16-bit timestamp, then the flags.
    uint32_t timestampAndFlags;
    if (left < 3)
        return READ_BAD;
    if (!ReadField(context, 3, timestampAndFlags))
        return READ_ENDED;
    left -= 3;
    const uint32_t lacing = timestampAndFlags >> 1 & 3;
    if (lacing == NO_LACING) {
        FeedFrame(mkv, track, left);
        return READ_DONE;
    }
    if (seeking) {
        PassBytes(context, left, false);
        return READ_DONE;
    }
    uint32_t frames;
    if (left < 1)
        return READ_BAD;
    if (!ReadField(context, 1, frames))
        return READ_ENDED;
    left--;
    outcome = ReadLaceSizes(mkv, lacing, static_cast<int32_t>(frames + 1), left);
    if (outcome != READ_DONE)
        return outcome;
    for (uint32_t i = 0; i < frames; i++)
        FeedFrame(mkv, track, mkv.lacedSizes[i]);
    FeedFrame(mkv, track, left);
    return READ_DONE;
}

// Passes bytes up to end, or to just after the first ID of the segment's
// level or above that begins before end (and ends in the reader's buffer);
// returns that ID, 0 when there is none. The bytes of a SeekID, after its
// header, name an element and are none. window holds the bytes passed
// before the reader that an ID may begin in.
static uint32_t PassToSegmentLevelId(SurveyContext &context, int64_t end, uint64_t window)
{
    for (BitstreamSpan buffered = PeekSurveySpan(context.reader); buffered.size > 0 && buffered.offset < end;
         buffered = PeekSurveySpan(context.reader)) {
        const int64_t before = std::min<int64_t>(buffered.size, end - buffered.offset);
        const int32_t scanned = static_cast<int32_t>(std::min<int64_t>(buffered.size, before + 3));
        for (int32_t i = 0; i < scanned; i++) {
            window = window << 8 | buffered.bytes[i];
            const uint32_t id = static_cast<uint32_t>(window);
            if (id >> 28 == 1 && (window >> 32 & 0xFFFFFF) != SEEK_ID_HEADER && IsSegmentLevelId(id)) {
                SkipSurveyBytes(context.reader, i + 1);
                return id;
            }
        }
        SkipSurveyBytes(context.reader, static_cast<int32_t>(before));
    }
    if (end != OPEN_END && SurveyOffset(context.reader) < end)
        context.survey.truncated = true;
    return 0;
}

// Whether the element at the reader may be one the walk knows: not when its
// ID, whole in the buffer, is none of ELEMENT_KINDS. Then only the ID's first
// byte is passed, so that the resync looks for IDs from the next: a size
// that falls short leaves the walk in the bytes before an element's ID.
static bool MayBeKnownElement(SurveyContext &context)
{
    const BitstreamSpan buffered = PeekSurveySpan(context.reader);
    if (buffered.size == 0 || VintLength(buffered.bytes[0], 4) > buffered.size)
        return true;
    int32_t at = 0;
    uint64_t id;
    if (VintAt(buffered.bytes, buffered.size, at, 4, true, id) && KindOf(static_cast<uint32_t>(id)))
        return true;
    SkipSurveyBytes(context.reader, 1);
    return false;
}

// A header read whole that cannot stand: the resync looks for IDs from its
// second byte, an ID that begins in it and ends after it found too (one
// whose first bytes ended the reader's buffer, say).
static int32_t LoseHeader(MatroskaState &mkv, const Element &element)
{
    mkv.lostLastBytes = element.lastBytes;
    return READ_BAD;
}

// Reads the next element of the walk; readId is its ID when a resync has
// read that already. Containers are entered, their children read in turn.
static int32_t ReadElement(MatroskaState &mkv, uint32_t readId)
{
    SurveyContext &context = mkv.context;
    if (!readId && !MayBeKnownElement(context))
        return READ_BAD;
    Element element;
    const int32_t outcome = ReadElementHeader(context, readId, element);
    if (outcome != READ_DONE)
        return outcome;
    const ElementKind *kind = KindOf(element.id);
    if (!kind)
        return LoseHeader(mkv, element);
    // Containers end at their size, or where an element of their own level
    // or above begins; the element must lie within the cluster and block
    // group left open (one of unknown size ends with them). A segment's size,
    // written before all it holds, is the first to go wrong when bytes are
    // lost or added: it only tells whether the file was cut off.
    for (int32_t level = 0; level < CONTAINER_LEVELS; level++) {
        int64_t &end = mkv.ends[level];
        if (end >= 0 && (end <= element.start || (kind->level != ANY_LEVEL && level >= kind->level)))
            end = -1;
        if (level > 0 && end >= 0 && element.size > end - element.dataStart)
            return LoseHeader(mkv, element);
    }
    const int64_t end = element.size < 0 ? OPEN_END : element.dataStart + element.size;
    switch (element.id) {
    case SEGMENT_ID:
        mkv.track = MatroskaTrack{};
        mkv.track.number = -1;
        mkv.ends[0] = end;
        return READ_DONE;
    case CLUSTER_ID:
        mkv.ends[1] = end;
        return READ_DONE;
    default:
        break;
    }
    if (element.size < 0)
        return LoseHeader(mkv, element);  // only segments and clusters may leave their size unknown
    switch (element.id) {
    case BLOCK_GROUP_ID:
        mkv.ends[2] = end;
        return READ_DONE;
    case SIMPLE_BLOCK_ID:
    case BLOCK_ID:
        return ReadBlock(mkv, element.size);
    case TRACKS_ID:
        if (context.survey.tracks < 0)
            context.survey.tracks = 0;
        return ReadChildren(mkv, end, ReadTracksChild);
    default:
        break;
    }
    // Outside a cluster, a size gone wrong would pass over the elements
    // after it, the track list among them: the element ends where one of
    // the segment's level begins. The SeekHead is not needed to find them.
    if (mkv.ends[1] < 0) {
        mkv.foundId = PassToSegmentLevelId(context, end, 0);
        return mkv.foundId ? READ_INTERRUPTED : READ_DONE;
    }
    PassBytes(context, element.size, false);
    return READ_DONE;
}

static void RunMatroska(SurveyContext &context)
{
    SurveyRecord &survey = context.survey;
    MatroskaState mkv{context};
    mkv.track.number = -1;
    survey.tracks = -1;
    uint32_t readId = 0;
    while (PeekSurveySpan(context.reader).size > 0) {
        const int64_t at = SurveyOffset(context.reader) - (readId ? 4 : 0);
        const int32_t outcome = ReadElement(mkv, readId);
        readId = 0;
        if (outcome == READ_ENDED)
            return;
        if (outcome == READ_INTERRUPTED) {
            survey.resyncs++;
            readId = mkv.foundId;
        } else if (outcome == READ_BAD) {
            // Lost: the next element of the segment's level starts over.
            survey.resyncs++;
            mkv.ends[1] = mkv.ends[2] = -1;
            readId = PassToSegmentLevelId(context, OPEN_END, mkv.lostLastBytes);
            mkv.lostLastBytes = 0;
            survey.skippedBytes += SurveyOffset(context.reader) - (readId ? 4 : 0) - at;
            if (!readId)
                return;
        }
    }
    for (const int64_t end : mkv.ends)
        survey.truncated = survey.truncated || (end != OPEN_END && end > SurveyOffset(context.reader));
}

// Whether an EBML header begins at bytes[at], whole in bytes[0 .. size),
// with DocType "matroska" or "webm".
static bool IsMatroskaHeader(const uint8_t *bytes, int32_t size, int32_t at)
{
    uint64_t id, length;
    if (!VintAt(bytes, size, at, 4, true, id) || id != EBML_HEADER_ID || !VintAt(bytes, size, at, 8, false, length) ||
        length > static_cast<uint64_t>(size - at))
        return false;
    const int32_t end = at + static_cast<int32_t>(length);
    while (at < end) {
        if (!VintAt(bytes, end, at, 4, true, id) || !VintAt(bytes, end, at, 8, false, length) ||
            length > static_cast<uint64_t>(end - at))
            return false;
        if (id == DOC_TYPE_ID)
            return IsString(bytes + at, static_cast<int32_t>(length), "matroska") ||
                   IsString(bytes + at, static_cast<int32_t>(length), "webm");
        at += static_cast<int32_t>(length);
    }
    return false;
}

// Whether a Segment begins at bytes[at] whose first element is one of the
// segment's level, or a Cluster whose first is its Timestamp (after a CRC-32,
// as ffmpeg writes): a file whose EBML header is damaged or cut away.
static bool IsSegmentOrClusterStart(const uint8_t *bytes, int32_t size, int32_t at)
{
    uint64_t id, length, child;
    if (!VintAt(bytes, size, at, 4, true, id) || (id != SEGMENT_ID && id != CLUSTER_ID) ||
        !VintAt(bytes, size, at, 8, false, length) || !VintAt(bytes, size, at, 4, true, child))
        return false;
    if (id == SEGMENT_ID) {
        const ElementKind *kind = KindOf(static_cast<uint32_t>(child));
        return kind && kind->level == 1;
    }
    if (child == CRC_32_ID && VintAt(bytes, size, at, 8, false, length) && length == 4 && size - at >= 4) {
        at += 4;
        if (!VintAt(bytes, size, at, 4, true, child))
            return false;
    }
    return child == TIMESTAMP_ID && VintAt(bytes, size, at, 8, false, length) && length >= 1 && length <= 8;
}

// Where a Matroska or WebM file begins in the first bytes: at its EBML
// header, or where its segment or a cluster does when that is lost.
static int32_t ProbeMatroska(const uint8_t *bytes, int32_t size)
{
    for (int32_t at = 0; at < MAX_PROBE_OFFSET && at < size; at++)
        if ((bytes[at] == EBML_HEADER_ID >> 24 && IsMatroskaHeader(bytes, size, at)) ||
            ((bytes[at] == SEGMENT_ID >> 24 || bytes[at] == CLUSTER_ID >> 24) &&
             IsSegmentOrClusterStart(bytes, size, at)))
            return at;
    return -1;
}

const SurveyDemuxer MATROSKA_DEMUXER = {SURVEY_MKV, "mkv", ProbeMatroska, RunMatroska, false};
