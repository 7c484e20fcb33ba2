#include "input/dvd.h"

#include "disc_image.h"
#include "output/output.h"
#include "output/survey_output.h"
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

std::string Upper(std::string text)
{
    for (char &c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A file of a VIDEO_TS folder: the file itself, or its extent in a disc
// image.
struct DvdFile {
    fs::path path;
    int64_t offset = 0;
    int64_t size = -1;  // -1: the whole file, measured when read
    std::string error;  // why the image's file cannot be read
};

// A folder's files by their names in upper case: discs name them so, copies
// may not.
using DvdFiles = std::map<std::string, DvdFile>;

DvdFiles ListFolder(const fs::path &folder)
{
    DvdFiles files;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        files.emplace(Upper(Utf8Name(it->path().filename())), DvdFile{it->path(), 0, -1, ""});
    return files;
}

bool IsImageName(const std::string &upper)
{
    return upper.size() > 4 && upper.compare(upper.size() - 4, 4, ".ISO") == 0;
}

int32_t ReadImageBytes(void *context, int64_t offset, uint8_t *bytes, int32_t size)
{
    std::FILE *file = static_cast<std::FILE *>(context);
    if (!SeekTo(file, offset))
        return -1;
    const size_t got = std::fread(bytes, 1, static_cast<size_t>(size), file);
    return std::ferror(file) ? -1 : static_cast<int32_t>(got);
}

enum class ImageKind { NotDvd, Dvd, Broken };

// A disc image's VIDEO_TS files: a DVD-Video image's (its root holding
// VIDEO_TS), not a DVD's (not ISO 9660, or no VIDEO_TS: checked as a file),
// or one whose file system cannot be read, and why.
ImageKind ReadImageFolder(const fs::path &path, DvdFiles &files, std::string &error)
{
    std::error_code status;
    const uintmax_t size = fs::file_size(path, status);
    std::FILE *file = status ? nullptr : OpenForReading(path);
    if (!file) {
        error = status ? std::string("not a regular file") : DescribeSystemError(errno);
        return ImageKind::NotDvd;
    }
    const auto image = std::make_unique<DiscImage>();
    image->source = {ReadImageBytes, file, static_cast<int64_t>(size)};
    IsoEntry folder, entry;
    int32_t result = OpenDiscImage(*image);
    const char *in = "the root directory: ";
    if (result == DISC_IMAGE_READ)
        result = FindIsoEntry(*image, image->root, "VIDEO_TS", folder);
    IsoDirectoryWalk walk;
    if (result == DISC_IMAGE_READ && !(result = BeginIsoDirectory(*image, folder, walk)))
        in = "VIDEO_TS: ";
    while (result == DISC_IMAGE_READ && (result = ReadIsoDirectoryEntry(*image, walk, entry)) == DISC_IMAGE_READ) {
        if (entry.directory)
            continue;
        const int32_t inside = CheckIsoExtent(*image, entry);
        files[Upper(std::string(entry.name, static_cast<size_t>(entry.nameLength)))] =
            DvdFile{path, entry.firstSector * ISO_SECTOR_BYTES, entry.bytes,
                    entry.inPieces ? "is not one extent of the image: not read"
                    : inside       ? DescribeDiscImageResult(inside)
                                   : ""};
    }
    std::fclose(file);
    if (result == DISC_IMAGE_END)
        return ImageKind::Dvd;
    if (result == DISC_IMAGE_NOT_ISO || result == DISC_IMAGE_NOT_FOUND || result == DISC_IMAGE_NOT_DIRECTORY)
        return ImageKind::NotDvd;
    error = result == DISC_IMAGE_UDF_ONLY || result == DISC_IMAGE_NO_PRIMARY || result == DISC_IMAGE_BAD_VOLUME
                ? DescribeDiscImageResult(result)
                : in + std::string(DescribeDiscImageResult(result));
    return ImageKind::Broken;
}

// The files of a title target's folder, or of its image's.
DvdFiles ListTitleFolder(const fs::path &path, std::string &error)
{
    std::error_code status;
    if (fs::is_directory(path, status))
        return ListFolder(path);
    DvdFiles files;
    if (ReadImageFolder(path, files, error) == ImageKind::NotDvd && error.empty())
        error = "no longer a DVD-Video image";
    return files;
}

// Reads a whole IFO file, or its extent of an image; an error says why it
// cannot be.
bool ReadIfoFile(const DvdFile &ifo, std::vector<uint8_t> &bytes, std::string &error)
{
    const char *const TOO_LARGE = "larger than an IFO file can be";
    constexpr size_t LIMIT = static_cast<size_t>(MAX_DVD_IFO_BYTES);
    // A file too large is refused by its size, unread.
    std::error_code status;
    const bool extent = ifo.size >= 0;
    const uintmax_t size = extent ? static_cast<uintmax_t>(ifo.size) : fs::file_size(ifo.path, status);
    if (!ifo.error.empty() || (!status && size > LIMIT)) {
        error = ifo.error.empty() ? TOO_LARGE : ifo.error;
        return false;
    }
    std::FILE *file = OpenForReading(ifo.path);
    const bool placed = file && (!extent || SeekTo(file, ifo.offset));
    if (!placed) {
        error = file ? DescribeSystemError(errno, "cannot be read") : DescribeSystemError(errno);
        if (file)
            std::fclose(file);
        return false;
    }
    // In chunks, to a byte past the limit: the file may have grown since
    // (an extent, to its end). Room for the size found, so that a large IFO
    // is not copied as it grows.
    constexpr size_t CHUNK = 64 << 10;
    if (!status)
        bytes.reserve(static_cast<size_t>(size) + CHUNK);
    const size_t end = extent ? static_cast<size_t>(size) : LIMIT + 1;
    size_t got = 0;
    while (got < end) {
        const size_t want = std::min(CHUNK, end - got);
        bytes.resize(got + want);
        const size_t read = std::fread(bytes.data() + got, 1, want, file);
        got += read;
        if (read < want)
            break;
    }
    // An extent cut short: the image is shorter than when it was listed.
    const bool failed = std::ferror(file) || (extent && got != end);
    const int readError = std::ferror(file) ? errno : EIO;
    std::fclose(file);
    bytes.resize(got);
    if (failed)
        error = DescribeSystemError(readError, "cannot be read");
    else if (got > LIMIT)
        error = TOO_LARGE;
    return error.empty();
}

// Reads base.IFO of a folder with read, or its copy base.BUP when the IFO
// cannot be read or read. Returns an error, empty when one was read.
std::string ReadIfoTables(const DvdFiles &files, const std::string &base,
                          const std::function<int32_t(const uint8_t *, int64_t)> &read)
{
    std::string first;
    for (const char *extension : {".IFO", ".BUP"}) {
        const auto found = files.find(base + extension);
        std::error_code status;
        // Never opened unless a regular file (or an image's): a FIFO would
        // wait for a writer.
        const bool regular =
            found != files.end() && (found->second.size >= 0 || fs::is_regular_file(found->second.path, status));
        std::string error = found == files.end() ? std::string("not found")
                            : !regular           ? std::string("not a regular file")
                                                 : std::string();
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

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Whether an upper-case name is a title set's VTS_nn_m.VOB, .IFO or .BUP,
// nn and m digits: "VTS_+1_0.IFO" is some other file.
bool IsTitleSetFileName(const std::string &upper)
{
    return upper.size() == 12 && upper.compare(0, 4, "VTS_") == 0 && IsDigit(upper[4]) && IsDigit(upper[5]) &&
           upper[6] == '_' && IsDigit(upper[7]) &&
           (upper.compare(8, 4, ".VOB") == 0 || upper.compare(8, 4, ".IFO") == 0 || upper.compare(8, 4, ".BUP") == 0);
}

// The title set a VTS_nn_0.IFO or .BUP name names, or 0.
int TitleSetOfName(const std::string &upper)
{
    if (!IsTitleSetFileName(upper) || upper[7] != '0' || upper.compare(8, 4, ".VOB") == 0)
        return 0;
    return (upper[4] - '0') * 10 + (upper[5] - '0');
}

bool IsVideoManagerName(const std::string &upper)
{
    return upper == "VIDEO_TS.IFO" || upper == "VIDEO_TS.BUP";
}

void AddError(const std::string &name, const std::string &error, const std::function<void(Target &&)> &add)
{
    Target target;
    target.name = name;
    target.error = error;
    add(std::move(target));
}

// Adds the targets of a folder's titles (source: the folder, or its disc
// image): all, or those of one title set.
void AddFolderTitles(const std::string &name, const DvdFiles &files, const fs::path &source, int onlySet,
                     const std::function<void(Target &&)> &add)
{
    DvdTitleTable table;
    const std::string error = ReadIfoTables(
        files, "VIDEO_TS", [&](const uint8_t *ifo, int64_t size) { return ReadDvdTitleTable(ifo, size, table); });
    if (!error.empty()) {
        AddError(name, error, add);
        return;
    }
    bool any = false;
    for (int i = 0; i < table.titleCount; i++) {
        const DvdTitleEntry &entry = table.titles[i];
        if (onlySet && entry.titleSet != onlySet)
            continue;
        any = true;
        Target target;
        target.name = name + ": title " + std::to_string(i + 1);
        target.path = source;
        target.dvdTitle = i + 1;
        target.dvdTitleSet = entry.titleSet;
        target.dvdTitleInSet = entry.titleInSet;
        add(std::move(target));
    }
    // A title set the disc does not play still gets its record.
    if (!any)
        AddError(name, "VIDEO_TS.IFO lists no title of title set " + std::to_string(onlySet), add);
}

// Its IFO, or the copy that stands in for it when the IFO is lost.
bool HoldsVideoManager(const fs::path &folder)
{
    const auto files = ListFolder(folder);
    return files.count("VIDEO_TS.IFO") > 0 || files.count("VIDEO_TS.BUP") > 0;
}

// Adds a DVD-Video image's titles, or its error, and returns true; false for
// an image of another disc, checked as a file.
bool AddImageTitles(const std::string &name, const fs::path &image, const std::function<void(Target &&)> &add)
{
    DvdFiles files;
    std::string error;
    const ImageKind kind = ReadImageFolder(image, files, error);
    if (kind == ImageKind::Dvd)
        AddFolderTitles(name, files, image, 0, add);
    if (kind == ImageKind::Broken)
        AddError(name, error, add);
    return kind != ImageKind::NotDvd;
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
    int64_t offset;  // in the file's path: the image's, for a file of an image
    int64_t length;
};

struct TitleLayout {
    std::vector<DvdFile> files;
    std::vector<TitlePiece> pieces;
};

// A title's stream, read piece by piece through a read-callback source.
struct TitleStream {
    explicit TitleStream(const TitleLayout &layout) : files(layout.files), pieces(layout.pieces) {}
    TitleStream(const TitleStream &) = delete;
    TitleStream &operator=(const TitleStream &) = delete;

    const std::vector<DvdFile> &files;
    const std::vector<TitlePiece> &pieces;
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

// Reads the next bytes of the title: the count, 0 at its end, -1 on an error
// (errno set). The read-callback source's shape.
int32_t ReadTitleBytes(void *context, uint8_t *buffer, int32_t size)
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
                stream.open = OpenForReading(stream.files[piece.file].path);
                stream.openFile = stream.open ? piece.file : SIZE_MAX;
            }
            if (!stream.open || !SeekTo(stream.open, piece.offset + stream.pieceDone))
                break;
        }
        const size_t want = static_cast<size_t>(std::min<int64_t>(size, piece.length - stream.pieceDone));
        const size_t got = std::fread(buffer, 1, want, stream.open);
        if (got == 0) {
            // A file shorter than when it was measured is an error too.
            if (!std::ferror(stream.open))
                errno = EIO;
            break;
        }
        stream.pieceDone += static_cast<int64_t>(got);
        stream.delivered += static_cast<int64_t>(got);
        return static_cast<int32_t>(got);
    }
    if (stream.piece == stream.pieces.size())
        return 0;
    stream.error = errno ? errno : EIO;
    stream.failedOffset = stream.delivered;
    return -1;
}

// Places each picture in the chapter whose cells its offset in the title
// stream lies in.
struct ChapterPlacer {
    DvdTitleFigures &figures;
    const std::vector<int64_t> &chapterOffsets;  // where each chapter's played cells begin
    const SurveyObserver *also;                  // the caller's, or null
    size_t chapter = 0;
};

void PlaceInChapter(void *context, const SurveyPicture &picture)
{
    ChapterPlacer &placer = *static_cast<ChapterPlacer *>(context);
    if (placer.also)
        placer.also->picture(placer.also->context, picture);
    if (placer.figures.chapters.empty())
        return;
    const std::vector<int64_t> &offsets = placer.chapterOffsets;
    while (placer.chapter + 1 < offsets.size() && picture.offset >= offsets[placer.chapter + 1])
        placer.chapter++;
    DvdChapterFigures &chapter = placer.figures.chapters[placer.chapter];
    if (chapter.pictures++ == 0) {
        chapter.firstPicture = picture.index;
        chapter.offset = picture.offset;
        chapter.startTicks = picture.startTicks;
    }
    chapter.ticks += picture.ticks;
}

// Each chapter's displayed time by kind: the part of each final segment that
// its pictures, consecutive in coding order, cover. The displayed time
// before a picture is known at each chapter's and each segment's first.
// Past the listed segments the kind is not known: that part is told apart.
void ShareChaptersByKind(DvdTitleFigures &figures, const SurveyRecord &survey)
{
    const int64_t listedEnd = survey.segmentCount ? survey.segments[survey.segmentCount - 1].startTicks +
                                                        survey.segments[survey.segmentCount - 1].ticks
                                                  : 0;
    for (DvdChapterFigures &chapter : figures.chapters) {
        if (chapter.pictures == 0)
            continue;
        const int64_t from = chapter.startTicks, to = chapter.startTicks + chapter.ticks;
        for (int i = 0; i < survey.segmentCount; i++) {
            const SurveySegment &segment = survey.segments[i];
            const int64_t covered =
                std::min(to, segment.startTicks + segment.ticks) - std::max(from, segment.startTicks);
            if (covered > 0)
                chapter.kindTicks[segment.kind] += covered;
        }
        chapter.unlistedTicks = std::max<int64_t>(0, to - std::max(from, listedEnd));
    }
}

std::string DvdTitleSummary(const DvdTitleFigures &figures);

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
            AddFolderTitles(name, ListFolder(path), path, 0, add);
            return true;
        }
        const auto files = ListFolder(path);
        const auto inner = files.find("VIDEO_TS");
        if (inner != files.end() && fs::is_directory(inner->second.path, error) &&
            HoldsVideoManager(inner->second.path)) {
            AddFolderTitles(name, ListFolder(inner->second.path), inner->second.path, 0, add);
            return true;
        }
        return false;
    }
    if (!fs::is_regular_file(status))
        return false;
    const std::string file = Upper(Utf8Name(path.filename()));
    if (IsImageName(file))
        return AddImageTitles(name, path, add);
    const int set = TitleSetOfName(file);
    if (!set && !IsVideoManagerName(file))
        return false;
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    AddFolderTitles(name, ListFolder(folder), folder, set, add);
    return true;
}

