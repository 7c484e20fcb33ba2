#include "platform/platform.h"

#include "bitstream.h"

#include <cerrno>
#include <csignal>

#include <malloc.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string Utf8Name(const fs::path &path)
{
    return path.native();
}

const bool BACKSLASH_IN_NAMES = true;

const ErrorKind UNUSABLE_NAME = ErrorKind::NAME_HOLDS_NUL;

void SetSourcePath(BitstreamSource &source, const fs::path &path)
{
    source.path = path.c_str();
}

bool WriteAll(int descriptor, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(descriptor, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return false;
        done += static_cast<size_t>(written);
    }
    return true;
}

bool IsTerminal(int descriptor)
{
    return isatty(descriptor);
}

bool SameTerminal(int first, int second)
{
    struct stat one, other;
    return fstat(first, &one) == 0 && fstat(second, &other) == 0 && one.st_rdev == other.st_rdev;
}

std::optional<size_t> ErrorTerminalWidth()
{
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return std::nullopt;
}

namespace {

// glibc's malloc, until it has a limit on its arenas, finds the CPUs by
// reading a file under /sys as threads make new ones: at a low limit on open
// files, threads starting together took, for a moment, every descriptor a
// check in this thread needed. The limit is set here, to glibc's own default
// of 8 arenas a CPU, so that nothing is read.
void SetArenaLimit()
{
#ifdef M_ARENA_MAX
    cpu_set_t cpus;
    const int count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    mallopt(M_ARENA_MAX, 8 * count);
#endif
}

}  // namespace

int main(int argc, char **argv)
{
    SetArenaLimit();
    // A reader that goes away is met as EPIPE from write, and the run ends
    // with its own exit status, not by the signal.
    signal(SIGPIPE, SIG_IGN);
    return RunTool(std::vector<std::string>(argv, argv + argc));
}
