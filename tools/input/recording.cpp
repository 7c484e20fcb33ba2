#include "input/recording.h"

#include "platform/platform.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>

namespace {

// A VDR recording's files, by format: VDR 1.7 on writes transport streams,
// earlier ones program streams.
struct VdrFormat {
    const char *extension;  // of its numbered files, in upper case
    size_t digits;
    const char *ownNames[4];  // beside them, in upper case
};

const VdrFormat VDR_FORMATS[] = {
    {".TS", 5, {"INFO", "INDEX", "MARKS", "RESUME"}},
    {".VDR", 3, {"INFO.VDR", "INDEX.VDR", "MARKS.VDR", "RESUME.VDR"}},
};

// A file's own name, UTF-8; and in upper case, as names are compared: VDR
// writes them in lower case, a copy may not keep it.
std::string FileName(const fs::path &path)
{
    return Utf8Name(path.filename());
}

std::string UpperFileName(const fs::path &path)
{
    std::string name = FileName(path);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return name;
}

// The number of a numbered file's upper-case name in the format, or 0.
int NumberOfName(const std::string &upper, const VdrFormat &format)
{
    const size_t extension = std::strlen(format.extension);
    if (upper.size() != format.digits + extension || upper.compare(format.digits, extension, format.extension) != 0)
        return 0;
    int number = 0;
    for (size_t i = 0; i < format.digits; i++) {
        if (upper[i] < '0' || upper[i] > '9')
            return 0;
        number = number * 10 + (upper[i] - '0');
    }
    return number;
}

bool IsOwnName(const std::string &upper, const VdrFormat &format)
{
    return NumberOfName(upper, format) > 0 || std::any_of(std::begin(format.ownNames), std::end(format.ownNames),
                                                          [&upper](const char *own) { return upper == own; });
}

// A folder's numbered files of the first format it holds a recording of
// (numbered files, and its info or index beside them), by number, and that
// format's index in VDR_FORMATS; empty when it holds none.
std::map<int, fs::path> VdrFiles(const fs::path &folder, int *formatFound = nullptr)
{
    std::map<std::string, fs::path> listed;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        listed.emplace(UpperFileName(it->path()), it->path());
    for (const VdrFormat &format : VDR_FORMATS) {
        if (!listed.count(format.ownNames[0]) && !listed.count(format.ownNames[1]))
            continue;
        std::map<int, fs::path> numbered;
        for (const auto &[upper, path] : listed)
            if (const int number = NumberOfName(upper, format))
                numbered.emplace(number, path);
        if (!numbered.empty()) {
            if (formatFound)
                *formatFound = static_cast<int>(&format - VDR_FORMATS);
            return numbered;
        }
    }
    return {};
}

// A file's name in a folder as the user named the folder, with the separator
// the name uses.
std::string InFolder(const std::string &folder, const std::string &file)
{
    const char native = static_cast<char>(fs::path::preferred_separator);
    if (!folder.empty() && (folder.back() == '/' || folder.back() == native))
        return folder + file;
    const bool slashes = folder.find('/') != std::string::npos && folder.find(native) == std::string::npos;
    return folder + (slashes ? '/' : native) + file;
}

// The recording's target, or an error naming the first of its numbered
// files missing.
Target VdrTarget(const std::string &name, const fs::path &folder, const std::map<int, fs::path> &numbered)
{
    Target target;
    target.name = name;
    target.path = folder;
    target.vdr = true;
    int expected = 1;
    for (const auto &[number, path] : numbered) {
        const std::string own = FileName(path);
        if (number != expected) {
            // Named as the files found are, with the number missing.
            const std::string digits = std::to_string(expected);
            const size_t width = own.find('.');
            const std::string missing =
                std::string(width > digits.size() ? width - digits.size() : 0, '0') + digits + own.substr(width);
            target.error = KindError(ErrorKind::NOT_FOUND, InFolder(name, missing));
            target.recording.clear();
            return target;
        }
        target.recording.push_back({InFolder(name, own), path});
        expected++;
    }
    return target;
}

// The files of a recording read one after another, as one stream, through a
// read-callback source. The first file that cannot be opened or read ends it
// with an error that names the file.
struct JoinedStream {
    explicit JoinedStream(const std::vector<RecordingFile> &files) : files(files), bytes(files.size(), 0) {}
    JoinedStream(const JoinedStream &) = delete;
    JoinedStream &operator=(const JoinedStream &) = delete;
    ~JoinedStream()
    {
        if (open)
            std::fclose(open);
    }