bool TakeWalkedDvdFile(const Target &file, DvdWalk &walk, const std::function<void(Target &&)> &add)
{
    const std::string upper = Upper(Utf8Name(file.path.filename()));
    if (IsImageName(upper))
        return AddImageTitles(file.name, file.path, add);
    const bool own = IsVideoManagerName(upper) || upper == "VIDEO_TS.VOB" || IsTitleSetFileName(upper);
    if (!own)
        return false;
    // The walk lists a folder's files one after another, sorted: the folder
    // seen last is the only one to remember.
    const fs::path folder = file.path.parent_path();
    if (folder == walk.folder)
        return walk.isDvd;
    walk.folder = folder;
    walk.isDvd = HoldsVideoManager(folder);
    if (walk.isDvd)
        AddFolderTitles(FolderName(file.name), ListFolder(folder), folder, 0, add);
    return walk.isDvd;
}

Report SurveyDvdTitle(const Target &target, Bitstream *reader, const SurveyObserver *also)
{
    DvdTitleFigures figures;
    figures.folder = target.name.substr(0, target.name.rfind(": title "));
    figures.title = target.dvdTitle;
    figures.titleSet = target.dvdTitleSet;
    std::string listError;
    const DvdFiles files = ListTitleFolder(target.path, listError);
    if (!listError.empty())
        return ErrorReport(target.name, listError);
    const std::string ifoError =
        ReadIfoTables(files, TitleSetBase(target.dvdTitleSet), [&](const uint8_t *ifo, int64_t size) {
            return ReadDvdTitleChain(ifo, size, target.dvdTitleInSet, figures.chain);
        });
    if (!ifoError.empty())
        return ErrorReport(target.name, ifoError);
    const DvdTitleChain &chain = figures.chain;
    // The title VOBs: VTS_nn_1.VOB onwards, one sector address space.
    TitleLayout stream;
    std::vector<int64_t> fileStarts;
    int64_t total = 0;
    for (int i = 1; i <= MAX_DVD_TITLE_SET_VOBS; i++) {
        char name[16];
        std::snprintf(name, sizeof name, "VTS_%02d_%d.VOB", target.dvdTitleSet, i);
        const auto found = files.find(name);
        if (found != files.end() && !found->second.error.empty())
            return ErrorReport(target.name, std::string(name) + ": " + found->second.error);
        std::error_code error;
        const DvdFile *file = found == files.end() ? nullptr : &found->second;
        const uintmax_t size = !file             ? 0
                               : file->size >= 0 ? static_cast<uintmax_t>(file->size)
                                                 : fs::file_size(file->path, error);
        if (!file || error)
            break;
        stream.files.push_back(*file);
        fileStarts.push_back(total);
        total += static_cast<int64_t>(size);
    }
    figures.vobFiles = static_cast<int>(stream.files.size());
    // Each played cell's bytes, cut where one VOB file ends and the next begins.
    std::vector<int64_t> cellOffsets(static_cast<size_t>(chain.cellCount));
    int angleCells = 0;
    for (int32_t i = 0; i < chain.cellCount; i++) {
        const DvdCell &cell = chain.cells[i];
        angleCells = cell.angleBlock && cell.blockMode != DVD_FIRST_IN_BLOCK ? angleCells + 1 : 1;
        figures.angles = std::max(figures.angles, angleCells);
        // Where the cell begins in the title's stream, or would, played.
        cellOffsets[static_cast<size_t>(i)] = figures.titleBytes;
        if (!DvdCellPlaysFirstAngle(cell))
            continue;
        int64_t from = cell.firstSector * DVD_SECTOR_BYTES;
        const int64_t to = (cell.lastSector + 1) * DVD_SECTOR_BYTES;
        if (to > total)
            return ErrorReport(target.name, "cell " + std::to_string(i + 1) + " lies past the end of the title set's " +
                                                std::to_string(stream.files.size()) +
                                                (stream.files.size() == 1 ? " VOB file" : " VOB files"));
        figures.titleBytes += to - from;
        for (size_t f = 0; from < to; f++) {
            const int64_t fileEnd = f + 1 < fileStarts.size() ? fileStarts[f + 1] : total;
            if (from >= fileEnd)
                continue;
            const int64_t end = std::min(to, fileEnd);
            stream.pieces.push_back({f, stream.files[f].offset + from - fileStarts[f], end - from});
            from = end;
        }
    }
    // Chapters begin where their first played cell does.
    std::vector<int64_t> chapterOffsets;
    for (int32_t i = 0; i < chain.chapterCount; i++) {
        DvdChapterFigures chapter;
        chapter.chapter = chain.chapters[i];
        chapter.playbackMilliseconds = 0;
        for (int32_t c = chapter.chapter.firstCell; c < chapter.chapter.firstCell + chapter.chapter.cells; c++)
            if (DvdCellPlaysFirstAngle(chain.cells[c]))
                chapter.playbackMilliseconds += DvdTimeMilliseconds(chain.cells[c].playbackTime);
        chapterOffsets.push_back(cellOffsets[static_cast<size_t>(chapter.chapter.firstCell)]);
        figures.chapters.push_back(chapter);
    }
    // The check on the title's first pictures, for its result, then the
    // survey of it whole (which reads a caller's stream once, unchecked).
    TitleStream checked(stream), surveyed(stream);
    BitstreamSource source{};
    source.read = ReadTitleBytes;
    source.readContext = &checked;
    CheckEvidence evidence;
    const int checkResult = CheckMpegVideoSource(reader, source, &evidence);
    SurveyRecord record;
    source.readContext = &surveyed;
    ChapterPlacer placer{figures, chapterOffsets, also};
    const SurveyObserver observer{PlaceInChapter, &placer};
    SurveyMpegVideoSource(reader, source, record, figures.chapters.empty() && !also ? nullptr : &observer);
    if (surveyed.error || checked.error) {
        const TitleStream &failed = surveyed.error ? surveyed : checked;
        return ErrorReport(target.name, "cannot be read at byte " + std::to_string(failed.failedOffset) +
                                            " of the title: " + std::strerror(failed.error));
    }
    record.checkRun = true;
    record.checkResult = checkResult;
    record.checkEvidence = evidence;
    ShareChaptersByKind(figures, record);
    Report report = SurveyedReport(target.name, record);
    if (report.error.empty())
        report.meaning += DvdTitleSummary(figures);
    report.dvd = std::make_shared<DvdTitleFigures>(std::move(figures));
    return report;
}

