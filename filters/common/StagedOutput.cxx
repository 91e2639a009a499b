#include "StagedOutput.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "Interruption.h"
#include "OutputFiles.h"

namespace fs = std::filesystem;

namespace {
constexpr const char* stagingPrefix = ".pelmora-";
constexpr const char* ownerLockName = ".lock";
constexpr const char* earlierPrefix = ".earlier-";
constexpr std::size_t suffixLength = 6;

std::string directoryOf(const std::string& fileName) {
  const fs::path parent = fs::path(fileName).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

std::string finalPath(const StagingDirectory& staging, const std::string& name) {
  return (fs::path(staging.outputName).parent_path() / name).string();
}

// Staging directories and the lock of one output are found by a short key of
// its name, so that their own names stay short whatever the output's length.
std::string outputKey(const std::string& fileName) {
  std::uint64_t hash = 14695981039346656037ull; // 64-bit FNV-1a
  for (const char c : fs::path(fileName).filename().string()) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  constexpr const char* digits = "0123456789abcdef";
  std::string key(16, '0');
  for (auto& digit : key) {
    digit = digits[hash & 15];
    hash >>= 4;
  }
  return key;
}

std::vector<std::string> entriesOf(int directory) {
  std::vector<std::string> names;
  const int fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* listing = fd < 0 ? nullptr : fdopendir(fd);
  if (listing == nullptr) {
    if (fd >= 0) {
      close(fd);
    }
    return names;
  }
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  closedir(listing);
  return names;
}

// A staging directory holds plain files only.
void removeDirectoryAt(int parent, const std::string& name) {
  const int directory =
      openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory >= 0) {
    for (const auto& entry : entriesOf(directory)) {
      unlinkat(directory, entry.c_str(), 0);
    }
    close(directory);
  }
  unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// The lock that runs on one output take for their short shared steps. Its
// file is removed by each holder; a waiter that then wins the lock of a
// removed file tries again on the file now under that name.
struct OutputNameLock {
  OutputNameLock(int directory, const std::string& key, const std::string& directoryName)
      : m_Directory(directory), m_Name(std::string(stagingPrefix) + key + ".lock") {
    for (;;) {
      const int fd =
          openat(directory, m_Name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        failWrite("cannot write into " + directoryName + ": " + std::strerror(errno));
      }
      int locked;
      while ((locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
      }
      if (locked != 0) {
        // No locks on this file system: nobody else can hold this one.
        close(fd);
        unlinkat(directory, m_Name.c_str(), 0);
        return;
      }
      struct stat held {};
      struct stat named {};
      if (fstat(fd, &held) == 0 &&
          fstatat(directory, m_Name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        m_Fd = fd;
        return;
      }
      close(fd);
    }
  }
  ~OutputNameLock() {
    if (m_Fd >= 0) {
      unlinkat(m_Directory, m_Name.c_str(), 0);
      close(m_Fd);
    }
  }
  OutputNameLock(const OutputNameLock&) = delete;
  OutputNameLock& operator=(const OutputNameLock&) = delete;

  bool held() const { return m_Fd >= 0; }

private:
  int m_Directory;
  std::string m_Name;
  int m_Fd = -1;
};

// Staging directories of this output whose owner lock can be taken: their
// run has died. One without a lock file died while creating it (which
// happens under the output's lock, held here).
void removeStaleStagingDirectories(int directory, const std::string& key) {
  const std::string prefix = std::string(stagingPrefix) + key + "-";
  for (const auto& name : entriesOf(directory)) {
    if (name.size() != prefix.size() + suffixLength || name.rfind(prefix, 0) != 0) {
      continue;
    }
    const int staging =
        openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (staging < 0) {
      continue;
    }
    const int lock = openat(staging, ownerLockName, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    bool stale = lock < 0 && errno == ENOENT;
    if (lock >= 0) {
      stale = flock(lock, LOCK_EX | LOCK_NB) == 0;
      close(lock);
    }
    close(staging);
    if (stale) {
      removeDirectoryAt(directory, name);
    }
  }
}

std::string randomSuffix() {
  static std::mt19937_64 engine(
      std::random_device{}() ^ static_cast<std::uint64_t>(getpid()) ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  constexpr const char* letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string suffix(suffixLength, 'x');
  for (auto& c : suffix) {
    c = letters[engine() % 62];
  }
  return suffix;
}

std::string diskFullHint(int directory) {
  struct statvfs disk {};
  return fstatvfs(directory, &disk) == 0 && disk.f_bavail == 0 ? " (the disk is full)" : "";
}

bool isMetaImageName(const std::string& name) {
  const std::string ending = fs::path(name).extension().string();
  return ending == ".mhd" || ending == ".mha";
}

std::intmax_t fileSizeAt(int directory, const std::string& name) {
  struct stat status {};
  return fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 ? status.st_size : -1;
}

// Writers do not all notice a full disk: the staged MetaImage files must hold
// every byte of voxel data that the header announces.
void checkStagedVoxelData(const StagingDirectory& staging, const std::string& header,
                          std::uintmax_t voxelBytes) {
  if (!isMetaImageName(header)) {
    return;
  }
  std::string text(1 << 16, '\0');
  const int fd = openat(staging.staging, header.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t got = fd < 0 ? -1 : pread(fd, text.data(), text.size(), 0);
  if (fd >= 0) {
    close(fd);
  }
  text.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
  std::size_t lineEnd = 0;
  const std::string dataFile = metaImageHeaderField(text, "ElementDataFile", &lineEnd);
  if (dataFile.empty() || lineEnd >= text.size()) {
    failWrite(staging.outputName + ": the header was not written whole" +
              diskFullHint(staging.staging));
  }
  std::uintmax_t expected = voxelBytes;
  if (metaImageHeaderField(text, "CompressedData") == "True") {
    const std::string size = metaImageHeaderField(text, "CompressedDataSize");
    if (size.empty()) {
      return;
    }
    expected = std::stoull(size);
  }
  const bool local = dataFile == "LOCAL";
  std::intmax_t stored = fileSizeAt(staging.staging, local ? header : dataFile);
  if (local && stored >= 0) {
    stored -= static_cast<std::intmax_t>(lineEnd + 1);
  }
  if (stored < static_cast<std::intmax_t>(expected)) {
    failWrite(finalPath(staging, local ? header : dataFile) + ": only " +
              std::to_string(std::max<std::intmax_t>(stored, 0)) + " of " +
              std::to_string(expected) + " bytes of voxel data were written" +
              diskFullHint(staging.staging));
  }
}

void syncStagedFile(const StagingDirectory& staging, const std::string& name) {
  const int fd = openat(staging.staging, name.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && fsync(fd) == 0;
  const int error = errno;
  if (fd >= 0) {
    close(fd);
  }
  if (!synced) {
    failWrite(finalPath(staging, name) + ": the data did not reach the disk (" +
              std::strerror(error) + ")");
  }
}

void closeDescriptors(StagingDirectory& staging) {
  for (int* fd : {&staging.ownerLock, &staging.staging, &staging.directory}) {
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  }
}
} // namespace

struct EarlyWriteback {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::thread thread;
};

void StopEarlyWriteback::operator()(EarlyWriteback* writeback) const {
  {
    const std::lock_guard<std::mutex> lock(writeback->mutex);
    writeback->stop = true;
  }
  writeback->wake.notify_one();
  writeback->thread.join();
  delete writeback;
}

EarlyWritebackHandle startEarlyWriteback(const StagingDirectory& staging) {
  EarlyWritebackHandle handle(new EarlyWriteback);
  EarlyWriteback* writeback = handle.get();
  const int directory = staging.staging;
  try {
    writeback->thread = std::thread([writeback, directory] {
      std::map<std::string, int> files;
      std::unique_lock<std::mutex> lock(writeback->mutex);
      while (!writeback->wake.wait_for(lock, std::chrono::milliseconds(10),
                                       [writeback] { return writeback->stop; })) {
        lock.unlock();
        for (const auto& name : entriesOf(directory)) {
          auto file = files.find(name);
          if (file == files.end() && name != ownerLockName) {
            const int fd = openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            file = fd < 0 ? files.end() : files.emplace(name, fd).first;
          }
          if (file != files.end()) {
            sync_file_range(file->second, 0, 0, SYNC_FILE_RANGE_WRITE);
          }
        }
        lock.lock();
      }
      for (const auto& file : files) {
        close(file.second);
      }
    });
  } catch (const std::system_error&) {
    delete handle.release();
  }
  return handle;
}

StagingDirectory createStagingDirectory(const std::string& fileName) {
  checkOutputName(fileName);
  StagingDirectory staging;
  staging.outputName = fileName;
  const std::string directoryName = directoryOf(fileName);
  staging.directory = open(directoryName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (staging.directory < 0) {
    failWrite("cannot write into " + directoryName + ": " + std::strerror(errno));
  }
  try {
    const std::string key = outputKey(fileName);
    const OutputNameLock lock(staging.directory, key, directoryName);
    const auto held = holdInterruptions();
    if (lock.held()) {
      removeStaleStagingDirectories(staging.directory, key);
    }
    for (;;) {
      staging.name = std::string(stagingPrefix) + key + "-" + randomSuffix();
      if (mkdirat(staging.directory, staging.name.c_str(), 0700) == 0) {
        break;
      }
      if (errno != EEXIST) {
        failWrite("cannot write into " + directoryName + ": " + std::strerror(errno));
      }
    }
    staging.staging = openat(staging.directory, staging.name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    staging.ownerLock = staging.staging < 0
                            ? -1
                            : openat(staging.staging, ownerLockName,
                                     O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (staging.ownerLock < 0) {
      const int error = errno;
      removeDirectoryAt(staging.directory, staging.name);
      failWrite("cannot write into " + directoryName + ": " + std::strerror(error));
    }
    flock(staging.ownerLock, LOCK_EX | LOCK_NB);
    const int directory = staging.directory;
    const std::string name = staging.name;
    setInterruptionCleanup([directory, name] { removeDirectoryAt(directory, name); });
  } catch (...) {
    closeDescriptors(staging);
    throw;
  }

  // The writer is given a name with no part of the output's directory in it:
  // the toolkit's MetaImage writer takes a '%' anywhere in the path of the
  // data file as a numbered-file pattern.
  const std::string base = fs::path(fileName).filename().string();
  if (access("/proc/self/fd", F_OK) == 0) {
    staging.writeName = "/proc/self/fd/" + std::to_string(staging.staging) + "/" + base;
  } else {
    staging.writeName = (fs::path(directoryName) / staging.name / base).string();
    if (isMetaImageName(base) && directoryName.find('%') != std::string::npos) {
      removeStagingDirectory(staging);
      failWrite(fileName + ": the directory name contains '%', which the toolkit's MetaImage "
                           "writer takes as a numbered-file pattern");
    }
  }
  return staging;
}

void commitStagedFiles(StagingDirectory& staging, std::uintmax_t voxelBytes) {
  const std::string header = fs::path(staging.outputName).filename().string();
  std::vector<std::string> dataFiles;
  for (const auto& name : entriesOf(staging.staging)) {
    if (name != header && name != ownerLockName) {
      dataFiles.push_back(name);
    }
  }
  checkStagedVoxelData(staging, header, voxelBytes);
  for (const auto& name : dataFiles) {
    syncStagedFile(staging, name);
  }
  syncStagedFile(staging, header);

  const OutputNameLock lock(staging.directory, outputKey(staging.outputName),
                            directoryOf(staging.outputName));
  const auto held = holdInterruptions();
  // The earlier data files are moved aside into the staging directory, so
  // that they can be put back if the header cannot follow its data.
  struct Step {
    std::string name;
    std::string earlier; // where the earlier file waits, or "" if there was none
    bool placed = false;
  };
  std::vector<Step> steps;
  const auto putBack = [&] {
    bool whole = true;
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
      const char* name = step->name.c_str();
      if (!step->earlier.empty()) {
        whole =
            renameat(staging.staging, step->earlier.c_str(), staging.directory, name) == 0 && whole;
      } else if (step->placed) {
        unlinkat(staging.directory, name, 0);
      }
    }
    return whole ? std::string()
                 : "; the earlier data could not be put back, it is kept in " +
                       finalPath(staging, staging.name);
  };
  const auto fail = [&](const std::string& name, const std::string& reason) {
    const std::string kept = putBack();
    if (!kept.empty()) {
      staging.name.clear(); // keep what could not be put back
    }
    failWrite("cannot move the output into place as " + finalPath(staging, name) + ": " + reason +
              kept);
  };
  for (const auto& name : dataFiles) {
    Step step{name, "", false};
    struct stat earlier {};
    if (fstatat(staging.directory, name.c_str(), &earlier, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(earlier.st_mode)) {
        fail(name, "a directory has that name");
      }
      const std::string aside = earlierPrefix + std::to_string(steps.size());
      if (renameat(staging.directory, name.c_str(), staging.staging, aside.c_str()) != 0) {
        fail(name, std::strerror(errno));
      }
      step.earlier = aside;
    }
    steps.push_back(step);
    if (renameat(staging.staging, name.c_str(), staging.directory, name.c_str()) != 0) {
      fail(name, std::strerror(errno));
    }
    steps.back().placed = true;
  }
  if (renameat(staging.staging, header.c_str(), staging.directory, header.c_str()) != 0) {
    fail(header, std::strerror(errno));
  }
  fsync(staging.directory);
  steps.clear();
}

std::string withFinalNames(const StagingDirectory& staging, std::string text) {
  const std::string staged = fs::path(staging.writeName).parent_path().string() + "/";
  const std::string final = directoryOf(staging.outputName) + "/";
  for (std::size_t at = text.find(staged); !staged.empty() && at != std::string::npos;
       at = text.find(staged, at + final.size())) {
    text.replace(at, staged.size(), final);
  }
  return text;
}

void removeStagingDirectory(StagingDirectory& staging) {
  {
    const auto held = holdInterruptions();
    if (staging.directory >= 0 && !staging.name.empty()) {
      removeDirectoryAt(staging.directory, staging.name);
    }
    setInterruptionCleanup(nullptr);
  }
  closeDescriptors(staging);
}
