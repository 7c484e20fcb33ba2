// MXF: the file walked as KLV triplets (a 16-byte universal label key, a BER
// length, the value), and the picture essence of its first MPEG-2 video track
// handed to the video layer, frame-wrapped (an element per frame, D-10's
// content packages included) or clip-wrapped (one element for the whole).
// Partition packs, the primer, fill, index table segments and every other KLV
// are passed over by their lengths; of the header metadata, the tracks'
// numbers and IDs and the picture descriptors' coding labels are kept. The
// header partition, which holds them, comes before the essence, so the track
// is chosen at the first picture element, with what was read by then.
//
// MXF has no time stamps, but a frame-wrapped element's place in the
// essence over the track's edit rate is its decode time; it is the PTS of
// the picture that begins in it where the header metadata says no picture
// is shown out of that order: the MPEG-2 descriptor's BPictureCount is 0, or
// the essence is D-10's, intra only. Else (the index tables' temporal
// offsets, which ffmpeg writes after the essence, are not read), and for
// clip-wrapped essence, pictures have no PTS.
#include "demuxer.h"
#include "video_syntax.h"

#include <algorithm>

// Keys and labels as four big-endian words; the version byte (the 8th) of a
// key or label is not compared, as readers of MXF do not.
constexpr int32_t KEY_WORDS = 4;
constexpr uint32_t UL_PREFIX = 0x060E2B34;
constexpr uint32_t VERSION_MASK = 0xFFFFFF00;

// The second word of each kind of key, version byte cleared.
constexpr uint32_t FIXED_PACK = 0x02050100;      // partition packs, the primer
constexpr uint32_t LOCAL_SET = 0x02530100;       // header metadata sets, index table segments
constexpr uint32_t DATA_ITEM = 0x01020100;       // essence elements
constexpr uint32_t LABEL_ITEM = 0x04010100;      // labels as values
constexpr uint32_t PARTITION = 0x0D010201;       // third word of a partition pack key (byte 14: 01 then the kind)
constexpr uint32_t STRUCTURAL = 0x0D010101;      // third word of a header metadata set key
constexpr uint32_t ESSENCE = 0x0D010301;         // third word of an essence element key and container label
constexpr uint32_t PICTURE_CODING = 0x04010202;  // third word of a picture essence coding label

// Byte 13 of a partition pack key: header, body or footer partition.
constexpr uint32_t HEADER_PARTITION = 0x02;
constexpr uint32_t FOOTER_PARTITION = 0x04;
// A partition pack's fields before its essence container batch.
constexpr int64_t PARTITION_FIXED_BYTES = 80;

// Item types of essence elements (byte 13): the generic container's picture
// item, and the picture item of a D-10 (SMPTE 386M) content package.
constexpr uint32_t GC_PICTURE_ITEM = 0x15;
constexpr uint32_t CP_PICTURE_ITEM = 0x05;

// Essence container labels' bytes 13 and 14: MPEG elementary streams
// (SMPTE 381M) and D-10.
constexpr uint32_t MPEG_ES_CONTAINER = 0x0204;
constexpr uint32_t D10_CONTAINER = 0x0201;

// Local set tags (SMPTE 377M), the same in every file.
constexpr uint32_t TRACK_ID_TAG = 0x4801;
constexpr uint32_t TRACK_NUMBER_TAG = 0x4804;
constexpr uint32_t LINKED_TRACK_ID_TAG = 0x3006;
constexpr uint32_t PICTURE_ESSENCE_CODING_TAG = 0x3201;
constexpr uint32_t EDIT_RATE_TAG = 0x4B01;
constexpr uint32_t SAMPLE_RATE_TAG = 0x3001;
// The MPEG-2 descriptor's BPictureCount, by the label its primer entry maps
// a local tag to (SMPTE 381M).
static const uint32_t B_PICTURE_COUNT[KEY_WORDS] = {UL_PREFIX, 0x01010100, 0x04010602, 0x01090000};
// Byte 14 of a partition pack key: the primer pack.
constexpr uint32_t PRIMER_PACK = 0x0105;
// A partition pack's fields before its operational pattern label, and the
// label's byte 13 of OP-Atom, whose essence is clip-wrapped.
constexpr int64_t PARTITION_OP_OFFSET = 64;
constexpr uint32_t OPERATIONAL_PATTERN = 0x0D010201;
constexpr uint32_t OP_ATOM = 0x10;
// Byte 16 of an MPEG-ES container label: frame wrapping.
constexpr uint32_t FRAME_WRAPPED = 0x01;

