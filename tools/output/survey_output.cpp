/*
 * Turns the figures of a finished survey into words and JSON. SummariseSurvey gives a phrase for
 * one line, ExplainSurveyInText indented lines and SurveyInJson an object; DVD titles and joined
 * recordings have the same three forms. Small helpers each word one value and are shared between
 * the forms, so that text and JSON agree. Nothing is kept from one call to the next. Helpers whose
 * text starts with a comma, semicolon or line break are meant to be appended to text already
 * begun, and a negative number in the record often means that the value was not found.
 */
#include "output/survey_output.h"

#include "input/dvd.h"
#include "input/recording.h"

#include <algorithm>
#include <cstdio>
#include <utility>

// A share of the displayed time, not of the picture count: 45 ticks of 60 give 75.0. A survey
// without displayed time gives 0.0 instead of a division by zero. kind indexes kindTicks
// unchecked, so callers keep it below PICTURE_KIND_COUNT.
double Share(const SurveyRecord &survey, int kind)
{
    const int64_t total = survey.counts.displayedTicks;
    return total ? 100.0 * static_cast<double>(survey.kindTicks[kind]) / static_cast<double>(total) : 0.0;
}

namespace {

double Seconds(int64_t ticks)
{
    return static_cast<double>(ticks) / DISPLAY_TICKS_PER_SECOND;
}

// A PES header's 90 kHz time stamp in seconds.
double PtsSeconds(int64_t pts)
{
    return static_cast<double>(pts) / 90000;
}

// Timeline cuts its slices by this, FieldOrderMarks places its marks by it and ExplainSurveyInText
// prints it in the legend, so each mark stays under its letter if the width changes.
constexpr int TIMELINE_COLUMNS = 80;

// A kind that is neither of the two tested reads as I. A new kind would need a test here and a
// letter in the legend that ExplainSurveyInText writes.
char KindLetter(int32_t kind)
{
    return kind == KIND_SOFT_PULLDOWN ? 'F' : kind == KIND_PROGRESSIVE ? 'P' : 'I';
}

// The segments' kinds along the displayed time, a character for each 1/80 of
// it: the kind of the segment covering most of that slice ('?' for time in
// segments not listed).
std::string Timeline(const SurveyRecord &survey)
{
    const int64_t total = survey.counts.displayedTicks;
    std::string line;
    for (int column = 0; column < TIMELINE_COLUMNS; column++) {
        // Slice ends scaled by 80 so they stay whole numbers of ticks.
        const int64_t from = column * total, to = (column + 1) * total;
        // A slice that no listed segment reaches keeps the question mark, since the overlap has to
        // exceed zero to replace it.
        int64_t most = 0;
        char letter = '?';
        for (int i = 0; i < survey.segmentCount; i++) {
            const SurveySegment &s = survey.segments[i];
            // The overlap of slice and segment, both scaled by 80. With 800 ticks in all, column 1
            // runs from 800 to 1600; a segment of ticks 0 to 15 ends at 1200 when scaled and
            // covers 400 of it. A segment outside the slice gives zero or less and is never taken.
            const int64_t covered = std::min(to, (s.startTicks + s.ticks) * TIMELINE_COLUMNS) -
                                    std::max(from, s.startTicks * TIMELINE_COLUMNS);
            // The strict comparison leaves a tie to the earlier segment: if ticks 0 to 15 and 15
            // to 30 each cover 400 of column 1, the first one's letter stays.
            if (covered > most) {
                most = covered;
                letter = KindLetter(s.kind);
            }
        }
        line += letter;
    }
    return line;
}

// The record lists only some of the segments when there are many and counts the rest, so a total
// has to add both numbers.
int64_t SegmentsFound(const SurveyRecord &survey)
{
    return survey.segmentCount + survey.segmentsNotListed;
}

// Each part brings its own leading comma, so the result can be appended to any phrase and is empty
// for a stream without damage. SummariseSurvey and ExplainSurveyInText both end a phrase with it.
std::string Damage(const SurveyRecord &survey)
{
    std::string text;
    if (survey.scrambledPackets)
        text += ", " + Grouped(survey.scrambledPackets) + " scrambled packets";
    if (survey.badSections)
        text += ", " + Grouped(survey.badSections) + (survey.badSections == 1 ? " table section" : " table sections") +
                " with a bad CRC ignored";
    if (survey.resyncs)
        text += ", " + Grouped(survey.resyncs) + (survey.resyncs == 1 ? " resync" : " resyncs");
    if (survey.continuityErrors)
        text += ", " + Grouped(survey.continuityErrors) + " continuity errors";
    if (survey.truncated)
        text += ", cut off";
    return text;
}

// "ps", or "ts from byte 1" when the container begins after leading bytes.
std::string Method(const SurveyRecord &survey)
{
    std::string text = SurveyMethodName(survey.method);
    if (survey.containerOffset)
        text += " from byte " + Grouped(survey.containerOffset);
    return text;
}

// A program stream's video by its stream_id, "0xE4"; an MXF file's by its
// track number, "0x15010500"; a transport stream's by its PID.
std::string VideoStreamName(const SurveyRecord &survey)
{
    if (survey.method != SURVEY_PS && survey.method != SURVEY_MXF)
        return std::to_string(survey.videoStreamId);
    // Room for the longest form, the ten characters of "0x15010500" and the terminating null.
    char text[12];
    if (survey.method == SURVEY_MXF)
        std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(survey.videoStreamId));
    else
        std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(survey.videoStreamId & 0xFF));
    return text;
}

// How an MXF file's track was chosen, for output; null when none was.
const char *MxfTrackChoiceName(int32_t choice)
{
    // The choice is the index, so the names must stay in the order of the enum's values. The range
    // test below keeps a value outside the enum from reading past the array.
    static const char *const NAMES[] = {nullptr, "descriptor", "essence container label", "sequence header"};
    return choice > MXF_NOT_CHOSEN && choice <= MXF_BY_SEQUENCE_HEADER ? NAMES[choice] : nullptr;
}

