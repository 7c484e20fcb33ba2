#include "output/report.h"

#include "input/paths.h"
#include "output/report/page.h"
#include "platform/platform.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fstream>
#include <string_view>
#include <system_error>

namespace {

// The line of the page's head that tells it from any other file.
const char TITLE[] = "<title>ravlo-check report</title>";

// JSON as the page holds it inside a script element: no < that could end it.
std::string ForScript(const std::string &json)
{
    std::string safe;
    safe.reserve(json.size());
    for (const char c : json)
        if (c == '<')
            safe += "\\u003c";
        else
            safe += c;
    return safe;
}

}  // namespace

bool IsReportPage(const fs::path &path)
{
    char head[1024];
    std::ifstream file(path, std::ios::binary);
    file.read(head, sizeof head);
    return std::string_view(head, static_cast<size_t>(file.gcount())).find(TITLE) != std::string_view::npos;
}

std::string PageEntry(const Report &report, bool explain)
{
    std::string record = FormatReport(report, Format::Json, explain, true);
    record.pop_back();  // its newline
    const std::string shown = EscapeForTerminal(report.name);
    if (shown != report.name)
        record += "," + nlohmann::json(shown).dump();
    return ForScript("[" + record + "]");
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

bool ReportPage::Finish(const std::string &summary, const std::string &skipped)
{
    const nlohmann::json run = {{"surveyed", surveyed_}, {"summary", summary}, {"skipped", skipped}};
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
