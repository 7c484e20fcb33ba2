#include "output/output_names.h"

#include "platform/platform.h"

#include <system_error>

namespace {

// A name as the run tells names apart: ASCII case aside, as Windows
// compares names.
std::string Key(std::string name)
{
    for (char &c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return name;
}

}  // namespace

OutputName OutputNames::Name(const Target &target)
{
    // A DVD title's: its VIDEO_TS folder's name and the title's number; a
    // folder named "." or ".." (its IFO given from inside it) by its own name,
    // as a VDR recording's.
    fs::path path = target.path;
    if (target.dvdTitle || target.vdr) {
        std::error_code error;
        const fs::path absolute = fs::absolute(target.path, error);
        if (!error)
            path = absolute.lexically_normal();
    }
    const fs::path own = path.filename().empty() ? path.parent_path().filename() : path.filename();
    fs::path base = target.standardInput || own.empty() ? fs::path("stdin") : own;
    if (target.dvdTitle)
        base += ".title" + std::to_string(target.dvdTitle);
    const std::string shown = Utf8Name(base);
    std::string tail = suffix_;
    for (int number = 2; !taken_.insert(Key(shown + tail)).second; number++)
        tail = "." + std::to_string(number) + suffix_;
    // The separator DIR itself uses: a Windows user may write either.
    const char native = static_cast<char>(fs::path::preferred_separator);
    const char separator = dir_.find('/') != std::string::npos && dir_.find(native) == std::string::npos ? '/' : native;
    const bool separated = dir_.back() == '/' || dir_.back() == native;
    return {folder_ / fs::path(base.native() + fs::path(tail).native()),
            dir_ + (separated ? "" : std::string(1, separator)) + shown + tail};
}

void OutputNames::Take(const fs::path &file)
{
    taken_.insert(Key(Utf8Name(file.filename())));
}
