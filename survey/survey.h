// The whole-stream survey: one pass over a file, through the first video
// stream's elementary bytes, counting its pictures and dividing them into
// soft-pulldown, progressive and interlaced segments. A library of its own on
// the core's reader, for the tool: the shared library and the DLLs carry the
// check alone.
#ifndef RAVLO_SURVEY_H
#define RAVLO_SURVEY_H

#include "bitstream.h"
#include "check.h"
#include "stream_basics.h"
#include "verdict.h"

#include <cstdint>

// How the video's bytes were found.
enum SurveyMethod : int32_t {
    SURVEY_RAW = 0,  // the file's bytes as they are, start codes wherever they stand
    SURVEY_ES,       // an elementary video stream: starts with a sequence header
    SURVEY_PS,       // a program stream (DVD VOB included): the PES packets of the first video stream
    SURVEY_TS,       // a transport stream: the first MPEG-1/2 video stream of the first program
    SURVEY_MKV,      // a Matroska or WebM file: the first V_MPEG1 or V_MPEG2 track
    SURVEY_AVI,      // an AVI file, OpenDML extensions included: the first MPEG-1/2 video stream's chunks
    SURVEY_MXF,      // an MXF file: the picture essence of the first MPEG-2 video track
    SURVEY_MOV,      // a QuickTime MOV, MP4 or 3GP file: the first MPEG-1 or MPEG-2 video track
};

// How an MXF file's video track was chosen.
enum MxfTrackChoice : int32_t {
    MXF_NOT_CHOSEN = 0,
    MXF_BY_DESCRIPTOR,       // a picture descriptor with an MPEG-2 coding label, by its link to the track
    MXF_BY_CONTAINER_LABEL,  // a partition pack's MPEG-ES or D-10 essence container label: the first picture track
    MXF_BY_SEQUENCE_HEADER,  // neither read: the first picture track whose element begins with a sequence header
};

enum SurveyEnding : int32_t {
    SURVEY_NOT_OPENED = 0,  // openFailure says why
    SURVEY_READ_ERROR,      // a read failed: the counts cover part of the file only and are not a survey
    SURVEY_COMPLETE,        // every byte of the file was read
};

// Why a survey counted no picture.
enum SurveyEmptiness : int32_t {
    SURVEY_HAS_PICTURES = 0,
    SURVEY_NO_VIDEO_STREAM,     // the container holds no MPEG-1 or MPEG-2 video stream
    SURVEY_VIDEO_ENCODED,       // the Matroska video track's frames are compressed or encrypted: not read
    SURVEY_NO_SEQUENCE_HEADER,  // the video followed, or the file read raw, holds no sequence header
    SURVEY_NO_PICTURE,          // sequence headers, but no picture after the first
    // A MOV stream read once (standard input, a FIFO), its video track's
    // samples not read: their tables came after them, or were too large to hold.
    SURVEY_TABLES_AFTER_SAMPLES,
    SURVEY_TABLES_TOO_LARGE,
};

// What a coded picture is, by the segment rule (survey/segments.cpp).
enum PictureKind : int32_t {
    KIND_SOFT_PULLDOWN = 0,
    KIND_PROGRESSIVE,
    KIND_INTERLACED,
    PICTURE_KIND_COUNT,
};

// Two repeat_first_field frames at most this many coded pictures apart, with
// no interlaced picture between them, are in one soft-pulldown stretch. A
// 25 fps "24 + 1" cadence repeats one field every 12 frames; coding order
// moves a picture by at most 3 places from display order with up to two B
// pictures between anchors.
constexpr int64_t PULLDOWN_REPEAT_DISTANCE = 15;

// Runs shorter than this much displayed time join the segment before them
// (the first segment, the one after): the list stays short and a cadence's
// stray frame is not a segment of its own.
constexpr int32_t SEGMENT_MERGE_SECONDS = 1;

// Displayed time is counted in ticks of 1/2,880,000 s, the least clock in
// which a field period of every frame rate (frame_rate_code 1 to 8, with any
// frame_rate_extension) is a whole number of ticks, so sums are exact.
// A picture shows for one field period (a field picture), two (a frame) or
// three (a frame with repeat_first_field); in a sequence with
// progressive_sequence set, a frame with repeat_first_field shows twice
// (top_field_first clear) or three times (set): four or six. The period is
// that of the picture's own sequence: frame_rate_code's rate times
// (frame_rate_extension_n + 1) / (frame_rate_extension_d + 1); a forbidden
// or reserved frame_rate_code is taken as 30000/1001.
constexpr int64_t DISPLAY_TICKS_PER_SECOND = 2880000;

