// The survey's pass over a file: the demuxer that finds the first video
// stream's bytes in the file's container, chosen by a probe of its first
// bytes, and the video layer they are handed to, which reads the picture and
// sequence headers in them. The video's bytes come in spans of the reader's
// buffer, where the vector scanner finds the headers, so a header split
// between packets is read whole.
#include "demuxer.h"

#include "check.h"
#include "video_syntax.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

// A header's bytes after its start code, read as bits most significant first;
// bits past its end read as 0, as the core's reader gives them past the file's.
struct HeaderBits {
    const uint8_t *bytes;
    int32_t size;
    int32_t bit;  // the next bit's index
};

static uint32_t ReadHeaderBits(HeaderBits &bits, int32_t count)
{
    uint32_t value = 0;
    for (int32_t i = 0; i < count; i++, bits.bit++) {
        const int32_t byte = bits.bit >> 3;
        value = value << 1 | (byte < bits.size ? bits.bytes[byte] >> (7 - (bits.bit & 7)) & 1 : 0);
    }
    return value;
}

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
    if (at < 0 || at + 4 + need > size || bytes[at + 3] != CodeByte(EXTENSION_START_CODE) ||
        static_cast<uint32_t>(bytes[at + 4] >> 4) != id)
        return -1;
    return at + 4;
}

// A field period of frame_rate_code's rate, times the sequence extension's
// frame_rate_extension_d + 1 over frame_rate_extension_n + 1; a forbidden or
// reserved code as 30000/1001 (survey.h).
static int64_t FieldTicks(int32_t frame_rate_code, int32_t frame_rate_extension_n, int32_t frame_rate_extension_d)
{
    static const int64_t RATES[9][2] = {{30000, 1001}, {24000, 1001}, {24, 1},       {25, 1}, {30000, 1001},
                                        {30, 1},       {50, 1},       {60000, 1001}, {60, 1}};
    const int64_t *rate = RATES[frame_rate_code >= 1 && frame_rate_code <= 8 ? frame_rate_code : 0];
    return DISPLAY_TICKS_PER_SECOND / (2 * rate[0] * (frame_rate_extension_n + 1)) * rate[1] *
           (frame_rate_extension_d + 1);
}

