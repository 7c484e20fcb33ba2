/*
 * Turns the texts of two command-line options into numeric limits, refusing anything but plain
 * decimals in range with a message that quotes the text.
 */
#include "cli/verdict_limits.h"

#include <cmath>
#include <cstdlib>

namespace {

constexpr double MAX_RUN_SECONDS = 3600;
constexpr double SHARE_BELOW = 50;

// Digits, a point and digits, or either; false for any other text.
bool ParseDecimal(const std::string &text, double &value)
{
    const size_t point = text.find('.');
    const std::string whole = text.substr(0, point), part = point == std::string::npos ? "" : text.substr(point + 1);
    // Neither "" nor "." holds a digit, so both are refused; a second point lands in part and
    // fails there. Leading zeros count towards the seven digits.
    if (whole.size() + part.size() == 0 || whole.size() > 7 ||
        whole.find_first_not_of("0123456789") != std::string::npos ||
        part.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // The added zeros fill an empty side: ".5" is read as "0.50", "5" as "05.0".
    value = std::strtod(("0" + whole + "." + part + "0").c_str(), nullptr);
    return true;
}

}  // namespace

std::string TakeVerdictLimits(const std::string *runSeconds, const std::string *sharePercent, VerdictOptions &limits)
{
    double value = 0;
    if (runSeconds) {
        if (!ParseDecimal(*runSeconds, value) || value > MAX_RUN_SECONDS)
            return "--verdict-run takes seconds from 0 to 3600, such as 0.5, not '" + *runSeconds + "'";
        limits.runLimitTicks = std::llround(value * DISPLAY_TICKS_PER_SECOND);
    }
    // The run limit is already stored by now; a refused share leaves it set.
    if (sharePercent) {
        if (!ParseDecimal(*sharePercent, value) || value >= SHARE_BELOW)
            return "--verdict-share takes a share in per cent from 0 to below 50, such as 1, not '" + *sharePercent +
                   "'";
        limits.shareLimit = value;
    }
    return "";
}
