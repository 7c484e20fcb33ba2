// The survey's outputs (timecode and frames files) are written beside their
// place and renamed into it when whole, so that one that cannot be finished
// leaves none.
#ifndef RAVLO_TOOLS_PARTIAL_FILE_H
#define RAVLO_TOOLS_PARTIAL_FILE_H

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>

// The errno of a failed write or close, which may not set one.
int WriteError();

// PATH written as PATH.tmp, renamed to PATH by Finish; removed unless
// finished.
class PartialFile {
public:
    explicit PartialFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~PartialFile();
    PartialFile(const PartialFile &) = delete;
    PartialFile &operator=(const PartialFile &) = delete;
    // 0, or the errno of the failure.
    int Open();
    // Writes after the first failure do nothing.
    void Write(const char *data, size_t size);
    // Closes and renames the file in place of any before it: 0, or the errno
    // of the first failure since Open.
    int Finish();

private:
    std::filesystem::path path_, partial_;
    std::FILE *file_ = nullptr;
    int error_ = 0;
};

// Removes what a PartialFile of path left when its writer was cut short (a
// worker process ended, a thread left behind at its time limit): PATH.tmp.
void RemovePartialFile(const std::filesystem::path &path);

// Reads back the count records of T that a spill file holds, BLOCK at a
// time, handing each to take until it returns false: 0, or the errno of a
// failed read.
template <class T, size_t BLOCK, class Take> int ReadSpilled(std::FILE *file, int64_t count, Take take)
{
    T records[BLOCK];
    for (int64_t left = count; left > 0;) {
        const size_t got =
            std::fread(records, sizeof records[0], static_cast<size_t>(std::min<int64_t>(left, BLOCK)), file);
        if (got == 0)
            break;
        for (size_t i = 0; i < got; i++)
            if (!take(records[i]))
                return 0;
        left -= static_cast<int64_t>(got);
    }
    return std::ferror(file) ? (errno ? errno : EIO) : 0;
}

#endif
