/*
 * Turns the kernel's text files and limits into byte counts, then into a thread count. The cgroup
 * figure comes from matching the mount points in mountinfo with the process's own groups and
 * walking up the directories. usableMemory compares it, less what the process already holds, with
 * the physical memory and the address-space limit, and keeps the smallest along with its name.
 * fitWorkerThreads takes such a figure from its caller and changes process-wide settings of malloc
 * and the toolkit. UINTMAX_MAX stands for "no limit" in the limit readers.
 */
#include "MemoryBudget.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include <itkMultiThreaderBase.h>

#include "../base/TextWords.h"

namespace fs = std::filesystem;

namespace {
std::string readFirstLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  // A file that cannot be opened gives an empty string, which cgroupLimit passes over as no limit.
  return trimmed(line);
}

// The smallest memory limit on the cgroup at `relative` under `mount` and on
// its ancestors, read from `limitFile`; "max" and absurd values mean none.
std::uintmax_t cgroupLimit(const fs::path& mount, const std::string& relative,
                           const char* limitFile) {
  std::uintmax_t limit = std::numeric_limits<std::uintmax_t>::max();
  // relative_path drops the leading slash: joining an absolute path with / would replace the mount
  // instead of extending it.
  fs::path directory = mount / fs::path(relative).relative_path();
  std::error_code error;
  if (!fs::is_directory(directory, error)) {
    directory = mount; // a cgroup namespace shows only its own root
  }
  // With mount /m and relative /a/b this reads /m/a/b, /m/a and /m, then stops.
  for (;;) {
    const std::string value = readFirstLine(directory / limitFile);
    // The digit test keeps "max" away from strtoull, which would return 0 for it and so a limit of
    // no memory.
    if (!value.empty() && std::isdigit(static_cast<unsigned char>(value.front()))) {
      limit = std::min<std::uintmax_t>(limit, std::strtoull(value.c_str(), nullptr, 10));
    }
    if (directory == mount || !directory.has_parent_path() ||
        directory.parent_path() == directory) {
      break;
    }
    directory = directory.parent_path();
  }
  return limit;
}

std::uintmax_t cgroupMemoryLimit() {
  std::uintmax_t limit = std::numeric_limits<std::uintmax_t>::max();
  // Mount points: "... <mount point> ... - <type> <source> <options>".
  std::string v2Mount;
  std::string v1Mount;
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    const auto fields = words(line);
    // The number of optional fields before the dash varies, so type and options are counted from
    // it. Without a dash the distance to the end is 0 and the line is skipped.
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 5 || fields.end() - dash < 4) {
      continue;
    }
    const std::string& type = dash[1];
    // The added commas let ",memory," match a whole option, also at either end of the list.
    const std::string options = "," + dash[3] + ",";
    if (type == "cgroup2" && v2Mount.empty()) {
      v2Mount = fields[4];
    } else if (type == "cgroup" && options.find(",memory,") != std::string::npos &&
               v1Mount.empty()) {
      v1Mount = fields[4];
    }
  }
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
      continue;
    }
    // "0::/a" gives ",,", the v2 entry, and path "/a"; "4:cpu,memory:/a" gives ",cpu,memory,".
    const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    const std::string path = line.substr(second + 1);
    if (controllers == ",," && !v2Mount.empty()) {
      limit = std::min(limit, cgroupLimit(v2Mount, path, "memory.max"));
    } else if (controllers.find(",memory,") != std::string::npos && !v1Mount.empty()) {
      limit = std::min(limit, cgroupLimit(v1Mount, path, "memory.limit_in_bytes"));
    }
  }
  return limit;
}

// What the process holds: its address space and its resident set, in bytes.
struct ProcessMemory {
  std::uintmax_t addressSpace = 0;
  std::uintmax_t resident = 0;
};

ProcessMemory processMemory() {
  std::ifstream statm("/proc/self/statm");
  ProcessMemory pages;
  // Both counts are in pages, and stay 0 if the file cannot be opened.
  statm >> pages.addressSpace >> pages.resident;
  const auto page = static_cast<std::uintmax_t>(sysconf(_SC_PAGESIZE));
  return {pages.addressSpace * page, pages.resident * page};
}
} // namespace

std::uintmax_t addressSpaceLimit() {
  rlimit limit{};
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur
                                                                              : UINTMAX_MAX;
}

MemoryLimit usableMemory() {
  MemoryLimit limit{static_cast<std::uintmax_t>(sysconf(_SC_PHYS_PAGES)) *
                        static_cast<std::uintmax_t>(sysconf(_SC_PAGESIZE)),
                    "physical memory"};
  // What the process holds already counts against its cgroup's limit.
  const std::uintmax_t cgroup = cgroupMemoryLimit();
  const ProcessMemory held = processMemory();
  if (cgroup < limit.bytes) {
    // Stops at 0, since an unsigned difference would wrap to a huge allowance.
    limit = {cgroup > held.resident ? cgroup - held.resident : 0,
             "what the cgroup's memory limit leaves free"};
  }
  const std::uintmax_t addressSpace = addressSpaceLimit();
  if (addressSpace != UINTMAX_MAX) {
    const std::uintmax_t free =
        addressSpace > held.addressSpace ? addressSpace - held.addressSpace : 0;
    if (free < limit.bytes) {
      limit = {free, "what the address-space limit (ulimit -v) leaves free"};
    }
  }
  return limit;
}

std::uintmax_t fitWorkerThreads(std::uintmax_t imageBytes, std::uintmax_t usable) {
  if (addressSpaceLimit() == UINTMAX_MAX) {
    return 0;
  }
  mallopt(M_ARENA_MAX, 1);
  // Kept if the default attributes cannot be read.
  std::size_t stack = 8u << 20;
  pthread_attr_t attributes;
  if (pthread_getattr_default_np(&attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
  }
  const std::uintmax_t perThread = stack + static_cast<std::uintmax_t>(sysconf(_SC_PAGESIZE));
  const std::uintmax_t spare = usable > imageBytes ? usable - imageBytes : 0;
  const std::uintmax_t most = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  constexpr std::uintmax_t ownThreads = 2;
  const std::uintmax_t threads =
      std::clamp<std::uintmax_t>(spare / perThread, ownThreads + 1, most + ownThreads) - ownThreads;
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(static_cast<itk::ThreadIdType>(threads));
  // Can exceed the spare bytes when the lower bound applied.
  return (threads + ownThreads) * perThread;
}
