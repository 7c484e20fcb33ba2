// Mapped chunks on Linux: windows of the file mapped read-only, each
// populated on a thread of its own before it is read, and a SIGBUS handler
// for the pages a cut file no longer has.
#include "mapped_chunks.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

// The window being read on this thread, for the fault.
static thread_local MappedChunks *tMapped = nullptr;
static struct sigaction gPreviousBusAction;
static uintptr_t gPageSize;

// The file systems whose pages a mapping gives as reads do. Not FUSE or
// network file systems, whose reads may fail or wait where a fault is a
// poor way to learn of it.
static bool IsMappableFileSystem(int descriptor)
{
    struct statfs status;
    if (fstatfs(descriptor, &status) != 0)
        return false;
    switch (static_cast<uint32_t>(status.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // F2FS
    case 0x794C7630:  // overlayfs
        return true;
    default:
        return false;
    }
}

// A fault in the window puts zeroed pages from its page to the window's end,
// so that the access, made again on return, reads zeros and the rest of the
// window faults no more; the reader then reports the read as failed. Any
// other SIGBUS, a fault elsewhere or one sent by kill, goes where it went
// before.
static void OnBusFault(int signalNumber, siginfo_t *info, void *context)
{
    MappedChunks *chunks = tMapped;
    const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    const uintptr_t window = reinterpret_cast<uintptr_t>(chunks ? chunks->window : nullptr);
    const bool fault = info->si_code > 0;  // not sent by kill or raise
    if (fault && window && address >= window && address < window + chunks->windowSize) {
        const uintptr_t page = address & ~(gPageSize - 1);
        const size_t rest = window + chunks->windowSize - page;
        if (mmap(reinterpret_cast<void *>(page), rest, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
            MAP_FAILED) {
            // A copy may touch a span's last page first: the first page
            // gone is the least that faulted.
            const int64_t offset = chunks->windowOffset + static_cast<int64_t>(page - window);
            if (!chunks->faulted || offset < chunks->faultOffset)
                chunks->faultOffset = offset;
            chunks->faulted = true;
            return;
        }
    }
    const struct sigaction &previous = gPreviousBusAction;
    if (previous.sa_flags & SA_SIGINFO) {
        previous.sa_sigaction(signalNumber, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signalNumber);
    } else if (fault) {
        // The access faults again on return, and ends the process as it would have.
        signal(SIGBUS, SIG_DFL);
    } else if (previous.sa_handler == SIG_DFL) {
        // Sent: nothing faults again, so it is sent again to end the process.
        signal(SIGBUS, SIG_DFL);
        raise(SIGBUS);
    }
}

static bool InstallBusHandler()
{
    gPageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    struct sigaction action = {};
    action.sa_sigaction = OnBusFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, &gPreviousBusAction) == 0;
}

// The next window, mapped by the reading thread and populated by a thread of
// its own while the window before it is read: a window's page tables cost
// about as much as copying it would, and from a disk its reads then overlap
// the scan. The same thread unmaps the window read before, whose page
// tables' teardown took the reading thread some 15 % of its time. Each
// survey thread's, held here so that a survey allocates none.
struct MappingAhead {
    pthread_t thread;
    pthread_mutex_t lock;
    pthread_cond_t changed;
    void *window;  // null when none is mapped ahead
    int64_t offset;
    int64_t size;
    bool populating;
    // The window read before, unmapped once the next is populated; null
    // when none waits.
    void *spent;
    int64_t spentSize;
    bool quit;
};
static thread_local MappingAhead tAhead;

static void *PopulateWindows(void *argument)
{
    MappingAhead &ahead = *static_cast<MappingAhead *>(argument);
    pthread_mutex_lock(&ahead.lock);
    for (;;) {
        while (!ahead.populating && !ahead.quit)
            pthread_cond_wait(&ahead.changed, &ahead.lock);
        if (ahead.quit)
            break;
        void *window = ahead.window;
        const size_t size = static_cast<size_t>(ahead.size);
        void *spent = ahead.spent;
        const size_t spentSize = static_cast<size_t>(ahead.spentSize);
        pthread_mutex_unlock(&ahead.lock);
        // The window read before goes first, so that no more than two hold
        // pages at once.
        if (spent)
            munmap(spent, spentSize);
        // A page the file no longer has fails the populate, not the thread:
        // the reading thread's touch faults as it would have.
        madvise(window, size, MADV_POPULATE_READ);
        pthread_mutex_lock(&ahead.lock);
        ahead.spent = nullptr;
        ahead.populating = false;
        pthread_cond_broadcast(&ahead.changed);
    }
    pthread_mutex_unlock(&ahead.lock);
    return nullptr;
}

static bool StartMappingAhead(MappingAhead &ahead)
{
    ahead.window = ahead.spent = nullptr;
    ahead.populating = ahead.quit = false;
    pthread_mutex_init(&ahead.lock, nullptr);
    pthread_cond_init(&ahead.changed, nullptr);
    if (pthread_create(&ahead.thread, nullptr, PopulateWindows, &ahead) == 0)
        return true;
    pthread_cond_destroy(&ahead.changed);
    pthread_mutex_destroy(&ahead.lock);
    return false;
}

// Waits for the window ahead to be populated, and takes it: null when none
// was mapped ahead.
static void *TakeWindowAhead(MappingAhead &ahead, int64_t &offset, int64_t &size)
{
    pthread_mutex_lock(&ahead.lock);
    while (ahead.populating)
        pthread_cond_wait(&ahead.changed, &ahead.lock);
    void *window = ahead.window;
    offset = ahead.offset;
    size = ahead.size;
    ahead.window = nullptr;
    pthread_mutex_unlock(&ahead.lock);
    return window;
}

static void StopMappingAhead(MappingAhead &ahead)
{
    int64_t offset, size;
    if (void *window = TakeWindowAhead(ahead, offset, size))
        munmap(window, static_cast<size_t>(size));
    pthread_mutex_lock(&ahead.lock);
    ahead.quit = true;
    pthread_cond_broadcast(&ahead.changed);
    pthread_mutex_unlock(&ahead.lock);
    pthread_join(ahead.thread, nullptr);
    pthread_cond_destroy(&ahead.changed);
    pthread_mutex_destroy(&ahead.lock);
}

// Windows of whole chunks a file must hold past the first chunk to be
// mapped: a smaller file is read in less time than the mapping and the
// thread would take to set up.
constexpr int64_t LEAST_MAPPED_WINDOWS = 3;

bool BeginMappedChunks(MappedChunks &chunks, const Bitstream *reader, int64_t offset)
{
    static const bool handled = InstallBusHandler();
    struct stat status;
    if (!handled || !reader->hasDescriptor || fstat(reader->descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
        !IsMappableFileSystem(reader->descriptor))
        return false;
    const int64_t end = status.st_size / BITSTREAM_BUFFER_SIZE * BITSTREAM_BUFFER_SIZE;
    if (end - offset < LEAST_MAPPED_WINDOWS * MAPPED_WINDOW_BYTES || !StartMappingAhead(tAhead))
        return false;
    chunks = MappedChunks{};
    chunks.end = end;
    chunks.descriptor = reader->descriptor;
    chunks.ahead = &tAhead;
    return true;
}

static int64_t WindowOffsetOf(int64_t offset)
{
    return offset / MAPPED_WINDOW_BYTES * MAPPED_WINDOW_BYTES;
}

static int64_t WindowSizeAt(const MappedChunks &chunks, int64_t offset)
{
    return std::min(MAPPED_WINDOW_BYTES, chunks.end - offset);
}

// Maps the window at offset, if the file has one there, and has it
// populated; the window read before it (spent, of spentSize bytes; null when
// none) is unmapped then by the same thread, off the reading thread's way,
// or here when no window is mapped ahead.
static void MapWindowAhead(MappedChunks &chunks, int64_t offset, const uint8_t *spent, int64_t spentSize)
{
    void *window = MAP_FAILED;
    const int64_t size = offset < chunks.end ? WindowSizeAt(chunks, offset) : 0;
    if (size > 0)
        window = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, chunks.descriptor,
                      static_cast<off_t>(offset));
    if (window == MAP_FAILED) {
        if (spent)
            munmap(const_cast<uint8_t *>(spent), static_cast<size_t>(spentSize));
        return;
    }
    MappingAhead &ahead = *chunks.ahead;
    pthread_mutex_lock(&ahead.lock);
    ahead.window = window;
    ahead.offset = offset;
    ahead.size = size;
    ahead.populating = true;
    ahead.spent = const_cast<uint8_t *>(spent);
    ahead.spentSize = spentSize;
    pthread_cond_broadcast(&ahead.changed);
    pthread_mutex_unlock(&ahead.lock);
}

static void UnmapWindow(MappedChunks &chunks)
{
    if (chunks.window)
        munmap(const_cast<uint8_t *>(chunks.window), static_cast<size_t>(chunks.windowSize));
    chunks.window = nullptr;
    if (tMapped == &chunks)
        tMapped = nullptr;
}

// The window that holds offset: the one mapped ahead, or (the first, or one
// that could not be mapped ahead) mapped and populated now.
static void *MapWindowAt(MappedChunks &chunks, int64_t offset, int64_t &windowOffset, int64_t &windowSize)
{
    void *window = TakeWindowAhead(*chunks.ahead, windowOffset, windowSize);
    if (window && windowOffset == WindowOffsetOf(offset))
        return window;
    if (window)
        munmap(window, static_cast<size_t>(windowSize));
    windowOffset = WindowOffsetOf(offset);
    windowSize = WindowSizeAt(chunks, windowOffset);
    return mmap(nullptr, static_cast<size_t>(windowSize), PROT_READ, MAP_PRIVATE | MAP_POPULATE, chunks.descriptor,
                static_cast<off_t>(windowOffset));
}

static bool StillPopulating(MappingAhead &ahead)
{
    pthread_mutex_lock(&ahead.lock);
    const bool populating = ahead.populating;
    pthread_mutex_unlock(&ahead.lock);
    return populating;
}

// Bytes of the window just read whose page tables the reading thread drops
// at a time while it would otherwise wait.
constexpr int64_t DROPPED_PIECE_BYTES = BITSTREAM_BUFFER_SIZE;

// While the thread ahead still populates the next window, the reading thread
// would only wait for it: it drops the page tables of the window it has read
// meanwhile, a piece at a time, and leaves the rest to the thread ahead.
// MADV_DONTNEED, as the populate does, takes the mmap lock only to read,
// where munmap would wait to write.
static void DropWhilePopulating(const MappedChunks &chunks)
{
    uint8_t *window = const_cast<uint8_t *>(chunks.window);
    for (int64_t at = 0; window && at < chunks.windowSize && StillPopulating(*chunks.ahead); at += DROPPED_PIECE_BYTES)
        madvise(window + at, static_cast<size_t>(std::min(DROPPED_PIECE_BYTES, chunks.windowSize - at)), MADV_DONTNEED);
}

const uint8_t *MapChunk(MappedChunks &chunks, int64_t offset, int &systemError)
{
    if (chunks.window && offset >= chunks.windowOffset && offset < chunks.windowOffset + chunks.windowSize)
        return chunks.window + (offset - chunks.windowOffset);
    DropWhilePopulating(chunks);
    int64_t windowOffset, windowSize;
    void *window = MapWindowAt(chunks, offset, windowOffset, windowSize);
    if (window == MAP_FAILED) {
        systemError = errno;
        UnmapWindow(chunks);
        return nullptr;
    }
    const uint8_t *spent = chunks.window;
    chunks.window = static_cast<const uint8_t *>(window);
    chunks.windowOffset = windowOffset;
    const int64_t spentSize = chunks.windowSize;
    chunks.windowSize = windowSize;
    tMapped = &chunks;
    MapWindowAhead(chunks, windowOffset + windowSize, spent, spentSize);
    return chunks.window + (offset - windowOffset);
}

bool MappedChunksFaulted(const MappedChunks &chunks, int64_t &offset, int &systemError)
{
    if (!chunks.faulted)
        return false;
    offset = chunks.faultOffset;
    systemError = EIO;
    return true;
}

void UnmapChunks(MappedChunks &chunks)
{
    UnmapWindow(chunks);
    if (chunks.ahead)
        StopMappingAhead(*chunks.ahead);
    chunks.ahead = nullptr;
}

bool EndMappedChunks(MappedChunks &chunks, Bitstream *reader, int64_t offset, int &systemError)
{
    UnmapChunks(chunks);
    if (lseek(reader->descriptor, static_cast<off_t>(offset), SEEK_SET) < 0) {
        systemError = errno;
        return false;
    }
    return true;
}
