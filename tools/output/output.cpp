#include "output/output.h"

#include "input/paths.h"
#include "input/recording.h"
#include "output/survey_output.h"
#include "platform/platform.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace {

const char UNREADABLE[] = "unreadable";

// The meaning of the check's result for a file it read.
const char *DescribeResult(int result)
{
    switch (result) {
    case 1:
        return "repeated fields found: soft pulldown";
    case 0:
        return "no repeated fields found";
    default:
        return "no MPEG video sequence header";
    }
}

// Why the check could not open a path, from its record.
std::string DescribeOpenFailure(const CheckEvidence &evidence)
{
    switch (evidence.openFailure) {
    case BITSTREAM_CHARACTER_DEVICE:
        return "not a regular file";
    case BITSTREAM_NOT_REGULAR_FILE:
        return "not a regular file when opened";
    default:
        return Describe(SystemError(evidence.systemError));
    }
}

std::string DescribeReadError(const CheckEvidence &evidence)
{
    // Reading a directory opened as a file fails so on Linux.
    if (evidence.systemError == EISDIR)
        return "is a directory";
    return "cannot be read at byte " + std::to_string(evidence.failedReadOffset) + ": " +
           std::generic_category().message(evidence.systemError);
}

// The check's record for the path, its own or the one the survey ran; null
// when the check did not run.
const CheckEvidence *CheckRecord(const Report &report)
{
    return report.checked                              ? &report.evidence
           : report.surveyed && report.survey.checkRun ? &report.survey.checkEvidence
                                                       : nullptr;
}

// The check's record when it found a sequence header; null when it did not,
// or did not run.
const CheckEvidence *FoundSequenceHeader(const Report &report)
{
    const CheckEvidence *evidence = CheckRecord(report);
    return evidence && evidence->sequenceHeaderOffset >= 0 ? evidence : nullptr;
}

// What the user should know beside the result: a sequence header that
// cannot be MPEG video, most likely the four bytes met by chance in other
// data, such as an H.264 NAL length.
std::string Note(const Report &report)
{
    const CheckEvidence *found = FoundSequenceHeader(report);
    if (!report.error.empty() || !found || found->sequenceHeaderPlausible)
        return "";
    return "; the sequence header at byte " + std::to_string(found->sequenceHeaderOffset) +
           " is not valid MPEG video, likely a chance match";
}

const char *EndingName(int32_t ending)
{
    switch (ending) {
    case CHECK_REPEATED_FIELD:
        return "repeat_first_field";
    case CHECK_INTERLACED_PICTURE:
        return "interlaced_picture";
    case CHECK_TWELFTH_PICTURE:
        return "twelfth_picture";
    case CHECK_DATA_ENDED:
        return "data_ended";
    case CHECK_NO_SEQUENCE_HEADER:
        return "no_sequence_header";
    case CHECK_READ_ERROR:
        return "read_error";
    case CHECK_EMPTY:
        return "empty";
    default:
        return "not_opened";
    }
}

// How the check ended, in words, for --explain.
std::string DescribeEnding(const CheckEvidence &evidence)
{
    switch (evidence.ending) {
    case CHECK_REPEATED_FIELD:
        return "the marked picture has repeat_first_field set";
    case CHECK_INTERLACED_PICTURE:
        return "the marked picture is interlaced (progressive_frame 0)";
    case CHECK_TWELFTH_PICTURE:
        return "the twelfth picture passed without repeat_first_field";
    case CHECK_DATA_ENDED:
        return "the data ended first";
    case CHECK_NO_SEQUENCE_HEADER:
        return "the data ended without a sequence header";
    case CHECK_READ_ERROR:
        return "a read failed at byte " + std::to_string(evidence.failedReadOffset);
    case CHECK_EMPTY:
        return "the file is empty";
    default:
        return "not opened";
    }
}

// The picture whose flags gave the result, or -1 when none did.
int DecidingPicture(const CheckEvidence &evidence)
{
    const bool decided = evidence.ending == CHECK_REPEATED_FIELD || evidence.ending == CHECK_INTERLACED_PICTURE;
    return decided ? evidence.pictureCount - 1 : -1;
}