// Says why a survey has no pictures, for the summary and for "nothing_found" in the JSON. A state
// without a case here gives an empty string, which SurveyInJson would still write as the reason.
std::string SurveyEmptinessReason(const SurveyRecord &survey)
{
    switch (survey.emptiness) {
    case SURVEY_NO_VIDEO_STREAM:
        // A negative track count means that no track list was read, which is a different finding
        // from a list that holds no MPEG video; zero tracks therefore takes the second wording.
        if (survey.method == SURVEY_MKV)
            return survey.tracks < 0
                       ? "no MPEG-1 or MPEG-2 video track in the Matroska file: no track list read, and no "
                         "unlaced frame begins with a sequence header"
                       : "no MPEG-1 or MPEG-2 video track in the Matroska file's " + Grouped(survey.tracks) +
                             (survey.tracks == 1 ? " track" : " tracks");
        if (survey.method == SURVEY_PS)
            return "no MPEG video stream (0xE0 to 0xEF) in the program stream";
        if (survey.method == SURVEY_AVI)
            return "no MPEG-1 or MPEG-2 video stream in the AVI file";
        if (survey.method == SURVEY_MXF)
            return "no MPEG video track in the MXF file";
        if (survey.method == SURVEY_MOV)
            return "no MPEG-1 or MPEG-2 video track in the MOV file";
        // Reached by any method not tested above, so another container needs its own test before
        // this one or it is described as a transport stream. A negative program count means that
        // no PAT was seen.
        if (survey.programs < 0)
            return "no MPEG-1 or MPEG-2 video in the transport stream: no PAT, and no video PES packets";
        return "no MPEG-1 or MPEG-2 video in the transport stream's " + Grouped(survey.programs) +
               (survey.programs == 1 ? " program" : " programs");
    case SURVEY_VIDEO_ENCODED:
        return "the Matroska file's MPEG video track " + std::to_string(survey.videoStreamId) +
               " is compressed or encrypted: its frames are not read";
    case SURVEY_NO_SEQUENCE_HEADER:
        // The stream is named only where one was found; a negative id would otherwise be printed
        // as if it were a real stream.
        if (survey.videoStreamId >= 0)
            return "no MPEG video sequence header in video stream " + VideoStreamName(survey);
        return "no MPEG video sequence header";
    case SURVEY_NO_PICTURE:
        return "no picture after the sequence header";
    case SURVEY_TABLES_AFTER_SAMPLES:
        return "the MOV's sample tables come after its samples, and a stream is read once: its video track's "
               "samples are not read";
    case SURVEY_TABLES_TOO_LARGE:
        return "the MOV's sample tables are too large to hold, and a stream is read once: its video track's "
               "samples are not read";
    default:
        return "";
    }
}

// What a raw scan's counts are; null for a container's.
const char *MethodNote(const SurveyRecord &survey)
{
    return survey.method == SURVEY_RAW ? "container not recognised: counts from a raw scan" : nullptr;
}

// The verdict and the stream's basics (survey/verdict.cpp,
// survey/stream_basics.h), for the line, --explain and the JSON.

std::string VerdictSuffix(const SurveyRecord &survey)
{
    // VerdictName gives null where there is no verdict to name, and the summary then ends without
    // this part.
    const char *name = VerdictName(survey.verdict);
    return name ? std::string("; verdict ") + name : std::string();
}

// Displayed time as "2.970 s".
std::string SecondsInText(int64_t ticks)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", Seconds(ticks));
    return text;
}

// "2.970 s from picture 60 at 0:00:02.002", or "none".
std::string RunInText(const SurveySegment &run)
{
    // A run without pictures stands for no run at all, so its start and length are not shown.
    // RunInJson makes the same test and gives null.
    if (run.pictures == 0)
        return "none";
    return SecondsInText(run.ticks) + " from picture " + Grouped(run.firstPicture) + " at " + Clock(run.startTicks);
}

// Shows the measures beside the limits, so that a reader can follow how the verdict came about.
// The text starts with a line break and ends without one, because ExplainSurveyInText appends it
// to a line still open and begins the next line itself.
std::string ExplainVerdict(const SurveyRecord &survey)
{
    if (!VerdictName(survey.verdict))
        return "";
    const VerdictOptions &limits = survey.verdictOptions;
    return "\n  verdict " + std::string(VerdictName(survey.verdict)) + ": longest runs: film " +
           RunInText(survey.longestRuns[KIND_SOFT_PULLDOWN]) + "; video " + RunInText(survey.longestVideoRun) +
           "; interlaced " + RunInText(survey.longestRuns[KIND_INTERLACED]) + "; frame rate changes " +
           Grouped(survey.basics.rateChanges) + "; negligible: no run over " + SecondsInText(limits.runLimitTicks) +
           " and at most " + Percent(limits.shareLimit) + " %";
}

// The frame rate as a fraction: frame_rate_code's times the extension's
// (n + 1) / (d + 1); {0, 1} for a forbidden or reserved code.
std::pair<int64_t, int64_t> FrameRate(const SequenceValues &values)
{
    // Indexed by frame_rate_code. Entry 0 has a numerator of zero and serves every code outside 1
    // to 8; FramesPerSecond and SequenceInJson test that numerator to tell that there is no rate.
    static const int64_t RATES[9][2] = {{0, 1},  {24000, 1001}, {24, 1},       {25, 1}, {30000, 1001},
                                        {30, 1}, {50, 1},       {60000, 1001}, {60, 1}};
    const int64_t *rate =
        RATES[values.frame_rate_code >= 1 && values.frame_rate_code <= 8 ? values.frame_rate_code : 0];
    // The fraction is not reduced: code 3 with n 1 and d 0 gives 50/1, with n 1 and d 1 it gives
    // 50/2. The denominator stays above zero as long as the extension value is not negative.
    return {rate[0] * (values.frame_rate_extension_n + 1), rate[1] * (values.frame_rate_extension_d + 1)};
}

// "29.97 fps", "25 fps".
std::string FramesPerSecond(const SequenceValues &values)
{
    const auto [numerator, denominator] = FrameRate(values);
    // Without a known rate the raw code is shown, so that the reader still learns what the header
    // held.
    if (numerator == 0)
        return "frame_rate_code " + std::to_string(values.frame_rate_code);
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(numerator) / static_cast<double>(denominator));
    std::string rate = text;
    // Strips the trailing zeros of the three decimals: "29.970" becomes "29.97" and "30.000"
    // becomes "30.". The point stops the search, so the zero of 30 itself survives, and the lines
    // below then drop the bare point.
    rate.erase(rate.find_last_not_of('0') + 1);
    if (rate.back() == '.')
        rate.pop_back();
    return rate + " fps";
}