// File package tracks kept, at most; more are not followed by their links.
constexpr int32_t MAX_MXF_TRACKS = 32;

enum KlvOutcome : int32_t {
    KLV_DONE = 0,
    KLV_ENDED,  // the file ended first: truncated is set
    KLV_BAD,    // a key or length that cannot stand there: the sync is lost
};

// A rational: numerator, denominator; 0/0 when not given.
struct MxfRate {
    uint32_t number[2];
};

struct MxfTrack {
    uint32_t id;
    uint32_t number;  // its essence elements' key bytes 13 to 16
    MxfRate editRate;
};

struct MxfState {
    SurveyContext &context;
    uint32_t key[KEY_WORDS] = {};
    int32_t trackCount = {};
    MxfTrack tracks[MAX_MXF_TRACKS] = {};
    bool mpegDescriptor = {};         // a picture descriptor with an MPEG-2 coding label was read
    uint32_t mpegLinkedTrackId = {};  // its LinkedTrackID; 0: none
    bool mpegContainer = {};          // a partition pack lists the MPEG-ES or the D-10 container
    // Of the pictures' order and times: the primer's tag of BPictureCount (0:
    // none) and the MPEG-2 descriptor's count (-1: not given) and SampleRate;
    // whether a partition pack's container label says frame wrapping, and its
    // operational pattern is OP-Atom; the video's elements so far.
    uint32_t bPictureCountTag = {};
    int32_t bPictureCount = -1;
    MxfRate sampleRate = {};
    bool frameWrapped = {};
    bool opAtom = {};
    int64_t videoElements = {};
};

// A local set's fields read as they come.
struct LocalSet {
    uint32_t trackId;
    uint32_t trackNumber;
    uint32_t linkedTrackId;
    bool coded;  // has a picture essence coding label
    uint32_t coding[KEY_WORDS];
    MxfRate rate;  // a track's EditRate, a descriptor's SampleRate
    int32_t bPictureCount;
};

static bool ReadWords(SurveyContext &context, uint32_t *words, int32_t count)
{
    for (int32_t i = 0; i < count; i++)
        if (!ReadField(context, 4, words[i]))
            return false;
    return true;
}

// A BER length: one byte below 0x80, or 0x81 to 0x88 and that many bytes.
static int32_t ReadBerLength(SurveyContext &context, int64_t &length)
{
    uint32_t first;
    if (!ReadField(context, 1, first))
        return KLV_ENDED;
    if (first < 0x80) {
        length = first;
        return KLV_DONE;
    }
    const int32_t bytes = static_cast<int32_t>(first & 0x7F);
    if (bytes == 0 || bytes > 8)
        return KLV_BAD;
    uint64_t value = 0;
    for (int32_t i = 0; i < bytes; i++) {
        uint32_t byte;
        if (!ReadField(context, 1, byte))
            return KLV_ENDED;
        value = value << 8 | byte;
    }
    if (value > static_cast<uint64_t>(INT64_MAX))
        return KLV_BAD;
    length = static_cast<int64_t>(value);
    return KLV_DONE;
}

static bool IsKeyOf(const uint32_t *key, uint32_t kind, uint32_t third)
{
    return key[0] == UL_PREFIX && (key[1] & VERSION_MASK) == kind && key[2] == third;
}

// A label of the MPEG-2 video family (SMPTE RP 224: MPEG compression, byte 14
// 01 to 0F; MPEG-4 and AVC follow from 0x20).
static bool IsMpeg2Coding(const uint32_t *label)
{
    const uint32_t family = label[3] >> 16;
    return IsKeyOf(label, LABEL_ITEM, PICTURE_CODING) && family >= 0x0101 && family <= 0x010F;
}

static bool IsMpegContainer(const uint32_t *label)
{
    const uint32_t mapping = label[3] >> 16;
    return IsKeyOf(label, LABEL_ITEM, ESSENCE) && (mapping == MPEG_ES_CONTAINER || mapping == D10_CONTAINER);
}

// Whether an MPEG container label says frame wrapping: D-10's always do.
static bool IsFrameWrapped(const uint32_t *label)
{
    return label[3] >> 16 == D10_CONTAINER || (label[3] & 0xFF) == FRAME_WRAPPED;
}

