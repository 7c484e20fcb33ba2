/*
 * Sorts errno values into kinds with fixed wording and later renders an error as one line of text.
 * SystemError keeps the code and the failed operation whatever the kind, but only the wording of
 * SYSTEM reads them. KindError and ToldError leave both at their defaults.
 */
#include "error.h"

#include <cerrno>
#include <utility>

Error SystemError(int error, Failed failed, std::string path)
{
    Error made;
    made.failed = failed;
    made.path = std::move(path);
    // The number is an errno, so it needs the generic category for message() to find the matching
    // text.
    made.code = std::error_code(error, std::generic_category());
    switch (error) {
    case ENOENT:
    // ENOTDIR, as when a parent in the path is a file, reads as not found too.
    case ENOTDIR:
        made.kind = ErrorKind::NOT_FOUND;
        break;
    case EACCES:
    case EPERM:
        made.kind = ErrorKind::PERMISSION_DENIED;
        break;
    case EISDIR:
        made.kind = ErrorKind::IS_A_DIRECTORY;
        break;
    case ENAMETOOLONG:
        made.kind = ErrorKind::NAME_TOO_LONG;
        break;
    case ELOOP:
        made.kind = ErrorKind::SYMLINK_LOOP;
        break;
    default:
        // EIO with Failed::READ ends here and becomes "cannot be read: " and the system's message.
        made.kind = ErrorKind::SYSTEM;
    }
    return made;
}

Error KindError(ErrorKind kind, std::string path)
{
    Error made;
    made.kind = kind;
    made.path = std::move(path);
    return made;
}

Error ToldError(std::string reason)
{
    Error made = KindError(ErrorKind::TOLD);
    made.told = std::move(reason);
    return made;
}

namespace {

const char *Words(Failed failed)
{
    switch (failed) {
    case Failed::OPEN:
        return "cannot be opened";
    case Failed::READ:
        return "cannot be read";
    case Failed::LIST:
        return "cannot be listed";
    case Failed::STATUS:
        return "status cannot be read";
    }
    // Reached only by a value that is no enumerator, since each of the four returns above.
    return "";
}

std::string Reason(const Error &error)
{
    switch (error.kind) {
    case ErrorKind::NONE:
        return "";
    case ErrorKind::NOT_FOUND:
        return "not found";
    case ErrorKind::PERMISSION_DENIED:
        return "permission denied";
    case ErrorKind::IS_A_DIRECTORY:
        return "is a directory";
    case ErrorKind::DIRECTORY_WITHOUT_RECURSIVE:
        return "is a directory (use -r to check the files in it)";
    case ErrorKind::DANGLING_SYMLINK:
        return "dangling symlink";
    case ErrorKind::SYMLINK_LOOP:
        return "symlink loop";
    case ErrorKind::NAME_TOO_LONG:
        return "name too long to open";
    case ErrorKind::NAME_HOLDS_NUL:
        return "name holds a NUL byte";
    case ErrorKind::NAME_NOT_UNICODE:
        return "name cannot be decoded as Unicode";
    case ErrorKind::SYSTEM:
        return std::string(Words(error.failed)) + ": " + error.code.message();
    case ErrorKind::TOLD:
        return error.told;
    }
    return "";
}

}  // namespace

std::string Describe(const Error &error)
{
    // Kind NONE has an empty reason, so with a path it would still give the path and a colon: test
    // the error before describing it.
    return error.path.empty() ? Reason(error) : error.path + ": " + Reason(error);
}
