/*
 * Collects output in a temporary file and swaps it over the real path only at the end. Open, Write
 * and Finish share one error code that keeps the first failure, and the destructor deletes
 * whatever Finish did not rename.
 */
#include "output/partial_file.h"

#include "platform/platform.h"

#include <cerrno>
#include <system_error>

int WriteError()
{
    return errno ? errno : EIO;
}

PartialFile::~PartialFile()
{
    if (file_)
        std::fclose(file_);
    if (!partial_.empty()) {
        std::error_code error;
        std::filesystem::remove(partial_, error);
    }
}

namespace {

std::filesystem::path PartialPath(const std::filesystem::path &path)
{
    std::filesystem::path partial = path;
    return partial += ".tmp";
}

}  // namespace

void RemovePartialFile(const std::filesystem::path &path)
{
    std::error_code error;
    std::filesystem::remove(PartialPath(path), error);
}

int PartialFile::Open()
{
    partial_ = PartialPath(path_);
    file_ = CreateOrEmpty(partial_);
    if (!file_)
        error_ = errno;
    return error_;
}

void PartialFile::Write(const char *data, size_t size)
{
    errno = 0;
    if (!error_ && std::fwrite(data, 1, size, file_) != size)
        error_ = WriteError();
}

int PartialFile::Finish()
{
    if (!file_)
        return error_;
    errno = 0;
    const int closed = std::fclose(file_);
    // fclose ends the stream even when it fails, so the destructor must not see it again.
    file_ = nullptr;
    if (closed != 0 && !error_)
        error_ = WriteError();
    if (!error_)
        error_ = RenameOver(partial_, path_);
    // An empty partial_ tells the destructor that nothing is left to remove.
    if (!error_)
        partial_.clear();
    return error_;
}
