// What one path gets: its check, or its survey with the files written beside
// it (timecode and frames files), made into the record the run writes.
#ifndef RAVLO_TOOLS_CHECK_PATH_H
#define RAVLO_TOOLS_CHECK_PATH_H

#include "bitstream.h"
#include "cli/options.h"
#include "input/paths.h"
#include "output/output.h"
#include "run/record.h"

// The record of a report, as the options ask: its line in the format, or
// its name alone (-l), and its entry on the page; none when --where does
// not keep it.
Record FormatRecord(Report report, const Options &options);

// The report for a target that got no record of its own (timed out, its
// worker lost): its error, a DVD title's told as one.
Report TargetErrorReport(const Target &target, const std::string &error);

// A path checked with a reader of this process.
Record CheckHere(Bitstream *reader, const Target &target, const Options &options);

#endif
