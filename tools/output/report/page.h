// The report page's text around what a run writes into it, made at build
// time of page.html beside this file, with page.css and page.js in their
// places (cmake/EmbedReportPage.cmake): before the records, between them and
// the run's own data, and after that data.
#ifndef RAVLO_TOOLS_REPORT_PAGE_H
#define RAVLO_TOOLS_REPORT_PAGE_H

#include <string_view>

extern const std::string_view PAGE_BEFORE_RECORDS, PAGE_BEFORE_RUN, PAGE_AFTER_RUN;

#endif