// aspect_ratio_information as MPEG-2 gives it (a display aspect ratio), or
// as MPEG-1 does (a pel aspect ratio) where there is no sequence extension.
std::string AspectRatio(const SequenceValues &values)
{
    static const char *const DISPLAY[] = {"square pels", "4:3", "16:9", "2.21:1"};
    static const char *const PEL[] = {"1.0",    "0.6735", "0.7031", "0.7615", "0.8055", "0.8437", "0.8935",
                                      "0.9157", "0.9815", "1.0255", "1.0695", "1.0950", "1.1575", "1.2015"};
    // The same code means different things in the two standards, and the presence of a profile
    // tells which applies: code 2 is "4:3" with a sequence extension and "pel aspect 0.6735"
    // without one. Codes outside either table fall through to the raw number.
    const int32_t code = values.aspect_ratio_information;
    if (values.profile_and_level_indication >= 0 && code >= 1 && code <= 4)
        return DISPLAY[code - 1];
    if (values.profile_and_level_indication < 0 && code >= 1 && code <= 14)
        return std::string("pel aspect ") + PEL[code - 1];
    return "aspect_ratio_information " + std::to_string(code);
}

// "Main@Main", "4:2:2@High"; null without a sequence extension.
std::string ProfileAndLevel(int32_t indication)
{
    static const char *const PROFILES[] = {nullptr, "High", "Spatial", "SNR", "Main", "Simple"};
    static const char *const LEVELS[] = {nullptr,     nullptr, nullptr, nullptr, "High", nullptr,
                                         "High 1440", nullptr, "Main",  nullptr, "Low"};
    // Three bits of profile above four bits of level: 0x48 splits into profile 4 and level 8,
    // which is "Main@Main". Callers ask only when the indication is zero or more, since a negative
    // one means no sequence extension.
    const int32_t profile = indication >> 4 & 7, level = indication & 15;
    // These two have the top bit set, so their lower bits do not follow the profile and level
    // tables and they have to be matched whole.
    if (indication == 0x85 || indication == 0x82)
        return std::string("4:2:2@") + (indication == 0x85 ? "Main" : "High");
    // The bounds are tested before the tables are read, and the null entries mark values without a
    // name. Whatever fails here is printed in hexadecimal below.
    if (!(indication & 0x80) && profile <= 5 && PROFILES[profile] && level <= 10 && LEVELS[level])
        return std::string(PROFILES[profile]) + "@" + LEVELS[level];
    char text[48];
    std::snprintf(text, sizeof text, "profile_and_level_indication 0x%02X", static_cast<unsigned>(indication));
    return text;
}

std::string SequenceInText(const SequenceValues &values)
{
    // bit_rate counts units of 400 bit/s, so 15000 is shown as 6,000 kbit/s. Multiplying before
    // dividing keeps the result exact to the whole kbit; SequenceInJson gives the same value in
    // bit/s.
    std::string text = std::to_string(values.horizontal_size) + "x" + std::to_string(values.vertical_size) + ", " +
                       AspectRatio(values) + ", " + FramesPerSecond(values) + ", " +
                       Grouped(values.bit_rate * 400 / 1000) + " kbit/s";
    if (values.profile_and_level_indication >= 0)
        text += ", " + ProfileAndLevel(values.profile_and_level_indication);
    // No name means that there is no chroma format to show, and the text then ends before it.
    if (ChromaFormatName(values.chroma_format))
        text += std::string(", ") + ChromaFormatName(values.chroma_format);
    return text;
}

std::string PlaceInText(const PicturePlace &at)
{
    return "picture " + Grouped(at.picture) + " at " + Clock(at.startTicks);
}

// Gives whole lines, each with its own indent and line break, unlike ExplainVerdict. Both lists
// hold a limited number of entries, so what did not fit is stated as a count instead of being
// dropped silently.
std::string ExplainStreamBasics(const SurveyRecord &survey)
{
    const StreamBasics &basics = survey.basics;
    std::string text;
    for (int i = 0; i < basics.sequenceChangeCount; i++) {
        const SequenceChange &change = basics.sequenceChanges[i];
        // The first entry is the sequence that the stream starts with, not a change, and is worded
        // so.
        text += std::string(i == 0 ? "  sequence from " : "  sequence changes at ") + PlaceInText(change.at) + ": " +
                SequenceInText(change.values) + "\n";
    }
    if (basics.sequenceChangesNotListed)
        text += "  " + Grouped(basics.sequenceChangesNotListed) + " more sequence changes not listed\n";
    for (int i = 0; i < basics.fieldOrderChangeCount; i++) {
        const FieldOrderChange &change = basics.fieldOrderChanges[i];
        text += "  field order " + std::string(FieldOrderName(change.order)) + " from " + PlaceInText(change.at) + "\n";
    }
    if (basics.fieldOrderChangesNotListed)
        text += "  " + Grouped(basics.fieldOrderChangesNotListed) + " more field order changes not listed\n";
    return text;
}

// " (top first)", " (both: 3 changes)"; empty for a segment without an
// interlaced frame.
std::string SegmentFieldOrder(const SurveySegment &segment)
{
    // Both flags have to be tested together first, or a segment of mixed order would be reported
    // by its top-first frames alone. SegmentFieldOrderInJson keeps the same order of tests.
    if (segment.topFirst && segment.bottomFirst)
        return " (both: " + Grouped(segment.fieldOrderChanges) +
               (segment.fieldOrderChanges == 1 ? " change)" : " changes)");
    if (segment.topFirst || segment.bottomFirst)
        return std::string(" (") + FieldOrderName(segment.topFirst ? FIELD_ORDER_TOP : FIELD_ORDER_BOTTOM) + ")";
    return "";
}

// The listed segment holding the picture, or null.
const SurveySegment *SegmentOf(const SurveyRecord &survey, int64_t picture)
{
    for (int i = 0; i < survey.segmentCount; i++) {
        const SurveySegment &s = survey.segments[i];
        // The end is exclusive: a segment of 30 pictures from picture 60 holds 60 to 89, and
        // picture 90 belongs to the next. A picture in a segment that is not listed finds none, so
        // callers must expect null.
        if (picture >= s.firstPicture && picture < s.firstPicture + s.pictures)
            return &s;
    }
    return nullptr;
}

