#include "input/dvd.h"

#include "disc_image.h"
#include "platform/platform.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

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
        error = status ? std::string("not a regular file") : Describe(SystemError(errno));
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
        error = Describe(SystemError(errno, file ? Failed::READ : Failed::OPEN));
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
        error = Describe(SystemError(readError, Failed::READ));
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
    target.error = ToldError(error);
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
        target.name = DvdTitleName(name, i + 1);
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

// The title VOBs of a title set's files (VTS_nn_1.VOB onwards, up to the
// first missing), and their sizes; an error when one of an image's cannot
// be read.
std::string ListTitleVobs(const DvdFiles &files, int titleSet, std::vector<DvdFile> &vobs, std::vector<int64_t> &sizes)
{
    for (int i = 1; i <= MAX_DVD_TITLE_SET_VOBS; i++) {
        char name[16];
        std::snprintf(name, sizeof name, "VTS_%02d_%d.VOB", titleSet, i);
        const auto found = files.find(name);
        if (found != files.end() && !found->second.error.empty())
            return std::string(name) + ": " + found->second.error;
        std::error_code error;
        const DvdFile *file = found == files.end() ? nullptr : &found->second;
        const uintmax_t size = !file             ? 0
                               : file->size >= 0 ? static_cast<uintmax_t>(file->size)
                                                 : fs::file_size(file->path, error);
        if (!file || error)
            break;
        vobs.push_back(*file);
        sizes.push_back(static_cast<int64_t>(size));
    }
    return "";
}

// Reads the title's program chain from its title set's IFO and lays its
// cells out over the title VOBs, its chapters begun; an error when it
// cannot.
std::string LayOutTitle(const Target &target, std::vector<DvdFile> &vobs, DvdTitleFigures &figures)
{
    std::string error;
    const DvdFiles files = ListTitleFolder(target.path, error);
    if (!error.empty())
        return error;
    error = ReadIfoTables(files, TitleSetBase(target.dvdTitleSet), [&](const uint8_t *ifo, int64_t size) {
        return ReadDvdTitleChain(ifo, size, target.dvdTitleInSet, figures.chain);
    });
    std::vector<int64_t> sizes;
    if (error.empty())
        error = ListTitleVobs(files, target.dvdTitleSet, vobs, sizes);
    if (!error.empty())
        return error;
    const int32_t past =
        LayOutDvdTitle(figures.chain, sizes.data(), static_cast<int32_t>(sizes.size()), figures.layout);
    if (past >= 0)
        return "cell " + std::to_string(past + 1) + " lies past the end of the title set's " +
               std::to_string(vobs.size()) + (vobs.size() == 1 ? " VOB file" : " VOB files");
    BeginDvdChapters(figures);
    return "";
}

// The VOB files a title's stream reads, one open at a time.
struct VobReader {
    explicit VobReader(const std::vector<DvdFile> &files) : files(files) {}
    VobReader(const VobReader &) = delete;
    VobReader &operator=(const VobReader &) = delete;

    const std::vector<DvdFile> &files;
    std::FILE *open = nullptr;
    int32_t openFile = -1;
    int64_t at = -1;  // where the open file stands; -1: not known

    ~VobReader()
    {
        if (open)
            std::fclose(open);
    }
};

// A DvdVobSource's read: at the offset in the VOB file, or in its image for
// a file of an image.
int32_t ReadVobBytes(void *context, int32_t file, int64_t offset, uint8_t *bytes, int32_t size)
{
    VobReader &reader = *static_cast<VobReader *>(context);
    const DvdFile &vob = reader.files[static_cast<size_t>(file)];
    if (reader.openFile != file) {
        if (reader.open)
            std::fclose(reader.open);
        reader.open = OpenForReading(vob.path);
        reader.openFile = reader.open ? file : -1;
        reader.at = -1;
    }
    const int64_t from = vob.offset + offset;
    if (!reader.open || (from != reader.at && !SeekTo(reader.open, from))) {
        reader.at = -1;
        return -1;
    }
    const size_t got = std::fread(bytes, 1, static_cast<size_t>(size), reader.open);
    reader.at = from + static_cast<int64_t>(got);
    return got == 0 && std::ferror(reader.open) ? -1 : static_cast<int32_t>(got);
}

// A title's stream as the survey reads it, its bytes told to a copy.
struct CopiedTitleStream {
    DvdTitleStream *stream;
    const DvdStreamCopy *copy;  // none: not copied
};

int32_t ReadCopiedTitleBytes(void *context, uint8_t *buffer, int32_t size)
{
    const CopiedTitleStream &copied = *static_cast<CopiedTitleStream *>(context);
    const int32_t got = ReadDvdTitleBytes(copied.stream, buffer, size);
    if (got > 0 && *copied.copy)
        (*copied.copy)(buffer, static_cast<size_t>(got));
    return got;
}

// Copies what the survey left of the stream, a block at a time.
void CopyRest(CopiedTitleStream &copied)
{
    if (!*copied.copy || copied.stream->systemError)
        return;
    std::vector<uint8_t> block(1 << 20);
    while (ReadCopiedTitleBytes(&copied, block.data(), static_cast<int32_t>(block.size())) > 0) {
    }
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

DvdTitleSurvey SurveyDvdTitle(const Target &target, Bitstream *reader, const SurveyObserver *also,
                              const VerdictOptions &verdict, const DvdStreamCopy &copy)
{
    DvdTitleSurvey survey;
    auto title = std::make_shared<DvdTitle>();
    title->folder = DvdTitleSource(target);
    title->title = target.dvdTitle;
    title->titleSet = target.dvdTitleSet;
    DvdTitleFigures &figures = title->figures;
    std::vector<DvdFile> vobs;
    survey.error = LayOutTitle(target, vobs, figures);
    if (!survey.error.empty())
        return survey;
    // The check on the title's first pictures, for its result, then the
    // survey of it whole (which reads a caller's stream once, unchecked).
    VobReader checkedVobs(vobs), surveyedVobs(vobs);
    DvdTitleStream checked, surveyed;
    BeginDvdTitleStream(checked, figures.chain, figures.layout, {ReadVobBytes, &checkedVobs});
    BeginDvdTitleStream(surveyed, figures.chain, figures.layout, {ReadVobBytes, &surveyedVobs});
    BitstreamSource source{};
    source.read = ReadDvdTitleBytes;
    source.readContext = &checked;
    CheckEvidence evidence;
    const int checkResult = CheckMpegVideoSource(reader, source, &evidence);
    SurveyRecord &record = survey.record;
    CopiedTitleStream copied{&surveyed, &copy};
    source.read = ReadCopiedTitleBytes;
    source.readContext = &copied;
    DvdChapterPlacer placer{&figures, also, 0};
    const SurveyObserver observer{PlaceInDvdChapter, &placer};
    SurveyOptions options{};
    options.verdict = verdict;
    SurveyMpegVideoSource(reader, source, record, figures.chain.chapterCount == 0 && !also ? nullptr : &observer,
                          options);
    CopyRest(copied);
    if (surveyed.systemError || checked.systemError) {
        const DvdTitleStream &failed = surveyed.systemError ? surveyed : checked;
        survey.error = "cannot be read at byte " + std::to_string(failed.failedOffset) +
                       " of the title: " + std::strerror(failed.systemError);
        return survey;
    }
    record.checkRun = true;
    record.checkResult = checkResult;
    record.checkEvidence = evidence;
    ShareDvdChaptersByKind(figures, record);
    survey.figures = std::move(title);
    return survey;
}