    const std::vector<RecordingFile> &files;
    std::vector<int64_t> bytes;  // each file's bytes read so far
    size_t current = 0;          // the file being read, or to be opened
    std::FILE *open = nullptr;
    int64_t delivered = 0;
    std::string error;  // why it stopped; empty while it goes on
    int systemError = 0;
};

void Fail(JoinedStream &stream, const std::string &error, int systemError)
{
    stream.error = error;
    stream.systemError = systemError ? systemError : EIO;
}

// Opens the stream's current file. Only a regular file (or a block device)
// is opened: a FIFO would be read by the check and leave the survey nothing,
// or wait for a writer.
bool OpenCurrent(JoinedStream &stream)
{
    const RecordingFile &file = stream.files[stream.current];
    std::error_code error;
    const fs::file_status status = fs::status(file.path, error);
    if (fs::is_directory(status))
        Fail(stream, file.name + ": is a directory", EISDIR);
    else if (!error && !fs::is_regular_file(status) && !fs::is_block_file(status))
        Fail(stream, file.name + ": not a regular file", EIO);
    if (!stream.error.empty())
        return false;
    stream.open = OpenForReading(file.path);
    if (!stream.open)
        Fail(stream, Describe(SystemError(errno, Failed::OPEN, file.name)), errno);
    return stream.open != nullptr;
}

// Reads the next bytes of the recording: the count, 0 at its end, -1 on an
// error (errno set), and -1 again on every read after one.
int32_t ReadJoinedBytes(void *context, uint8_t *buffer, int32_t size)
{
    JoinedStream &stream = *static_cast<JoinedStream *>(context);
    while (stream.error.empty() && stream.current < stream.files.size()) {
        if (!stream.open && !OpenCurrent(stream))
            break;
        const size_t got = std::fread(buffer, 1, static_cast<size_t>(size), stream.open);
        if (got > 0) {
            stream.bytes[stream.current] += static_cast<int64_t>(got);
            stream.delivered += static_cast<int64_t>(got);
            return static_cast<int32_t>(got);
        }
        if (std::ferror(stream.open)) {
            const int error = errno;
            Fail(stream,
                 stream.files[stream.current].name + " cannot be read at byte " +
                     std::to_string(stream.bytes[stream.current]) + " (byte " + std::to_string(stream.delivered) +
                     " of the recording): " + std::generic_category().message(error),
                 error);
            break;
        }
        std::fclose(stream.open);
        stream.open = nullptr;
        stream.current++;
    }
    if (stream.error.empty())
        return 0;
    errno = stream.systemError;
    return -1;
}

}  // namespace

bool AddVdrRecording(const std::string &name, const std::function<void(Target &&)> &add)
{
    fs::path folder;
    std::error_code error;
    if (!PathFromName(name, folder) || !fs::is_directory(folder, error))
        return false;
    const std::map<int, fs::path> numbered = VdrFiles(folder);
    if (numbered.empty())
        return false;
    add(VdrTarget(name, folder, numbered));
    return true;
}

bool TakeWalkedRecordingFile(const Target &file, RecordingWalk &walk, const std::function<void(Target &&)> &add)
{
    const std::string upper = UpperFileName(file.path);
    if (std::none_of(std::begin(VDR_FORMATS), std::end(VDR_FORMATS),
                     [&upper](const VdrFormat &format) { return IsOwnName(upper, format); }))
        return false;
    // The walk lists a folder's files one after another, sorted: the folder
    // seen last is the only one to remember.
    const fs::path folder = file.path.parent_path();
    if (folder != walk.folder) {
        walk.folder = folder;
        walk.format = -1;
        const std::map<int, fs::path> numbered = VdrFiles(folder, &walk.format);
        if (walk.format >= 0) {
            const size_t at = file.name.find_last_of("/\\");
            Target target = VdrTarget(at == std::string::npos ? "." : file.name.substr(0, at), folder, numbered);
            target.walked = true;
            add(std::move(target));
        }
    }
    // A file of the other format's names is not the recording's: a file.
    return walk.format >= 0 && IsOwnName(upper, VDR_FORMATS[walk.format]);
}

Target JoinedTarget(const std::vector<std::string> &names)
{
    Target target;
    target.name = names.front();
    for (const std::string &name : names) {
        fs::path path;
        if (!PathFromName(name, path) && !target.error)
            target.error = KindError(UNUSABLE_NAME, name);
        target.recording.push_back({name, path});
    }
    target.path = target.recording.front().path;
    return target;
}

RecordingSurvey SurveyRecording(const Target &target, Bitstream *reader, const SurveyObserver *observer,
                                const SurveyOptions &options)
{
    // The check on the recording's first pictures, for its result, then the
    // survey of it whole, each through a stream of its own from the first byte.
    JoinedStream checked(target.recording), surveyed(target.recording);
    RecordingSurvey survey;
    SurveyMpegVideoStreamTwice(reader, ReadJoinedBytes, &checked, &surveyed, survey.record, observer, options);
    survey.error = surveyed.error.empty() ? checked.error : surveyed.error;
    if (!survey.error.empty())
        return survey;
    RecordingFigures figures;
    figures.vdr = target.vdr;
    int64_t offset = 0;
    for (size_t i = 0; i < target.recording.size(); i++) {
        figures.files.push_back({target.recording[i].name, offset, surveyed.bytes[i]});
        offset += surveyed.bytes[i];
    }
    survey.figures = std::make_shared<RecordingFigures>(std::move(figures));
    return survey;
}