namespace {

int64_t MillisecondTicks(int64_t milliseconds)
{
    return milliseconds * (DISPLAY_TICKS_PER_SECOND / 1000);
}

double ShareOf(int64_t part, int64_t whole)
{
    return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

std::string ChapterShares(const DvdChapterFigures &chapter)
{
    std::string text;
    for (int kind = 0; kind < PICTURE_KIND_COUNT; kind++)
        if (chapter.kindTicks[kind])
            text += std::string(text.empty() ? "" : ", ") + PictureKindName(kind) + " " +
                    Percent(ShareOf(chapter.kindTicks[kind], chapter.ticks)) + " %";
    if (chapter.unlistedTicks)
        text += std::string(text.empty() ? "" : ", ") + "in segments not listed " +
                Percent(ShareOf(chapter.unlistedTicks, chapter.ticks)) + " %";
    return text;
}

std::string DvdTitleSummary(const DvdTitleFigures &figures)
{
    const DvdTitleChain &chain = figures.chain;
    std::string text = "; title set " + std::to_string(figures.titleSet) + ", " + Grouped(chain.chapterCount) +
                       (chain.chapterCount == 1 ? " chapter, " : " chapters, ") +
                       Clock(MillisecondTicks(DvdTimeMilliseconds(chain.playbackTime)));
    if (figures.angles > 1)
        text += ", " + std::to_string(figures.angles) + " angles: the first surveyed";
    return text;
}

}  // namespace

std::string ExplainDvdTitleInText(const DvdTitleFigures &figures)
{
    const DvdTitleChain &chain = figures.chain;
    std::string text = "  title " + std::to_string(figures.title) + " of " + figures.folder + ": title set " +
                       std::to_string(figures.titleSet) + ", its title " + std::to_string(chain.titleInSet) +
                       ", program chain " + std::to_string(chain.programChain) + " (" + Grouped(chain.programs) +
                       " programs, " + Grouped(chain.cellCount) + " cells, " +
                       Clock(MillisecondTicks(DvdTimeMilliseconds(chain.playbackTime))) + " in the IFO); " +
                       Grouped(figures.titleBytes) + " bytes of " + std::to_string(figures.vobFiles) +
                       (figures.vobFiles == 1 ? " VOB file" : " VOB files") + " played";
    if (chain.chaptersElsewhere)
        text += "; " + Grouped(chain.chaptersElsewhere) + " chapters in other program chains not followed";
    if (figures.angles > 1)
        text += "; " + Grouped(chain.angleBlocks) + " angle blocks of up to " + std::to_string(figures.angles) +
                " angles: the first surveyed";
    text += "\n";
    for (const DvdChapterFigures &chapter : figures.chapters) {
        const DvdChapter &c = chapter.chapter;
        text += "  chapter " + std::to_string(&chapter - figures.chapters.data() + 1) + ": program " +
                std::to_string(c.program) + ", cells " + std::to_string(c.firstCell + 1) + "-" +
                std::to_string(c.firstCell + c.cells) + ", " + Clock(MillisecondTicks(chapter.playbackMilliseconds)) +
                " in the IFO; " + Grouped(chapter.pictures) + " pictures";
        if (chapter.pictures)
            text += " from picture " + Grouped(chapter.firstPicture) + " at byte " + std::to_string(chapter.offset) +
                    ", from " + Clock(chapter.startTicks) + " for " + Clock(chapter.ticks) + ": " +
                    ChapterShares(chapter);
        text += "\n";
    }
    for (int32_t i = 0; i < chain.cellCount; i++) {
        const DvdCell &cell = chain.cells[i];
        text += "  cell " + std::to_string(i + 1) + ": sectors " + std::to_string(cell.firstSector) + "-" +
                std::to_string(cell.lastSector) + ", " +
                Clock(MillisecondTicks(DvdTimeMilliseconds(cell.playbackTime))) + ", VOB " +
                std::to_string(cell.vobId) + " cell " + std::to_string(cell.cellId) +
                (DvdCellPlaysFirstAngle(cell) ? "" : ": another angle, not surveyed") + "\n";
    }
    return text;
}

nlohmann::ordered_json DvdTitleInJson(const DvdTitleFigures &figures)
{
    const DvdTitleChain &chain = figures.chain;
    nlohmann::ordered_json record;
    record["folder"] = figures.folder;
    record["title"] = figures.title;
    record["title_set"] = figures.titleSet;
    record["title_in_set"] = chain.titleInSet;
    record["program_chain"] = chain.programChain;
    record["programs"] = chain.programs;
    record["playback_seconds"] = static_cast<double>(DvdTimeMilliseconds(chain.playbackTime)) / 1000;
    record["angles"] = figures.angles;
    record["other_angles"] = figures.angles > 1;
    record["chapters_elsewhere"] = chain.chaptersElsewhere;
    record["vob_files"] = figures.vobFiles;
    record["title_bytes"] = figures.titleBytes;
    record["chapters"] = nlohmann::ordered_json::array();
    for (const DvdChapterFigures &chapter : figures.chapters) {
        nlohmann::ordered_json shares;
        for (int kind = 0; kind < PICTURE_KIND_COUNT; kind++)
            shares[PictureKindName(kind)] = ShareOf(chapter.kindTicks[kind], chapter.ticks);
        const bool any = chapter.pictures > 0;
        record["chapters"].push_back(
            {{"program", chapter.chapter.program},
             {"first_cell", chapter.chapter.firstCell + 1},
             {"cells", chapter.chapter.cells},
             {"playback_seconds", static_cast<double>(chapter.playbackMilliseconds) / 1000},
             {"pictures", chapter.pictures},
             {"first_picture", any ? nlohmann::ordered_json(chapter.firstPicture) : nullptr},
             {"offset", any ? nlohmann::ordered_json(chapter.offset) : nullptr},
             {"start_seconds", static_cast<double>(chapter.startTicks) / DISPLAY_TICKS_PER_SECOND},
             {"duration_seconds", static_cast<double>(chapter.ticks) / DISPLAY_TICKS_PER_SECOND},
             {"shares", shares},
             {"not_listed_share", ShareOf(chapter.unlistedTicks, chapter.ticks)}});
    }
    record["cells"] = nlohmann::ordered_json::array();
    for (int32_t i = 0; i < chain.cellCount; i++) {
        const DvdCell &cell = chain.cells[i];
        record["cells"].push_back(
            {{"first_sector", cell.firstSector},
             {"last_sector", cell.lastSector},
             {"playback_seconds", static_cast<double>(DvdTimeMilliseconds(cell.playbackTime)) / 1000},
             {"vob_id", cell.vobId},
             {"cell_id", cell.cellId},
             {"angle_block", cell.angleBlock},
             {"surveyed", DvdCellPlaysFirstAngle(cell)}});
    }
    return record;
}
