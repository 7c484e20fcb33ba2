// QuickTime MOV, MP4 and 3GP (the ISO base media file format): the top-level
// boxes walked in file order by the survey's reader, and the samples of the
// first MPEG-1 or MPEG-2 video track handed to the video layer as the reader
// passes them. Where the samples lie comes from the sample tables (stsz,
// stsc, stco, co64) and from each movie fragment's track runs; they are read
// as the samples need them, through small windows, never held whole. So do
// the samples' times: decode durations (stts, or the runs' durations and
// defaults after a tfdt's base), composition offsets (ctts, the runs'), in
// the track's mdhd timescale; each sample's composition time is the PTS of
// the picture whose start code begins in it. Edit lists are not applied:
// the PTS is the media time.
//
// A file named by a path is opened a second time for those reads, at any
// offset: its tables may follow its samples (a moov after the mdat, as
// ffmpeg writes it), and are then found by walking the top-level boxes past
// the mdat. A stream is read once: a moov or moof box is held whole, when it
// fits, and its samples are read from the mdat after it; samples whose
// tables come after them are not read, and the record says why.
#include "demuxer.h"
#include "positioned_file.h"

#include <algorithm>
#include <cstring>
#include <iterator>

constexpr uint32_t FourCc(const char (&code)[5])
{
    return static_cast<uint32_t>(static_cast<uint8_t>(code[0])) << 24 | static_cast<uint8_t>(code[1]) << 16 |
           static_cast<uint8_t>(code[2]) << 8 | static_cast<uint8_t>(code[3]);
}

// A window onto the file's bytes, for one table read in order.
constexpr int32_t WINDOW_BYTES = 4096;
// Of a stream, a moov or moof box held whole at most: a moov of some
// thousands of samples.
constexpr int32_t MAX_HELD_BYTES = 49152;
// An esds box's first bytes read for the decoder's object type: its
// version, an ES_Descriptor with a URL of up to 255 bytes, and the
// DecoderConfigDescriptor's first byte.
constexpr int32_t ESDS_BYTES = 4 + 5 + 3 + 1 + 255 + 2 + 5 + 1;
// A visual sample entry's fields before its boxes.
constexpr int32_t VISUAL_ENTRY_BYTES = 86;

static const uint32_t MPEG_VIDEO_CODES[] = {
    // MPEG-1 video.
    FourCc("m1v "), FourCc("m1v1"), FourCc("mpeg"), FourCc("mp1v"),
    // MPEG-2 video: QuickTime's own, HDV, IMX, XDCAM, XDCAM EX and HD422.
    FourCc("m2v1"), FourCc("mp2v"), FourCc("AVmp"), FourCc("hdv1"), FourCc("hdv2"), FourCc("hdv3"), FourCc("hdv4"),
    FourCc("hdv5"), FourCc("hdv6"), FourCc("hdv7"), FourCc("hdv8"), FourCc("hdv9"), FourCc("hdva"), FourCc("mx3n"),
    FourCc("mx3p"), FourCc("mx4n"), FourCc("mx4p"), FourCc("mx5n"), FourCc("mx5p"), FourCc("xd51"), FourCc("xd54"),
    FourCc("xd55"), FourCc("xd59"), FourCc("xd5a"), FourCc("xd5b"), FourCc("xd5c"), FourCc("xd5d"), FourCc("xd5e"),
    FourCc("xd5f"), FourCc("xdv1"), FourCc("xdv2"), FourCc("xdv3"), FourCc("xdv4"), FourCc("xdv5"), FourCc("xdv6"),
    FourCc("xdv7"), FourCc("xdv8"), FourCc("xdv9"), FourCc("xdva"), FourCc("xdvb"), FourCc("xdvc"), FourCc("xdvd"),
    FourCc("xdve"), FourCc("xdvf"), FourCc("xdhd"), FourCc("xdh2")};

// MPEG-4 systems' objectTypeIndication of MPEG-2 video (its six profiles)
// and of MPEG-1 video.
constexpr uint32_t FIRST_MPEG2_OBJECT_TYPE = 0x60;
constexpr uint32_t LAST_MPEG2_OBJECT_TYPE = 0x65;
constexpr uint32_t MPEG1_OBJECT_TYPE = 0x6A;

// tfhd and trun flags.
constexpr uint32_t TFHD_BASE_DATA_OFFSET = 0x1;
constexpr uint32_t TFHD_SAMPLE_DESCRIPTION = 0x2;
constexpr uint32_t TFHD_DEFAULT_DURATION = 0x8;
constexpr uint32_t TFHD_DEFAULT_SIZE = 0x10;
constexpr uint32_t TFHD_BASE_IS_MOOF = 0x20000;
constexpr uint32_t TRUN_DATA_OFFSET = 0x1;
constexpr uint32_t TRUN_FIRST_SAMPLE_FLAGS = 0x4;
constexpr uint32_t TRUN_SAMPLE_DURATION = 0x100;
constexpr uint32_t TRUN_SAMPLE_SIZE = 0x200;
constexpr uint32_t TRUN_SAMPLE_FLAGS = 0x400;
constexpr uint32_t TRUN_COMPOSITION_OFFSET = 0x800;
constexpr uint32_t TRUN_ENTRY_FIELDS = 0xF00;