// The limits of the verdict (verdict.cpp): a kind of picture is negligible
// when none of its runs is longer than runLimitTicks and its share of the
// displayed time is at most shareLimit per cent, which is below 50.
constexpr int64_t DEFAULT_VERDICT_RUN_LIMIT_TICKS = DISPLAY_TICKS_PER_SECOND / 2;
constexpr double DEFAULT_VERDICT_SHARE_LIMIT = 1.0;
struct VerdictOptions {
    int64_t runLimitTicks = DEFAULT_VERDICT_RUN_LIMIT_TICKS;
    double shareLimit = DEFAULT_VERDICT_SHARE_LIMIT;
};

// Segments listed at most; later ones are counted, not listed.
constexpr int32_t MAX_SURVEY_SEGMENTS = 64;

struct SurveySegment {
    int32_t kind;          // PictureKind
    int64_t firstPicture;  // index of its first coded picture, in coding order from 0
    int64_t offset;        // file offset of that picture's 00 00 01 00
    int64_t pictures;
    int64_t fields;      // displayed field periods
    int64_t ticks;       // displayed time
    int64_t startTicks;  // displayed time of the pictures before its first, in coding order
    int64_t pts;         // its first picture's presentation time stamp (90 kHz), from its PES header; -1: none
    // Its interlaced frames by field order (stream_basics.h), and the changes
    // between them; first and last: the field order of its first and last.
    // Zero unless set, for segments written out field by field.
    int64_t topFirst = 0;
    int64_t bottomFirst = 0;
    int64_t fieldOrderChanges = 0;
    int32_t firstFieldOrder = 0;
    int32_t lastFieldOrder = 0;
};

struct SurveyCounts {
    int64_t pictures;  // picture headers
    int64_t framePictures;
    int64_t fieldPictures;
    int64_t pictureCodingExtensions;
    int64_t repeatFirstField;  // set in a picture coding extension
    int64_t progressiveFrame;
    int64_t topFieldFirst;
    int64_t iPictures;
    int64_t pPictures;
    int64_t bPictures;
    int64_t otherPictures;  // picture_coding_type D, forbidden or reserved
    // Read raw: picture codes not counted, as not whole pictures (see
    // ReadPictureHeader in survey.cpp).
    int64_t unverifiedPictures;
    int64_t displayedFields;  // field periods shown, as DISPLAY_TICKS_PER_SECOND says
    int64_t displayedTicks;   // displayed time
    int64_t sequenceHeaders;
    int64_t sequenceExtensions;
};

// Everything the survey found, in a record of fixed size.
struct SurveyRecord {
    int32_t ending;  // SurveyEnding
    int32_t method;  // SurveyMethod
    int32_t openFailure;
    int systemError;
    int64_t failedReadOffset;
    int64_t bytesRead;
    int32_t videoStreamId;  // PES stream_id (PS), PID (TS), TrackNumber (Matroska), stream number (AVI) or
                            // track number (MXF) followed; -1 for ES and raw, or none found
    SurveyCounts counts;
    // The first sequence header's frame_rate_code, and its sequence
    // extension's progressive_sequence (-1: none followed, as in MPEG-1).
    int32_t frame_rate_code;  // -1: no sequence header
    int32_t progressive_sequence;
    int64_t frameRateChanges;  // later sequence headers whose value differs from the one before
    int64_t progressiveSequenceChanges;
    int32_t latestFrameRateCode;  // of the latest sequence header
    int32_t latestProgressiveSequence;
    int64_t latestFieldTicks;  // the latest sequence's field period
    // Displayed time and pictures of each kind, before any merging.
    int64_t kindTicks[PICTURE_KIND_COUNT];
    int64_t kindPictures[PICTURE_KIND_COUNT];
    int32_t segmentCount;  // segments[0 .. segmentCount), in file order
    SurveySegment segments[MAX_SURVEY_SEGMENTS];
    int64_t segmentsNotListed;  // past MAX_SURVEY_SEGMENTS
    int64_t runsMerged;         // runs shorter than SEGMENT_MERGE_SECONDS joined to a neighbour
    // The longest run of each kind, and of video (any stretch without a film
    // picture), before any merging; pictures == 0 when none.
    SurveySegment longestRuns[PICTURE_KIND_COUNT];
    SurveySegment longestVideoRun;
    // The sequences' values and the field order, where they change.
    StreamBasics basics;
    // SurveyVerdict, and the limits it was decided by.
    int32_t verdict;
    VerdictOptions verdictOptions;
    // Damage, resynchronised and counted.
    int64_t resyncs;       // times the container's sync was lost and found again
    int64_t skippedBytes;  // bytes passed over to find it
    int64_t continuityErrors;
    bool truncated;     // the last packet or header was cut off by the file's end
    int32_t emptiness;  // SurveyEmptiness
    // Where the container was found: bytes of the file before it, passed over.
    int64_t containerOffset;
    // A transport stream's tables and packets.
    int32_t programs;          // listed in its PAT; -1 when no PAT was read
    bool videoFromPesHeaders;  // the video followed was found by its PES headers, not named by the tables
    int64_t badSections;       // PAT and PMT sections with a wrong CRC or length, ignored
    int64_t scrambledPackets;  // transport packets with transport_scrambling_control set, unread
    // Pictures counted on a PID followed before the tables named another as
    // the video, and dropped: the counts are the named PID's from there on.
    int64_t picturesSetAside;
    // A Matroska file's track entries; -1 when no Tracks element was read.
    int32_t tracks;
    bool videoEncoded;  // the video track followed is compressed (other than by header removal) or encrypted
    // An MXF file's: videoStreamId is the track number of the picture track followed.
    int32_t mxfTrackChoice;  // MxfTrackChoice
    // A MOV stream's sample tables not read where its samples needed them:
    // SURVEY_TABLES_AFTER_SAMPLES or SURVEY_TABLES_TOO_LARGE; 0 when none.
    int32_t unreadTables;
    // The check on the same file, for comparison, with its record (paths
    // only: a stream or a named FIFO is read once, by the survey).
    bool checkRun;
    int32_t checkResult;
    CheckEvidence checkEvidence;
};

