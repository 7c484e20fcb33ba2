// What ravlo-check prints: one record per path in the chosen format on
// standard output, and the progress line and summary on standard error.
#ifndef RAVLO_TOOLS_OUTPUT_H
#define RAVLO_TOOLS_OUTPUT_H

#include <chrono>
#include <cstdio>
#include <string>

enum class Format { Text, Json, Tsv };

// The answer for one path. error is set when the path could not be read;
// meaning says what the result means (or, for -1, what the file lacks).
struct Report {
    std::string name;  // as the user gave it
    int result;
    std::string meaning;
    std::string error;
};

// The meaning of the library's result for a file it read.
const char *DescribeResult(int result);

// The record for one path, newline included:
//   text: NAME: RESULT MEANING-OR-ERROR
//   json: {"path":..., "result":..., "meaning":..., "error":...}, one object a line;
//         a name that is not valid UTF-8 is spelt with U+FFFD and "path_lossy": true
//   tsv:  RESULT<TAB>MEANING-OR-ERROR<TAB>NAME, with \t, \n, \r and \\ escaped in NAME
std::string FormatReport(const Report &report, Format format);

// One line on a terminal's standard error, rewritten in place: files done of
// the total, errors so far and the current path. It shows only on a terminal
// and only once the run has lasted half a second; Clear removes it.
class Progress {
public:
    explicit Progress(bool wanted);
    // total < 0: not known yet.
    void Show(size_t done, long total, size_t errors, const std::string &current);
    void Clear();

private:
    bool enabled_;
    std::chrono::steady_clock::time_point start_, shown_;
    size_t width_ = 0;
};

#endif