// Under the timeline, a ^ in the column of each field order change inside
// an interlaced segment; empty when there is none.
std::string FieldOrderMarks(const SurveyRecord &survey)
{
    const int64_t total = survey.counts.displayedTicks;
    std::string marks(TIMELINE_COLUMNS, ' ');
    bool any = false;
    // The test of total keeps the division below from dividing by zero when nothing was displayed.
    for (int i = 0; i < survey.basics.fieldOrderChangeCount && total > 0; i++) {
        const PicturePlace &at = survey.basics.fieldOrderChanges[i].at;
        const SurveySegment *segment = SegmentOf(survey, at.picture);
        // A change outside interlaced pictures gets no mark, which is what the legend promises.
        // One in a segment that is not listed gets none either, as its kind is not known here.
        if (!segment || segment->kind != KIND_INTERLACED)
            continue;
        // The same scale as Timeline's slices: with 800 ticks in all, a change at tick 405 falls
        // in column 40. A change at the very end, tick 800, would give column 80, one past the
        // string, and is held to 79.
        marks[static_cast<size_t>(std::min<int64_t>(at.startTicks * TIMELINE_COLUMNS / total, TIMELINE_COLUMNS - 1))] =
            '^';
        any = true;
    }
    if (!any)
        return "";
    // Cuts the spaces after the last mark. The line break comes first because the marks follow
    // directly on the timeline, whose line is still open.
    marks.erase(marks.find_last_not_of(' ') + 1);
    return "\n" + marks;
}

// A braced list of name and value pairs becomes an object, and ordered_json keeps the names in the
// order written. SequenceInJson and the field order changes start from this object and add their
// own names after it.
nlohmann::ordered_json PlaceInJson(const PicturePlace &at)
{
    return {{"picture", at.picture}, {"offset", at.offset}, {"start_seconds", Seconds(at.startTicks)}};
}

nlohmann::ordered_json RunInJson(const SurveySegment &run)
{
    // Null keeps the name in "longest_runs" while telling a missing run from one at the very start
    // of the stream, whose numbers may be zero too.
    if (run.pictures == 0)
        return nullptr;
    return {{"first_picture", run.firstPicture},
            {"pictures", run.pictures},
            {"start_seconds", Seconds(run.startTicks)},
            {"duration_seconds", Seconds(run.ticks)}};
}

nlohmann::ordered_json SequenceInJson(const SequenceChange &change)
{
    const SequenceValues &v = change.values;
    // An indication below zero means an MPEG-1 sequence, without the extension. The profile is
    // then written as null, both as number and as name, so that the negative marker does not reach
    // the reader.
    const bool extended = v.profile_and_level_indication >= 0;
    const auto [numerator, denominator] = FrameRate(v);
    nlohmann::ordered_json record = PlaceInJson(change.at);
    record["horizontal_size"] = v.horizontal_size;
    record["vertical_size"] = v.vertical_size;
    record["aspect_ratio_information"] = v.aspect_ratio_information;
    record["aspect_ratio"] = AspectRatio(v);
    record["frame_rate_code"] = v.frame_rate_code;
    record["frame_rate_extension_n"] = v.frame_rate_extension_n;
    record["frame_rate_extension_d"] = v.frame_rate_extension_d;
    // Written as a fraction, because a rate such as 30000/1001 has no exact decimal form. A
    // numerator of zero means that the code names no rate, and null is written instead of "0/1".
    record["frame_rate"] = numerator
                               ? nlohmann::ordered_json(std::to_string(numerator) + "/" + std::to_string(denominator))
                               : nlohmann::ordered_json(nullptr);
    record["bit_rate"] = v.bit_rate * 400;
    record["profile_and_level_indication"] =
        extended ? nlohmann::ordered_json(v.profile_and_level_indication) : nullptr;
    record["profile_and_level"] = extended ? nlohmann::ordered_json(ProfileAndLevel(v.profile_and_level_indication))
                                           : nlohmann::ordered_json(nullptr);
    const char *chroma = ChromaFormatName(v.chroma_format);
    record["chroma_format"] = chroma ? nlohmann::ordered_json(chroma) : nlohmann::ordered_json(nullptr);
    return record;
}

// The verdict, its measures and the sequences and field order changes, into
// the "survey" object.
void AddVerdictAndBasicsToJson(const SurveyRecord &survey, nlohmann::ordered_json &record)
{
    // A verdict without a name is written as null, so the name "verdict" is present whatever the
    // survey found.
    const char *verdict = VerdictName(survey.verdict);
    record["verdict"] = verdict ? nlohmann::ordered_json(verdict) : nlohmann::ordered_json(nullptr);
    // The limits stand next to the measures they were applied to, so a record can be judged
    // without knowing the options of the run.
    record["verdict_limits"] = {{"run_seconds", Seconds(survey.verdictOptions.runLimitTicks)},
                                {"share_percent", survey.verdictOptions.shareLimit}};
    record["longest_runs"] = {{"film", RunInJson(survey.longestRuns[KIND_SOFT_PULLDOWN])},
                              {"progressive", RunInJson(survey.longestRuns[KIND_PROGRESSIVE])},
                              {"interlaced", RunInJson(survey.longestRuns[KIND_INTERLACED])},
                              {"video", RunInJson(survey.longestVideoRun)}};
    const StreamBasics &basics = survey.basics;
    record["frame_rate_value_changes"] = basics.rateChanges;
    // Set to an array before the loop, so that a stream without sequences gives an empty list and
    // not null. The field order changes below are treated alike.
    record["sequences"] = nlohmann::ordered_json::array();
    for (int i = 0; i < basics.sequenceChangeCount; i++)
        record["sequences"].push_back(SequenceInJson(basics.sequenceChanges[i]));
    record["sequences_not_listed"] = basics.sequenceChangesNotListed;
    record["field_order_changes"] = nlohmann::ordered_json::array();
    for (int i = 0; i < basics.fieldOrderChangeCount; i++) {
        nlohmann::ordered_json change = PlaceInJson(basics.fieldOrderChanges[i].at);
        change["field_order"] = FieldOrderName(basics.fieldOrderChanges[i].order);
        record["field_order_changes"].push_back(change);
    }
    record["field_order_changes_not_listed"] = basics.fieldOrderChangesNotListed;
}

