#include "output/report.h"

#include "input/paths.h"
#include "output/report/page.h"
#include "platform/platform.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <string_view>
#include <system_error>

namespace {

// The line of the page's head that tells it from any other file.
const char TITLE[] = "<title>ravlo-check report</title>";

// JSON as the page holds it inside a script element: no < that could end
// it, and DEL and the C1 controls (UTF-8 C2 80 to C2 9F) as \u escapes.
std::string ForScript(const std::string &json)
{
    static const char HEX[] = "0123456789abcdef";
    std::string safe;
    safe.reserve(json.size());
    for (size_t i = 0; i < json.size(); i++) {
        const unsigned char c = static_cast<unsigned char>(json[i]);
        const unsigned char next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
        if (c == '<') {
            safe += "\\u003c";
        } else if (c == 0x7f) {
            safe += "\\u007f";
        } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
            safe += std::string("\\u00") + HEX[next >> 4] + HEX[next & 0xf];
            i++;
        } else {
            safe += json[i];
        }
    }
    return safe;
}

// What the page draws of a complete survey: [DURATION, FILM, PROGRESSIVE,
// INTERLACED, PICTURES, METHOD, NOTE, VERDICT, NOT_LISTED, SEGMENTS], each
// segment [KIND, START, DURATION, PICTURES, FIRST_PICTURE, OFFSET, PTS] with
// KIND 0 film, 1 progressive, 2 interlaced.
nlohmann::json DrawnSurvey(const nlohmann::json &survey)
{
    static const char *const KINDS[] = {"film", "progressive", "interlaced"};
    nlohmann::json segments = nlohmann::json::array();
    for (const nlohmann::json &segment : survey["segments"]) {
        const auto kind = std::find(std::begin(KINDS), std::end(KINDS), segment["kind"].get<std::string>());
        segments.push_back({kind - std::begin(KINDS), segment["start_seconds"], segment["duration_seconds"],
                            segment["pictures"], segment["first_picture"], segment["offset"], segment["pts_seconds"]});
    }
    const nlohmann::json &shares = survey["shares"];
    return {survey["duration_seconds"],    shares["film"],
            shares["progressive"],         shares["interlaced"],
            survey["counts"]["pictures"],  survey["method"],
            survey["method_note"],         survey.value("verdict", nlohmann::json()),
            survey["segments_not_listed"], std::move(segments)};
}

// The time now, UTC, as ISO 8601.
std::string Now()
{
    const std::time_t now = std::time(nullptr);
    char text[32] = "";
    if (const std::tm *utc = std::gmtime(&now))
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", utc);
    return text;
}

// A name split as the page splits names, [PART, SEPARATOR, PART, ...], each
// part as a terminal shows it.
nlohmann::json ShownParts(const std::string &name)
{
    nlohmann::json parts = nlohmann::json::array();
    for (size_t start = 0;;) {
        const size_t at = name.find_first_of("/\\", start);
        parts.push_back(EscapeForTerminal(name.substr(start, at - start)));
        if (at == std::string::npos)
            return parts;
        parts.push_back(std::string(1, name[at]));
        start = at + 1;
    }
}

// Names as a terminal shows them.
nlohmann::json ShownNames(const std::vector<std::string> &names)
{
    nlohmann::json shown = nlohmann::json::array();
    for (const std::string &name : names)
        shown.push_back(EscapeForTerminal(name));
    return shown;
}

}  // namespace

bool IsReportPage(const fs::path &path)
{
    char head[1024];
    std::ifstream file(path, std::ios::binary);
    file.read(head, sizeof head);
    return std::string_view(head, static_cast<size_t>(file.gcount())).find(TITLE) != std::string_view::npos;
}

std::string PageEntry(const Report &report)
{
    const nlohmann::json record = nlohmann::json::parse(FormatReport(report, Format::Json, false, true));
    const auto survey = record.find("survey");
    const bool drawn = survey != record.end() && survey->is_object() && (*survey)["complete"].get<bool>();
    const std::string shown = EscapeForTerminal(report.name);
    nlohmann::json entry = {shown, record["result"], record["meaning"], record.value("error", nlohmann::json()),
                            drawn ? DrawnSurvey(*survey) : nlohmann::json()};
    // Where the backslash separates folders, the page cannot tell one from
    // the backslash of an escape: it is given the parts.
    if (fs::path::preferred_separator == '\\' && shown != report.name)
        entry.push_back(ShownParts(report.name));
    return ForScript(entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

ReportPage::~ReportPage()
{
    Discard();
}

bool ReportPage::Open(const std::string &path, bool surveyed)
{
    fs::path page;
    if (!PathFromName(path, page)) {
        errno = EILSEQ;
        return false;
    }
    std::error_code error;
    const fs::file_status status = fs::status(page, error);
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        written_ = page;
        file_ = OpenForWriting(path);
    } else {
        written_ = fs::exists(status) ? fs::canonical(page, error) : page;
        if (error)
            written_ = page;
        // PAGE.PID.tmp, or the first PAGE.PID.N.tmp free.
        const std::string stem = "." + std::to_string(ProcessId());
        for (int number = 1; !file_ && number <= 100; number++) {
            temporary_ = written_;
            temporary_ += stem + (number > 1 ? "." + std::to_string(number) : "") + ".tmp";
            file_ = CreateNew(temporary_);
            if (!file_ && errno != EEXIST)
                break;
        }
        if (!file_)
            temporary_.clear();
    }
    if (!file_)
        return false;
    Write(PAGE_BEFORE_RECORDS);
    surveyed_ = surveyed;
    if (error_)
        errno = error_;
    return error_ == 0;
}

void ReportPage::Write(std::string_view text)
{
    if (error_ != 0)
        return;
    errno = 0;  // a write that fails need not say why, and errno may hold an earlier call's error
    if (std::fwrite(text.data(), 1, text.size(), file_) != text.size())
        error_ = errno ? errno : EIO;
}

void ReportPage::Add(const std::string &entry)
{
    Write((first_ ? "" : ",\n") + entry);
    first_ = false;
}

bool ReportPage::Finish(const PageRun &about)
{
    const nlohmann::json run = {
        {"surveyed", surveyed_},
        {"summary", about.summary},
        {"skipped", about.skipped},
        {"command", ShownNames(about.command)},
        {"checked", ShownNames(about.checked)},
        {"list", about.list.empty() ? nlohmann::json() : nlohmann::json(EscapeForTerminal(about.list))},
        {"version", RAVLO_VERSION},
        {"date", Now()},
        {"separator", std::string(1, static_cast<char>(fs::path::preferred_separator))}};
    Write(PAGE_BEFORE_RUN);
    Write(ForScript(run.dump()));
    Write(PAGE_AFTER_RUN);
    if (std::fflush(file_) != 0 && error_ == 0)
        error_ = errno;
    if (std::fclose(file_) != 0 && error_ == 0)
        error_ = errno;
    file_ = nullptr;
    if (error_ == 0 && !temporary_.empty())
        error_ = RenameOver(temporary_, written_);
    if (error_ == 0)
        temporary_.clear();
    Discard();
    errno = error_;
    return error_ == 0;
}

void ReportPage::Discard()
{
    if (file_)
        std::fclose(file_);
    file_ = nullptr;
    std::error_code error;
    if (!temporary_.empty())
        fs::remove(temporary_, error);
    temporary_.clear();
}
