/*
 * Builds MPEG video byte streams for tests and puts bytes where a reader can open them: in a
 * temporary file, after a hole, or at a FIFO's path. Small builders each return a new byte vector,
 * and the case tables join these into streams paired with the expected result: -1, 0 or 1. The
 * chunk boundary cases put filler in front so that a chosen byte lands at offset
 * BITSTREAM_BUFFER_SIZE, and one set of near misses feeds both those cases and the fuzz seeds. The
 * file objects own their paths and delete the files when destroyed, so a path must not be used
 * after its object is gone.
 */
#include "fixture.h"

#include "bitstream.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#endif

namespace fs = std::filesystem;

TempFile::TempFile(const Bytes &data)
{
    // Test programs may run side by side: a per-process tag keeps names apart.
    static const unsigned processTag = std::random_device{}();
    // Atomic, so that objects made on several threads at once still get different numbers.
    static std::atomic<int> serial{0};
    path_ = (fs::temp_directory_path() / ("ravlo-test-" + std::to_string(processTag) + "-" + std::to_string(serial++)))
                .string();
    std::ofstream out(path_, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path_);
}

TempFile::~TempFile()
{
    // The overload with an error code does not throw, which matters in a destructor: an exception
    // leaving it would end the test program.
    std::error_code ignored;
    fs::remove(path_, ignored);
}

// size must be at least tail.size(), since the unsigned subtraction below would wrap. For 5 GiB
// and a 57-byte tail the hole ends at 5,368,709,120 - 57 = 5,368,709,063. Failure does not throw:
// made() stays false, so ask it before using the file.
SparseFile::SparseFile(uint64_t size, const Bytes &tail)
    : path_((fs::temp_directory_path() / ("ravlo-test-sparse-" + std::to_string(std::random_device{}()))).string())
{
    {
        // resize_file needs an existing file, and the inner block closes this stream before the
        // file grows.
        std::ofstream create(path_, std::ios::binary | std::ios::trunc);
    }
    std::error_code error;
    fs::resize_file(path_, size - tail.size(), error);
    if (error)
        return;
    // Opening for reading as well keeps the contents; opening for writing alone would truncate the
    // file and lose the hole.
    std::fstream out(path_, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(size - tail.size()));
    out.write(reinterpret_cast<const char *>(tail.data()), static_cast<std::streamsize>(tail.size()));
    out.close();
    // Checked after close, which flushes the buffered tail and marks the stream failed if that
    // goes wrong. The && order matters too: error is read only after file_size has set it.
    made_ = out && fs::file_size(path_, error) == size && !error;
}

SparseFile::~SparseFile()
{
    std::error_code ignored;
    fs::remove(path_, ignored);
}