// A partition pack: its operational pattern and essence container labels,
// after the fixed fields.
static int32_t ReadPartitionPack(MxfState &mxf, int64_t length)
{
    SurveyContext &context = mxf.context;
    uint32_t batch[2];  // the labels' count and size
    if (length < PARTITION_FIXED_BYTES + 8) {
        PassBytes(context, length, false);
        return KLV_DONE;
    }
    uint32_t pattern[KEY_WORDS];
    PassBytes(context, PARTITION_OP_OFFSET, false);
    if (!ReadWords(context, pattern, KEY_WORDS) || !ReadWords(context, batch, 2))
        return KLV_ENDED;
    mxf.opAtom = mxf.opAtom || (IsKeyOf(pattern, LABEL_ITEM, OPERATIONAL_PATTERN) && pattern[3] >> 24 == OP_ATOM);
    length -= PARTITION_FIXED_BYTES + 8;
    for (uint32_t i = 0; batch[1] == 16 && i < batch[0] && length >= 16; i++, length -= 16) {
        uint32_t label[KEY_WORDS];
        if (!ReadWords(context, label, KEY_WORDS))
            return KLV_ENDED;
        const bool mpeg = IsMpegContainer(label);
        mxf.mpegContainer = mxf.mpegContainer || mpeg;
        mxf.frameWrapped = mxf.frameWrapped || (mpeg && IsFrameWrapped(label));
    }
    PassBytes(context, length, false);
    return KLV_DONE;
}

// The primer pack: which local tag, if any, stands for BPictureCount.
static int32_t ReadPrimer(MxfState &mxf, int64_t length)
{
    SurveyContext &context = mxf.context;
    uint32_t batch[2];  // the entries' count and size
    if (length < 8) {
        PassBytes(context, length, false);
        return KLV_DONE;
    }
    if (!ReadWords(context, batch, 2))
        return KLV_ENDED;
    length -= 8;
    for (uint32_t i = 0; batch[1] == 18 && i < batch[0] && length >= 18; i++, length -= 18) {
        uint32_t tag, label[KEY_WORDS];
        if (!ReadField(context, 2, tag) || !ReadWords(context, label, KEY_WORDS))
            return KLV_ENDED;
        if (IsKeyOf(label, B_PICTURE_COUNT[1], B_PICTURE_COUNT[2]) && label[3] == B_PICTURE_COUNT[3])
            mxf.bPictureCountTag = tag;
    }
    PassBytes(context, length, false);
    return KLV_DONE;
}

// One field of a local set, its 2-byte tag and length read; what is not kept
// is passed over.
static bool ReadLocalField(MxfState &mxf, uint32_t tag, uint32_t size, LocalSet &set)
{
    SurveyContext &context = mxf.context;
    if (tag == mxf.bPictureCountTag && tag != 0 && size == 2) {
        uint32_t count;
        if (!ReadField(context, 2, count))
            return false;
        set.bPictureCount = static_cast<int32_t>(count);
        return true;
    }
    if ((tag == EDIT_RATE_TAG || tag == SAMPLE_RATE_TAG) && size == 8)
        return ReadWords(context, set.rate.number, 2);
    uint32_t *word = nullptr;
    switch (tag) {
    case TRACK_ID_TAG:
        word = &set.trackId;
        break;
    case TRACK_NUMBER_TAG:
        word = &set.trackNumber;
        break;
    case LINKED_TRACK_ID_TAG:
        word = &set.linkedTrackId;
        break;
    case PICTURE_ESSENCE_CODING_TAG:
        if (size != 16)
            break;
        set.coded = true;
        return ReadWords(context, set.coding, KEY_WORDS);
    default:
        break;
    }
    if (word && size == 4)
        return ReadField(context, 4, *word);
    PassBytes(context, size, false);
    return !context.survey.truncated;
}

