// The format check: does the first MPEG video sequence in a file mark its
// early pictures with repeat_first_field?
#include "check.h"

#include "ravlo.h"
#include "video_syntax.h"

#include <atomic>

#ifndef _WIN32
#include <pthread.h>
#endif

const char RAVLO_CORE_VERSION[] = RAVLO_VERSION;

// The reader's GetBits, as the syntax readers take it.
static auto BitsOf(Bitstream *reader)
{
    return [reader](int32_t count) { return GetBits(reader, count); };
}

// Reads the fields of the sequence header that precede the point where the
// search for the first extension begins.
static void ReadSequenceHeader(Bitstream *reader, CheckEvidence &evidence)
{
    SequenceHeaderFields &fields = evidence.sequenceHeader;
    ReadSequenceHeaderFields(BitsOf(reader), fields);
    // aspect_ratio_information 0 is forbidden and 15 reserved, in MPEG-1
    // (pel aspect ratios up to 14) and MPEG-2 (up to 4) alike; frame_rate_code
    // 0 is forbidden and 9 to 15 reserved.
    evidence.sequenceHeaderPlausible = fields.marker_bit == 1 && fields.horizontal_size_value != 0 &&
                                       fields.vertical_size_value != 0 && fields.aspect_ratio_information >= 1 &&
                                       fields.aspect_ratio_information <= 14 && fields.frame_rate_code >= 1 &&
                                       fields.frame_rate_code <= 8;
}

// Reads a picture coding extension after its identifier, as far as
// progressive_frame. Returns the ending it decides, or -1 when it decides
// nothing.
static int ReadPictureCodingExtension(Bitstream *reader, PictureEvidence &picture)
{
    PictureCodingFlags flags;
    ReadPictureCodingFlagsToRepeat(BitsOf(reader), flags);
    picture.picture_structure = static_cast<uint8_t>(flags.picture_structure);
    picture.top_field_first = static_cast<uint8_t>(flags.top_field_first);
    picture.repeat_first_field = static_cast<uint8_t>(flags.repeat_first_field);
    if (picture.repeat_first_field) {
        // For the evidence only: reading on could fail, or end the data, and
        // the answer is known.
        uint32_t chroma_420_type_and_progressive_frame;
        picture.progressiveFrameKnown = PeekBufferedBits(reader, 2, chroma_420_type_and_progressive_frame);
        picture.progressive_frame = picture.progressiveFrameKnown && (chroma_420_type_and_progressive_frame & 1);
        return CHECK_REPEATED_FIELD;
    }
    ReadProgressiveFrame(BitsOf(reader), flags);
    picture.progressive_frame = static_cast<uint8_t>(flags.progressive_frame);
    picture.progressiveFrameKnown = true;
    if (!picture.progressive_frame)
        return CHECK_INTERLACED_PICTURE;
    return -1;
}

// The rule, on the opened reader. Returns how the check ended.
static int32_t CheckOpenBitstream(Bitstream *reader, CheckEvidence &evidence)
{
    if (!FindStartCode(reader, SEQUENCE_HEADER_CODE, 32))
        return CHECK_NO_SEQUENCE_HEADER;
    evidence.sequenceHeaderOffset = BitstreamOffset(reader) - 4;
    ReadSequenceHeader(reader, evidence);
    while (FindStartCode(reader, EXTENSION_START_CODE, 32)) {
        const int64_t offset = BitstreamOffset(reader) - 4;
        uint32_t extension_start_code_identifier = GetBits(reader, 4);
        if (extension_start_code_identifier != PICTURE_CODING_EXTENSION_ID)
            continue;
        PictureEvidence &picture = evidence.pictures[evidence.pictureCount++];
        picture = PictureEvidence{offset, 0, 0, 0, 0, false};
        const int decision = ReadPictureCodingExtension(reader, picture);
        if (decision >= 0)
            return decision;
        if (evidence.pictureCount == MAX_EXAMINED_PICTURES)
            return CHECK_TWELFTH_PICTURE;
    }
    return CHECK_DATA_ENDED;
}

static int ResultOf(int32_t ending)
{
    switch (ending) {
    case CHECK_REPEATED_FIELD:
        return RAVLO_REPEATED_FIELDS;
    case CHECK_INTERLACED_PICTURE:
    case CHECK_TWELFTH_PICTURE:
    case CHECK_DATA_ENDED:
        return RAVLO_NO_REPEATED_FIELDS;
    default:
        return RAVLO_NOT_MPEG_VIDEO;
    }
}

// How a check ended that its open refused.
static int32_t EndingOfFailedOpen(int32_t openFailure)
{
    switch (openFailure) {
    case BITSTREAM_FIRST_READ_FAILED:
        return CHECK_READ_ERROR;
    case BITSTREAM_EMPTY:
        return CHECK_EMPTY;
    default:
        return CHECK_NOT_OPENED;
    }
}

static void RunCheck(Bitstream *reader, const BitstreamSource &source, CheckEvidence &evidence)
{
    if (OpenBitstreamSource(reader, source) != 0)
        evidence.ending = EndingOfFailedOpen(reader->openFailure);
    else
        evidence.ending = CheckOpenBitstream(reader, evidence);
    // After a failed read the file's answer is unknown, whatever came before.
    if (reader->readError)
        evidence.ending = CHECK_READ_ERROR;
    evidence.openFailure = reader->openFailure;
    evidence.systemError = reader->systemError;
    evidence.failedReadOffset = reader->failedReadOffset;
    evidence.bytesRead = reader->bytesRead;
}

static void CloseReader(void *reader)
{
    CloseBitstream(static_cast<Bitstream *>(reader));
}

// A thread cancelled while the check waits in an open or a read closes the
// file on its way out.
static void RunCancellableCheck(Bitstream *reader, const BitstreamSource &source, CheckEvidence &evidence)
{
#ifndef _WIN32
    pthread_cleanup_push(CloseReader, reader);
#endif
    RunCheck(reader, source, evidence);
#ifndef _WIN32
    pthread_cleanup_pop(0);
#endif
}

int CheckMpegVideoSource(Bitstream *reader, const BitstreamSource &source, CheckEvidence *evidence)
{
    CheckEvidence local;
    CheckEvidence &record = evidence ? *evidence : local;
    record = CheckEvidence{};
    record.sequenceHeaderOffset = -1;
    RunCancellableCheck(reader, source, record);
    CloseReader(reader);
    return ResultOf(record.ending);
}

// The export's one reader, and the flag set while a call owns it.
static Bitstream gExportReader;
static std::atomic<int> gExportReaderHeld{0};

// Lets the next call have the export's reader: on every way out, a thread
// cancelled in the middle of a read included (its file is closed first).
static void ReleaseExportReader(void *)
{
    gExportReaderHeld.store(0, std::memory_order_release);
}

static void RunExportCheck(const char *path, int &result)
{
    BitstreamSource source{};
    source.path = path;
#ifndef _WIN32
    pthread_cleanup_push(ReleaseExportReader, nullptr);
#endif
    result = CheckMpegVideoSource(&gExportReader, source, nullptr);
#ifndef _WIN32
    pthread_cleanup_pop(0);
#endif
}

int RAVLO_CALL CheckMpegVideoFormat(const char *path)
{
    // A call that overlaps a running one is the host's error; it gets -1 at
    // once and leaves the running call's reader alone.
    if (gExportReaderHeld.exchange(1, std::memory_order_acquire))
        return RAVLO_NOT_MPEG_VIDEO;
    int result = RAVLO_NOT_MPEG_VIDEO;
    RunExportCheck(path, result);
    ReleaseExportReader(nullptr);
    return result;
}