// 12 + 10 + 26 + 9 = 57 bytes, ending with the extension that carries repeat_first_field.
Bytes PulldownStream()
{
    return Concat({SequenceHeader(), OtherExtension(1), PictureHeaders(), PictureCodingExtension(true, true)});
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes Filler(size_t size, uint8_t value)
{
    return Bytes(size, value);
}

// The payload is copied as it is, so one holding 00 00 01 would add a start code of its own. An
// empty payload leaves the bare four bytes, which the cases for cut files use.
Bytes StartCode(uint8_t code, const Bytes &payload)
{
    return Concat({{0x00, 0x00, 0x01, code}, payload});
}

Bytes SequenceHeader()
{
    // 720x480 (0x2D0, 0x1E0), 4:3, 29.97 Hz, bit_rate_value 0x3FFFF, marker,
    // vbv_buffer_size 112, no quantiser matrices.
    return StartCode(0xB3, {0x2D, 0x01, 0xE0, 0x24, 0xFF, 0xFF, 0xE0, 0x70});
}

// The identifier fills the high four bits, so 1 gives 0x14, and it must stay below 16. Passing 8
// would make this a picture coding extension. The payload ends in two zero bytes, so a start code
// joined on behind it follows a run of four zeros.
Bytes OtherExtension(uint8_t identifier)
{
    return StartCode(0xB5, {static_cast<uint8_t>(identifier << 4 | 0x04), 0x8A, 0x00, 0x01, 0x00, 0x00});
}

// Bytes are counted from 1 after the start code, so byte 4 is at index 7 of the result. With both
// flags true and the default field order it is 0x80 | 0x40 | 0x02 | 0x01 = 0xC3, and byte 5 is
// 0x80. chroma_420_type follows progressive_frame.
Bytes PictureCodingExtension(bool repeat_first_field, bool progressive_frame, bool top_field_first)
{
    // Byte 4: top_field_first, frame_pred_frame_dct, concealment_motion_vectors,
    // q_scale_type, intra_vlc_format, alternate_scan, repeat_first_field,
    // chroma_420_type. Byte 5: progressive_frame, composite_display_flag.
    uint8_t flags = static_cast<uint8_t>((top_field_first ? 0x80 : 0) | 0x40 | (repeat_first_field ? 0x02 : 0) |
                                         (progressive_frame ? 0x01 : 0));
    return StartCode(0xB5, {0x8F, 0xFF, 0xF3, flags, static_cast<uint8_t>(progressive_frame ? 0x80 : 0x00)});
}

Bytes PictureHeaders()
{
    return Concat({StartCode(0xB8, {0x00, 0x08, 0x00, 0x40}), StartCode(0x00, {0x00, 0x0F, 0xFF, 0xF8}),
                   StartCode(0x01, {0x13, 0xF8, 0x7D, 0x29, 0x48, 0x8B})});
}

namespace {

Bytes Pce(bool repeat_first_field, bool progressive_frame)
{
    return PictureCodingExtension(repeat_first_field, progressive_frame);
}

// Progressive pictures without repeated fields, each with its headers.
Bytes UndecidedPictures(int count)
{
    // Such a picture settles nothing: repeat_first_field would give 1 and an interlaced picture 0,
    // so the check goes on to the next. A count of 0 gives no bytes.
    Bytes all;
    for (int i = 0; i < count; i++)
        all = Concat({all, PictureHeaders(), Pce(false, true)});
    return all;
}

// A sequence header with its extensions, as an MPEG-2 stream begins.
Bytes Mpeg2Start()
{
    return Concat({SequenceHeader(), OtherExtension(1), OtherExtension(2)});
}

}  // namespace

// The expected values follow one rule. Without a byte-aligned sequence header the result is -1.
// After one, the first picture coding extension with repeat_first_field gives 1, even if
// interlaced; an interlaced one without it gives 0, as does running out of data or passing twelve
// undecided pictures.
std::vector<ByteCase> CheckCases()
{
    // Cases on either side of a limit belong together. Eleven undecided pictures and then a
    // repeated field give 1, twelve give 0; 6 + 5 pictures with other extensions between them
    // still count as eleven. An extension code starting at the seventh byte after the sequence
    // header code is missed, one at the eighth is found. The header off the byte boundary is 00 00
    // 01 B3 moved by four bits.
    return {
        {"EmptyFile", {}, -1},
        {"NoSequenceHeader", Concat({Filler(100), Pce(true, true)}), -1},
        {"SequenceHeaderOffByteBoundary", {0x00, 0x00, 0x00, 0x1B, 0x30, 0x00, 0x00, 0x1B, 0x50, 0x8F}, -1},
        {"Mpeg1WithoutExtensions", Concat({SequenceHeader(), PictureHeaders(), PictureHeaders()}), 0},
        {"RepeatFirstFieldAfterSequenceExtensions", Concat({Mpeg2Start(), PictureHeaders(), Pce(true, true)}), 1},
        {"InterlacedFirstPicture", Concat({Mpeg2Start(), PictureHeaders(), Pce(false, false), Pce(true, true)}), 0},
        {"RepeatFirstFieldBeatsInterlaced", Concat({Mpeg2Start(), Pce(true, false)}), 1},
        {"RepeatedFieldsInTwelfthPicture", Concat({Mpeg2Start(), UndecidedPictures(11), Pce(true, true)}), 1},
        {"TwelfthUndecidedPictureEndsCheck", Concat({Mpeg2Start(), UndecidedPictures(12), Pce(true, true)}), 0},
        {"OtherExtensionsDoNotCount",
         Concat({Mpeg2Start(), UndecidedPictures(6), OtherExtension(3), OtherExtension(7), OtherExtension(2),
                 UndecidedPictures(5), OtherExtension(1), Pce(true, true)}),
         1},
        {"DataEndsUndecided", Concat({Mpeg2Start(), UndecidedPictures(5)}), 0},
        {"FileEndsWithExtensionCode", Concat({SequenceHeader(), StartCode(0xB5)}), 0},
        {"FileEndsAfterSequenceHeaderCode", StartCode(0xB3), 0},
        {"CutBeforeRepeatFirstField", Concat({SequenceHeader(), StartCode(0xB5, {0x8F, 0xFF, 0xF3})}), 0},
        {"CutBeforeProgressiveFrame", Concat({SequenceHeader(), StartCode(0xB5, {0x8F, 0xFF, 0xF3, 0x41})}), 0},
        {"LaterSequenceHeadersAreScannedOver",
         Concat({SequenceHeader(), PictureHeaders(), Pce(false, true), SequenceHeader(), Pce(true, true)}), 1},
        {"ExtensionCodeInSeventhByteIsMissed",
         Concat({StartCode(0xB3, {0x2D, 0x01, 0xE0, 0x24, 0xFF, 0xFF}), StartCode(0xB5, {0x8F, 0xFF, 0xF3, 0x42})}), 0},
        {"ExtensionCodeInEighthByteIsFound",
         Concat(
             {StartCode(0xB3, {0x2D, 0x01, 0xE0, 0x24, 0xFF, 0xFF, 0xE0}), StartCode(0xB5, {0x8F, 0xFF, 0xF3, 0x42})}),
         1},
        {"Byte4Is42", Concat({SequenceHeader(), StartCode(0xB5, {0x8F, 0xFF, 0xF3, 0x42, 0x80})}), 1},
        {"Byte4Is40Byte5Is00",
         Concat({SequenceHeader(), StartCode(0xB5, {0x8F, 0xFF, 0xF3, 0x40, 0x00}), Pce(true, true)}), 0},
        {"PassedExtensionThenCodeRightAfterByte5",
         Concat({SequenceHeader(), StartCode(0xB5, {0x8F, 0xFF, 0xF3, 0x40, 0x80}), Pce(true, true)}), 1},
        // After an extension that is not a picture coding one the search goes on
        // from its second byte: a code starting there is found.
        {"CodeRightAfterOtherExtensionIdentifier", Concat({SequenceHeader(), StartCode(0xB5, {0x10}), Pce(true, true)}),
         1},
        {"ContainerBytesAroundVideo",
         Concat({StartCode(0xBA, {0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8}),
                 StartCode(0xE0, {0x07, 0xEC, 0x81, 0x80, 0x05}), Mpeg2Start(), PictureHeaders(), Pce(true, true)}),
         1},
    };
}

namespace {

// A stream holding a near miss of a code the check looks for (one byte of the
// code wrong), and the index of the byte that a boundary is placed before.
struct NearMiss {
    // Becomes the test case's name, so it spells out the code, the wrong byte and the split.
    std::string name;
    Bytes data;
    size_t split;
    int expected;
};

// Two codes, three wrong bytes and three splits make 18 streams. The last byte of the code stays
// right, so only a reader that checks all of the 00 00 01 prefix across a refill passes.
std::vector<NearMiss> NearMisses()
{
    std::vector<NearMiss> misses;
    for (uint8_t code : {0xB3, 0xB5}) {
        // No sequence header: -1. A sequence header, then no extension that
        // decides: 0. Found by mistake, either would end with the pulldown
        // picture after it and give 1.
        const Bytes before = code == 0xB5 ? Concat({SequenceHeader(), OtherExtension(1)}) : Bytes{};
        const Bytes pulldown = PictureCodingExtension(true, true), header = SequenceHeader();
        // What follows the missed code: its own payload, as if it were one.
        const Bytes after = code == 0xB5
                                ? Bytes(pulldown.begin() + 4, pulldown.end())
                                : Concat({Bytes(header.begin() + 4, header.end()), OtherExtension(1), pulldown});
        for (size_t wrong = 0; wrong < 3; wrong++) {
            Bytes miss = {0x00, 0x00, 0x01, code};
            miss[wrong] = 0x07;
            // Splits 1 to 3 fall inside the four-byte code. For B5 the 22 bytes in front are
            // added, so the boundary index is 23 to 25.
            for (size_t split = 1; split <= 3; split++)
                misses.push_back({std::string(code == 0xB5 ? "NearMissB5" : "NearMissB3") + "WrongByte" +
                                      std::to_string(wrong) + "SplitAfter" + std::to_string(split),
                                  Concat({before, miss, after}), before.size() + split, code == 0xB5 ? 0 : -1});
        }
    }
    return misses;
}

}  // namespace

// To leave n bytes of a stream before the boundary, the filler in front is cut to chunk - n bytes.
// Where the 22-byte start comes first, its size is taken off as well. The 0xFF filler holds no
// zero byte, so it cannot form a start code.
std::vector<ByteCase> ChunkBoundaryCases()
{
    const size_t chunk = BITSTREAM_BUFFER_SIZE;
    const Bytes start = Concat({SequenceHeader(), OtherExtension(1)});
    const Bytes pulldown = PictureCodingExtension(true, true);
    std::vector<ByteCase> cases;
    for (size_t before = 1; before <= 3; before++)
        cases.push_back({"SequenceHeaderCodeSplitAfter" + std::to_string(before),
                         Concat({Filler(chunk - before), start, PictureHeaders(), pulldown}), 1});
    // Byte 4 of the picture coding extension, with repeat_first_field, is the
    // first byte of the second chunk.
    cases.push_back(
        {"RepeatFirstFieldByteStartsSecondChunk", Concat({start, Filler(chunk - start.size() - 7), pulldown}), 1});
    // The extension start code ends the first chunk; its payload follows.
    cases.push_back({"ExtensionCodeEndsFirstChunk", Concat({start, Filler(chunk - start.size() - 4), pulldown}), 1});
    // The file is exactly one chunk and ends with a deciding extension.
    cases.push_back({"DecidingExtensionEndsFullChunk", Concat({start, Filler(chunk - start.size() - 9), pulldown}), 1});
    // One byte over a chunk: the byte with repeat_first_field is the file's
    // last, alone in the second chunk.
    const Bytes cutAfterFlags(pulldown.begin(), pulldown.end() - 1);
    cases.push_back({"RepeatFirstFieldByteAloneInSecondChunk",
                     Concat({start, Filler(chunk - start.size() - 7), cutAfterFlags}), 1});
    cases.push_back({"ExtensionStartsSecondChunk", Concat({start, Filler(chunk - start.size()), pulldown}), 1});
    for (const NearMiss &miss : NearMisses())
        cases.push_back({miss.name, Concat({Filler(chunk - miss.split), miss.data}), miss.expected});
    return cases;
}

// The remainder runs from 0 to size, so the boundary can fall before the input, after it, or
// between any two of its bytes. Ten bytes starting 05 00 give 5 % 11 = 5, so five lie in the first
// chunk. Inputs under two bytes start the second chunk.
void PlaceAcrossChunkBoundary(const uint8_t *data, size_t size, Bytes &file)
{
    const size_t offset = size >= 2 ? data[0] | data[1] << 8 : 0;
    file.assign(BITSTREAM_BUFFER_SIZE - offset % (size + 1), 0xFF);
    file.insert(file.end(), data, data + size);
}

std::vector<ByteCase> NearMissSplitSeeds()
{
    std::vector<ByteCase> seeds;
    for (const NearMiss &miss : NearMisses()) {
        // The two bytes that place the input count among those before the boundary.
        const size_t before = miss.split + 2;
        // The modulo leaves this value unchanged: before is at most 27, while the seed is 33 bytes
        // long. A split of 23 becomes 25, stored as 19 00.
        seeds.push_back({miss.name,
                         Concat({{static_cast<uint8_t>(before), static_cast<uint8_t>(before >> 8)}, miss.data}),
                         miss.expected});
    }
    return seeds;
}

// On Linux the count includes the descriptor that the directory iterator holds while it reads, so
// compare two counts instead of relying on one number.
int OpenFileCount()
{
#ifdef __linux__
    std::error_code error;
    int count = 0;
    for (fs::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error))
        count++;
    return error ? -1 : count;
#elif defined(_WIN32)
    // The C runtime's open descriptors, every fopen'd stream among them (Wine's
    // GetProcessHandleCount always says 0). msvcrt has at most 2048.
    int count = 0;
    for (int fd = 0; fd < 2048; fd++)
        if (_get_osfhandle(fd) != -1)
            count++;
    return count;
#else
    return -1;
#endif
}