// A header metadata set: a track of a file package (a track number other
// than 0) kept, the first MPEG-2 picture descriptor's link kept.
static int32_t ReadHeaderSet(MxfState &mxf, int64_t length)
{
    SurveyContext &context = mxf.context;
    LocalSet set{};
    set.bPictureCount = -1;
    while (length >= 4) {
        uint32_t tag, size;
        if (!ReadField(context, 2, tag) || !ReadField(context, 2, size))
            return KLV_ENDED;
        length -= 4;
        if (size > length)
            return KLV_BAD;
        if (!ReadLocalField(mxf, tag, size, set))
            return KLV_ENDED;
        length -= size;
    }
    PassBytes(context, length, false);
    if (set.trackNumber != 0 && set.trackId != 0 && mxf.trackCount < MAX_MXF_TRACKS)
        mxf.tracks[mxf.trackCount++] = MxfTrack{set.trackId, set.trackNumber, set.rate};
    if (set.coded && IsMpeg2Coding(set.coding) && !mxf.mpegDescriptor) {
        mxf.mpegDescriptor = true;
        mxf.mpegLinkedTrackId = set.linkedTrackId;
        mxf.bPictureCount = set.bPictureCount;
        mxf.sampleRate = set.rate;
    }
    return KLV_DONE;
}

// The track number the MPEG-2 descriptor's LinkedTrackID names; 0 when it
// names none kept.
static uint32_t LinkedTrackNumber(const MxfState &mxf)
{
    for (int32_t i = 0; i < mxf.trackCount; i++)
        if (mxf.mpegLinkedTrackId != 0 && mxf.tracks[i].id == mxf.mpegLinkedTrackId)
            return mxf.tracks[i].number;
    return 0;
}

// The PTS on the 90 kHz clock of the picture that begins in the video's next
// element, to the nearest tick (see the top of the file); -1: none. The rate
// is the video track's EditRate, else the descriptor's SampleRate.
static int64_t NextElementPts(MxfState &mxf, uint32_t item)
{
    const int64_t index = mxf.videoElements++;
    MxfRate rate = mxf.sampleRate;
    for (int32_t i = 0; i < mxf.trackCount; i++)
        if (mxf.tracks[i].number == static_cast<uint32_t>(mxf.context.survey.videoStreamId) &&
            mxf.tracks[i].editRate.number[1] != 0)
            rate = mxf.tracks[i].editRate;
    const bool inOrder = item == CP_PICTURE_ITEM || mxf.bPictureCount == 0;
    const int64_t frames = rate.number[0], seconds = rate.number[1];
    if (!inOrder || !mxf.frameWrapped || mxf.opAtom || frames == 0 || seconds == 0 ||
        index > (INT64_MAX - frames) / (90000 * seconds))
        return -1;
    return StampOfTicks((index * 90000 * seconds + frames / 2) / frames);
}

// An essence element of length bytes: the video track's to the video layer.
// The track is chosen at the first picture element: the one the MPEG-2
// descriptor links to; without that link, the first picture track when a
// descriptor or a partition's container label says MPEG video; with neither,
// the first picture track whose element begins with a sequence header.
static void ReadEssenceElement(MxfState &mxf, int64_t length)
{
    SurveyContext &context = mxf.context;
    SurveyRecord &survey = context.survey;
    const uint32_t number = mxf.key[3];
    const uint32_t item = number >> 24;
    if (survey.mxfTrackChoice == MXF_NOT_CHOSEN && (item == GC_PICTURE_ITEM || item == CP_PICTURE_ITEM)) {
        const uint32_t linked = LinkedTrackNumber(mxf);
        if (linked != 0) {
            survey.mxfTrackChoice = MXF_BY_DESCRIPTOR;
            survey.videoStreamId = static_cast<int32_t>(linked);
        } else if (mxf.mpegDescriptor || mxf.mpegContainer) {
            survey.mxfTrackChoice = mxf.mpegDescriptor ? MXF_BY_DESCRIPTOR : MXF_BY_CONTAINER_LABEL;
            survey.videoStreamId = static_cast<int32_t>(number);
        } else if (length >= 4) {
            const int64_t offset = SurveyOffset(context.reader);
            uint32_t start;
            if (!ReadField(context, 4, start))
                return;
            length -= 4;
            if (start == SEQUENCE_HEADER_CODE) {
                survey.mxfTrackChoice = MXF_BY_SEQUENCE_HEADER;
                survey.videoStreamId = static_cast<int32_t>(number);
                BeginPesPayload(context.video, NextElementPts(mxf, item), offset);
                static const uint8_t CODE[] = {0x00, 0x00, 0x01, 0xB3};
                FeedVideoBytes(context, PeekSurveySpan(context.reader), CODE, 4, offset);
                PassBytes(context, length, true);
                return;
            }
        }
    }
    const bool video = survey.mxfTrackChoice != MXF_NOT_CHOSEN && number == static_cast<uint32_t>(survey.videoStreamId);
    if (video)
        BeginPesPayload(context.video, NextElementPts(mxf, item), SurveyOffset(context.reader));
    PassBytes(context, length, video);
}

