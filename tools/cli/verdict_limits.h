// --verdict-run and --verdict-share: the limits of the survey's
// verdict (survey/verdict.cpp), from the command line's text.
#ifndef RAVLO_TOOLS_VERDICT_LIMITS_H
#define RAVLO_TOOLS_VERDICT_LIMITS_H

#include "survey.h"

#include <string>

// The limits given, into limits: seconds from 0 to an hour, a share from 0
// to below 50 per cent, each as digits with a point or without (null: not
// given, the default kept). Returns why a value is refused, or empty.
std::string TakeVerdictLimits(const std::string *runSeconds, const std::string *sharePercent, VerdictOptions &limits);

#endif
