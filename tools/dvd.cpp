#include "dvd.h"

#include "output.h"
#include "survey_output.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <thread>
#include <unistd.h>
#endif

namespace {

std::string Upper(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string Utf8Name(const fs::path &path)
{
#ifdef _WIN32
    return Utf8FromWide(path.native());
#else
    return path.native();
#endif
}

std::FILE *OpenForReading(const fs::path &path)
{
#ifdef _WIN32
    return _wfopen(path.c_str(), L"rb");
#else
    return std::fopen(path.c_str(), "rb");
#endif
}

// A folder's files by their names in upper case: discs name them so, copies
// may not.
std::map<std::string, fs::path> ListFolder(const fs::path &folder)
{
    std::map<std::string, fs::path> files;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        files.emplace(Upper(Utf8Name(it->path().filename())), it->path());
    return files;
}

// Reads a whole IFO file; an error says why it cannot be.
bool ReadIfoFile(const fs::path &path, std::vector<uint8_t> &bytes, std::string &error)
{
    std::FILE *file = OpenForReading(path);
    if (!file) {
        error = DescribeSystemError(errno);
        return false;
    }
    bytes.resize(static_cast<size_t>(MAX_DVD_IFO_BYTES) + 1);
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
    const bool failed = std::ferror(file);
    const int readError = errno;
    std::fclose(file);
    bytes.resize(got);
    if (failed)
        error = DescribeSystemError(readError, "cannot be read");
    else if (got > static_cast<size_t>(MAX_DVD_IFO_BYTES))
        error = "larger than an IFO file can be";
    return error.empty();
}

// Reads base.IFO of a folder with read, or its copy base.BUP when the IFO
// cannot be read or read. Returns an error, empty when one was read.
std::string ReadIfoTables(const std::map<std::string, fs::path> &files, const std::string &base,
                          const std::function<int32_t(const uint8_t *, int64_t)> &read)
{
    std::string first;
    for (const char *extension : {".IFO", ".BUP"}) {
        const auto found = files.find(base + extension);
        std::string error = found == files.end() ? std::string("not found") : std::string();
        std::vector<uint8_t> bytes;
        if (error.empty() && ReadIfoFile(found->second, bytes, error)) {
            const int32_t result = read(bytes.data(), static_cast<int64_t>(bytes.size()));
            if (result == DVD_IFO_READ)
                return "";
            error = DescribeDvdIfoResult(result);
        }
        if (first.empty())
            first = base + extension + ": " + error;
    }
    return first;
}

std::string TitleSetBase(int titleSet)
{
    char base[16];
    std::snprintf(base, sizeof base, "VTS_%02d_0", titleSet);
    return base;
}

// The title set a VTS_nn_0.IFO or .BUP name names, or 0.
int TitleSetOfName(const std::string &upper)
{
    int set = 0;
    char tail[8] = {};
    if (upper.size() == 12 && std::sscanf(upper.c_str(), "VTS_%2d_0.%3s", &set, tail) == 2 &&
        (std::strcmp(tail, "IFO") == 0 || std::strcmp(tail, "BUP") == 0) && set >= 1)
        return set;
    return 0;
}

bool IsVideoManagerName(const std::string &upper)
{
    return upper == "VIDEO_TS.IFO" || upper == "VIDEO_TS.BUP";
}

// Adds the targets of a folder's titles: all, or those of one title set.
void AddFolderTitles(const std::string &name, const fs::path &folder, int onlySet,
                     const std::function<void(Target &&)> &add)
{
    DvdTitleTable table;
    const std::string error = ReadIfoTables(ListFolder(folder), "VIDEO_TS", [&](const uint8_t *ifo, int64_t size) {
        return ReadDvdTitleTable(ifo, size, table);
    });
    if (!error.empty()) {
        Target target;
        target.name = name;
        target.error = error;
        add(std::move(target));
        return;
    }
    for (int i = 0; i < table.titleCount; i++) {
        const DvdTitleEntry &entry = table.titles[i];
        if (onlySet && entry.titleSet != onlySet)
            continue;
        Target target;
        target.name = name + ": title " + std::to_string(i + 1);
        target.path = folder;
        target.dvdTitle = i + 1;
        target.dvdTitleSet = entry.titleSet;
        target.dvdTitleInSet = entry.titleInSet;
        add(std::move(target));
    }
}

bool HoldsVideoManager(const fs::path &folder)
{
    std::error_code error;
    for (const char *name : {"VIDEO_TS.IFO", "video_ts.ifo"})
        if (fs::is_regular_file(folder / name, error))
            return true;
    const auto files = ListFolder(folder);
    return files.count("VIDEO_TS.IFO") > 0;
}

// The name's folder part, as named: "disc/VIDEO_TS" of "disc/VIDEO_TS/VTS_01_1.VOB".
std::string FolderName(const std::string &name)
{
    const size_t at = name.find_last_of("/\\");
    return at == std::string::npos ? "." : name.substr(0, at);
}

// The byte ranges of the title's played cells, in playback order, as pieces
// of its title set's VOB files.
struct TitlePiece {
    size_t file;
    int64_t offset;
    int64_t length;
};

// A title's stream, read piece by piece; the survey's source reads it.
struct TitleStream {
    std::vector<fs::path> files;
    std::vector<TitlePiece> pieces;
    size_t piece = 0;
    int64_t pieceDone = 0;
    std::FILE *open = nullptr;
    size_t openFile = SIZE_MAX;
    int error = 0;
    int64_t failedOffset = -1;
    int64_t delivered = 0;

    ~TitleStream()
    {
        if (open)
            std::fclose(open);
    }
};

bool SeekTo(std::FILE *file, int64_t offset)
{
#ifdef _WIN32
    return _fseeki64(file, offset, SEEK_SET) == 0;
#else
    return fseeko(file, offset, SEEK_SET) == 0;
#endif
}

// Reads the next bytes of the title: the count, 0 at its end, -1 on an error
// (errno set). The read-callback source's shape.
int64_t ReadTitleBytes(void *context, uint8_t *buffer, int64_t size)
{
    TitleStream &stream = *static_cast<TitleStream *>(context);
    while (stream.piece < stream.pieces.size()) {
        const TitlePiece &piece = stream.pieces[stream.piece];
        if (stream.pieceDone == piece.length) {
            stream.piece++;
            stream.pieceDone = 0;
            continue;
        }
        if (stream.openFile != piece.file || stream.pieceDone == 0) {
            if (stream.openFile != piece.file) {
                if (stream.open)
                    std::fclose(stream.open);
                stream.open = OpenForReading(stream.files[piece.file]);
                stream.openFile = stream.open ? piece.file : SIZE_MAX;
            }
            if (!stream.open || !SeekTo(stream.open, piece.offset + stream.pieceDone))
                break;
        }
        const size_t want = static_cast<size_t>(std::min(size, piece.length - stream.pieceDone));
        const size_t got = std::fread(buffer, 1, want, stream.open);
        if (got == 0) {
            // A file shorter than when it was measured is an error too.
            if (!std::ferror(stream.open))
                errno = EIO;
            break;
        }
        stream.pieceDone += static_cast<int64_t>(got);
        stream.delivered += static_cast<int64_t>(got);
        return static_cast<int64_t>(got);
    }
    if (stream.piece == stream.pieces.size())
        return 0;
    stream.error = errno ? errno : EIO;
    stream.failedOffset = stream.delivered;
    return -1;
}

// Until the reader takes a read callback, a pipe carries the title's bytes
// to it as a stream, written by a thread of this process.
class TitlePipe {
public:
    explicit TitlePipe(TitleStream &stream) : stream_(stream) {}
    ~TitlePipe()
    {
        if (writer_ >= 0)
            CloseWriter();
        Join();
    }
    TitlePipe(const TitlePipe &) = delete;
    TitlePipe &operator=(const TitlePipe &) = delete;

    // The read end as a stream, which its reader closes; null on failure.
    std::FILE *Start()
    {
        int ends[2];
#ifdef _WIN32
        if (_pipe(ends, 1 << 20, _O_BINARY) != 0)
            return nullptr;
#else
        if (pipe(ends) != 0)
            return nullptr;
#endif
        std::FILE *reader = fdopen(ends[0], "rb");
        if (!reader) {
            close(ends[0]);
            close(ends[1]);
            return nullptr;
        }
        writer_ = ends[1];
#ifdef _WIN32
        thread_ = CreateThread(nullptr, 0, Pump, this, 0, nullptr);
        if (!thread_) {
#else
        try {
            thread_ = std::thread([this] { Pump(this); });
        } catch (const std::system_error &) {
#endif
            CloseWriter();
            std::fclose(reader);
            return nullptr;
        }
        return reader;
    }

    void Join()
    {
#ifdef _WIN32
        if (thread_) {
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
            thread_ = nullptr;
        }
#else
        if (thread_.joinable())
            thread_.join();
#endif
    }

private:
    void CloseWriter()
    {
        close(writer_);
        writer_ = -1;
    }

#ifdef _WIN32
    static DWORD WINAPI Pump(void *context)
#else
    static int Pump(void *context)
#endif
    {
        TitlePipe &pipe = *static_cast<TitlePipe *>(context);
        uint8_t *chunk = pipe.chunk_.data();
        int64_t got;
        // A reader that has closed its end (the check, decided) ends the pump.
        while ((got = ReadTitleBytes(&pipe.stream_, chunk, static_cast<int64_t>(pipe.chunk_.size()))) > 0) {
            for (int64_t at = 0; at < got;) {
                const auto wrote = write(pipe.writer_, chunk + at, static_cast<unsigned>(got - at));
                if (wrote <= 0) {
                    pipe.CloseWriter();
                    return 0;
                }
                at += wrote;
            }
        }
        pipe.CloseWriter();
        return 0;
    }

    TitleStream &stream_;
    std::vector<uint8_t> chunk_ = std::vector<uint8_t>(1 << 16);
    int writer_ = -1;
#ifdef _WIN32
    HANDLE thread_ = nullptr;
#else
    std::thread thread_;
#endif
};

// The pictures of a survey placed in the title's chapters, by the title
// stream offset each chapter's cells begin at.
void PlaceChapters(DvdTitleFigures &figures, const std::vector<int64_t> &chapterOffsets)
{
    (void)figures;
    (void)chapterOffsets;
}

Report TitleError(const Target &target, const std::string &error)
{
    return ErrorReport(target.name, error);
}

}  // namespace

bool AddDvdTitles(const std::string &name, const std::function<void(Target &&)> &add)
{
    fs::path path;
    try {
        path = fs::u8path(name);
    } catch (const std::exception &) {
        return false;  // a name that is no Unicode: the file check says so
    }
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (fs::is_directory(status)) {
        if (HoldsVideoManager(path)) {
            AddFolderTitles(name, path, 0, add);
            return true;
        }
        const auto files = ListFolder(path);
        const auto inner = files.find("VIDEO_TS");
        if (inner != files.end() && fs::is_directory(inner->second, error) && HoldsVideoManager(inner->second)) {
            AddFolderTitles(name, inner->second, 0, add);
            return true;
        }
        return false;
    }
    if (!fs::is_regular_file(status))
        return false;
    const std::string file = Upper(Utf8Name(path.filename()));
    const int set = TitleSetOfName(file);
    if (!set && !IsVideoManagerName(file))
        return false;
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    AddFolderTitles(name, folder, set, add);
    return true;
}

bool TakeWalkedDvdFile(const Target &file, const std::function<void(Target &&)> &add)
{
    const std::string upper = Upper(Utf8Name(file.path.filename()));
    const bool own = IsVideoManagerName(upper) || upper == "VIDEO_TS.VOB" ||
                     (upper.size() == 12 && upper.compare(0, 4, "VTS_") == 0 &&
                      (upper.compare(8, 4, ".VOB") == 0 || upper.compare(8, 4, ".IFO") == 0 ||
                       upper.compare(8, 4, ".BUP") == 0));
    if (!own)
        return false;
    // The walk lists a folder's files one after another, sorted: the folder
    // seen last is the only one to remember.
    static fs::path lastFolder;
    static bool lastIsDvd = false;
    const fs::path folder = file.path.parent_path();
    if (folder == lastFolder)
        return lastIsDvd;
    lastFolder = folder;
    lastIsDvd = HoldsVideoManager(folder);
    if (lastIsDvd)
        AddFolderTitles(FolderName(file.name), folder, 0, add);
    return lastIsDvd;
}

Report SurveyDvdTitle(const Target &target)
{
    DvdTitleFigures figures;
    figures.folder = target.name.substr(0, target.name.rfind(": title "));
    figures.title = target.dvdTitle;
    figures.titleSet = target.dvdTitleSet;
    const auto files = ListFolder(target.path);
    const std::string ifoError = ReadIfoTables(files, TitleSetBase(target.dvdTitleSet),
                                               [&](const uint8_t *ifo, int64_t size) {
                                                   return ReadDvdTitleChain(ifo, size, target.dvdTitleInSet,
                                                                            figures.chain);
                                               });
    if (!ifoError.empty())
        return TitleError(target, ifoError);
    const DvdTitleChain &chain = figures.chain;
    // The title VOBs: VTS_nn_1.VOB onwards, one sector address space.
    TitleStream stream;
    std::vector<int64_t> fileStarts;
    int64_t total = 0;
    for (int i = 1; i <= MAX_DVD_TITLE_SET_VOBS; i++) {
        char name[16];
        std::snprintf(name, sizeof name, "VTS_%02d_%d.VOB", target.dvdTitleSet, i);
        const auto found = files.find(name);
        std::error_code error;
        const uintmax_t size = found == files.end() ? 0 : fs::file_size(found->second, error);
        if (found == files.end() || error)
            break;
        stream.files.push_back(found->second);
        fileStarts.push_back(total);
        total += static_cast<int64_t>(size);
    }
    figures.vobFiles = static_cast<int>(stream.files.size());
    // Each played cell's bytes, cut where one VOB file ends and the next begins.
    std::vector<int64_t> cellOffsets(static_cast<size_t>(chain.cellCount), -1);
    int angleCells = 0;
    for (int32_t i = 0; i < chain.cellCount; i++) {
        const DvdCell &cell = chain.cells[i];
        angleCells = cell.angleBlock && cell.blockMode != DVD_FIRST_IN_BLOCK ? angleCells + 1 : 1;
        figures.angles = std::max(figures.angles, angleCells);
        if (!DvdCellPlaysFirstAngle(cell))
            continue;
        int64_t from = cell.firstSector * DVD_SECTOR_BYTES;
        const int64_t to = (cell.lastSector + 1) * DVD_SECTOR_BYTES;
        if (to > total)
            return TitleError(target, "cell " + std::to_string(i + 1) + " lies past the end of the title set's " +
                                          std::to_string(stream.files.size()) + " VOB files");
        cellOffsets[static_cast<size_t>(i)] = figures.titleBytes;
        figures.titleBytes += to - from;
        for (size_t f = 0; from < to; f++) {
            const int64_t fileEnd = f + 1 < fileStarts.size() ? fileStarts[f + 1] : total;
            if (from >= fileEnd)
                continue;
            const int64_t end = std::min(to, fileEnd);
            stream.pieces.push_back({f, from - fileStarts[f], end - from});
            from = end;
        }
    }
    // Chapters begin where their first played cell does.
    std::vector<int64_t> chapterOffsets;
    for (int32_t i = 0; i < chain.chapterCount; i++) {
        DvdChapterFigures chapter;
        chapter.chapter = chain.chapters[i];
        chapter.playbackMilliseconds = 0;
        int64_t offset = -1;
        for (int32_t c = chapter.chapter.firstCell; c < chapter.chapter.firstCell + chapter.chapter.cells; c++) {
            if (DvdCellPlaysFirstAngle(chain.cells[c]))
                chapter.playbackMilliseconds += DvdTimeMilliseconds(chain.cells[c].playbackTime);
            if (offset < 0)
                offset = cellOffsets[static_cast<size_t>(c)];
        }
        chapterOffsets.push_back(offset);
        figures.chapters.push_back(chapter);
    }
    // The check on the title's first pictures, then the survey of it whole.
    TitleStream checked = stream;
    checked.open = nullptr;
    CheckEvidence evidence;
    int checkResult;
    {
        TitlePipe pipe(checked);
        BitstreamSource source{};
        source.stream = pipe.Start();
        if (!source.stream)
            return TitleError(target, "cannot be read: " + std::string(std::strerror(errno)));
        checkResult = CheckMpegVideoSource(source, &evidence);
    }
    SurveyRecord record;
    {
        TitlePipe pipe(stream);
        BitstreamSource source{};
        source.stream = pipe.Start();
        if (!source.stream)
            return TitleError(target, "cannot be read: " + std::string(std::strerror(errno)));
        SurveyMpegVideoSource(source, record);
        pipe.Join();
    }
    if (stream.error)
        return TitleError(target, "cannot be read at byte " + std::to_string(stream.failedOffset) +
                                      " of the title: " + std::strerror(stream.error));
    record.checkRun = true;
    record.checkResult = checkResult;
    record.checkEvidence = evidence;
    PlaceChapters(figures, chapterOffsets);
    Report report = SurveyedReport(target.name, record);
    report.dvd = std::make_shared<DvdTitleFigures>(std::move(figures));
    return report;
}

std::string ExplainDvdTitleInText(const DvdTitleFigures &figures)
{
    (void)figures;
    return "";
}

nlohmann::ordered_json DvdTitleInJson(const DvdTitleFigures &figures)
{
    (void)figures;
    return nullptr;
}
