// Test fixtures: byte streams written to temporary files, and builders for the
// MPEG video headers the check reads.
#ifndef RAVLO_TESTS_FIXTURE_H
#define RAVLO_TESTS_FIXTURE_H

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// A file holding the given bytes, removed when the object goes.
class TempFile {
public:
    explicit TempFile(const Bytes &data);
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const char *path() const { return path_.c_str(); }

private:
    std::string path_;
};

// A file of size bytes that is a hole up to the tail bytes at its end, where
// the file system allows one; removed when the object goes.
class SparseFile {
public:
    SparseFile(uint64_t size, const Bytes &tail);
    ~SparseFile();
    SparseFile(const SparseFile &) = delete;
    SparseFile &operator=(const SparseFile &) = delete;
    bool made() const { return made_; }
    const char *path() const { return path_.c_str(); }

private:
    std::string path_;
    bool made_ = false;
};

// A stream whose only sequence header and pulldown picture lie past 4 GiB,
// after a hole: a reader that stops or wraps at 2 or 4 GiB misses them.
constexpr uint64_t PAST_FOUR_GIB_SIZE = 5ull << 30;
Bytes PulldownStream();

Bytes Concat(std::initializer_list<Bytes> parts);
Bytes Filler(size_t size, uint8_t value = 0xFF);

// 00 00 01 code, then the payload.
Bytes StartCode(uint8_t code, const Bytes &payload = {});
// A 720x480 sequence header with its eight payload bytes.
Bytes SequenceHeader();
// An extension of the given identifier other than a picture coding one.
Bytes OtherExtension(uint8_t identifier);
// A frame picture coding extension with the given flags and all f_codes 15.
Bytes PictureCodingExtension(bool repeat_first_field, bool progressive_frame, bool top_field_first = true);
// Group-of-pictures and picture header, with a slice after them: what stands
// between two picture coding extensions in a real stream.
Bytes PictureHeaders();

// A whole file and the check's result for it by the rule.
struct ByteCase {
    std::string name;
    Bytes data;
    int expected;
};

// How GoogleTest names a case in its messages.
inline void PrintTo(const ByteCase &c, std::ostream *out)
{
    *out << c.name << " (" << c.data.size() << " bytes)";
}

// Small streams for each way the check decides, with the rule's result.
std::vector<ByteCase> CheckCases();

// Streams whose deciding bytes lie at or across the 1,048,576-byte boundary
// where the reader refills its buffer, and near misses of the codes split by
// it (07 | 00 01 B5 and the like).
std::vector<ByteCase> ChunkBoundaryCases();

// Makes file a fuzz input placed across the chunk boundary: filler that holds
// no start code, then the input, with the boundary after its first k bytes,
// where k is its first two bytes (low byte first) modulo size + 1. Reusing
// file keeps its memory.
void PlaceAcrossChunkBoundary(const uint8_t *data, size_t size, Bytes &file);

// Fuzz seeds that PlaceAcrossChunkBoundary places as the near-miss chunk
// cases are placed.
std::vector<ByteCase> NearMissSplitSeeds();

// Files open in this process (on Windows, the C runtime's descriptors), where
// the system tells; -1 if not.
int OpenFileCount();

// Where the build put the samples and their expected results.
std::filesystem::path SampleDirectory();
// The whole of a file; throws when it cannot be read.
Bytes FileBytes(const std::filesystem::path &path);
std::vector<std::pair<std::string, int>> ExpectedSampleResults();

#ifndef _WIN32
// A FIFO whose writer the test controls, removed when the object goes.
class Fifo {
public:
    Fifo();
    ~Fifo();
    Fifo(const Fifo &) = delete;
    Fifo &operator=(const Fifo &) = delete;
    const char *path() const { return path_.c_str(); }
    // Waits up to milliseconds for done; if it is still not done, opens the
    // writing end and closes it at once, so that a reader waiting for a
    // writer is let go. Returns whether it had to.
    bool ReleasedAfter(const std::function<bool()> &done, int milliseconds) const;

private:
    std::string path_;
};

// Writes until done or the reading end is gone.
void WriteAll(int fd, const Bytes &data);
#endif

#endif