// A segment's field order for JSON: "top first", "bottom first", "both", null.
nlohmann::ordered_json SegmentFieldOrderInJson(const SurveySegment &segment)
{
    if (segment.topFirst && segment.bottomFirst)
        return "both";
    if (segment.topFirst || segment.bottomFirst)
        return FieldOrderName(segment.topFirst ? FIELD_ORDER_TOP : FIELD_ORDER_BOTTOM);
    return nullptr;
}

}  // namespace

// Builds one phrase such as "film 60.0 %, interlaced 40.0 %, 2 segments, 1,500 pictures (ps)",
// followed by any reason for emptiness, any damage and the verdict. alreadySaid is a reason that
// the caller has printed itself.
std::string SummariseSurvey(const SurveyRecord &survey, const std::string &alreadySaid)
{
    std::string text;
    // Kinds that take no time are left out, though a very small share can still round to 0.0 %.
    // Each part ends in a comma, which is correct only because the picture count always follows.
    for (int kind = 0; kind < PICTURE_KIND_COUNT; kind++)
        if (survey.kindTicks[kind])
            text += std::string(PictureKindName(kind)) + " " + Percent(Share(survey, kind)) + " %, ";
    const int64_t segments = SegmentsFound(survey);
    if (survey.counts.pictures)
        text += Grouped(segments) + (segments == 1 ? " segment, " : " segments, ");
    text += Grouped(survey.counts.pictures) + (survey.counts.pictures == 1 ? " picture" : " pictures");
    text += " (" + Method(survey) + ")";
    // Compared by its wording, so alreadySaid has to be the exact text of SurveyEmptinessReason to
    // suppress the repetition.
    if (survey.emptiness != SURVEY_HAS_PICTURES && SurveyEmptinessReason(survey) != alreadySaid)
        text += ": " + SurveyEmptinessReason(survey);
    return text + Damage(survey) + VerdictSuffix(survey);
}

// Writes the survey from the overall counts down to the single segments, then the timeline, the
// verdict and what was read. Helpers differ in who writes the line break, so moving a part means
// checking the break on both sides of it.
std::string ExplainSurveyInText(const SurveyRecord &survey)
{
    const SurveyCounts &c = survey.counts;
    std::string text = "  " + Grouped(c.pictures) + " pictures: " + Grouped(c.framePictures) + " frame, " +
                       Grouped(c.fieldPictures) + " field; I " + Grouped(c.iPictures) + ", P " + Grouped(c.pPictures) +
                       ", B " + Grouped(c.bPictures) + (c.otherPictures ? ", other " + Grouped(c.otherPictures) : "") +
                       "\n";
    text += "  " + Grouped(c.pictureCodingExtensions) + " picture coding extensions: repeat_first_field " +
            Grouped(c.repeatFirstField) + ", progressive_frame " + Grouped(c.progressiveFrame) + ", top_field_first " +
            Grouped(c.topFieldFirst) + "; " + Grouped(c.displayedFields) + " field periods displayed, " +
            Clock(c.displayedTicks) + "\n";
    text += "  " + Grouped(c.sequenceHeaders) + " sequence headers";
    // Below zero when there was no sequence header to read it from; the line then ends after the
    // count. progressive_sequence can be missing on its own, as an MPEG-1 header has no extension
    // to hold it.
    if (survey.frame_rate_code >= 0)
        text += "; the first: frame_rate_code " + std::to_string(survey.frame_rate_code) + ", progressive_sequence " +
                (survey.progressive_sequence < 0 ? std::string("none (no sequence extension)")
                                                 : std::to_string(survey.progressive_sequence)) +
                "; changed later: frame rate " + Grouped(survey.frameRateChanges) + ", progressive_sequence " +
                Grouped(survey.progressiveSequenceChanges);
    // The line break closes the sequence header line, which is left open above whether or not the
    // first header's values were added.
    text += "\n" + ExplainStreamBasics(survey);
    for (int i = 0; i < survey.segmentCount; i++) {
        const SurveySegment &s = survey.segments[i];
        // Segments are numbered from 1 here. The time stamp is shown only if the segment has one,
        // zero being valid. Clock expects display ticks, so the 90 kHz stamp is multiplied up by a
        // whole number, which is exact only while DISPLAY_TICKS_PER_SECOND is a multiple of 90000.
        text += "  segment " + std::to_string(i + 1) + ": " + PictureKindName(s.kind) + SegmentFieldOrder(s) +
                " from picture " + Grouped(s.firstPicture) + " at byte " + std::to_string(s.offset) + ", " +
                Grouped(s.pictures) + " pictures, " + Grouped(s.fields) + " field periods, from " +
                Clock(s.startTicks) + " for " + Clock(s.ticks) +
                (s.pts >= 0 ? ", PTS " + Clock(s.pts * (DISPLAY_TICKS_PER_SECOND / 90000)) : "") + "\n";
    }
    text += "  segments: runs shorter than " + std::to_string(SEGMENT_MERGE_SECONDS) + " s joined to a neighbour (" +
            Grouped(survey.runsMerged) + ")";
    if (survey.segmentsNotListed)
        text += ", " + Grouped(survey.segmentsNotListed) + " more not listed";
    // Left out when nothing was displayed, since there is no time to divide into slices. The marks
    // are worked out twice, first to decide whether the legend explains them and then to print
    // them under the timeline.
    if (c.displayedTicks > 0)
        text += "\n  timeline from 0:00:00.000 to " + Clock(c.displayedTicks) + ", a character for each 1/" +
                std::to_string(TIMELINE_COLUMNS) + " of it: F film, P progressive, I interlaced" +
                (FieldOrderMarks(survey).empty() ? "" : ", ^ a field order change in an interlaced segment") + "\n" +
                Timeline(survey) + FieldOrderMarks(survey);
    text += ExplainVerdict(survey);
    text += "\n  " + std::to_string(survey.bytesRead) + " bytes read" + Damage(survey);
    // An id of zero or more means that a video stream was found. The notes in brackets tell how,
    // where it was not named by the container's own tables or where an MXF track had to be chosen.
    if (survey.videoStreamId >= 0)
        text += "; video stream " + VideoStreamName(survey) +
                (survey.videoFromPesHeaders ? " (found by its PES headers)" : "") +
                (survey.method == SURVEY_MKV && survey.tracks < 0 ? " (found by its frames: no track list read)" : "") +
                (MxfTrackChoiceName(survey.mxfTrackChoice)
                     ? std::string(" (chosen by its ") + MxfTrackChoiceName(survey.mxfTrackChoice) + ")"
                     : std::string());
    if (survey.programs > 0)
        text += "; " + Grouped(survey.programs) + (survey.programs == 1 ? " program" : " programs") + " in the PAT";
    if (survey.method == SURVEY_MKV && survey.tracks >= 0)
        text += "; " + Grouped(survey.tracks) + (survey.tracks == 1 ? " track" : " tracks");
    if (survey.skippedBytes)
        text += "; " + Grouped(survey.skippedBytes) + " bytes skipped to resynchronise";
    if (survey.picturesSetAside)
        text += "; " + Grouped(survey.picturesSetAside) + " pictures of another PID set aside";
    // Without a check run the result field has no meaning, so it is not mentioned; the JSON gives
    // null for it.
    text += survey.checkRun ? "; the check gives " + std::to_string(survey.checkResult) : std::string();
    if (MethodNote(survey))
        text += "\n  " + std::string(MethodNote(survey)) + "; " + Grouped(c.unverifiedPictures) +
                " picture codes not whole pictures, not counted";
    return text + "\n";
}

