// --where: the records a run keeps, by conditions on what the survey found.
//
//   CONDITIONS := CONDITION [, CONDITION]...      every one must hold
//   CONDITION  := FIELD OPERATOR VALUE            spaces around each are free
//   FIELD      := film | progressive | interlaced  share of displayed time, in %,
//                                                  as the record shows it (96.7)
//              |  duration                         displayed time, in seconds
//              |  pictures | segments | result
//              |  verdict | method                 a name: = and != only
//   OPERATOR   := = | != | < | <= | > | >=
//
// A record that could not be checked is always kept: no condition hides an
// error.
#ifndef RAVLO_TOOLS_WHERE_H
#define RAVLO_TOOLS_WHERE_H

#include "output/output.h"

#include <string>
#include <vector>

struct Condition {
    enum class Field { FILM, PROGRESSIVE, INTERLACED, DURATION, PICTURES, SEGMENTS, RESULT, VERDICT, METHOD };
    enum class Operator { EQUAL, NOT_EQUAL, LESS, AT_MOST, MORE, AT_LEAST };
    Field field;
    Operator op;
    double number = 0;  // for the fields of numbers
    std::string name;   // for verdict and method
};

struct Where {
    std::vector<Condition> conditions;
};

// Reads CONDITIONS; empty when they are whole, else what is wrong, naming the
// condition: "'flim >= 5': no field flim (film, ...)".
std::string ParseWhere(const std::string &text, Where &where);

// Whether the report is one to keep.
bool Keeps(const Where &where, const Report &report);

#endif
