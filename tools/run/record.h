// What the tool writes for one path, as every engine of a run gives it.
#ifndef RAVLO_TOOLS_RECORD_H
#define RAVLO_TOOLS_RECORD_H

#include <string>

// The record of one path, as it is written: a worker process formats it, so
// that any per-path output rides on the same messages.
struct Record {
    std::string out;   // for standard output
    std::string err;   // for standard error
    std::string page;  // the report page's entry (--report), or empty
    bool error = false;
    int result = -1;
};

#endif
