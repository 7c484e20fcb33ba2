// Preloaded into ravlo-check by report_page.py: a write to any stream but
// standard output and standard error fails without setting errno, as C lets
// fwrite fail, so that the error the tool reports is seen to be that write's
// and not one an earlier call left in errno.
#include <dlfcn.h>

#include <cstdio>

extern "C" size_t fwrite(const void *data, size_t size, size_t count, std::FILE *stream)
{
    if (stream != stdout && stream != stderr)
        return 0;
    using Fwrite = size_t (*)(const void *, size_t, size_t, std::FILE *);
    static const auto next = reinterpret_cast<Fwrite>(dlsym(RTLD_NEXT, "fwrite"));
    return next(data, size, count, stream);
}
