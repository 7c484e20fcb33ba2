#include "output/own_outputs.h"

#include <string>
#include <system_error>

namespace {

// A timecode file's, and those of the files it is written through
// (timecodes.h), which a walk in another thread can meet while they exist.
const fs::path::string_type TIMECODES_ENDINGS[] = {fs::path(".timecodes.txt").native(),
                                                   fs::path(".timecodes.txt.tmp").native(),
                                                   fs::path(".timecodes.txt.frames.tmp").native()};

// A frames file's, and its temporary file's and spills' (frames.h).
const fs::path::string_type FRAMES_ENDINGS[] = {fs::path(".frames.tsv").native(), fs::path(".frames.tsv.tmp").native(),
                                                fs::path(".frames.tsv.pictures.tmp").native(),
                                                fs::path(".frames.tsv.anchors.tmp").native()};

bool CutEnding(std::string &text, const std::string &ending)
{
    if (text.size() <= ending.size() || text.compare(text.size() - ending.size(), ending.size(), ending) != 0)
        return false;
    text.resize(text.size() - ending.size());
    return true;
}

// Whether text ends in ".title" and digits, after a name.
bool EndsInTitleNumber(const std::string &text)
{
    const size_t dot = text.find_last_of('.');
    return dot != std::string::npos && dot > 0 && text.compare(dot, 6, ".title") == 0 && text.size() > dot + 6 &&
           text.find_first_not_of("0123456789", dot + 6) == std::string::npos;
}

// A title's stream or chapters file (NAME.titleN.mpg or .chapters.txt, or
// NAME.titleN.M.mpg, output_names.h), or the file it is written through
// (.tmp after it): another .mpg in the folder is no output of the run.
bool IsTitleFileName(const fs::path &name)
{
    std::string text = Utf8Name(name);
    CutEnding(text, ".tmp");
    if (!CutEnding(text, ".mpg") && !CutEnding(text, ".chapters.txt"))
        return false;
    if (EndsInTitleNumber(text))
        return true;
    const size_t number = text.find_last_not_of("0123456789");
    return number != std::string::npos && number + 1 < text.size() && text[number] == '.' &&
           EndsInTitleNumber(text.substr(0, number));
}

template <size_t N> bool EndsInOneOf(const fs::path &name, const fs::path::string_type (&endings)[N])
{
    const fs::path::string_type &text = name.native();
    for (const fs::path::string_type &ending : endings)
        if (text.size() > ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0)
            return true;
    return false;
}

// Whether a name is one the page is written through (PAGE.PID.tmp or
// PAGE.PID.N.tmp, report.cpp): one that a run cut short left, whatever its
// process.
bool IsPageTemporaryName(const fs::path &name, const fs::path &page)
{
    const fs::path::string_type &text = name.native(), &stem = page.native();
    const fs::path::string_type ending = fs::path(".tmp").native();
    if (stem.empty() || text.size() <= stem.size() + 1 + ending.size() || text.compare(0, stem.size(), stem) != 0 ||
        text[stem.size()] != '.' || text.compare(text.size() - ending.size(), ending.size(), ending) != 0)
        return false;
    for (size_t i = stem.size() + 1; i < text.size() - ending.size(); i++)
        if ((text[i] < '0' || text[i] > '9') && text[i] != '.')
            return false;
    return true;
}

fs::path Normalized(const fs::path &path)
{
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    return (error ? path : absolute).lexically_normal();
}

// A path's identity where it names a file, its normalized path where it
// does not, compared with an output's.
bool SameFile(const fs::path &path, const FileIdentity &identity, const fs::path &output,
              const FileIdentity &outputIdentity)
{
    if (identity.known && outputIdentity.known)
        return identity == outputIdentity;
    return !identity.known && !outputIdentity.known && !output.empty() && Normalized(path) == Normalized(output);
}

}  // namespace

void OwnOutputs::SetPage(const fs::path &page, const fs::path &written)
{
    page_ = page;
    written_ = written;
    pageIdentity_ = IdentityOf(written);
}

void OwnOutputs::SetPageTemporary(const fs::path &temporary)
{
    temporary_ = temporary;
    temporaryIdentity_ = IdentityOf(temporary);
}

OwnOutputs::OutputFolder OwnOutputs::Placed(const fs::path &folder)
{
    return {folder, IdentityOf(folder)};
}

void OwnOutputs::SetTimecodesFolder(const fs::path &folder)
{
    timecodes_ = Placed(folder);
}

void OwnOutputs::SetFramesFolder(const fs::path &folder)
{
    frames_ = Placed(folder);
}

void OwnOutputs::SetTitlesFolder(const fs::path &folder)
{
    titles_ = Placed(folder);
}

OwnOutput OwnOutputs::Of(const fs::path &path, bool walked) const
{
    const fs::path name = path.filename();
    const bool timecodesName = !timecodes_.path.empty() && EndsInOneOf(name, TIMECODES_ENDINGS);
    const bool framesName = !frames_.path.empty() && EndsInOneOf(name, FRAMES_ENDINGS);
    const bool titlesName = !titles_.path.empty() && IsTitleFileName(name);
    const bool temporaryName = !page_.empty() && IsPageTemporaryName(name, written_.filename());
    const bool pageName = !page_.empty() && (name == page_.filename() || name == written_.filename());
    // Only a page, or a timecode, frames or title file's name, can be this
    // run's.
    const bool fileName = timecodesName || framesName || titlesName;
    if ((walked && !pageName && !fileName && !temporaryName) || (page_.empty() && !fileName))
        return OwnOutput::None;
    const FileIdentity identity = IdentityOf(path);
    if (!page_.empty() && SameFile(path, identity, written_, pageIdentity_))
        return OwnOutput::Page;
    if (!page_.empty() && identity == temporaryIdentity_)
        return OwnOutput::PageTemporary;
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // Another run's, cut short: in a walk, passed over as this run's is.
    const fs::path pageFolder = written_.has_parent_path() ? written_.parent_path() : fs::path(".");
    // The folder's identity once, and only where a name asks for it.
    if (!(walked && temporaryName) && !fileName)
        return OwnOutput::None;
    const FileIdentity folderIdentity = IdentityOf(folder);
    if (walked && temporaryName && folderIdentity == IdentityOf(pageFolder))
        return OwnOutput::PageTemporary;
    const auto in = [&](const OutputFolder &output) {
        return SameFile(folder, folderIdentity, output.path, output.identity);
    };
    if (timecodesName && in(timecodes_))
        return OwnOutput::Timecodes;
    if (framesName && in(frames_))
        return OwnOutput::Frames;
    if (titlesName && in(titles_))
        return OwnOutput::Titles;
    return OwnOutput::None;
}

std::string MakeOutputFolder(const fs::path &folder)
{
    fs::path part;
    for (const fs::path &name : folder) {
        part /= name;
        std::error_code error;
        const fs::file_status status = fs::status(part, error);
        if (fs::is_directory(status))
            continue;
        if (fs::exists(status))
            return Utf8Name(part) + " is not a folder";
        if (!fs::create_directory(part, error) && !fs::is_directory(part))
            return "cannot make " + Utf8Name(part) + ": " + (error ? error.message() : "not a folder");
    }
    return "";
}