struct Box {
    uint32_t type;
    int64_t start;
    int64_t dataStart;
    int64_t end;
};

// Bytes of the file from start, as the latest read of a window brought them.
struct Window {
    int64_t start;
    int32_t size;
    uint8_t bytes[WINDOW_BYTES];
};

// Fixed-size entries read in order from offset.
struct TableCursor {
    int64_t offset;
    int64_t left;
    int32_t entryBytes;
};

// A table of runs of samples that share a value (stts, ctts), read in order.
struct SampleRuns {
    TableCursor entries;
    bool signedValues;     // ctts version 1's
    uint32_t samplesLeft;  // of the entry in force
    int64_t value;
};

// The sample tables of the track followed.
struct SampleTables {
    TableCursor sizes;  // stsz; left counts the samples when their size is constant
    uint32_t constantSize;
    TableCursor chunks;  // stsc
    TableCursor chunkOffsets;
    int64_t chunk;  // number of the chunk being read, from 1
    uint32_t samplesPerChunk;
    int64_t nextFirstChunk;  // of the stsc entry after the one in force; -1: none
    uint32_t nextSamplesPerChunk;
    uint32_t chunkSamplesLeft;
    int64_t nextOffset;
    SampleRuns durations;     // stts
    SampleRuns compositions;  // ctts; no entries when there is none
};

// The track runs of the followed track in the latest moof.
struct FragmentRuns {
    int64_t moofStart;
    int64_t nextTraf;  // where the moof's next child begins
    int64_t moofEnd;
    int64_t nextTrafChild;  // in the traf being read; trafEnd when none is
    int64_t trafEnd;
    int64_t base;     // the traf's base data offset
    int64_t dataEnd;  // end of the latest run's data
    uint32_t defaultSize;
    uint32_t defaultDuration;
    TableCursor entries;      // of the trun being read
    bool signedCompositions;  // trun version 1's
    uint32_t trunFlags;
    int64_t nextOffset;
    bool firstTraf;
};

struct IsoState {
    SurveyContext &context;
    PositionedFile file = {};
    // A stream's moov or moof box, its data held whole from heldStart in the file.
    int64_t heldStart = {};
    int32_t heldBytes = {};
    uint8_t held[MAX_HELD_BYTES] = {};
    uint32_t trackId = {};  // of the track followed; 0: none
    uint32_t trexDefaultSize = {};
    uint32_t trexDefaultDuration = {};
    // The followed track's mdhd timescale (0: none, no times) and the decode
    // time of its next sample, in it; -1 when not known.
    uint32_t timescale = {};
    int64_t decodeTime = -1;
    bool haveTables = {};
    bool tablesSought = {};   // a file's moov was looked for past the samples
    bool samplesPassed = {};  // a stream's mdat passed with no table for it
    SampleTables tables = {};
    bool haveRuns = {};
    FragmentRuns runs = {};
    Window sizeWindow = {};
    Window chunkWindow = {};
    Window offsetWindow = {};
    Window durationWindow = {};
    Window compositionWindow = {};
    Window boxWindow = {};
};

