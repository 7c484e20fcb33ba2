/*
 * Parses a list of conditions and tests reports against them. ParseWhere cuts the text at commas
 * and hands each trimmed part to ParseCondition, which fills in a Condition or returns a
 * complaint; an empty string means success in both. Keeps then runs Satisfies on the stored
 * conditions, which compares names for verdict and method and numbers for the other fields. The
 * tables of names serve both the matching and the lists shown in complaints.
 */
#include "output/where.h"

#include "output/survey_output.h"

#include <cmath>
#include <cstdlib>
#include <utility>

namespace {

using Field = Condition::Field;
using Operator = Condition::Operator;

const std::pair<const char *, Field> FIELDS[] = {
    {"film", Field::FILM},         {"progressive", Field::PROGRESSIVE}, {"interlaced", Field::INTERLACED},
    {"duration", Field::DURATION}, {"pictures", Field::PICTURES},       {"segments", Field::SEGMENTS},
    {"result", Field::RESULT},     {"verdict", Field::VERDICT},         {"method", Field::METHOD},
};

// Longest first, so that <= is not read as <.
const std::pair<const char *, Operator> OPERATORS[] = {
    {"!=", Operator::NOT_EQUAL}, {"<=", Operator::AT_MOST}, {">=", Operator::AT_LEAST},
    {"=", Operator::EQUAL},      {"<", Operator::LESS},     {">", Operator::MORE},
};

// Satisfies compares these with what VerdictName and SurveyMethodName return: a name spelt
// otherwise here would parse, yet = would match no report.
const char *const VERDICTS[] = {"film", "vfr", "interlaced", "progressive", "mixed rates"};
const char *const METHODS[] = {"es", "ps", "ts", "mkv", "avi", "mxf", "mov", "raw"};

std::string Trimmed(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t");
    // substr would throw on npos, so blank text has to leave here.
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

template <size_t N> std::string Listed(const char *const (&names)[N])
{
    std::string list;
    for (const char *name : names)
        list += (list.empty() ? "" : ", ") + std::string(name);
    return list;
}

// The match is exact, case included: "Film" is not "film".
template <size_t N> bool OneOf(const char *const (&names)[N], const std::string &name)
{
    for (const char *known : names)
        if (name == known)
            return true;
    return false;
}

// One condition, or what is wrong with it.
std::string ParseCondition(const std::string &text, Condition &condition)
{
    size_t at = std::string::npos, length = 0;
    // The leftmost operator wins, and at the same place the longer one. In "film >= 5", >= and >
    // are both found at 5 and = at 6, so >= is taken and the value is read from 7 on.
    for (const auto &[spelt, op] : OPERATORS) {
        const size_t found = text.find(spelt);
        if (found != std::string::npos && (found < at || (found == at && std::string(spelt).size() > length))) {
            at = found;
            length = std::string(spelt).size();
            condition.op = op;
        }
    }
    if (at == std::string::npos)
        return "no operator (=, !=, <, <=, >, >=)";
    const std::string field = Trimmed(text.substr(0, at)), value = Trimmed(text.substr(at + length));
    bool known = false;
    std::string fields;
    for (const auto &[name, which] : FIELDS) {
        fields += (fields.empty() ? "" : ", ") + std::string(name);
        if (field == name) {
            condition.field = which;
            known = true;
        }
    }
    if (!known)
        return field.empty() ? "no field before the operator" : "no field " + field + " (" + fields + ")";
    if (value.empty())
        return "no value after the operator";
    if (condition.field == Field::VERDICT || condition.field == Field::METHOD) {
        const bool verdict = condition.field == Field::VERDICT;
        if (condition.op != Operator::EQUAL && condition.op != Operator::NOT_EQUAL)
            return field + " takes = or !=";
        if (verdict ? !OneOf(VERDICTS, value) : !OneOf(METHODS, value))
            return "no " + field + " " + value + " (" + (verdict ? Listed(VERDICTS) : Listed(METHODS)) + ")";
        condition.name = value;
        return "";
    }
    char *end = nullptr;
    condition.number = std::strtod(value.c_str(), &end);
    // strtod must have used up the whole value, so "5x" is refused; isfinite refuses inf, nan and
    // numbers that overflow, such as 1e999.
    if (end != value.c_str() + value.size() || !std::isfinite(condition.number))
        return value + " is not a number";
    return "";
}

bool Holds(Operator op, double value, double wanted)
{
    switch (op) {
    case Operator::EQUAL:
        return value == wanted;
    case Operator::NOT_EQUAL:
        return value != wanted;
    case Operator::LESS:
        return value < wanted;
    case Operator::AT_MOST:
        return value <= wanted;
    case Operator::MORE:
        return value > wanted;
    case Operator::AT_LEAST:
        return value >= wanted;
    }
    return false;
}

// The field's number in the report, as its record shows it.
double NumberOf(Field field, const Report &report)
{
    const SurveyRecord &survey = report.survey;
    switch (field) {
    case Field::FILM:
        // Rounded to tenths so that = works on the figure shown: 96.66 becomes 967 / 10, the same
        // double that strtod reads from "96.7".
        return std::round(Share(survey, KIND_SOFT_PULLDOWN) * 10) / 10;
    case Field::PROGRESSIVE:
        return std::round(Share(survey, KIND_PROGRESSIVE) * 10) / 10;
    case Field::INTERLACED:
        return std::round(Share(survey, KIND_INTERLACED) * 10) / 10;
    case Field::DURATION:
        // Not rounded, unlike the shares: = holds only for the exact quotient.
        return static_cast<double>(survey.counts.displayedTicks) / DISPLAY_TICKS_PER_SECOND;
    case Field::PICTURES:
        return static_cast<double>(survey.counts.pictures);
    case Field::SEGMENTS:
        // Segments beyond the listed ones count too, so a full list does not cap the number.
        return static_cast<double>(survey.segmentCount + survey.segmentsNotListed);
    default:
        // Only RESULT gets here, as Satisfies deals with VERDICT and METHOD before it calls this.
        return report.result;
    }
}

bool Satisfies(const Condition &condition, const Report &report)
{
    if (condition.field == Field::VERDICT || condition.field == Field::METHOD) {
        const char *name = condition.field == Field::VERDICT ? VerdictName(report.survey.verdict)
                                                             : SurveyMethodName(report.survey.method);
        // A null name equals nothing: = then fails and != holds.
        const bool same = name && condition.name == name;
        return condition.op == Operator::EQUAL ? same : !same;
    }
    return Holds(condition.op, NumberOf(condition.field, report), condition.number);
}

}  // namespace

std::string ParseWhere(const std::string &text, Where &where)
{
    size_t from = 0;
    for (;;) {
        const size_t comma = text.find(',', from);
        // With no comma left, npos as the count takes the rest of the text. Empty text or a
        // trailing comma gives an empty part, which ParseCondition refuses for want of an
        // operator.
        const std::string part = Trimmed(text.substr(from, comma == std::string::npos ? comma : comma - from));
        Condition condition;
        const std::string problem = ParseCondition(part, condition);
        // The conditions before the faulty one are already in where when this returns.
        if (!problem.empty())
            return "'" + part + "': " + problem;
        where.conditions.push_back(condition);
        if (comma == std::string::npos)
            return "";
        from = comma + 1;
    }
}

bool Keeps(const Where &where, const Report &report)
{
    if (!report.error.empty())
        return true;
    for (const Condition &condition : where.conditions)
        if (!Satisfies(condition, report))
            return false;
    // With no conditions at all, every report is kept.
    return true;
}