// Reads the next KLV; its key's first word is read already when keyRead.
static int32_t ReadKlv(MxfState &mxf, bool keyRead)
{
    SurveyContext &context = mxf.context;
    uint32_t *key = mxf.key;
    if (!keyRead && !ReadField(context, 4, key[0]))
        return KLV_ENDED;
    if (key[0] != UL_PREFIX)
        return KLV_BAD;
    if (!ReadWords(context, key + 1, KEY_WORDS - 1))
        return KLV_ENDED;
    int64_t length;
    const int32_t outcome = ReadBerLength(context, length);
    if (outcome != KLV_DONE)
        return outcome;
    const uint32_t partitionKind = key[3] >> 16;
    if (IsKeyOf(key, DATA_ITEM, ESSENCE))
        ReadEssenceElement(mxf, length);
    else if (IsKeyOf(key, FIXED_PACK, PARTITION) && partitionKind == PRIMER_PACK)
        return ReadPrimer(mxf, length);
    else if (IsKeyOf(key, FIXED_PACK, PARTITION) && partitionKind >= (0x0100 | HEADER_PARTITION) &&
             partitionKind <= (0x0100 | FOOTER_PARTITION))
        return ReadPartitionPack(mxf, length);
    else if (IsKeyOf(key, LOCAL_SET, STRUCTURAL))
        return ReadHeaderSet(mxf, length);
    else
        PassBytes(context, length, false);
    return KLV_DONE;
}

// After a KLV that cannot stand: moves the reader past the next key's first
// word. window holds the bytes read of the lost KLV's first word when that
// was what could not stand (else 0), so that a key that begins in them, after
// the first, is found: stray bytes of any length before a key leave it whole.
// False when the file ends first.
static bool FindNextKey(SurveyContext &context, uint32_t window)
{
    for (BitstreamSpan buffered = PeekSurveySpan(context.reader); buffered.size > 0;
         buffered = PeekSurveySpan(context.reader)) {
        for (int32_t i = 0; i < buffered.size; i++) {
            window = window << 8 | buffered.bytes[i];
            if (window == UL_PREFIX) {
                SkipSurveyBytes(context.reader, i + 1);
                return true;
            }
        }
        SkipSurveyBytes(context.reader, buffered.size);
    }
    return false;
}

static void RunMxf(SurveyContext &context)
{
    SurveyRecord &survey = context.survey;
    MxfState mxf{context};
    bool keyRead = false;
    while (PeekSurveySpan(context.reader).size > 0) {
        const int64_t at = SurveyOffset(context.reader) - (keyRead ? 4 : 0);
        const int32_t outcome = ReadKlv(mxf, keyRead);
        keyRead = false;
        if (outcome == KLV_ENDED)
            return;
        if (outcome == KLV_BAD) {
            // Lost: the next key starts over.
            survey.resyncs++;
            const bool found = FindNextKey(context, mxf.key[0] != UL_PREFIX ? mxf.key[0] : 0);
            survey.skippedBytes += SurveyOffset(context.reader) - (found ? 4 : 0) - at;
            if (!found)
                return;
            mxf.key[0] = UL_PREFIX;
            keyRead = true;
        }
    }
}

// The header partition pack's key in the first bytes, after a run-in of up
// to 65,535 bytes (SMPTE 377M).
static int32_t ProbeMxf(const uint8_t *bytes, int32_t size)
{
    static const uint8_t KEY[] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01,
                                  0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, HEADER_PARTITION};
    const int32_t candidates = std::min(MAX_PROBE_OFFSET, size - static_cast<int32_t>(sizeof KEY) + 1);
    for (int32_t at = 0; (at = FindByte(bytes, at, candidates, KEY[0])) >= 0; at++) {
        bool same = true;
        for (int32_t i = 0; same && i < static_cast<int32_t>(sizeof KEY); i++)
            same = i == 7 || bytes[at + i] == KEY[i];
        if (same)
            return at;
    }
    return -1;
}

const SurveyDemuxer MXF_DEMUXER = {SURVEY_MXF, "mxf", ProbeMxf, RunMxf, false};
