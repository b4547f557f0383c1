// The single-instance lock on a data directory.
#pragma once

#include <filesystem>

namespace corvane {

class DirectoryLock {
 public:
  // Creates the directory (mode 700) when missing and takes an exclusive, non-blocking lock on its
  // receiver.lock. Fails with RuntimeFailure "Another receiver is already using this data
  // directory" (the OS error nested) when the lock is held.
  explicit DirectoryLock(const std::filesystem::path& directory);
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  void close();

 private:
  int fd_ = -1;
};

}  // namespace corvane
