// The names of this process's own descriptors on Linux: /dev and /proc.
#include "run/engine.h"

#include <string>
#include <system_error>
#include <unistd.h>

namespace {

bool UnderThisProcess(const std::string &normal)
{
    // Never destroyed, as the folder below: the pool's threads may still look
    // at names as the process ends.
    static const std::string &self = *new std::string("/proc/" + std::to_string(getpid()));
    for (const std::string &place :
         {std::string("/dev/stdin"), std::string("/dev/stdout"), std::string("/dev/stderr"), std::string("/dev/fd"),
          std::string("/proc/self"), std::string("/proc/thread-self"), self})
        if (normal.compare(0, place.size(), place) == 0 &&
            (normal.size() == place.size() || normal[place.size()] == '/'))
            return true;
    return false;
}

}  // namespace

bool NamesThisProcess(const Target &target)
{
    static const std::string &folder = *new std::string([] {
        std::error_code error;
        return fs::current_path(error).native() + "/";
    }());
    std::string name = target.path.native();
    // At most as many symlinks as the system follows in one name.
    for (int links = 0; links <= 40; links++) {
        if (name.empty() || name[0] != '/')
            name = folder + name;
        // Only a name that spells out /dev/ or /proc/ can be in either.
        const bool spelt = name.find("/dev/") != std::string::npos || name.find("/proc/") != std::string::npos;
        if (spelt && UnderThisProcess(fs::path(name).lexically_normal().native()))
            return true;
        // A walk follows symlinks only to regular files, and its names are
        // many: only a name given is followed.
        std::error_code error;
        const bool notLink = target.walked || (links == 0 && target.seenNotLink);
        const fs::path to = notLink ? fs::path() : fs::read_symlink(name, error);
        if (to.empty())
            return false;
        name = to.is_absolute() ? to.native() : fs::path(name).parent_path().native() + "/" + to.native();
    }
    return false;
}