static void ReadSequenceHeader(SurveyContext &context, const uint8_t *bytes, int32_t size, int64_t offset)
{
    SurveyRecord &survey = context.survey;
    survey.counts.sequenceHeaders++;
    if (size < 4) {
        // No rate: the latest stays, or the fallback stands for it.
        if (survey.latestFieldTicks == 0)
            survey.latestFieldTicks = FieldTicks(0, 0, 0);
        return;
    }
    HeaderBits bits{bytes, size, 0};
    SequenceHeaderFields header;
    ReadSequenceHeaderFields([&bits](int32_t count) { return ReadHeaderBits(bits, count); }, header);
    const int32_t frame_rate_code = static_cast<int32_t>(header.frame_rate_code);
    int32_t progressive_sequence = -1;
    SequenceExtensionFields extension{};
    const int32_t at = FollowingExtension(bytes, size, 8, SEQUENCE_EXTENSION_ID, 2);
    if (at >= 0) {
        survey.counts.sequenceExtensions++;
        // After the extension's identifier; a field cut off by the header's
        // end reads as 0.
        HeaderBits extensionBits{bytes, size, at * 8 + 4};
        ReadSequenceExtensionFields([&extensionBits](int32_t count) { return ReadHeaderBits(extensionBits, count); },
                                    extension);
        progressive_sequence = static_cast<int32_t>(extension.progressive_sequence);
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
    survey.latestFieldTicks = FieldTicks(frame_rate_code, static_cast<int32_t>(extension.frame_rate_extension_n),
                                         static_cast<int32_t>(extension.frame_rate_extension_d));
    const bool extended = at >= 0;
    const SequenceValues values{
        static_cast<int32_t>(header.horizontal_size_value | extension.horizontal_size_extension << 12),
        static_cast<int32_t>(header.vertical_size_value | extension.vertical_size_extension << 12),
        static_cast<int32_t>(header.aspect_ratio_information),
        frame_rate_code,
        static_cast<int32_t>(extension.frame_rate_extension_n),
        static_cast<int32_t>(extension.frame_rate_extension_d),
        static_cast<int64_t>(header.bit_rate_value) | static_cast<int64_t>(extension.bit_rate_extension) << 18,
        extended ? static_cast<int32_t>(extension.profile_and_level_indication) : -1,
        extended ? static_cast<int32_t>(extension.chroma_format) : -1};
    NoteSequence(survey.basics, values,
                 PicturePlace{context.segments.nextPicture, offset, survey.counts.displayedTicks});
}

// Read raw, a picture code may stand in any other data (audio samples, a
// sample table): a picture counts only when it is whole, of type I, P or B
// and, in an MPEG-2 sequence, with its picture coding extension the next
// code after it. A container's video payload is known to be video, and keeps
// every picture.
static bool IsWholePicture(const SurveyRecord &survey, const uint8_t *bytes, int32_t size, uint32_t picture_coding_type)
{
    if (picture_coding_type < 1 || picture_coding_type > 3)
        return false;
    const bool mpeg2 = survey.latestProgressiveSequence >= 0;
    return !mpeg2 || FollowingExtension(bytes, size, 4, PICTURE_CODING_EXTENSION_ID, 5) >= 0;
}

static void ReadPictureHeader(SurveyContext &context, const uint8_t *bytes, int32_t size, int64_t offset, int64_t pts)
{
    SurveyRecord &survey = context.survey;
    // MPEG video begins with a sequence header: picture start codes before
    // the first are other data's bytes (a PNG's, say), as for the check.
    if (survey.counts.sequenceHeaders == 0)
        return;
    SurveyCounts &counts = survey.counts;
    HeaderBits bits{bytes, size, 0};
    const uint32_t temporal_reference = ReadHeaderBits(bits, 10);
    const uint32_t picture_coding_type = ReadHeaderBits(bits, 3);
    if (survey.method == SURVEY_RAW && !IsWholePicture(survey, bytes, size, picture_coding_type)) {
        counts.unverifiedPictures++;
        return;
    }
    counts.pictures++;
    switch (picture_coding_type) {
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
    PictureCodingFlags flags{};
    flags.picture_structure = FRAME_PICTURE;
    flags.progressive_frame = 1;
    const int32_t at = FollowingExtension(bytes, size, 4, PICTURE_CODING_EXTENSION_ID, 5);
    if (at >= 0) {
        HeaderBits extensionBits{bytes, size, at * 8 + 4};
        const auto readBits = [&extensionBits](int32_t count) { return ReadHeaderBits(extensionBits, count); };
        ReadPictureCodingFlagsToRepeat(readBits, flags);
        ReadProgressiveFrame(readBits, flags);
        counts.pictureCodingExtensions++;
        counts.topFieldFirst += flags.top_field_first;
        counts.repeatFirstField += flags.repeat_first_field;
        counts.progressiveFrame += flags.progressive_frame;
        frame = flags.picture_structure == FRAME_PICTURE;
        interlaced = !frame || !flags.progressive_frame;
        repeat = frame && flags.repeat_first_field;
    }
    // Field periods shown (survey.h).
    int32_t fields = frame ? 2 : 1;
    if (repeat)
        fields = survey.latestProgressiveSequence == 1 ? (flags.top_field_first ? 6 : 4) : 3;
    const int64_t ticks = fields * survey.latestFieldTicks;
    const int32_t fieldOrder = NoteFieldOrder(
        survey.basics, static_cast<int32_t>(flags.picture_structure), flags.top_field_first != 0,
        flags.progressive_frame != 0, PicturePlace{context.segments.nextPicture, offset, counts.displayedTicks});
    if (context.observer)
        context.observer->picture(
            context.observer->context,
            SurveyPicture{context.segments.nextPicture, offset, static_cast<int32_t>(temporal_reference),
                          static_cast<int32_t>(picture_coding_type), static_cast<int32_t>(flags.picture_structure),
                          flags.top_field_first != 0, flags.repeat_first_field != 0, flags.progressive_frame != 0,
                          fields, ticks, counts.displayedTicks, pts});
    (frame ? counts.framePictures : counts.fieldPictures)++;
    counts.displayedFields += fields;
    counts.displayedTicks += ticks;
    AddPictureToSegments(context.segments, survey, offset, interlaced, repeat, fields, ticks, pts, fieldOrder);
}

static void FinishHeader(SurveyContext &context)
{
    ElementaryState &video = context.video;
    if (video.headerCode == CodeByte(PICTURE_START_CODE))
        ReadPictureHeader(context, video.header, video.headerBytes, video.headerOffset, video.headerPts);
    else if (video.headerCode >= 0)
        ReadSequenceHeader(context, video.header, video.headerBytes, video.headerOffset);
    video.headerCode = -1;
}

// The end index in bytes[from .. size) of the next picture or sequence header
// code, size when there is none; codes that began in earlier spans included.
static int32_t NextHeaderCode(SurveyContext &context, const uint8_t *bytes, int32_t from, int32_t size)
{
    ElementaryState &video = context.video;
    const int32_t continued = CodeMayContinue(video.window) ? CodeEndContinued(video.window, bytes, from, size) : -1;
    if (continued >= 0)
        return continued;
    from = std::max(from, 3);
    if (from >= size)
        return size;
    const BitstreamSpan buffered = PeekSurveySpan(context.reader);
    if (!InBufferedSpan(bytes, buffered))
        return video.scan(bytes, from, size, PICTURE_START_CODE, SEQUENCE_HEADER_CODE);
    if (!ScanIsOfThisFill(video, buffered) || video.nextCodeEnd < bytes + from) {
        const int32_t start = static_cast<int32_t>(bytes + from - buffered.bytes);
        video.nextCodeEnd =
            buffered.bytes + video.scan(buffered.bytes, start, buffered.size, PICTURE_START_CODE, SEQUENCE_HEADER_CODE);
        video.scannedFillEnd = buffered.offset + buffered.size;
    }
    return video.nextCodeEnd < bytes + size ? static_cast<int32_t>(video.nextCodeEnd - bytes) : size;
}

// The PES header's time stamp that the picture whose code begins at
// headerOffset has (demuxer.h).
static void TakePictureTimestamp(ElementaryState &video)
{
    if (video.headerOffset >= video.pendingFrom) {
        video.headerPts = video.pendingPts;
        video.pendingPts = -1;
    } else {
        video.headerPts = video.earlierPts;
    }
    video.earlierPts = -1;
}

void FeedVideoBytesWithCodes(SurveyContext &context, const uint8_t *bytes, int32_t size, int64_t offset)
{
    ElementaryState &video = context.video;
    for (int32_t from = 0; from < size;) {
        const int32_t end = NextHeaderCode(context, bytes, from, size);
        const int32_t upTo = end < size ? end + 1 : size;
        if (HeaderWantsBytes(video)) {
            const int32_t count = std::min(upTo - from, HEADER_BYTES - video.headerBytes);
            std::memcpy(video.header + video.headerBytes, bytes + from, count);
            video.headerBytes += count;
        }
        if (end == size)
            break;
        FinishHeader(context);
        video.headerCode = bytes[end];
        video.headerOffset = end >= 3 ? offset + end - 3 : video.windowOffsets[end];
        if (video.headerCode == CodeByte(PICTURE_START_CODE))
            TakePictureTimestamp(video);
        video.headerBytes = 0;
        from = end + 1;
    }
    SlideWindow(video, bytes, size, offset);
}

void BeginVideo(SurveyContext &context)
{
    const PairScanner scan = context.video.scan;
    context.video = ElementaryState{};
    context.video.scan = scan;
    context.video.window = 0xFFFFFF;
    context.video.headerCode = -1;
    context.video.pendingPts = -1;
    context.video.earlierPts = -1;
    SurveyRecord &survey = context.survey;
    survey.counts = SurveyCounts{};
    survey.frame_rate_code = -1;
    survey.progressive_sequence = -1;
    survey.frameRateChanges = 0;
    survey.progressiveSequenceChanges = 0;
    survey.latestFrameRateCode = 0;
    survey.latestProgressiveSequence = 0;
    survey.latestFieldTicks = 0;
    survey.basics = StreamBasics{};
    for (int32_t kind = 0; kind < PICTURE_KIND_COUNT; kind++) {
        survey.kindTicks[kind] = 0;
        survey.kindPictures[kind] = 0;
    }
    BeginSegments(context.segments, survey);
}

void SetVideoAside(SurveyContext &context)
{
    // The header being collected is the followed stream's too.
    FinishHeader(context);
    context.survey.picturesSetAside += context.survey.counts.pictures;
    BeginVideo(context);
}

void PassBytes(SurveyContext &context, int64_t length, bool feed)
{
    for (BitstreamSpan buffered = PeekSurveySpan(context.reader); length > 0 && buffered.size > 0;
         buffered = PeekSurveySpan(context.reader)) {
        const int32_t count = static_cast<int32_t>(std::min<int64_t>(length, buffered.size));
        if (feed)
            FeedVideoBytes(context, buffered, buffered.bytes, count, buffered.offset);
        SkipSurveyBytes(context.reader, count);
        length -= count;
    }
    if (length > 0)
        context.survey.truncated = true;
}

bool ReadField(SurveyContext &context, int32_t bytes, uint32_t &value)
{
    value = 0;
    // From the buffer at once when they are all there, as GetBits would.
    const BitstreamSpan buffered = PeekSurveySpan(context.reader);
    if (buffered.size >= bytes) {
        for (int32_t i = 0; i < bytes; i++)
            value = value << 8 | buffered.bytes[i];
        SkipSurveyBytes(context.reader, bytes);
        return true;
    }
    for (int32_t i = 0; i < bytes; i++) {
        if (PeekSurveySpan(context.reader).size == 0) {
            context.survey.truncated = true;
            return false;
        }
        value = value << 8 | ReadSurveyByte(context.reader);
    }
    return true;
}

// An elementary stream, or a file of no container the survey knows: the whole
// of it is the video.
static void RunWholeFile(SurveyContext &context)
{
    for (BitstreamSpan buffered = PeekSurveySpan(context.reader); buffered.size > 0;
         buffered = PeekSurveySpan(context.reader))
        PassBytes(context, buffered.size, true);
}

// An elementary stream starts with its sequence header: one found further on
// may be in any container's payload.
static int32_t ProbeElementaryStream(const uint8_t *bytes, int32_t size)
{
    const bool starts =
        size >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1 && bytes[3] == CodeByte(SEQUENCE_HEADER_CODE);
    return starts ? 0 : -1;
}

static int32_t AnyFile(const uint8_t *, int32_t)
{
    return 0;
}

static const SurveyDemuxer ELEMENTARY_STREAM_DEMUXER = {SURVEY_ES, "es", ProbeElementaryStream, RunWholeFile, false};
// Read raw, the survey finds codes where the check does: a file in which no
// container is found.
static const SurveyDemuxer RAW_DEMUXER = {SURVEY_RAW, "raw", AnyFile, RunWholeFile, false};

// The demuxer whose container begins first in the file reads it; of two that
// begin at the same byte, the one listed first.
static const SurveyDemuxer *const DEMUXERS[] = {
    &PROGRAM_STREAM_DEMUXER, &TRANSPORT_STREAM_DEMUXER, &MATROSKA_DEMUXER, &AVI_DEMUXER, &MXF_DEMUXER,
    &ISO_MEDIA_DEMUXER,      &ELEMENTARY_STREAM_DEMUXER};

static const SurveyDemuxer &ProbeDemuxer(const SurveyContext &context, int32_t &offset)
{
    const BitstreamSpan first = PeekSurveySpan(context.reader);
    const SurveyDemuxer *chosen = &RAW_DEMUXER;
    offset = 0;
    for (const SurveyDemuxer *demuxer : DEMUXERS) {
        const int32_t at = demuxer->probe(first.bytes, first.size);
        if (at >= 0 && (chosen == &RAW_DEMUXER || at < offset)) {
            chosen = demuxer;
            offset = at;
        }
    }
    return *chosen;
}

// Read raw when readRaw is set, else by the demuxer the probe finds. With
// noSequenceHeader, the check has just read every byte of the file and
// found no sequence header code: surveyed raw, it would count nothing.
// Returns true when it left the rest of the file unread for that reason.
static bool RunSurvey(SurveyContext &context, bool noSequenceHeader, bool readRaw)
{
    SurveyRecord &survey = context.survey;
    int32_t offset = 0;
    const SurveyDemuxer &demuxer = readRaw ? RAW_DEMUXER : ProbeDemuxer(context, offset);
    survey.method = demuxer.method;
    survey.containerOffset = offset;
    context.video.scan = SelectPairScanner(demuxer.strictScan);
    BeginVideo(context);
    // No picture counts before a sequence header: a large file of no known
    // container without one (an H.264 file, say) is not read a second time for
    // nothing. A container may still hold one split between its packets,
    // and is read.
    const bool leftUnread = demuxer.method == SURVEY_RAW && noSequenceHeader;
    if (!leftUnread) {
        PassBytes(context, offset, false);
        demuxer.run(context);
    }
    FinishHeader(context);
    EndSegments(context.segments, survey);
    const bool container = demuxer.method != SURVEY_ES && demuxer.method != SURVEY_RAW;
    if (survey.counts.pictures == 0)
        survey.emptiness = survey.videoEncoded                     ? SURVEY_VIDEO_ENCODED
                           : survey.unreadTables                   ? survey.unreadTables
                           : survey.counts.sequenceHeaders         ? SURVEY_NO_PICTURE
                           : container && survey.videoStreamId < 0 ? SURVEY_NO_VIDEO_STREAM
                                                                   : SURVEY_NO_SEQUENCE_HEADER;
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

// The survey of source, after the check on checked (the same bytes) when
// it is given.
static int SurveyAfterCheck(Bitstream *reader, const BitstreamSource *checked, const BitstreamSource &source,
                            SurveyRecord &survey, const SurveyObserver *observer, const SurveyOptions &options)
{
    survey = SurveyRecord{};
    bool noSequenceHeader = false;
    int64_t checkedBytes = 0;
    if (checked) {
        CheckEvidence &evidence = survey.checkEvidence;
        survey.checkResult = CheckMpegVideoSource(reader, *checked, &evidence);
        survey.checkRun = true;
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
    survey.videoStreamId = -1;
    survey.frame_rate_code = -1;
    survey.progressive_sequence = -1;
    bool leftUnread = false;
    BitstreamOutcome outcome;
    if (OpenBitstreamSource(reader, source) != 0) {
        survey.ending = reader->openFailure == BITSTREAM_FIRST_READ_FAILED ? SURVEY_READ_ERROR : SURVEY_NOT_OPENED;
        outcome = GetBitstreamOutcome(reader);
        CloseBitstream(reader);
    } else {
        SurveyReader surveyReader;
        BeginSurveyReader(surveyReader, reader);
        // Reads at other offsets open a path again: a caller's stream is read in order only.
        SurveyContext context{&surveyReader,     survey,         observer,
                              ElementaryState{}, SegmentState{}, checked && !source.read ? &source : nullptr};
        leftUnread = RunSurvey(context, noSequenceHeader, options.readRaw);
        survey.ending = SURVEY_COMPLETE;
        outcome = GetSurveyReaderOutcome(surveyReader);
        EndSurveyReader(surveyReader);
    }
    if (outcome.readError) {
        // Part of a file is not a survey of it: only the failure is kept.
        const SurveyRecord partial = survey;
        survey = SurveyRecord{};
        survey.method = partial.method;
        survey.checkRun = partial.checkRun;
        survey.checkResult = partial.checkResult;
        survey.checkEvidence = partial.checkEvidence;
        survey.ending = SURVEY_READ_ERROR;
    }
    survey.openFailure = outcome.openFailure;
    survey.systemError = outcome.systemError;
    survey.failedReadOffset = outcome.failedReadOffset;
    survey.bytesRead = leftUnread ? checkedBytes : outcome.bytesRead;
    survey.verdictOptions = options.verdict;
    survey.verdict = survey.ending == SURVEY_COMPLETE ? DecideVerdict(survey, options.verdict) : VERDICT_NONE;
    return survey.ending == SURVEY_COMPLETE ? 0 : -1;
}

int SurveyMpegVideoSource(Bitstream *reader, const BitstreamSource &source, SurveyRecord &survey,
                          const SurveyObserver *observer, const SurveyOptions &options)
{
    const bool rereadable = !source.stream && !source.read && !ReadableOnce(source);
    return SurveyAfterCheck(reader, rereadable ? &source : nullptr, source, survey, observer, options);
}

int SurveyMpegVideoStreamTwice(Bitstream *reader, BitstreamReadFunction read, void *checkContext, void *surveyContext,
                               SurveyRecord &survey, const SurveyObserver *observer, const SurveyOptions &options)
{
    BitstreamSource checked{}, surveyed{};
    checked.read = surveyed.read = read;
    checked.readContext = checkContext;
    surveyed.readContext = surveyContext;
    return SurveyAfterCheck(reader, &checked, surveyed, survey, observer, options);
}

const char *SurveyMethodName(int32_t method)
{
    for (const SurveyDemuxer *demuxer : DEMUXERS)
        if (demuxer->method == method)
            return demuxer->name;
    return RAW_DEMUXER.name;
}
