/*
 * Loads the ravlo library at run time and fills a LoadedLibrary with its check function, file path
 * and version. One of two LoadRavlo bodies is built: the Windows one reads the version from the
 * DLL's resource through FileVersion, the other takes it from the file name. Only a failed load or
 * a missing function returns false; an undetermined version is still success. The library is not
 * unloaded after success, so the function pointer stays usable.
 */
#include "library.h"

#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#include <vector>
#else
#include <dlfcn.h>
#include <link.h>

#include <climits>
#include <cstdlib>
#endif

#ifdef _WIN32

// The FileVersion of the DLL's version resource, as Windows shows it.
static std::string FileVersion(const std::wstring &path)
{
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    std::vector<unsigned char> info(size);
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT length = 0;
    // A zero size stops here before the empty buffer is used; fixed points into info, so it is
    // valid only while info lives.
    if (!size || !GetFileVersionInfoW(path.c_str(), 0, size, info.data()) ||
        !VerQueryValueW(info.data(), L"\\", reinterpret_cast<void **>(&fixed), &length) || !fixed)
        return "unknown (no version resource)";
    return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
           std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionLS));
}

bool LoadRavlo(LoadedLibrary &library, std::string &error)
{
    HMODULE module = LoadLibraryA(RAVLO_LIBRARY_NAME);
    if (!module) {
        error = "cannot load " RAVLO_LIBRARY_NAME " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    library.check =
        reinterpret_cast<CheckFunction>(reinterpret_cast<void *>(GetProcAddress(module, "CheckMpegVideoFormat")));
    if (!library.check) {
        error = RAVLO_LIBRARY_NAME " has no CheckMpegVideoFormat";
        return false;
    }
    std::wstring path(MAX_PATH, L'\0');
    DWORD length;
    // A return equal to the buffer size means the path was cut short, so the buffer doubles, 260
    // to 520, until it fits.
    while ((length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()))) == path.size())
        path.resize(path.size() * 2);
    path.resize(length);
    library.path = std::filesystem::path(path).u8string();
    library.version = FileVersion(path);
    return true;
}

#else

bool LoadRavlo(LoadedLibrary &library, std::string &error)
{
    void *handle = dlopen(RAVLO_LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        error = std::string("cannot load library: ") + dlerror();
        return false;
    }
    library.check = reinterpret_cast<CheckFunction>(dlsym(handle, "CheckMpegVideoFormat"));
    if (!library.check) {
        error = RAVLO_LIBRARY_NAME " has no CheckMpegVideoFormat";
        return false;
    }
    // The real file behind the SONAME link names the version:
    // libravlo.so.1 -> libravlo.so.1.0.0.
    link_map *map = nullptr;
    char real[PATH_MAX];
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map && realpath(map->l_name, real))
        library.path = real;
    else
        library.path = RAVLO_LIBRARY_NAME;
    const std::string::size_type so = library.path.rfind(".so.");
    // Adding 4 skips ".so." itself, so libravlo.so.1.0.0 gives "1.0.0".
    library.version = so == std::string::npos ? "unknown" : library.path.substr(so + 4);
    return true;
}

#endif