std::string ExplainInText(const CheckEvidence &evidence)
{
    std::string text;
    if (evidence.sequenceHeaderOffset >= 0)
        text += "  sequence header at byte " + std::to_string(evidence.sequenceHeaderOffset) +
                (evidence.sequenceHeaderPlausible ? "" : " (not valid MPEG video)") + ": horizontal_size_value " +
                std::to_string(evidence.sequenceHeader.horizontal_size_value) + ", vertical_size_value " +
                std::to_string(evidence.sequenceHeader.vertical_size_value) + ", aspect_ratio_information " +
                std::to_string(evidence.sequenceHeader.aspect_ratio_information) + ", frame_rate_code " +
                std::to_string(evidence.sequenceHeader.frame_rate_code) + ", bit_rate_value " +
                std::to_string(evidence.sequenceHeader.bit_rate_value) + ", marker_bit " +
                std::to_string(evidence.sequenceHeader.marker_bit) + "\n";
    const int deciding = DecidingPicture(evidence);
    for (int i = 0; i < evidence.pictureCount; i++) {
        const PictureEvidence &picture = evidence.pictures[i];
        text += "  picture coding extension at byte " + std::to_string(picture.offset) + ": picture_structure " +
                std::to_string(picture.picture_structure) + ", top_field_first " +
                std::to_string(picture.top_field_first) + ", repeat_first_field " +
                std::to_string(picture.repeat_first_field) + ", progressive_frame " +
                (picture.progressiveFrameKnown ? std::to_string(picture.progressive_frame) : "not read") +
                (i == deciding ? "  <- decides" : "") + "\n";
    }
    return text + "  " + std::to_string(evidence.bytesRead) + " bytes read; " + DescribeEnding(evidence) + "\n";
}

nlohmann::ordered_json ExplainInJson(const CheckEvidence &evidence)
{
    nlohmann::ordered_json record;
    record["bytes_read"] = evidence.bytesRead;
    record["ending"] = EndingName(evidence.ending);
    record["sequence_header"] = nullptr;
    if (evidence.sequenceHeaderOffset >= 0)
        record["sequence_header"] = {{"offset", evidence.sequenceHeaderOffset},
                                     {"horizontal_size_value", evidence.sequenceHeader.horizontal_size_value},
                                     {"vertical_size_value", evidence.sequenceHeader.vertical_size_value},
                                     {"aspect_ratio_information", evidence.sequenceHeader.aspect_ratio_information},
                                     {"frame_rate_code", evidence.sequenceHeader.frame_rate_code},
                                     {"bit_rate_value", evidence.sequenceHeader.bit_rate_value},
                                     {"marker_bit", evidence.sequenceHeader.marker_bit},
                                     {"valid", evidence.sequenceHeaderPlausible}};
    record["pictures"] = nlohmann::ordered_json::array();
    for (int i = 0; i < evidence.pictureCount; i++) {
        const PictureEvidence &picture = evidence.pictures[i];
        record["pictures"].push_back(
            {{"offset", picture.offset},
             {"picture_structure", picture.picture_structure},
             {"top_field_first", picture.top_field_first},
             {"repeat_first_field", picture.repeat_first_field},
             {"progressive_frame", picture.progressiveFrameKnown ? nlohmann::ordered_json(picture.progressive_frame)
                                                                 : nlohmann::ordered_json(nullptr)}});
    }
    const int deciding = DecidingPicture(evidence);
    record["deciding_picture"] = nullptr;
    if (deciding >= 0)
        record["deciding_picture"] = deciding;
    if (evidence.ending == CHECK_READ_ERROR)
        record["failed_read_offset"] = evidence.failedReadOffset;
    if (evidence.systemError != 0)
        record["errno"] = evidence.systemError;
    return record;
}

// The length of the UTF-8 sequence at text[at], or 0 if none starts there.
// Only well-formed sequences count: no overlong form, no surrogate (U+D800 to
// U+DFFF) and nothing past U+10FFFF, as JSON and terminals take UTF-8.
size_t Utf8SequenceLength(const std::string &text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    const size_t length = lead >= 0xC2 && lead < 0xE0   ? 2
                          : lead >= 0xE0 && lead < 0xF0 ? 3
                          : lead >= 0xF0 && lead < 0xF5 ? 4
                                                        : 0;
    if (length == 0 || at + length > text.size())
        return 0;
    // The second byte's range is narrower after E0 and F0 (overlong forms),
    // ED (surrogates) and F4 (past U+10FFFF).
    const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (size_t i = 2; i < length; i++)
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
    return length;
}

