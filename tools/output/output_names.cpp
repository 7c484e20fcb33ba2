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

// The path as a whole name, made absolute and normal: a folder named "." or
// ".." (its IFO given from inside it) by its own name, as a VDR recording's.
fs::path Whole(const fs::path &path)
{
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error)
        return path;
    const fs::path normal = absolute.lexically_normal();
    return normal.filename().empty() ? normal.parent_path() : normal;
}

}  // namespace

fs::path DvdDiscName(const fs::path &source)
{
    const fs::path whole = Whole(source);
    // Asked of the source as named: a walk's names on Windows are in the
    // \\?\ form, which making them whole spoils.
    std::error_code error;
    if (!fs::is_directory(source, error))
        return whole.stem();
    if (Key(Utf8Name(whole.filename())) != "video_ts")
        return whole.filename();
    const fs::path above = whole.parent_path().filename();
    return above.empty() ? fs::path("DVD") : above;
}

std::vector<OutputName> OutputNames::Names(const Target &target)
{
    const fs::path path = target.vdr ? Whole(target.path) : target.path;
    const fs::path own = path.filename().empty() ? path.parent_path().filename() : path.filename();
    fs::path base = target.standardInput || own.empty() ? fs::path("stdin") : own;
    if (target.dvdTitle)
        base = DvdDiscName(target.path) += ".title" + std::to_string(target.dvdTitle);
    const std::string shown = Utf8Name(base);
    // The first number free with every ending.
    std::string number;
    const auto free = [&] {
        for (const std::string &ending : endings_)
            if (taken_.count(Key(shown + number + ending)))
                return false;
        return true;
    };
    for (int next = 2; !free(); next++)
        number = "." + std::to_string(next);
    // The separator DIR itself uses: a Windows user may write either.
    const char native = static_cast<char>(fs::path::preferred_separator);
    const char separator = dir_.find('/') != std::string::npos && dir_.find(native) == std::string::npos ? '/' : native;
    const bool separated = dir_.back() == '/' || dir_.back() == native;
    std::vector<OutputName> names;
    for (const std::string &ending : endings_) {
        taken_.insert(Key(shown + number + ending));
        names.push_back({folder_ / fs::path(base.native() + fs::path(number + ending).native()),
                         dir_ + (separated ? "" : std::string(1, separator)) + shown + number + ending});
    }
    return names;
}

void OutputNames::Take(const fs::path &file)
{
    taken_.insert(Key(Utf8Name(file.filename())));
}