// Values that do not apply are mostly written as null under their usual name, so that the object
// keeps the same names for any container. DrawnSurvey in report.cpp reads several of them by name,
// among them "shares", "segments" and "method_note", so a name changed here has to change there
// too.
nlohmann::ordered_json SurveyInJson(const SurveyRecord &survey)
{
    const SurveyCounts &c = survey.counts;
    nlohmann::ordered_json record;
    record["method"] = SurveyMethodName(survey.method);
    record["container_offset"] = survey.containerOffset;
    record["method_note"] = MethodNote(survey) ? nlohmann::ordered_json(MethodNote(survey)) : nullptr;
    record["nothing_found"] =
        survey.emptiness != SURVEY_HAS_PICTURES ? nlohmann::ordered_json(SurveyEmptinessReason(survey)) : nullptr;
    // PageEntry in report.cpp reads this as a boolean and draws the survey only when it is true,
    // so it has to stay a boolean and be present.
    record["complete"] = survey.ending == SURVEY_COMPLETE;
    record["bytes_read"] = survey.bytesRead;
    record["video_stream"] = survey.videoStreamId >= 0 ? nlohmann::ordered_json(survey.videoStreamId) : nullptr;
    record["video_from_pes_headers"] = survey.videoFromPesHeaders;
    const char *choice = MxfTrackChoiceName(survey.mxfTrackChoice);
    record["mxf_track_chosen_by"] = choice ? nlohmann::ordered_json(choice) : nullptr;
    // Programs have a meaning only in a transport stream and tracks only in Matroska. Null covers
    // both another container and a count below zero, where no PAT or track list was read.
    record["programs"] =
        survey.method == SURVEY_TS && survey.programs >= 0 ? nlohmann::ordered_json(survey.programs) : nullptr;
    record["tracks"] =
        survey.method == SURVEY_MKV && survey.tracks >= 0 ? nlohmann::ordered_json(survey.tracks) : nullptr;
    record["counts"] = {{"pictures", c.pictures},
                        {"frame_pictures", c.framePictures},
                        {"field_pictures", c.fieldPictures},
                        {"picture_coding_extensions", c.pictureCodingExtensions},
                        {"repeat_first_field", c.repeatFirstField},
                        {"progressive_frame", c.progressiveFrame},
                        {"top_field_first", c.topFieldFirst},
                        {"i_pictures", c.iPictures},
                        {"p_pictures", c.pPictures},
                        {"b_pictures", c.bPictures},
                        {"other_pictures", c.otherPictures},
                        {"unverified_pictures", c.unverifiedPictures},
                        {"displayed_fields", c.displayedFields},
                        {"sequence_headers", c.sequenceHeaders},
                        {"sequence_extensions", c.sequenceExtensions}};
    record["duration_seconds"] = Seconds(c.displayedTicks);
    // Sets the name's place in the order first. It stays null when no sequence header was found,
    // and the object assigned below replaces the value without moving it.
    record["first_sequence"] = nullptr;
    if (survey.frame_rate_code >= 0)
        record["first_sequence"] = {{"frame_rate_code", survey.frame_rate_code},
                                    {"progressive_sequence", survey.progressive_sequence < 0
                                                                 ? nlohmann::ordered_json(nullptr)
                                                                 : nlohmann::ordered_json(survey.progressive_sequence)},
                                    {"frame_rate_changes", survey.frameRateChanges},
                                    {"progressive_sequence_changes", survey.progressiveSequenceChanges}};
    // Unlike the summary, both objects hold every kind, with zero for those that do not occur, so
    // that a reader can look up any of them.
    nlohmann::ordered_json shares, pictures;
    for (int kind = 0; kind < PICTURE_KIND_COUNT; kind++) {
        shares[PictureKindName(kind)] = Share(survey, kind);
        pictures[PictureKindName(kind)] = survey.kindPictures[kind];
    }
    record["shares"] = shares;
    record["kind_pictures"] = pictures;
    record["segments"] = nlohmann::ordered_json::array();
    for (int i = 0; i < survey.segmentCount; i++) {
        const SurveySegment &s = survey.segments[i];
        // Offsets and counts stay plain numbers here and times are seconds, whereas the text
        // groups digits and writes clock times. A segment without a time stamp has null, because
        // zero is a valid stamp.
        record["segments"].push_back(
            {{"kind", PictureKindName(s.kind)},
             {"first_picture", s.firstPicture},
             {"offset", s.offset},
             {"pictures", s.pictures},
             {"fields", s.fields},
             {"start_seconds", Seconds(s.startTicks)},
             {"duration_seconds", Seconds(s.ticks)},
             {"pts_seconds", s.pts >= 0 ? nlohmann::ordered_json(PtsSeconds(s.pts)) : nlohmann::ordered_json(nullptr)},
             {"field_order", SegmentFieldOrderInJson(s)},
             {"field_order_changes", s.fieldOrderChanges}});
    }
    record["segments_not_listed"] = survey.segmentsNotListed;
    record["merge_seconds"] = SEGMENT_MERGE_SECONDS;
    record["runs_merged"] = survey.runsMerged;
    record["resyncs"] = survey.resyncs;
    record["skipped_bytes"] = survey.skippedBytes;
    record["continuity_errors"] = survey.continuityErrors;
    record["truncated"] = survey.truncated;
    record["scrambled_packets"] = survey.scrambledPackets;
    record["bad_sections"] = survey.badSections;
    record["pictures_set_aside"] = survey.picturesSetAside;
    record["check_result"] = survey.checkRun ? nlohmann::ordered_json(survey.checkResult) : nullptr;
    // Adds its names to this same object, after those above, instead of nesting them.
    AddVerdictAndBasicsToJson(survey, record);
    return record;
}