// One coded picture as the survey met it, in coding order; its kind is that
// of the final segment that holds its index.
struct SurveyPicture {
    int64_t index;   // in coding order from 0
    int64_t offset;  // of its 00 00 01 00
    int32_t temporal_reference;
    int32_t picture_coding_type;
    // From its picture coding extension; without one (MPEG-1) a progressive
    // frame: FRAME_PICTURE, 0, 0, 1.
    int32_t picture_structure;
    bool top_field_first;
    bool repeat_first_field;
    bool progressive_frame;
    int32_t fields;      // displayed field periods
    int64_t ticks;       // displayed time
    int64_t startTicks;  // displayed time of the pictures before it, in coding order
    int64_t pts;         // from its PES header (90 kHz); -1: none
};

// Told of every picture as the survey counts it, for callers that keep more
// than the record holds (a line per frame, figures per chapter). A picture of
// index 0 after others starts the count over: those before were set aside
// (picturesSetAside).
struct SurveyObserver {
    void (*picture)(void *context, const SurveyPicture &picture);
    void *context;
};

// How a survey reads its source; the default finds the container by its
// first bytes.
struct SurveyOptions {
    // The bytes as they are, start codes wherever they stand, whatever the
    // container: what the raw scan makes of a file (method SURVEY_RAW).
    bool readRaw;
    VerdictOptions verdict;
};

// Surveys the source with the caller's reader, which is closed on return.
// Returns 0 when the survey is complete, -1 when it is not (not opened, a
// read error): ending says which. observer may be null.
int SurveyMpegVideoSource(Bitstream *reader, const BitstreamSource &source, SurveyRecord &survey,
                          const SurveyObserver *observer = nullptr, const SurveyOptions &options = {});

// Surveys a caller's stream that can be read from its start twice, through
// two contexts of its read function, as a path is: the check on the first
// (checkRun; a read error there ends the survey), then the survey on the
// second. A MOV's tables are read in order only, as a stream's are.
int SurveyMpegVideoStreamTwice(Bitstream *reader, BitstreamReadFunction read, void *checkContext, void *surveyContext,
                               SurveyRecord &survey, const SurveyObserver *observer = nullptr,
                               const SurveyOptions &options = {});

// What the segment rule holds between pictures: fixed in size whatever the
// file.
struct SegmentState {
    int64_t nextPicture;
    int64_t ticksBefore;    // displayed time of the pictures so far
    int64_t lastRepeat;     // index of the latest repeat_first_field frame since an interlaced picture, or -1
    SurveySegment pending;  // progressive frames after lastRepeat (or after the last interlaced picture)
    SurveySegment run;      // the run being built; pictures == 0 when none
    SurveySegment tail;     // the segment being built; pictures == 0 when none
    bool tailOnlyShortRuns;
    SurveySegment videoRun;  // the stretch of runs without film so far; pictures == 0 when none
};

// The segment rule, fed one coded picture at a time in coding order, with
// its displayed field periods and time, its PES header's time stamp (-1:
// none) and its FieldOrder; the survey and the tests drive it the same way.
void BeginSegments(SegmentState &segments, SurveyRecord &survey);
void AddPictureToSegments(SegmentState &segments, SurveyRecord &survey, int64_t offset, bool interlaced, bool repeat,
                          int32_t fields, int64_t ticks, int64_t pts, int32_t fieldOrder = FIELD_ORDER_NONE);
void EndSegments(SegmentState &segments, SurveyRecord &survey);

// Names for output: "es", "ps", "ts", "mkv", "avi", "mxf", "mov", "raw"; "film", "progressive", "interlaced".
const char *SurveyMethodName(int32_t method);
const char *PictureKindName(int32_t kind);

#endif
