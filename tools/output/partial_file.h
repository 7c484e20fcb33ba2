// The survey's outputs (timecode and frames files) are written beside their
// place and renamed into it when whole, so that one that cannot be finished
// leaves none.
#ifndef RAVLO_TOOLS_PARTIAL_FILE_H
#define RAVLO_TOOLS_PARTIAL_FILE_H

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

#endif
