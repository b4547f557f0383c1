// Windows links come in several kinds of reparse point; the walk refuses symbolic links and
// directory junctions (mount points), and treats every other reparse point (cloud placeholders,
// deduplicated files) as the ordinary file or folder it stands for.
#include <windows.h>

#include <string>
#include <system_error>

#include "receiver/consoleport/snapshot_files_platform.hpp"

namespace corvane::walk_platform {

namespace {

// The attributes of the name itself (not of what a link points at), or INVALID_FILE_ATTRIBUTES.
DWORD own_attributes(const std::filesystem::path& path) { return GetFileAttributesW(path.c_str()); }

bool link_reparse_point(const std::filesystem::path& path, DWORD attributes) {
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(path.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return true;  // cannot be told apart: refuse it
  FindClose(find);
  return data.dwReserved0 == IO_REPARSE_TAG_SYMLINK || data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT;
}

}  // namespace

std::optional<std::filesystem::path> resolved(const std::filesystem::path& path) {
  HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  std::wstring buffer(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
  if (n >= buffer.size()) {
    buffer.resize(n + 1);
    n = GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
  }
  CloseHandle(handle);
  if (n == 0 || n >= buffer.size()) return std::nullopt;
  buffer.resize(n);
  // \\?\C:\... for a drive, \\?\UNC\server\share\... for a share.
  if (buffer.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    buffer = L"\\\\" + buffer.substr(8);
  } else if (buffer.rfind(L"\\\\?\\", 0) == 0) {
    buffer = buffer.substr(4);
  }
  return std::filesystem::path(buffer);
}

bool plain_directory(const std::filesystem::directory_entry& entry) { return plain_folder(entry.path()); }

bool plain_folder(const std::filesystem::path& path) {
  const DWORD attributes = own_attributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !link_reparse_point(path, attributes);
}

bool plain_file(const std::filesystem::path& path) {
  const DWORD attributes = own_attributes(path);
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_DEVICE) && !link_reparse_point(path, attributes);
}

}  // namespace corvane::walk_platform
