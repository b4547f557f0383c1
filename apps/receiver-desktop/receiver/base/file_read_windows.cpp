#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <system_error>

#include "receiver/base/file_read.hpp"

namespace corvane {

namespace {

[[noreturn]] void fail_last(const std::string& what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

}  // namespace

// The C runtime's streams share reading and writing but not deletion, which makes a rename of the
// file by another program fail while it is open here.
SharedReadFile::SharedReadFile(const std::filesystem::path& path) : handle_(0), path_(path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail_last("Cannot open " + path.string());
  handle_ = reinterpret_cast<std::intptr_t>(file);
}

SharedReadFile::~SharedReadFile() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

std::size_t SharedReadFile::read(char* buffer, std::size_t size) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, want, &got, nullptr)) fail_last("Cannot read " + path_.string());
  return got;
}

}  // namespace corvane
