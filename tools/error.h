// Why a file named to the tool cannot be checked, as the stages of a run
// meet it: a kind, the system's code and the file it is about, put into
// words once, where the record is written.
#ifndef RAVLO_TOOLS_ERROR_H
#define RAVLO_TOOLS_ERROR_H

#include <string>
#include <system_error>

enum class ErrorKind : unsigned char {
    NONE,
    NOT_FOUND,
    PERMISSION_DENIED,
    IS_A_DIRECTORY,
    DIRECTORY_WITHOUT_RECURSIVE,  // named without -r
    DANGLING_SYMLINK,
    SYMLINK_LOOP,
    NAME_TOO_LONG,
    NAME_HOLDS_NUL,
    NAME_NOT_UNICODE,
    SYSTEM,  // any other error of the system: what failed, and the system's words
    TOLD,    // a reason a stage gives in words of its own
};

// What failed, for an error of the system.
enum class Failed : unsigned char { OPEN, READ, LIST, STATUS };

struct Error {
    ErrorKind kind = ErrorKind::NONE;
    Failed failed = Failed::OPEN;
    std::error_code code;  // errno (generic), or Windows' own (system)
    std::string path;      // the file within the one named that it is about; empty: that one
    std::string told;      // TOLD: the reason

    explicit operator bool() const { return kind != ErrorKind::NONE; }
};

// The error an errno of a failed call gives; path: as in Error.
Error SystemError(int error, Failed failed = Failed::OPEN, std::string path = "");
Error KindError(ErrorKind kind, std::string path = "");
Error ToldError(std::string reason);

// The error in the user's words: "not found", "cannot be listed: ...",
// "path: not found".
std::string Describe(const Error &error);

#endif
