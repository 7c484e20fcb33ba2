// ravlo-check --report: one self-contained HTML page for the whole run. The
// records are embedded once, each as what the page draws of it, and drawn by
// a small script in the page: totals by kind and verdict, a row per record
// with a bar of its segments along its displayed time, coloured by kind, a
// table that sorts, filters and searches, the run's context, summary and
// errors. Nothing is fetched from anywhere.
#ifndef RAVLO_TOOLS_REPORT_H
#define RAVLO_TOOLS_REPORT_H

#include "output/output.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The page's entry for one record, made where the record is (a worker too):
// [SHOWN, RESULT, MEANING, ERROR, SURVEY] of the JSON record of --format
// json, SHOWN the name as EscapeForTerminal writes it (control characters and
// bytes not part of UTF-8 as \xHH), ERROR null without one, SURVEY null but
// for a complete survey, then what the page draws of it (DrawnSurvey in
// report.cpp); where the backslash separates folders (Windows) and SHOWN holds
// an escape, then the parts of the name, [PART, SEPARATOR, PART, ...], each
// part escaped. Every < is written \u003c, DEL and the C1 controls as \u
// escapes, so that no name can end the script that holds it.
std::string PageEntry(const Report &report);

// Whether a file is a page this tool wrote: its head names it in the first
// kilobyte. A walk passes over such a file at the page's path; any other
// file there is one to check, and the page is not written over it.
bool IsReportPage(const std::filesystem::path &path);

// What the page's head tells of the run, beside its version and date.
struct PageRun {
    std::string summary, skipped;      // the --summary line, and what was passed over
    std::vector<std::string> command;  // the arguments, the program first
    std::vector<std::string> checked;  // the names given to check
    std::string list;                  // --files-from's list, or empty
};

// The page, written as the records come, in order.
class ReportPage {
public:
    ReportPage() = default;
    ~ReportPage();
    ReportPage(const ReportPage &) = delete;
    ReportPage &operator=(const ReportPage &) = delete;

    // Begins the page (UTF-8 name on Windows) and writes its head; false
    // with errno set when it cannot. The page is written to a temporary file
    // beside the file it names (a symlink followed), which Finish renames
    // into place, so that no run leaves a page, or a file it replaces,
    // half-written; a page that exists and is not a regular file (a device,
    // a FIFO) is written to directly. surveyed: the records hold surveys.
    bool Open(const std::string &path, bool surveyed);
    // The file the page replaces, and the temporary file (empty when the
    // page is written directly).
    const std::filesystem::path &Written() const { return written_; }
    const std::filesystem::path &Temporary() const { return temporary_; }
    // An entry of PageEntry. A write that failed is remembered; later ones
    // are not tried.
    void Add(const std::string &entry);
    // Writes the run's data and the rest of the page, closes the file and
    // puts it in place; false with errno set when any write, the close or
    // the rename failed, and then no temporary file is left.
    bool Finish(const PageRun &about);
    // Removes the temporary file unfinished: the page's path keeps what it
    // held.
    void Discard();

private:
    void Write(std::string_view text);

    std::filesystem::path written_, temporary_;
    std::FILE *file_ = nullptr;
    int error_ = 0;
    bool surveyed_ = false;
    bool first_ = true;
};

#endif
