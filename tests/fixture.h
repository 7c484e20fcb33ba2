// Test fixtures: byte streams written to temporary files, and builders for the
// MPEG video headers the check reads.
#ifndef RAVLO_TESTS_FIXTURE_H
#define RAVLO_TESTS_FIXTURE_H

#include <cstdint>
#include <filesystem>
#include <initializer_list>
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

// The reader opened on a file of the given bytes, closed when the object goes.
class OpenedBitstream {
public:
    explicit OpenedBitstream(const Bytes &data);
    ~OpenedBitstream();

private:
    TempFile file_;
};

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

// Number of files this process has open, where the system tells; -1 if not.
int OpenFileCount();

// Where the build put the samples and their expected results.
std::filesystem::path SampleDirectory();
std::vector<std::pair<std::string, int>> ExpectedSampleResults();

#endif