// 43211 as "43,211".
std::string Grouped(int64_t value)
{
    std::string digits = std::to_string(value);
    // Works from the right, so positions still to be visited are not moved by the commas already
    // inserted: 1234567 gets one at 4, then one at 1, giving "1,234,567". The limit of 1 for a
    // negative number prevents a comma after the sign, so -123 stays "-123".
    for (int at = static_cast<int>(digits.size()) - 3; at > (digits[0] == '-' ? 1 : 0); at -= 3)
        digits.insert(static_cast<size_t>(at), ",");
    return digits;
}

// Displayed time as "1:02:03.456", to the nearest millisecond.
std::string Clock(int64_t ticks)
{
    // Rounded once, before the parts are split off, so that a carry reaches them all: 59.9996 s is
    // 60000 milliseconds and reads "0:01:00.000". Hours are not limited to two digits. The half
    // added rounds correctly for times of zero or more.
    const int64_t milliseconds = (ticks * 1000 + DISPLAY_TICKS_PER_SECOND / 2) / DISPLAY_TICKS_PER_SECOND;
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%03lld", static_cast<long long>(milliseconds / 3600000),
                  static_cast<long long>(milliseconds / 60000 % 60), static_cast<long long>(milliseconds / 1000 % 60),
                  static_cast<long long>(milliseconds % 1000));
    return text;
}

// One decimal and no sign of its own, so callers write the " %" themselves.
std::string Percent(double share)
{
    char text[16];
    std::snprintf(text, sizeof text, "%.1f", share);
    return text;
}