fs::path SampleDirectory()
{
    return fs::path(RAVLO_TEST_DATA_DIR) / "samples";
}

Bytes FileBytes(const fs::path &path)
{
    // Binary mode keeps Windows from translating line ends, which would change the sample bytes.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each line holds a name without spaces and a number; a line lacking either is dropped. Unlike
// FileBytes, a file that cannot be opened gives an empty list and no exception.
std::vector<std::pair<std::string, int>> ExpectedSampleResults()
{
    std::ifstream in(fs::path(RAVLO_TEST_DATA_DIR) / "expected.txt");
    std::vector<std::pair<std::string, int>> results;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string name;
        int result;
        if (fields >> name >> result)
            results.emplace_back(name, result);
    }
    return results;
}

#ifndef _WIN32
// The name depends on the process ID alone, so keep one object at a time: a second would unlink
// the first one's path.
Fifo::Fifo() : path_((fs::temp_directory_path() / ("ravlo-fifo-" + std::to_string(getpid()))).string())
{
    // mkfifo fails if the path exists, so a leftover from an earlier process with the same ID goes
    // first.
    unlink(path_.c_str());
    if (mkfifo(path_.c_str(), 0600) != 0)
        throw std::runtime_error("cannot make " + path_);
}

Fifo::~Fifo()
{
    unlink(path_.c_str());
}

// done is called again after the loop, so once true it must stay true. With 0 milliseconds it is
// asked once, without waiting.
bool Fifo::ReleasedAfter(const std::function<bool()> &done, int milliseconds) const
{
    for (int waited = 0; waited < milliseconds && !done(); waited++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (done())
        return false;
    // Without O_NONBLOCK this open would itself block when no reader is there; with it, the open
    // fails and there is nothing to close. The result is true either way.
    const int release = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
    if (release >= 0)
        close(release);
    return true;
}

// write may take only part of the data, so the loop resumes at the first unwritten byte. An error
// ends it without telling the caller. SIGPIPE must be ignored or handled, or a closed reading end
// kills the process before write can return.
void WriteAll(int fd, const Bytes &data)
{
    for (size_t done = 0; done < data.size();) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}
#endif