static uint32_t Big32(const uint8_t *bytes)
{
    return static_cast<uint32_t>(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
}

static uint64_t Big64(const uint8_t *bytes)
{
    return static_cast<uint64_t>(Big32(bytes)) << 32 | Big32(bytes + 4);
}

// offset moved on by bytes, at most INT64_MAX: a 64-bit offset from the file
// may lie past any file, and the samples after it with it.
static int64_t OffsetPlus(int64_t offset, int64_t bytes)
{
    return bytes > 0 && offset > INT64_MAX - bytes ? INT64_MAX : offset + bytes;
}

// The bytes [offset, offset + size) of the file, through window: from the
// second handle on the file, or the box held; null when they are not all
// there. size <= WINDOW_BYTES.
static const uint8_t *BytesAt(IsoState &iso, Window &window, int64_t offset, int32_t size)
{
    if (offset < 0)
        return nullptr;
    if (offset >= window.start && offset + size <= window.start + window.size)
        return window.bytes + (offset - window.start);
    if (PositionedFileIsOpen(iso.file)) {
        const int32_t count = ReadPositioned(iso.file, offset, window.bytes, WINDOW_BYTES);
        window.start = offset;
        window.size = std::max(count, 0);
        return count >= size ? window.bytes : nullptr;
    }
    if (offset < iso.heldStart || offset - iso.heldStart > iso.heldBytes - size)
        return nullptr;
    return iso.held + (offset - iso.heldStart);
}

// The header of the box at offset, which must lie within parentEnd; a size
// of 0 runs to parentEnd. False when there is none whole there.
static bool BoxAt(IsoState &iso, int64_t offset, int64_t parentEnd, Box &box)
{
    const uint8_t *bytes = parentEnd - offset >= 8 ? BytesAt(iso, iso.boxWindow, offset, 8) : nullptr;
    if (!bytes)
        return false;
    int64_t size = Big32(bytes);
    box.type = Big32(bytes + 4);
    box.start = offset;
    box.dataStart = offset + 8;
    if (size == 1) {
        bytes = parentEnd - offset >= 16 ? BytesAt(iso, iso.boxWindow, offset + 8, 8) : nullptr;
        const uint64_t large = bytes ? Big64(bytes) : 0;
        if (large > static_cast<uint64_t>(INT64_MAX))
            return false;
        size = static_cast<int64_t>(large);
        box.dataStart += 8;
    } else if (size == 0) {
        size = parentEnd - offset;
    }
    if (size < box.dataStart - offset || size > parentEnd - offset)
        return false;
    box.end = offset + size;
    return true;
}

// The first child of this type in [from, end), walked from from.
static bool FindChild(IsoState &iso, int64_t from, int64_t end, uint32_t type, Box &child)
{
    for (int64_t at = from; BoxAt(iso, at, end, child); at = child.end)
        if (child.type == type)
            return true;
    return false;
}

// Follows a path of boxes down from parent.
static bool FindPath(IsoState &iso, const Box &parent, const uint32_t *types, int32_t count, Box &found)
{
    found = parent;
    for (int32_t i = 0; i < count; i++)
        if (!FindChild(iso, found.dataStart, found.end, types[i], found))
            return false;
    return true;
}

// The next entry of a table; null at its end or when it cannot be read.
static const uint8_t *NextEntry(IsoState &iso, Window &window, TableCursor &cursor)
{
    if (cursor.left <= 0)
        return nullptr;
    const uint8_t *entry = BytesAt(iso, window, cursor.offset, cursor.entryBytes);
    if (!entry) {
        cursor.left = 0;
        return nullptr;
    }
    cursor.offset += cursor.entryBytes;
    cursor.left--;
    return entry;
}

// A full box's table: its entry count after the version and flags (and
// after skip bytes more), its entries after that.
static bool BeginTable(IsoState &iso, const Box &box, int32_t skip, int32_t entryBytes, TableCursor &cursor)
{
    const int64_t headerEnd = box.dataStart + 8 + skip;
    const uint8_t *count = headerEnd <= box.end ? BytesAt(iso, iso.boxWindow, headerEnd - 4, 4) : nullptr;
    if (!count)
        return false;
    cursor = TableCursor{headerEnd, Big32(count), entryBytes};
    // A count the box cannot hold is cut to what it holds.
    if (entryBytes)
        cursor.left = std::min(cursor.left, (box.end - headerEnd) / entryBytes);
    return true;
}

// The value of the next sample's run; false when the table has ended.
static bool NextRunValue(IsoState &iso, Window &window, SampleRuns &runs, int64_t &value)
{
    while (runs.samplesLeft == 0) {
        const uint8_t *entry = NextEntry(iso, window, runs.entries);
        if (!entry)
            return false;
        runs.samplesLeft = Big32(entry);
        const uint32_t field = Big32(entry + 4);
        runs.value = runs.signedValues ? static_cast<int32_t>(field) : static_cast<int64_t>(field);
    }
    runs.samplesLeft--;
    value = runs.value;
    return true;
}

// Media times kept at most: sums of them and of 32-bit durations and
// offsets stay far within range.
constexpr int64_t MAX_MEDIA_TIME = INT64_C(1) << 62;

// The PTS on the 90 kHz clock of the next sample, at this composition
// offset from its decode time, to the nearest tick; -1 when it is not known
// or before 0. Then the decode time moves on by the sample's duration, or
// is lost with it.
static int64_t TakeSampleTime(IsoState &iso, int64_t composition, bool haveDuration, int64_t duration)
{
    const int64_t decodeTime = iso.decodeTime;
    iso.decodeTime =
        decodeTime >= 0 && haveDuration && duration <= MAX_MEDIA_TIME - decodeTime ? decodeTime + duration : -1;
    const int64_t time = decodeTime + composition;
    const int64_t scale = iso.timescale;
    if (decodeTime < 0 || scale == 0 || time < 0 || time / scale > INT64_MAX / 90000 - 1)
        return -1;
    return StampOfTicks(time / scale * 90000 + (time % scale * 90000 + scale / 2) / scale);
}

// Whether an esds box names MPEG-1 or MPEG-2 video: its ES_Descriptor's
// DecoderConfigDescriptor's objectTypeIndication.
static bool IsMpegVideoEsds(IsoState &iso, const Box &esds)
{
    Window &window = iso.boxWindow;
    const int32_t size = static_cast<int32_t>(std::min<int64_t>(esds.end - esds.dataStart, ESDS_BYTES));
    const uint8_t *bytes = BytesAt(iso, window, esds.dataStart, size);
    if (!bytes)
        return false;
    // A descriptor's tag, then its length in up to four bytes of seven bits.
    int32_t at = 4;
    const auto descriptor = [&](uint8_t tag) {
        if (at >= size || bytes[at++] != tag)
            return false;
        for (int32_t i = 0; i < 4 && at < size; i++)
            if (!(bytes[at++] & 0x80))
                return true;
        return false;
    };
    if (!descriptor(0x03) || at + 3 > size)
        return false;
    const uint8_t flags = bytes[at + 2];
    at += 3;
    if (flags & 0x80)
        at += 2;  // dependsOn_ES_ID
    if (flags & 0x40)
        at += at < size ? 1 + bytes[at] : size;  // URL
    if (flags & 0x20)
        at += 2;  // OCR_ES_Id
    if (!descriptor(0x04) || at >= size)
        return false;
    const uint32_t objectType = bytes[at];
    return (objectType >= FIRST_MPEG2_OBJECT_TYPE && objectType <= LAST_MPEG2_OBJECT_TYPE) ||
           objectType == MPEG1_OBJECT_TYPE;
}

// Whether an stsd's first sample entry is MPEG-1 or MPEG-2 video.
static bool IsMpegVideoTrack(IsoState &iso, const Box &stsd)
{
    Box entry;
    if (!BoxAt(iso, stsd.dataStart + 8, stsd.end, entry))
        return false;
    if (std::find(std::begin(MPEG_VIDEO_CODES), std::end(MPEG_VIDEO_CODES), entry.type) != std::end(MPEG_VIDEO_CODES))
        return true;
    Box esds;
    return entry.type == FourCc("mp4v") &&
           FindChild(iso, entry.start + VISUAL_ENTRY_BYTES, entry.end, FourCc("esds"), esds) &&
           IsMpegVideoEsds(iso, esds);
}

// The sample tables of a trak's stbl; false when one is missing.
static bool BeginSampleTables(IsoState &iso, const Box &stbl)
{
    SampleTables &tables = iso.tables;
    tables = SampleTables{};
    Box stsz, stsc, offsets;
    const uint8_t *size = nullptr;
    if (!FindChild(iso, stbl.dataStart, stbl.end, FourCc("stsz"), stsz) ||
        !FindChild(iso, stbl.dataStart, stbl.end, FourCc("stsc"), stsc) ||
        !(size = stsz.dataStart + 8 <= stsz.end ? BytesAt(iso, iso.boxWindow, stsz.dataStart + 4, 4) : nullptr))
        return false;
    tables.constantSize = Big32(size);
    const bool large = FindChild(iso, stbl.dataStart, stbl.end, FourCc("co64"), offsets);
    if (!large && !FindChild(iso, stbl.dataStart, stbl.end, FourCc("stco"), offsets))
        return false;
    if (!BeginTable(iso, stsz, 4, tables.constantSize ? 0 : 4, tables.sizes) ||
        !BeginTable(iso, stsc, 0, 12, tables.chunks) ||
        !BeginTable(iso, offsets, 0, large ? 8 : 4, tables.chunkOffsets))
        return false;
    // Without an stts the samples have no times; without a ctts, no offsets.
    Box stts, ctts;
    iso.decodeTime = FindChild(iso, stbl.dataStart, stbl.end, FourCc("stts"), stts) &&
                             BeginTable(iso, stts, 0, 8, tables.durations.entries)
                         ? 0
                         : -1;
    if (FindChild(iso, stbl.dataStart, stbl.end, FourCc("ctts"), ctts) &&
        BeginTable(iso, ctts, 0, 8, tables.compositions.entries)) {
        const uint8_t *version = BytesAt(iso, iso.boxWindow, ctts.dataStart, 1);
        tables.compositions.signedValues = version && version[0] == 1;
    }
    tables.nextFirstChunk = -1;
    if (const uint8_t *entry = NextEntry(iso, iso.chunkWindow, tables.chunks)) {
        tables.nextFirstChunk = Big32(entry);
        tables.nextSamplesPerChunk = Big32(entry + 4);
    }
    return true;
}

// The next sample of the tables in decode order, and its PTS (-1: none);
// false after the last.
static bool NextTableSample(IsoState &iso, int64_t &offset, int64_t &size, int64_t &pts)
{
    SampleTables &tables = iso.tables;
    if (tables.sizes.left <= 0)
        return false;
    while (tables.chunkSamplesLeft == 0) {
        const uint8_t *entry = NextEntry(iso, iso.offsetWindow, tables.chunkOffsets);
        if (!entry)
            return false;
        tables.nextOffset = tables.chunkOffsets.entryBytes == 8
                                ? static_cast<int64_t>(Big64(entry) & static_cast<uint64_t>(INT64_MAX))
                                : Big32(entry);
        tables.chunk++;
        // Entries that begin at this chunk or before it take over in turn.
        while (tables.nextFirstChunk >= 0 && tables.nextFirstChunk <= tables.chunk) {
            tables.samplesPerChunk = tables.nextSamplesPerChunk;
            tables.nextFirstChunk = -1;
            if (const uint8_t *next = NextEntry(iso, iso.chunkWindow, tables.chunks)) {
                tables.nextFirstChunk = Big32(next);
                tables.nextSamplesPerChunk = Big32(next + 4);
            }
        }
        tables.chunkSamplesLeft = tables.samplesPerChunk;
    }
    if (tables.constantSize) {
        tables.sizes.left--;
        size = tables.constantSize;
    } else {
        const uint8_t *entry = NextEntry(iso, iso.sizeWindow, tables.sizes);
        if (!entry)
            return false;
        size = Big32(entry);
    }
    tables.chunkSamplesLeft--;
    offset = tables.nextOffset;
    tables.nextOffset = OffsetPlus(tables.nextOffset, size);
    int64_t duration = 0, composition = 0;
    const bool haveDuration = NextRunValue(iso, iso.durationWindow, tables.durations, duration);
    NextRunValue(iso, iso.compositionWindow, tables.compositions, composition);
    pts = TakeSampleTime(iso, composition, haveDuration, duration);
    return true;
}

// A tkhd's track_ID or an mdhd's timescale: the field after the version, the
// flags and two times, of 32 bits each in version 0, 64 in 1.
static bool FieldAfterTimes(IsoState &iso, const Box &box, uint32_t &value)
{
    const uint8_t *version = BytesAt(iso, iso.boxWindow, box.dataStart, 1);
    const int64_t at = box.dataStart + (version && version[0] == 1 ? 20 : 12);
    const uint8_t *field = at + 4 <= box.end ? BytesAt(iso, iso.boxWindow, at, 4) : nullptr;
    if (field)
        value = Big32(field);
    return field != nullptr;
}

// A trak: followed when it is the first of MPEG video with its tables whole.
static void ReadTrak(IsoState &iso, const Box &trak)
{
    static const uint32_t STBL_PATH[] = {FourCc("mdia"), FourCc("minf"), FourCc("stbl")};
    Box tkhd, stbl, stsd;
    if (!FindChild(iso, trak.dataStart, trak.end, FourCc("tkhd"), tkhd) || !FindPath(iso, trak, STBL_PATH, 3, stbl) ||
        !FindChild(iso, stbl.dataStart, stbl.end, FourCc("stsd"), stsd) || !IsMpegVideoTrack(iso, stsd))
        return;
    uint32_t id;
    if (!FieldAfterTimes(iso, tkhd, id) || id == 0)
        return;
    iso.trackId = id;
    iso.context.survey.videoStreamId = static_cast<int32_t>(std::min<uint32_t>(iso.trackId, INT32_MAX));
    static const uint32_t MDHD_PATH[] = {FourCc("mdia"), FourCc("mdhd")};
    Box mdhd;
    if (!FindPath(iso, trak, MDHD_PATH, 2, mdhd) || !FieldAfterTimes(iso, mdhd, iso.timescale))
        iso.timescale = 0;
    iso.haveTables = BeginSampleTables(iso, stbl);
}

// A moov: the first MPEG video track, and its trex's default sample size.
static void ReadMoov(IsoState &iso, const Box &moov)
{
    Box child;
    for (int64_t at = moov.dataStart; iso.trackId == 0 && BoxAt(iso, at, moov.end, child); at = child.end)
        if (child.type == FourCc("trak"))
            ReadTrak(iso, child);
    Box mvex;
    if (iso.trackId == 0 || !FindChild(iso, moov.dataStart, moov.end, FourCc("mvex"), mvex))
        return;
    for (int64_t at = mvex.dataStart; BoxAt(iso, at, mvex.end, child); at = child.end) {
        const uint8_t *trex = child.type == FourCc("trex") && child.end - child.dataStart >= 24
                                  ? BytesAt(iso, iso.boxWindow, child.dataStart, 24)
                                  : nullptr;
        if (trex && Big32(trex + 4) == iso.trackId) {
            iso.trexDefaultDuration = Big32(trex + 12);
            iso.trexDefaultSize = Big32(trex + 16);
        }
    }
}

// A traf's tfdt: the decode time of its first sample; without one, it
// follows the samples before.
static void ReadBaseDecodeTime(IsoState &iso, const Box &traf)
{
    Box tfdt;
    if (!FindChild(iso, traf.dataStart, traf.end, FourCc("tfdt"), tfdt))
        return;
    const uint8_t *version = BytesAt(iso, iso.boxWindow, tfdt.dataStart, 1);
    const int32_t bytes = version && version[0] == 1 ? 8 : 4;
    const uint8_t *time =
        tfdt.dataStart + 4 + bytes <= tfdt.end ? BytesAt(iso, iso.boxWindow, tfdt.dataStart + 4, bytes) : nullptr;
    const uint64_t value = !time ? UINT64_MAX : bytes == 8 ? Big64(time) : Big32(time);
    iso.decodeTime = value <= static_cast<uint64_t>(MAX_MEDIA_TIME) ? static_cast<int64_t>(value) : -1;
}

// Moves on to the next traf of the followed track in the moof; false when
// there is none.
static bool BeginNextTraf(IsoState &iso)
{
    FragmentRuns &runs = iso.runs;
    Box traf, tfhd;
    while (BoxAt(iso, runs.nextTraf, runs.moofEnd, traf)) {
        runs.nextTraf = traf.end;
        if (traf.type != FourCc("traf"))
            continue;
        const bool first = runs.firstTraf;
        runs.firstTraf = false;
        const uint8_t *header =
            FindChild(iso, traf.dataStart, traf.end, FourCc("tfhd"), tfhd) && tfhd.end - tfhd.dataStart >= 8
                ? BytesAt(iso, iso.boxWindow, tfhd.dataStart, 8)
                : nullptr;
        if (!header)
            continue;
        const uint32_t flags = Big32(header) & 0xFFFFFF;
        if (Big32(header + 4) != iso.trackId)
            continue;
        // Optional fields in order, each there when its flag is set.
        int64_t at = tfhd.dataStart + 8;
        const uint8_t *base = nullptr;
        if (flags & TFHD_BASE_DATA_OFFSET) {
            base = at + 8 <= tfhd.end ? BytesAt(iso, iso.boxWindow, at, 8) : nullptr;
            if (!base)
                continue;
            runs.base = static_cast<int64_t>(Big64(base) & static_cast<uint64_t>(INT64_MAX));
            at += 8;
        } else {
            // Else after the data of the traf before, as far as it is known.
            runs.base = first || (flags & TFHD_BASE_IS_MOOF) ? runs.moofStart : runs.dataEnd;
        }
        at += flags & TFHD_SAMPLE_DESCRIPTION ? 4 : 0;
        // A default there when its flag is set; false when it is cut off.
        const auto readDefault = [&](uint32_t flag, uint32_t &value) {
            if (!(flags & flag))
                return true;
            const uint8_t *field = at + 4 <= tfhd.end ? BytesAt(iso, iso.boxWindow, at, 4) : nullptr;
            at += 4;
            if (field)
                value = Big32(field);
            return field != nullptr;
        };
        runs.defaultDuration = iso.trexDefaultDuration;
        runs.defaultSize = iso.trexDefaultSize;
        if (!readDefault(TFHD_DEFAULT_DURATION, runs.defaultDuration) ||
            !readDefault(TFHD_DEFAULT_SIZE, runs.defaultSize))
            continue;
        ReadBaseDecodeTime(iso, traf);
        runs.nextTrafChild = traf.dataStart;
        runs.trafEnd = traf.end;
        runs.dataEnd = runs.base;
        return true;
    }
    return false;
}

// Moves on to the next trun of the followed track in the moof; false when
// there is none.
static bool BeginNextTrun(IsoState &iso)
{
    FragmentRuns &runs = iso.runs;
    for (;;) {
        Box trun;
        if (!FindChild(iso, runs.nextTrafChild, runs.trafEnd, FourCc("trun"), trun)) {
            runs.nextTrafChild = runs.trafEnd;
            if (!BeginNextTraf(iso))
                return false;
            continue;
        }
        runs.nextTrafChild = trun.end;
        const uint8_t *header =
            trun.end - trun.dataStart >= 8 ? BytesAt(iso, iso.boxWindow, trun.dataStart, 8) : nullptr;
        if (!header)
            continue;
        const uint32_t flags = Big32(header) & 0xFFFFFF;
        const uint32_t count = Big32(header + 4);
        int64_t entriesAt = trun.dataStart + 8;
        runs.nextOffset = runs.dataEnd;
        if (flags & TRUN_DATA_OFFSET) {
            const uint8_t *offset = entriesAt + 4 <= trun.end ? BytesAt(iso, iso.boxWindow, entriesAt, 4) : nullptr;
            if (!offset)
                continue;
            runs.nextOffset = OffsetPlus(runs.base, static_cast<int32_t>(Big32(offset)));
            entriesAt += 4;
        }
        entriesAt += flags & TRUN_FIRST_SAMPLE_FLAGS ? 4 : 0;
        const int32_t entryBytes = 4 * __builtin_popcount(flags & TRUN_ENTRY_FIELDS);
        runs.trunFlags = flags;
        runs.signedCompositions = header[0] == 1;
        runs.entries = TableCursor{entriesAt, count, entryBytes};
        // Samples of no size would never move on through the file.
        if (entryBytes)
            runs.entries.left = std::min(runs.entries.left, std::max<int64_t>(trun.end - entriesAt, 0) / entryBytes);
        else if (entriesAt > trun.end || runs.defaultSize == 0)
            continue;
        return true;
    }
}

// The next sample of the moof's runs in decode order, and its PTS (-1:
// none); false after the last.
static bool NextRunSample(IsoState &iso, int64_t &offset, int64_t &size, int64_t &pts)
{
    FragmentRuns &runs = iso.runs;
    while (runs.entries.left <= 0)
        if (!BeginNextTrun(iso))
            return false;
    size = runs.defaultSize;
    int64_t duration = runs.defaultDuration, composition = 0;
    if (runs.entries.entryBytes) {
        const uint8_t *entry = NextEntry(iso, iso.sizeWindow, runs.entries);
        if (!entry)
            return false;
        // The entry's fields in order, each there when its flag is set.
        const uint32_t flags = runs.trunFlags;
        if (flags & TRUN_SAMPLE_DURATION)
            duration = Big32(entry);
        entry += flags & TRUN_SAMPLE_DURATION ? 4 : 0;
        if (flags & TRUN_SAMPLE_SIZE)
            size = Big32(entry);
        entry += (flags & TRUN_SAMPLE_SIZE ? 4 : 0) + (flags & TRUN_SAMPLE_FLAGS ? 4 : 0);
        if (flags & TRUN_COMPOSITION_OFFSET)
            composition =
                runs.signedCompositions ? static_cast<int32_t>(Big32(entry)) : static_cast<int64_t>(Big32(entry));
    } else {
        runs.entries.left--;
    }
    pts = TakeSampleTime(iso, composition, true, duration);
    offset = runs.nextOffset;
    runs.nextOffset = OffsetPlus(runs.nextOffset, size);
    runs.dataEnd = runs.nextOffset;
    return true;
}

static void BeginRuns(IsoState &iso, const Box &moof)
{
    iso.runs = FragmentRuns{};
    iso.runs.moofStart = moof.start;
    iso.runs.nextTraf = moof.dataStart;
    iso.runs.moofEnd = moof.end;
    iso.runs.firstTraf = true;
    iso.runs.dataEnd = moof.start;
    iso.runs.nextTrafChild = iso.runs.trafEnd = moof.end;
    iso.haveRuns = iso.trackId != 0;
}

// The next sample of the followed track: the moov's, then the latest moof's.
static bool NextSample(IsoState &iso, int64_t &offset, int64_t &size, int64_t &pts)
{
    if (iso.haveTables && NextTableSample(iso, offset, size, pts))
        return true;
    iso.haveTables = false;
    if (iso.haveRuns && NextRunSample(iso, offset, size, pts))
        return true;
    iso.haveRuns = false;
    return false;
}

// How many samples of size bytes each, the first at offset, begin before at.
static int64_t SamplesBefore(int64_t offset, int64_t size, int64_t at)
{
    return offset < at ? (at - offset + size - 1) / size : 0;
}

// After a sample that lies before at, passes over the samples after it of
// the same size that do too, all at once: a chunk under stsz's one size, or
// a trun without sizes, may count 2^32 samples, seconds one at a time.
static void PassSamplesBefore(IsoState &iso, int64_t at)
{
    SampleTables &tables = iso.tables;
    FragmentRuns &runs = iso.runs;
    if (iso.haveTables && tables.constantSize) {
        const int64_t count = std::min({SamplesBefore(tables.nextOffset, tables.constantSize, at),
                                        static_cast<int64_t>(tables.chunkSamplesLeft), tables.sizes.left});
        tables.chunkSamplesLeft -= static_cast<uint32_t>(count);
        tables.sizes.left -= count;
        tables.nextOffset += count * tables.constantSize;
    } else if (!iso.haveTables && iso.haveRuns && runs.entries.entryBytes == 0) {
        const int64_t count = std::min(SamplesBefore(runs.nextOffset, runs.defaultSize, at), runs.entries.left);
        runs.entries.left -= count;
        runs.nextOffset += count * runs.defaultSize;
        runs.dataEnd = runs.nextOffset;
    }
}

// A sample found but not yet fed: it lies past the mdat being read.
struct PendingSample {
    bool held;
    int64_t offset;
    int64_t size;
    int64_t pts;  // -1: none
};

// Makes a moov or moof box's data, the reader at its start, readable at its
// offsets: in the file, or held when it fits. The reader is left at the
// box's end, or at the file's.
static bool MakeReadable(IsoState &iso, const Box &box)
{
    SurveyContext &context = iso.context;
    iso.heldBytes = 0;
    if (PositionedFileIsOpen(iso.file))
        return true;
    if (box.end - box.dataStart > MAX_HELD_BYTES) {
        context.survey.unreadTables = SURVEY_TABLES_TOO_LARGE;
        return false;
    }
    iso.heldStart = box.dataStart;
    const int32_t size = static_cast<int32_t>(box.end - box.dataStart);
    while (iso.heldBytes < size) {
        const BitstreamSpan buffered = PeekSurveySpan(context.reader);
        if (buffered.size == 0) {
            context.survey.truncated = true;
            return false;
        }
        const int32_t part = std::min(size - iso.heldBytes, buffered.size);
        std::memcpy(iso.held + iso.heldBytes, buffered.bytes, part);
        SkipSurveyBytes(context.reader, part);
        iso.heldBytes += part;
    }
    return true;
}

// Passes over the rest of the file, which a box of size 0 runs to.
static void PassToEnd(SurveyContext &context)
{
    for (int32_t size = PeekSurveySpan(context.reader).size; size > 0; size = PeekSurveySpan(context.reader).size)
        PassBytes(context, size, false);
}

// A file's moov after samples the walk has reached first: found by the
// top-level boxes from there on. A box whose size runs past the file's end,
// as the last one of a cut file does, is read as far as the file goes.
static void SeekTablesAhead(IsoState &iso, int64_t from)
{
    iso.tablesSought = true;
    Box box;
    for (int64_t at = from; BoxAt(iso, at, INT64_MAX, box); at = box.end)
        if (box.type == FourCc("moov")) {
            ReadMoov(iso, box);
            return;
        }
}

// Feeds the followed track's samples that lie in the mdat from the reader's
// position to end, in decode order; a sample past it waits in pending, and
// samples before the reader's position are passed over.
static void FeedMdat(IsoState &iso, int64_t end, PendingSample &pending)
{
    SurveyContext &context = iso.context;
    if (!iso.haveTables && !iso.haveRuns && iso.trackId == 0) {
        if (PositionedFileIsOpen(iso.file) && !iso.tablesSought)
            SeekTablesAhead(iso, end);
        else if (!PositionedFileIsOpen(iso.file))
            iso.samplesPassed = true;
    }
    for (;;) {
        if (!pending.held && !(pending.held = NextSample(iso, pending.offset, pending.size, pending.pts)))
            return;
        const int64_t at = SurveyOffset(context.reader);
        if (pending.offset >= end || PeekSurveySpan(context.reader).size == 0)
            return;
        pending.held = false;
        if (pending.offset < at) {
            PassSamplesBefore(iso, at);
            continue;
        }
        PassBytes(context, pending.offset - at, false);
        BeginPesPayload(context.video, pending.pts, pending.offset);
        PassBytes(context, std::min(pending.size, end - pending.offset), true);
    }
}

static void RunIsoMedia(SurveyContext &context)
{
    IsoState iso{context};
    OpenPositionedFile(iso.file, context.rereadable, context.reader->copying);
    PendingSample pending{};
    for (;;) {
        const int64_t start = SurveyOffset(context.reader);
        uint32_t size, type;
        if (PeekSurveySpan(context.reader).size == 0 || !ReadField(context, 4, size) || !ReadField(context, 4, type))
            break;
        Box box{type, start, start + 8, start + size};
        if (size == 1) {
            uint32_t high, low;
            if (!ReadField(context, 4, high) || !ReadField(context, 4, low))
                break;
            const uint64_t large = static_cast<uint64_t>(high) << 32 | low;
            box.dataStart += 8;
            box.end = large > static_cast<uint64_t>(INT64_MAX - start) ? -1 : start + static_cast<int64_t>(large);
        }
        // Size 0: to the file's end, for a stream as far as it goes.
        const bool toEnd = size == 0;
        if (toEnd)
            box.end = PositionedFileIsOpen(iso.file) ? std::max(iso.file.size, box.dataStart) : INT64_MAX;
        if (box.end < box.dataStart) {
            // A size that cannot stand: nothing after it can be found.
            const int64_t at = SurveyOffset(context.reader);
            PassToEnd(context);
            context.survey.skippedBytes += SurveyOffset(context.reader) - at;
            break;
        }
        if (box.type == FourCc("moov") && iso.trackId == 0) {
            if (MakeReadable(iso, box)) {
                ReadMoov(iso, box);
                if (iso.samplesPassed && iso.trackId != 0)
                    context.survey.unreadTables = SURVEY_TABLES_AFTER_SAMPLES;
            }
        } else if (box.type == FourCc("moof") && iso.trackId != 0) {
            pending.held = false;
            if (MakeReadable(iso, box))
                BeginRuns(iso, box);
        } else if (box.type == FourCc("mdat")) {
            FeedMdat(iso, box.end, pending);
        }
        if (toEnd)
            PassToEnd(context);
        else
            PassBytes(context, box.end - SurveyOffset(context.reader), false);
    }
    ClosePositionedFile(iso.file);
}

// Box types that begin these files.
static const uint32_t FIRST_BOX_TYPES[] = {FourCc("ftyp"), FourCc("moov"), FourCc("mdat"), FourCc("wide"),
                                           FourCc("free"), FourCc("skip"), FourCc("pnot"), FourCc("styp")};

static int32_t ProbeIsoMedia(const uint8_t *bytes, int32_t size)
{
    if (size < 8)
        return -1;
    const uint32_t boxSize = Big32(bytes);
    const uint32_t type = Big32(bytes + 4);
    const bool known =
        std::find(std::begin(FIRST_BOX_TYPES), std::end(FIRST_BOX_TYPES), type) != std::end(FIRST_BOX_TYPES);
    return known && (boxSize == 0 || boxSize == 1 || boxSize >= 8) ? 0 : -1;
}

const SurveyDemuxer ISO_MEDIA_DEMUXER = {SURVEY_MOV, "mov", ProbeIsoMedia, RunIsoMedia, false};
