/*
 * Turns one path's result into a text, JSON or TSV record, and keeps a progress line on standard
 * error. FormatReport returns its record as a string and prints nothing itself. Progress carries
 * state from call to call: Show remembers the length it drew in width_, and both the next Show and
 * Clear use it to blank what is left on the terminal.
 */
#include "output.h"

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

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

// The backslash is escaped too, so the result can be reversed: a real tab becomes \t, while a
// backslash followed by t becomes \\t.
static std::string EscapeTsv(const std::string &name)
{
    std::string escaped;
    for (char c : name) {
        switch (c) {
        case '\t':
            escaped += "\\t";
            break;
        case '\n':
            escaped += "\\n";
            break;
        case '\r':
            escaped += "\\r";
            break;
        case '\\':
            escaped += "\\\\";
            break;
        default:
            escaped += c;
        }
    }
    return escaped;
}

static std::string FormatJson(const Report &report)
{
    nlohmann::ordered_json record;
    record["path"] = report.name;
    record["result"] = report.result;
    record["meaning"] = report.meaning;
    if (!report.error.empty())
        record["error"] = report.error;
    try {
        return record.dump() + "\n";
    } catch (const nlohmann::json::type_error &) {
        // The name is not valid UTF-8: JSON cannot carry it exactly.
        record["path_lossy"] = true;
        // -1 keeps the record on one line, and false leaves non-ASCII characters unescaped.
        return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    }
}

std::string FormatReport(const Report &report, Format format)
{
    // In text and TSV an error takes the place of the meaning; JSON carries both.
    const std::string &says = report.error.empty() ? report.meaning : report.error;
    switch (format) {
    case Format::Json:
        return FormatJson(report);
    case Format::Tsv:
        return std::to_string(report.result) + "\t" + says + "\t" + EscapeTsv(report.name) + "\n";
    default:
        return report.name + ": " + std::to_string(report.result) + " " + says + "\n";
    }
}

static bool StandardErrorIsTerminal()
{
#ifdef _WIN32
    return _isatty(_fileno(stderr));
#else
    return isatty(STDERR_FILENO);
#endif
}

static size_t TerminalWidth()
{
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    // Right and Left are both inside the window: 0 to 119 is 120 columns.
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
        return static_cast<size_t>(info.srWindow.Right - info.srWindow.Left + 1);
#else
    winsize size{};
    // A terminal that does not know its size can report 0 columns; that falls through to 80.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
#endif
    return 80;
}

// shown_ is initialised from start_, so start_ must stay declared before it.
Progress::Progress(bool wanted)
    : enabled_(wanted && StandardErrorIsTerminal()), start_(std::chrono::steady_clock::now()), shown_(start_)
{
}

void Progress::Show(size_t done, long total, size_t errors, const std::string &current)
{
    using namespace std::chrono_literals;
    const auto now = std::chrono::steady_clock::now();
    if (!enabled_ || now - start_ < 500ms || now - shown_ < 100ms)
        return;
    shown_ = now;
    std::string line = std::to_string(done) + " of " + (total < 0 ? std::string("?") : std::to_string(total)) +
                       " files, " + std::to_string(errors) + (errors == 1 ? " error: " : " errors: ") + current;
    // One column stays free: a full row could wrap, and \r would then return only to the start of
    // the second row.
    const size_t room = TerminalWidth() - 1;
    if (line.size() > room)
        line.resize(room);
    // Written over the previous line; spaces cover what was longer.
    std::fprintf(stderr, "\r%s%*s", line.c_str(), static_cast<int>(width_ > line.size() ? width_ - line.size() : 0),
                 "");
    std::fflush(stderr);
    // Kept for the next padding: after 50, a line of 42 gets 8 spaces.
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