namespace {

// The factor is a whole number of ticks for each millisecond. It turns the times of a DVD's IFO
// into ticks, so that Clock writes them in the same form as the survey's times.
int64_t MillisecondTicks(int64_t milliseconds)
{
    return milliseconds * (DISPLAY_TICKS_PER_SECOND / 1000);
}

// The counterpart of Share for a chapter, whose whole is its own length: 30 ticks of 120 give
// 25.0. A chapter without displayed time gives 0.0 and not a division by zero.
double ShareOf(int64_t part, int64_t whole)
{
    return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

// Puts the comma before each part but the first, since here nothing is certain to follow. The text
// is empty for a chapter in which no time was counted.
std::string ChapterShares(const DvdChapterFigures &chapter)
{
    std::string text;
    for (int kind = 0; kind < PICTURE_KIND_COUNT; kind++)
        if (chapter.kindTicks[kind])
            text += std::string(text.empty() ? "" : ", ") + PictureKindName(kind) + " " +
                    Percent(ShareOf(chapter.kindTicks[kind], chapter.ticks)) + " %";
    // Time in segments that the survey did not list has no known kind. It gets its own part,
    // because the shares would otherwise fall short of the whole chapter without an explanation.
    if (chapter.unlistedTicks)
        text += std::string(text.empty() ? "" : ", ") + "in segments not listed " +
                Percent(ShareOf(chapter.unlistedTicks, chapter.ticks)) + " %";
    return text;
}

std::string FileCount(size_t files)
{
    return Grouped(static_cast<int64_t>(files)) + (files == 1 ? " file" : " files");
}

}  // namespace

// Begins with a semicolon, as it continues a summary line. The length is the playback time stored
// for the program chain, which need not equal the displayed time that the survey measured.
std::string DvdTitleSummary(const DvdTitle &title)
{
    const DvdTitleChain &chain = title.figures.chain;
    std::string text = "; title set " + std::to_string(title.titleSet) + ", " + Grouped(chain.chapterCount) +
                       (chain.chapterCount == 1 ? " chapter, " : " chapters, ") +
                       Clock(MillisecondTicks(DvdTimeMilliseconds(chain.playbackTime)));
    // Mentioned because a title with several angles holds pictures that the survey did not read,
    // so its figures describe one way of playing it.
    if (title.figures.layout.angles > 1)
        text += ", " + std::to_string(title.figures.layout.angles) + " angles: the first surveyed";
    return text;
}

// Describes the title first, then each chapter, then each cell, in complete lines. Times marked
// "in the IFO" are those the disc states; the ones after a picture number are what the survey
// measured, and comparing the two is the use of printing both.
std::string ExplainDvdTitleInText(const DvdTitle &title)
{
    const DvdTitleChain &chain = title.figures.chain;
    const DvdTitleLayout &layout = title.figures.layout;
    std::string text = "  title " + std::to_string(title.title) + " of " + title.folder + ": title set " +
                       std::to_string(title.titleSet) + ", its title " + std::to_string(chain.titleInSet) +
                       ", program chain " + std::to_string(chain.programChain) + " (" + Grouped(chain.programs) +
                       " programs, " + Grouped(chain.cellCount) + " cells, " +
                       Clock(MillisecondTicks(DvdTimeMilliseconds(chain.playbackTime))) + " in the IFO); " +
                       Grouped(layout.titleBytes) + " bytes of " + std::to_string(layout.vobFiles) +
                       (layout.vobFiles == 1 ? " VOB file" : " VOB files") + " played";
    if (chain.chaptersElsewhere)
        text += "; " + Grouped(chain.chaptersElsewhere) + " chapters in other program chains not followed";
    if (layout.angles > 1)
        text += "; " + Grouped(chain.angleBlocks) + " angle blocks of up to " + std::to_string(layout.angles) +
                " angles: the first surveyed";
    text += "\n";
    for (int32_t i = 0; i < chain.chapterCount; i++) {
        const DvdChapterFigures &chapter = title.figures.chapters[i];
        const DvdChapter &c = chapter.chapter;
        // firstCell counts from 0 and the text from 1: firstCell 4 with 3 cells is written "5-7".
        // The numbers then match the cell lines below, which also count from 1.
        text += "  chapter " + std::to_string(i + 1) + ": program " + std::to_string(c.program) + ", cells " +
                std::to_string(c.firstCell + 1) + "-" + std::to_string(c.firstCell + c.cells) + ", " +
                Clock(MillisecondTicks(chapter.playbackMilliseconds)) + " in the IFO; " + Grouped(chapter.pictures) +
                " pictures";
        // A chapter without pictures has no first picture, offset or start to show, so its line
        // ends after the count.
        if (chapter.pictures)
            text += " from picture " + Grouped(chapter.firstPicture) + " at byte " + std::to_string(chapter.offset) +
                    ", from " + Clock(chapter.startTicks) + " for " + Clock(chapter.ticks) + ": " +
                    ChapterShares(chapter);
        text += "\n";
    }
    for (int32_t i = 0; i < chain.cellCount; i++) {
        const DvdCell &cell = chain.cells[i];
        // Cells of the other angles are listed too, with a note, so the numbering has no gaps and
        // agrees with the cell ranges of the chapters.
        text += "  cell " + std::to_string(i + 1) + ": sectors " + std::to_string(cell.firstSector) + "-" +
                std::to_string(cell.lastSector) + ", " +
                Clock(MillisecondTicks(DvdTimeMilliseconds(cell.playbackTime))) + ", VOB " +
                std::to_string(cell.vobId) + " cell " + std::to_string(cell.cellId) +
                (DvdCellPlaysFirstAngle(cell) ? "" : ": another angle, not surveyed") + "\n";
    }
    return text;
}

// Gives the facts of ExplainDvdTitleInText by name. Playback times are seconds from the IFO, while
// "start_seconds" and "duration_seconds" come from the survey's own ticks.
nlohmann::ordered_json DvdTitleInJson(const DvdTitle &title)
{
    const DvdTitleChain &chain = title.figures.chain;
    const DvdTitleLayout &layout = title.figures.layout;
    nlohmann::ordered_json record;
    record["folder"] = title.folder;
    record["title"] = title.title;
    record["title_set"] = title.titleSet;
    record["title_in_set"] = chain.titleInSet;
    record["program_chain"] = chain.programChain;
    record["programs"] = chain.programs;
    record["playback_seconds"] = static_cast<double>(DvdTimeMilliseconds(chain.playbackTime)) / 1000;
    record["angles"] = layout.angles;
    record["other_angles"] = layout.angles > 1;
    record["chapters_elsewhere"] = chain.chaptersElsewhere;
    record["vob_files"] = layout.vobFiles;
    record["title_bytes"] = layout.titleBytes;
    record["chapters"] = nlohmann::ordered_json::array();
    for (int32_t i = 0; i < chain.chapterCount; i++) {
        const DvdChapterFigures &chapter = title.figures.chapters[i];
        nlohmann::ordered_json shares;
        // Each kind is present even at zero. With "not_listed_share", taken of the same chapter
        // length, they account for the time whose kind is unknown.
        for (int kind = 0; kind < PICTURE_KIND_COUNT; kind++)
            shares[PictureKindName(kind)] = ShareOf(chapter.kindTicks[kind], chapter.ticks);
        // Without pictures the first picture and offset would be meaningless numbers, so they
        // become null; the times and shares remain as numbers.
        const bool any = chapter.pictures > 0;
        // "first_cell" counts from 1, as in the text, although the field it comes from counts from
        // 0. A reader who indexes the "cells" array with it has to subtract one.
        record["chapters"].push_back(
            {{"program", chapter.chapter.program},
             {"first_cell", chapter.chapter.firstCell + 1},
             {"cells", chapter.chapter.cells},
             {"playback_seconds", static_cast<double>(chapter.playbackMilliseconds) / 1000},
             {"pictures", chapter.pictures},
             {"first_picture", any ? nlohmann::ordered_json(chapter.firstPicture) : nullptr},
             {"offset", any ? nlohmann::ordered_json(chapter.offset) : nullptr},
             {"start_seconds", static_cast<double>(chapter.startTicks) / DISPLAY_TICKS_PER_SECOND},
             {"duration_seconds", static_cast<double>(chapter.ticks) / DISPLAY_TICKS_PER_SECOND},
             {"shares", shares},
             {"not_listed_share", ShareOf(chapter.unlistedTicks, chapter.ticks)}});
    }
    record["cells"] = nlohmann::ordered_json::array();
    for (int32_t i = 0; i < chain.cellCount; i++) {
        const DvdCell &cell = chain.cells[i];
        // "surveyed" asks the same function as the text's note on other angles, so the two cannot
        // disagree about a cell.
        record["cells"].push_back(
            {{"first_sector", cell.firstSector},
             {"last_sector", cell.lastSector},
             {"playback_seconds", static_cast<double>(DvdTimeMilliseconds(cell.playbackTime)) / 1000},
             {"vob_id", cell.vobId},
             {"cell_id", cell.cellId},
             {"angle_block", cell.angleBlock},
             {"surveyed", DvdCellPlaysFirstAngle(cell)}});
    }
    return record;
}

// Begins with a semicolon to continue a summary line, as DvdTitleSummary does. Files that are not
// a VDR recording are described as joined.
std::string RecordingSummary(const RecordingFigures &figures)
{
    return "; " + std::string(figures.vdr ? "VDR recording, " : "joined, ") + FileCount(figures.files.size());
}

std::string ExplainRecordingInText(const RecordingFigures &figures)
{
    std::string text = "  " + std::string(figures.vdr ? "a VDR recording of " : "joined: ") +
                       FileCount(figures.files.size()) + ", read as one stream; byte offsets are the stream's\n";
    // The file's number is its distance from the start of the vector, plus one. This works only
    // while the loop takes each element by reference, since a copy would not lie inside the
    // vector.
    for (const RecordingFigures::File &file : figures.files)
        text += "  file " + std::to_string(&file - figures.files.data() + 1) + ": " + file.name + ", " +
                Grouped(file.bytes) + " bytes from byte " + std::to_string(file.offset) + "\n";
    return text;
}

// Lists the files in the order they are joined, each with its start in the whole stream. An offset
// elsewhere in the record belongs to the last file whose own offset is not above it, and their
// difference is the position in that file.
nlohmann::ordered_json RecordingFilesInJson(const RecordingFigures &figures)
{
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const RecordingFigures::File &file : figures.files)
        files.push_back({{"path", file.name}, {"offset", file.offset}, {"bytes", file.bytes}});
    return files;
}
