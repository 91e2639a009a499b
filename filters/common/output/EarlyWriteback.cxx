#include "EarlyWriteback.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Descriptor.h"

// Its calls are made directly (its listing and its closes through the table
// the layer is built with), not through the output layer's table: they only
// advise the kernel, a failure costs nothing but the head start (so their
// results are not looked at), and the tests' table counts the calls of the
// write itself.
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

EarlyWritebackHandle startEarlyWriteback(const StagedOutput& output) {
  const OutputSystemCalls& calls = realOutputSystemCalls();
  // A descriptor of its own: a listing moves the descriptor's position.
  Descriptor directory(openat(output.staging, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), calls);
  if (directory.get() < 0) {
    return nullptr;
  }
  EarlyWritebackHandle handle(new EarlyWriteback);
  EarlyWriteback* writeback = handle.get();
  try {
    // The thread owns the directory's descriptor, and closes it with its
    // files' when it ends (or when it could not be started).
    writeback->thread = std::thread([writeback, &calls, directory = std::move(directory)] {
      std::map<std::string, Descriptor> files;
      std::unique_lock<std::mutex> lock(writeback->mutex);
      while (!writeback->wake.wait_for(lock, std::chrono::milliseconds(10),
                                       [writeback] { return writeback->stop; })) {
        lock.unlock();
        std::vector<std::string> names;
        const char* call = "";
        const bool listed = listEntries(directory.get(), names, call, calls);
        (void)listed; // what was listed before a failure is handed over all the same
        for (const auto& name : names) {
          auto file = files.find(name);
          if (file == files.end() && !isStagingRecord(name)) {
            Descriptor fd(openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC),
                          calls);
            file = fd.get() < 0 ? files.end() : files.emplace(name, std::move(fd)).first;
          }
          if (file != files.end()) {
            sync_file_range(file->second.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
          }
        }
        lock.lock();
      }
    });
  } catch (const std::system_error&) {
    delete handle.release();
  }
  return handle;
}