bool IsUtf8(const std::string &text)
{
    for (size_t at = 0, length; at < text.size(); at += length)
        if ((length = Utf8SequenceLength(text, at)) == 0)
            return false;
    return true;
}

const char HEX[] = "0123456789abcdef";

// The code point of the well-formed UTF-8 sequence of length bytes at
// text[at].
uint32_t CodePoint(const std::string &text, size_t at, size_t length)
{
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    uint32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; i++)
        point = point << 6 | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    return point;
}

// Unicode's format characters (category Cf, as of Unicode 15.1): invisible,
// they change how the text around them is drawn. Among them are the
// bidirectional controls (U+202A to U+202E, U+2066 to U+2069), the marks
// U+200E, U+200F and U+061C, the zero-width U+200B to U+200D, U+2060 and
// U+FEFF, which can make one name look like another.
bool IsFormatCharacter(uint32_t point)
{
    static const struct {
        uint32_t first, last;
    } FORMAT_CHARACTERS[] = {{0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
                             {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
                             {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
                             {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
                             {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
                             {0xE0020, 0xE007F}};
    for (const auto &range : FORMAT_CHARACTERS)
        if (point >= range.first && point <= range.last)
            return true;
    return false;
}

// Whether a terminal must not be given the character: a control (C0, DEL,
// C1) or a format character.
bool IsHiddenCharacter(uint32_t point)
{
    return point < 0x20 || (point >= 0x7F && point < 0xA0) || IsFormatCharacter(point);
}

// A name as its place shows it, each byte escaped at most once: on a terminal
// each control character (C0, DEL, C1), each format character and each byte
// not part of valid UTF-8 as \xHH; in TSV tab, newline and CR as \t, \n and
// \r; the backslash as \\ in TSV, and on a terminal wherever it can be a
// name's own (not on Windows, where it only separates folders), so that an
// escape is never the same as a name's own characters.
std::string EscapeName(const std::string &name, bool terminal, bool tsv)
{
    std::string escaped;
    for (size_t at = 0; at < name.size();) {
        const size_t length = Utf8SequenceLength(name, at);
        const size_t count = std::max<size_t>(length, 1);  // bytes at at, escaped or not together
        const char c = name[at];
        if (c == '\\' && (tsv || (terminal && BACKSLASH_IN_NAMES))) {
            escaped += "\\\\";
        } else if (tsv && (c == '\t' || c == '\n' || c == '\r')) {
            escaped += c == '\t' ? "\\t" : c == '\n' ? "\\n" : "\\r";
        } else if (terminal && (length == 0 || IsHiddenCharacter(CodePoint(name, at, length)))) {
            for (size_t i = at; i < at + count; i++) {
                const unsigned char escapedByte = static_cast<unsigned char>(name[i]);
                escaped += {'\\', 'x', HEX[escapedByte >> 4], HEX[escapedByte & 0xF]};
            }
        } else {
            escaped.append(name, at, count);
        }
        at += count;
    }
    return escaped;
}

// JSON leaves DEL, the C1 controls and the format characters as they are; on
// a terminal they are written as \u escapes (a pair of them past U+FFFF),
// which JSON reads as the same characters. They can stand only in strings,
// and the JSON written is valid UTF-8.
std::string EscapeControlsInJson(const std::string &json)
{
    std::string escaped;
    const auto unit = [&escaped](uint32_t value) {
        escaped += {'\\', 'u', HEX[value >> 12], HEX[value >> 8 & 0xF], HEX[value >> 4 & 0xF], HEX[value & 0xF]};
    };
    for (size_t at = 0, length; at < json.size(); at += std::max<size_t>(length, 1)) {
        length = Utf8SequenceLength(json, at);
        const uint32_t point = length ? CodePoint(json, at, length) : 0;
        // C0 controls stand only outside strings, as the line's newline:
        // JSON escapes them in strings itself.
        if (length == 0 || point < 0x20 || !IsHiddenCharacter(point))
            escaped.append(json, at, std::max<size_t>(length, 1));
        else if (point < 0x10000)
            unit(point);
        else {
            unit(0xD800 + ((point - 0x10000) >> 10));
            unit(0xDC00 + ((point - 0x10000) & 0x3FF));
        }
    }
    return escaped;
}

std::string FormatJson(const Report &report, bool explain, bool terminal)
{
    nlohmann::ordered_json record;
    const std::string &path = report.dvdTitle ? report.dvdSource : report.name;
    record["path"] = path;
    if (report.dvdTitle)
        record["title"] = report.dvdTitle;
    record["result"] = report.result;
    record["meaning"] = report.meaning;
    if (!report.error.empty())
        record["error"] = report.error;
    if (const CheckEvidence *found = FoundSequenceHeader(report))
        record["sequence_header_valid"] = found->sequenceHeaderPlausible;
    if (report.timecodesWanted)
        record["timecodes"] =
            report.timecodes.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(report.timecodes);
    if (report.framesWanted)
        record["frames"] = report.frames.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(report.frames);
    if (report.titleStreamWanted)
        record["title_stream"] =
            report.titleStream.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(report.titleStream);
    if (report.surveyed)
        record["survey"] = report.survey.ending == SURVEY_COMPLETE ? SurveyInJson(report.survey) : nullptr;
    if (report.recording) {
        record["recording"] = report.recording->vdr ? "vdr" : "join";
        record["files"] = RecordingFilesInJson(*report.recording);
    }
    if (report.dvd)
        record["dvd"] = DvdTitleInJson(*report.dvd);
    else if (explain)
        record["evidence"] = CheckRecord(report) ? ExplainInJson(*CheckRecord(report)) : nullptr;
    // A name that is not valid UTF-8 cannot be carried exactly: each byte
    // not part of UTF-8 becomes U+FFFD.
    if (!IsUtf8(path))
        record["path_lossy"] = true;
    const std::string json = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    return terminal ? EscapeControlsInJson(json) : json;
}

}  // namespace

Report ErrorReport(const std::string &name, const std::string &error)
{
    Report report;
    report.name = name;
    report.meaning = UNREADABLE;
    report.error = error;
    return report;
}

Report CheckedReport(const std::string &name, int result, const CheckEvidence &evidence)
{
    Report report;
    report.name = name;
    report.result = result;
    report.checked = true;
    report.evidence = evidence;
    switch (evidence.ending) {
    case CHECK_EMPTY:
        report.meaning = "empty";
        break;
    case CHECK_NOT_OPENED:
        report.error = DescribeOpenFailure(evidence);
        break;
    case CHECK_READ_ERROR:
        report.error = DescribeReadError(evidence);
        break;
    default:
        report.meaning = DescribeResult(result);
    }
    if (!report.error.empty())
        report.meaning = UNREADABLE;
    return report;
}

// The survey's summary, after the check's reason where its result alone does
// not say why: a -1, or a check that was not run.
std::string SurveyMeaning(const std::string &name, const SurveyRecord &survey)
{
    if (!survey.checkRun)
        return "check not run: read once; " + SummariseSurvey(survey);
    if (survey.checkResult != -1)
        return SummariseSurvey(survey);
    const Report check = CheckedReport(name, survey.checkResult, survey.checkEvidence);
    const std::string reason = check.error.empty() ? check.meaning : check.error;
    return reason + "; " + SummariseSurvey(survey, reason);
}

Report SurveyedReport(const std::string &name, const SurveyRecord &survey)
{
    // The survey fails as the check does, and is told so the same way.
    CheckEvidence failure{};
    failure.ending = survey.ending == SURVEY_NOT_OPENED   ? CHECK_NOT_OPENED
                     : survey.ending == SURVEY_READ_ERROR ? CHECK_READ_ERROR
                                                          : CHECK_DATA_ENDED;
    if (survey.ending == SURVEY_NOT_OPENED && survey.openFailure == BITSTREAM_EMPTY)
        failure.ending = CHECK_EMPTY;
    failure.openFailure = survey.openFailure;
    failure.systemError = survey.systemError;
    failure.failedReadOffset = survey.failedReadOffset;
    Report report = CheckedReport(name, survey.checkRun ? survey.checkResult : -1, failure);
    report.checked = false;
    report.surveyed = true;
    report.survey = survey;
    if (survey.ending == SURVEY_COMPLETE)
        report.meaning = SurveyMeaning(name, survey);
    return report;
}

Report SurveyedReport(const std::string &name, const SurveyRecord &survey, std::shared_ptr<const DvdTitle> dvd)
{
    Report report = SurveyedReport(name, survey);
    if (report.error.empty())
        report.meaning += DvdTitleSummary(*dvd);
    report.dvd = std::move(dvd);
    return report;
}

Report SurveyedReport(const std::string &name, const SurveyRecord &survey,
                      std::shared_ptr<const RecordingFigures> recording)
{
    Report report = SurveyedReport(name, survey);
    if (report.error.empty())
        report.meaning += RecordingSummary(*recording);
    report.recording = std::move(recording);
    return report;
}

std::string EscapeForTerminal(const std::string &name)
{
    return EscapeName(name, true, false);
}

std::string FormatReport(const Report &report, Format format, bool explain, bool terminal)
{
    std::string says = (report.error.empty() ? report.meaning : report.error) + Note(report);
    if (!report.timecodes.empty() && format != Format::Json)
        says += "; timecodes " + EscapeName(report.timecodes, terminal, format == Format::Tsv);
    if (!report.frames.empty() && format != Format::Json)
        says += "; frames " + EscapeName(report.frames, terminal, format == Format::Tsv);
    if (!report.titleStream.empty() && format != Format::Json)
        says += "; title stream " + EscapeName(report.titleStream, terminal, format == Format::Tsv);
    const std::string name = EscapeName(report.name, terminal, format == Format::Tsv);
    switch (format) {
    case Format::Json:
        return FormatJson(report, explain, terminal);
    case Format::Tsv:
        return std::to_string(report.result) + "\t" + says + "\t" + name + "\n";
    default:
        const std::string line = name + ": " + std::to_string(report.result) + " " + says + "\n";
        if (explain && report.surveyed && report.survey.ending == SURVEY_COMPLETE)
            return line + ExplainSurveyInText(report.survey) + (report.dvd ? ExplainDvdTitleInText(*report.dvd) : "") +
                   (report.recording ? ExplainRecordingInText(*report.recording) : "");
        return explain && report.checked ? line + ExplainInText(report.evidence) : line;
    }
}

bool OutputSharesTerminalWithErrors()
{
    return IsTerminal(1) && IsTerminal(2) && SameTerminal(1, 2);
}

static size_t TerminalWidth()
{
    return ErrorTerminalWidth().value_or(80);
}

Progress::Progress(bool wanted)
    : enabled_(wanted && IsTerminal(2)), start_(std::chrono::steady_clock::now()), shown_(start_)
{
}

bool Progress::Due() const
{
    using namespace std::chrono_literals;
    const auto now = std::chrono::steady_clock::now();
    return enabled_ && now - start_ >= 500ms && now - shown_ >= 100ms;
}

void Progress::Show(size_t done, size_t found, bool allFound, size_t errors, const std::string &current)
{
    if (!Due())
        return;
    shown_ = std::chrono::steady_clock::now();
    std::string line = std::to_string(done) + " of " + std::to_string(found) +
                       (allFound ? " files, " : " found so far, ") + std::to_string(errors) +
                       (errors == 1 ? " error: " : " errors: ") + EscapeForTerminal(current);
    // Cut to the width between characters, so that no part of one reaches
    // the terminal: the escaped line is valid UTF-8.
    size_t room = TerminalWidth() - 1;
    if (line.size() > room) {
        while (room > 0 && (static_cast<unsigned char>(line[room]) & 0xC0) == 0x80)
            room--;
        line.resize(room);
    }
    // Written over the previous line; spaces cover what was longer.
    std::fprintf(stderr, "\r%s%*s", line.c_str(), static_cast<int>(width_ > line.size() ? width_ - line.size() : 0),
                 "");
    std::fflush(stderr);
    width_ = line.size();
}

void Progress::Clear()
{
    if (width_ == 0)
        return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(width_), "");
    std::fflush(stderr);
    width_ = 0;
}
