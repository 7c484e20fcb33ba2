#include "output/report.h"

#include "input/paths.h"
#include "platform/platform.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fstream>
#include <string_view>
#include <system_error>

namespace {

// The line of the page's head that tells it from any other file.
const char TITLE[] = "<title>ravlo-check report</title>";

// Before the records: the page's style and frame. The script after them
// draws it; with scripts off the page says so.
const char HEAD[] = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'">
<title>ravlo-check report</title>
<style>
body{font:13px/1.4 system-ui,sans-serif;margin:1em;color:#222}
table{border-collapse:collapse}
th,td{padding:2px 6px;border-bottom:1px solid #ddd;text-align:left}
.row{display:grid;column-gap:10px;padding:2px 6px;border-bottom:1px solid #ddd}
.surveyed .row{grid-template-columns:minmax(12em,1fr) 4em 320px 5em 8.5em 8em 6.5em 6.5em 5.5em 5em}
.checked .row{grid-template-columns:minmax(12em,1fr) 4em minmax(12em,2fr)}
.heading{font-weight:bold}
.rows .row{content-visibility:auto;contain-intrinsic-size:auto 19px}
.row>div{white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.number{text-align:right;font-variant-numeric:tabular-nums}
.name{font-family:monospace}
[data-key]{cursor:pointer;user-select:none}
[aria-sort=ascending]::after{content:" \25B2"}
[aria-sort=descending]::after{content:" \25BC"}
.bar{position:relative;height:12px;margin-top:3px;background:#eee}
.segment{position:absolute;top:0;bottom:0;min-width:1px}
.film,.key.film{background:#e08a00}
.progressive,.key.progressive{background:#2e9e44}
.interlaced,.key.interlaced{background:#3b6fd4}
.unlisted{background:repeating-linear-gradient(45deg,#bbb 0 3px,#eee 3px 6px)}
.key{display:inline-block;width:1em;height:1em;vertical-align:middle;margin:0 .3em 0 1em}
.error{color:#a00}
</style>
</head>
<body>
<h1>ravlo-check report</h1>
<p id="summary"></p>
<p id="legend"></p>
<noscript><p>The page is drawn by its own script: allow scripts to see it.</p></noscript>
<div id="records" role="table"><div class="row heading" role="row"></div><div class="rows" role="rowgroup"></div></div>
<h2 id="errors-heading">Errors</h2>
<table id="errors"><thead><tr><th>Path</th><th>Error</th></tr></thead><tbody></tbody></table>
<script type="application/json" id="record-data">[
)";

// After the records: the run's own data, then the script.
const char SCRIPT[] = R"(<script>
(function () {
  "use strict";
  var run = JSON.parse(document.getElementById("run-data").textContent);
  var entries = JSON.parse(document.getElementById("record-data").textContent);
  var KINDS = ["film", "progressive", "interlaced"];
  function two(n) { return (n < 10 ? "0" : "") + n; }
  // Displayed time as the text output gives it: h:mm:ss.mmm.
  function clock(seconds) {
    var ms = Math.round(seconds * 1000);
    return Math.floor(ms / 3600000) + ":" + two(Math.floor(ms / 60000) % 60) + ":" +
      two(Math.floor(ms / 1000) % 60) + "." + String(ms % 1000 + 1000).slice(1);
  }
  function add(parent, tag, text, className) {
    var element = document.createElement(tag);
    if (text !== undefined && text !== null) element.textContent = text;
    if (className) element.className = className;
    parent.appendChild(element);
    return element;
  }
  function fraction(part, whole) { return (100 * part / whole) + "%"; }
  // The segments along the displayed time, each told on hover.
  function bar(cell, survey) {
    var total = survey.duration_seconds;
    if (!(total > 0)) return;
    var line = add(cell, "div", null, "bar"), end = 0;
    survey.segments.forEach(function (s) {
      var span = add(line, "span", null, "segment " + s.kind);
      span.style.left = fraction(s.start_seconds, total);
      span.style.width = fraction(s.duration_seconds, total);
      span.dataset.kind = s.kind;
      span.dataset.start = s.start_seconds;
      span.dataset.duration = s.duration_seconds;
      span.dataset.firstPicture = s.first_picture;
      span.dataset.offset = s.offset;
      span.title = s.kind + " from " + clock(s.start_seconds) + " to " +
        clock(s.start_seconds + s.duration_seconds) + ", " + s.pictures + " pictures from picture " +
        s.first_picture + " at byte " + s.offset +
        (s.pts_seconds === null ? "" : ", PTS " + s.pts_seconds.toFixed(3) + " s");
      end = s.start_seconds + s.duration_seconds;
    });
    if (survey.segments_not_listed > 0 && end < total) {
      var rest = add(line, "span", null, "segment unlisted");
      rest.style.left = fraction(end, total);
      rest.style.width = fraction(total - end, total);
      rest.title = survey.segments_not_listed + " more segments, not listed";
    }
  }
  var columns = run.surveyed ?
    [["name", "File"], ["result", "Result"], [null, "Along the displayed time"], ["film", "Film %"],
     ["progressive", "Progressive %"], ["interlaced", "Interlaced %"], ["duration", "Duration"],
     ["segments", "Segments"], ["pictures", "Pictures"], ["method", "Method"]] :
    [["name", "File"], ["result", "Result"], ["meaning", "Meaning"]];
  // A grid of rows, not a table: rows off the screen are not laid out.
  var table = document.getElementById("records"), headings = table.firstChild, body = table.lastChild;
  table.className = run.surveyed ? "surveyed" : "checked";
  columns.forEach(function (column) {
    var heading = add(headings, "div", column[1]);
    heading.setAttribute("role", "columnheader");
    if (column[0]) heading.dataset.key = column[0];
  });
  var rows = [], errors = document.getElementById("errors").tBodies[0];
  var fragment = document.createDocumentFragment();
  entries.forEach(function (entry, index) {
    var record = entry[0], name = entry.length > 1 ? entry[1] : record.path;
    var survey = record.survey && record.survey.complete ? record.survey : null;
    var says = record.error !== undefined ? record.error : record.meaning;
    var row = add(fragment, "div", null, record.error !== undefined ? "row record error" : "row record");
    row.setAttribute("role", "row");
    row.dataset.index = index;
    var cell = function (text, className) {
      var made = add(row, "div", text, className);
      made.setAttribute("role", "cell");
      return made;
    };
    var keys = {name: name, result: record.result, meaning: says};
    cell(name, "name").title = name + "\n" + says;
    cell(record.result, "number");
    if (run.surveyed) {
      keys.duration = survey && survey.duration_seconds;
      keys.segments = survey && survey.segments.length + survey.segments_not_listed;
      keys.pictures = survey && survey.counts.pictures;
      keys.method = survey && survey.method;
      var along = cell(survey && survey.duration_seconds > 0 ? null : says);
      if (survey) bar(along, survey);
      KINDS.forEach(function (kind) {
        keys[kind] = survey && survey.shares[kind];
        cell(survey && survey.shares[kind].toFixed(1), "number");
      });
      cell(survey && clock(survey.duration_seconds), "number");
      cell(keys.segments, "number");
      cell(keys.pictures, "number");
      cell(survey && survey.method_note ? keys.method + ": " + survey.method_note : keys.method);
    } else {
      cell(says);
    }
    rows.push({row: row, index: index, keys: keys});
    if (record.error !== undefined) {
      var line = add(errors, "tr");
      add(line, "td", name, "name");
      add(line, "td", record.error);
    }
  });
  body.appendChild(fragment);
  if (!errors.rows.length) {
    errors.parentNode.hidden = true;
    document.getElementById("errors-heading").textContent = "No errors";
  }
  document.getElementById("summary").textContent = entries.length + " records. " + run.summary +
    (run.skipped ? ". " + run.skipped : "");
  var legend = document.getElementById("legend");
  if (run.surveyed) KINDS.forEach(function (kind) { add(legend, "span", null, "key " + kind); legend.append(kind); });
  // Sorted by a column, ascending or descending; records without a value
  // last, and in their run's order among equals.
  function sortBy(key, descending) {
    var sorted = rows.slice().sort(function (a, b) {
      var x = a.keys[key], y = b.keys[key], order = 0;
      if (x === null || x === undefined) order = y === null || y === undefined ? 0 : 1;
      else if (y === null || y === undefined) order = -1;
      else order = (x < y ? -1 : x > y ? 1 : 0) * (descending ? -1 : 1);
      return order || a.index - b.index;
    });
    var order = document.createDocumentFragment();
    sorted.forEach(function (r) { order.appendChild(r.row); });
    body.appendChild(order);
    Array.prototype.forEach.call(headings.children, function (th) {
      if (th.dataset.key === key) th.setAttribute("aria-sort", descending ? "descending" : "ascending");
      else th.removeAttribute("aria-sort");
    });
  }
  headings.addEventListener("click", function (event) {
    var key = event.target.dataset && event.target.dataset.key;
    if (!key) return;
    var descending = event.target.getAttribute("aria-sort") === "ascending";
    history.replaceState(null, "", "#sort=" + (descending ? "-" : "") + key);
    sortBy(key, descending);
  });
  // #sort=KEY or #sort=-KEY in the address sorts on loading.
  var asked = /^#sort=(-?)(\w+)$/.exec(location.hash);
  if (asked) sortBy(asked[2], asked[1] === "-");
  document.documentElement.dataset.drawn = "true";
})();
</script>
</body>
</html>
)";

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
    Write(HEAD);
    surveyed_ = surveyed;
    if (error_)
        errno = error_;
    return error_ == 0;
}

void ReportPage::Write(const std::string &text)
{
    if (error_ == 0 && std::fwrite(text.data(), 1, text.size(), file_) != text.size())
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
    Write("\n]</script>\n<script type=\"application/json\" id=\"run-data\">" + ForScript(run.dump()) + "</script>\n" +
          SCRIPT);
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
