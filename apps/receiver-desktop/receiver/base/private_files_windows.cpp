// Windows half of the private files: the owner-only access list, the account's SID, synced writes.
#include <windows.h>
#include <sddl.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "receiver/base/errors.hpp"
#include "receiver/base/private_files.hpp"
#include "receiver/base/private_files_platform.hpp"
#include "receiver/base/crypto.hpp"
#include "receiver/base/windows_sid.hpp"

namespace fs = std::filesystem;

namespace corvane {
namespace {

// The protected bit keeps inheritable entries of the parent folder out, so the list that protect()
// sets is the whole list.
constexpr DWORD kProtectedDacl = 0x80000004;  // PROTECTED_DACL_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION
constexpr DWORD kNoWindow = 0x08000000;       // CREATE_NO_WINDOW
constexpr DWORD kToolWaitMs = 5000;
constexpr std::size_t kToolOutputLimit = 64 * 1024;

[[noreturn]] void fail_last(const std::string& what) {
  DWORD error = GetLastError();
  throw std::system_error(static_cast<int>(error), std::system_category(), what);
}

// C runtime calls such as _wopen and _write report through errno, so their codes belong to the
// generic category; fail_last serves the Win32 calls.
[[noreturn]] void fail_errno(const std::string& what, const fs::path& path) {
  int error = errno;
  throw std::system_error(error, std::generic_category(), what + " " + path.string());
}

// Owns one kernel handle. Null and INVALID_HANDLE_VALUE both count as empty, because CreateFileW
// signals failure with the latter while a default Handle holds null.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  // Lets an API write straight into the member. Nothing held before is closed, so use it on an
  // empty Handle only.
  HANDLE* out() { return &h_; }
  void reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Owns a C runtime descriptor. Writers call close() themselves to see its result; the destructor
// covers the paths that throw earlier.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) _close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int close() {
    int fd = fd_;
    // Cleared before _close, so the destructor cannot close the same number again even when this
    // close reports an error.
    fd_ = -1;
    return _close(fd);
  }

 private:
  int fd_;
};

void write_all(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    // _write returns its count as an int, so a chunk stops at 256 MiB: 600 MiB goes out as 256,
    // 256 and 88.
    unsigned chunk = data.size() > 0x10000000 ? 0x10000000u : static_cast<unsigned>(data.size());
    int n = _write(fd, data.data(), chunk);
    if (n < 0) fail_errno("Could not write", path);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The sync needs the descriptor still open, so it comes first. A failure of either step throws,
// which keeps the writers from reaching replace_file with data that may not be on disk.
void sync_and_close(Descriptor& file, const fs::path& path) {
  if (_commit(file.get()) != 0) fail_errno("Could not sync", path);
  if (file.close() != 0) fail_errno("Could not close", path);
}

// Turns each byte into one wide character, which is right for ASCII text only.
std::wstring widen_ascii(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Runs the account tool and returns its standard output. Any failure of the tool itself is an
// operating-system failure; the caller then writes nothing.
std::string run_account_tool() {
  // The tool is named by its full path, so no search order decides which whoami.exe runs. An unset
  // or empty SystemRoot falls back to C:/Windows.
  const wchar_t* root = _wgetenv(L"SystemRoot");
  fs::path program = fs::path(root != nullptr && *root != L'\0' ? std::wstring(root) : std::wstring(L"C:/Windows")) /
                     L"System32" / L"whoami.exe";
  // The quotes keep a folder name with spaces in one argument. The options ask for the user's name
  // and SID as CSV without a header line.
  std::wstring command = L"\"" + program.wstring() + L"\" /user /fo csv /nh";

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle read_end, write_end;
  // A large pipe: the tool writes one short line and exits before it is read.
  if (!CreatePipe(read_end.out(), write_end.out(), &inherit, static_cast<DWORD>(kToolOutputLimit))) {
    fail_last("Could not run the account tool");
  }
  // The pipe was made with both ends inheritable; the tool needs only the write end, so the read
  // end is taken out of inheritance.
  if (!SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0)) fail_last("Could not run the account tool");
  Handle null_device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr));
  if (null_device.get() == INVALID_HANDLE_VALUE) fail_last("Could not run the account tool");

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_device.get();
  startup.hStdOutput = write_end.get();
  startup.hStdError = null_device.get();
  PROCESS_INFORMATION process{};
  std::wstring program_text = program.wstring();
  // CreateProcessW may change the command line in place, hence the writable buffer. Inheritance
  // must be TRUE, or the standard handles in startup would mean nothing to the child.
  if (!CreateProcessW(program_text.c_str(), command.data(), nullptr, nullptr, TRUE, kNoWindow, nullptr, nullptr,
                      &startup, &process)) {
    fail_last("Could not run the account tool");
  }
  Handle process_handle(process.hProcess);
  Handle thread_handle(process.hThread);
  // The child has its own copy by now. With ours closed, the pipe counts as ended once the last
  // other holder is gone.
  write_end.reset();

  DWORD waited = WaitForSingleObject(process_handle.get(), kToolWaitMs);
  if (waited == WAIT_TIMEOUT) {
    TerminateProcess(process_handle.get(), 1);
    // TerminateProcess only requests the end; this wait gives the process time to be gone before
    // the timeout is reported.
    WaitForSingleObject(process_handle.get(), kToolWaitMs);
    throw TimeoutError("The account tool did not answer");
  }
  if (waited != WAIT_OBJECT_0) fail_last("Could not run the account tool");
  DWORD status = 1;
  if (!GetExitCodeProcess(process_handle.get(), &status)) fail_last("Could not run the account tool");
  if (status != 0) {
    throw OsError(std::make_error_code(std::errc::no_such_process), kUnknownAccount);
  }

  // The tool has exited, so its whole output is in the pipe; read what is there without waiting
  // for an end of file that another process holding the write end could delay.
  std::string output;
  for (;;) {
    DWORD available = 0;
    // No bytes left, or a pipe that is empty with its write end closed, ends the loop normally
    // with what was collected.
    if (!PeekNamedPipe(read_end.get(), nullptr, 0, nullptr, &available, nullptr) || available == 0) break;
    char buffer[4096];
    DWORD got = 0;
    // Never asks for more than is already there, so ReadFile does not block: 10000 bytes are read
    // as 4096, 4096 and 1808.
    DWORD want = available < sizeof(buffer) ? available : static_cast<DWORD>(sizeof(buffer));
    if (!ReadFile(read_end.get(), buffer, want, &got, nullptr) || got == 0) break;
    output.append(buffer, got);
    // Tested after the append, so the result can pass 65536 bytes by at most one buffer of 4096.
    if (output.size() > kToolOutputLimit) break;
  }
  return output;
}

// The current user's SID text ("S-1-..."), from the account tool; kept after the first success.
std::string windows_sid() {
  static CachedText cache;
  return cache.get([] { return account_sid(run_account_tool()); });
}

}  // namespace

// The SID comes first: when it cannot be had, this throws with the file's access list unchanged,
// and private_json stops before it writes any content.
void protect(const fs::path& path) {
  std::wstring descriptor_text = widen_ascii(owner_only_descriptor(windows_sid()));
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor_text.c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    fail_last("Could not build the access list for " + path.string());
  }
  // The conversion allocates the descriptor and leaves it to the caller to free with LocalFree;
  // the local struct does so on the throwing path too.
  struct Free {
    PSECURITY_DESCRIPTOR d;
    ~Free() { LocalFree(d); }
  } free_descriptor{descriptor};
  if (!SetFileSecurityW(path.c_str(), kProtectedDacl, descriptor)) {
    fail_last("Could not protect " + path.string());
  }
}

void create_private_directory(const fs::path& directory) {
  fs::path dir = directory;
  if (dir.empty()) return;
  // With a trailing separator, parent_path() only drops the separator. Left in place, the parent
  // computed below would be the directory itself.
  if (!dir.has_filename()) dir = dir.parent_path();
  std::error_code ec;
  auto status = fs::status(dir, ec);
  if (fs::is_directory(status)) return;
  if (status.type() != fs::file_type::not_found) {
    throw std::system_error(std::make_error_code(std::errc::not_a_directory), "Could not create directory " + dir.string());
  }
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) fs::create_directories(parent);
  // Windows has no mode bits: the new directory inherits its parent's access list.
  fs::create_directory(dir);
}

// Creation and the test for an existing name are one system call, so of two callers racing for a
// name only one gets true.
bool make_private_directory(const fs::path& path) {
  if (CreateDirectoryW(path.c_str(), nullptr)) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) return false;
  throw std::system_error(static_cast<int>(error), std::system_category(), path.string());
}

fs::path make_private_temp_directory(std::string_view prefix) {
  fs::path base = fs::temp_directory_path();
  // A taken name is drawn again while attempt is below 8, so the ninth collision in a row throws,
  // as does any other error at once.
  for (int attempt = 0;; ++attempt) {
    fs::path dir = base / (std::string(prefix) + random_hex(8));
    if (CreateDirectoryW(dir.c_str(), nullptr)) {
      // The directory exists with its inherited list until protect() succeeds; if that fails, it
      // is removed again rather than left open to others.
      try {
        protect(dir);
      } catch (...) {
        RemoveDirectoryW(dir.c_str());
        throw;
      }
      return dir;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS || attempt >= 8) fail_last("Could not create directory " + dir.string());
  }
}

void remove_own_temp_directories(std::string_view prefix) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);  // the user's own temporary folder
  if (ec) return;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) != 0) continue;
    const DWORD attributes = GetFileAttributesW(it->path().c_str());
    // Junctions and directory links carry the directory attribute as well; the reparse-point test
    // skips them, so only real directories are removed.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
      continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

// _O_EXCL makes a taken name fail with EEXIST, the one error on which private_json draws another
// name.
void create_new_file(const fs::path& path) {
  Descriptor file(_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE));
  if (file.get() < 0) fail_errno("Could not create", path);
  if (file.close() != 0) fail_errno("Could not close", path);
}

void write_synced(const fs::path& path, std::string_view data) {
  // Without _O_CREAT a missing file is an error, so the data lands in the file that was protected
  // beforehand. _O_BINARY keeps newlines as they are, and _O_NOINHERIT keeps the descriptor from
  // child processes.
  Descriptor file(_wopen(path.c_str(), _O_WRONLY | _O_TRUNC | _O_BINARY | _O_NOINHERIT));
  if (file.get() < 0) fail_errno("Could not open", path);
  write_all(file.get(), data, path);
  sync_and_close(file, path);
}

namespace platform {

void write_new_file(const fs::path& path, std::string_view data) {
  // CREATE_NEW fails on any name already there; the reparse-point flag keeps a planted link from
  // being followed to create its target. A new file is writable and inherits the directory's list.
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) {
      throw std::system_error(std::make_error_code(std::errc::file_exists), "Could not create " + path.string());
    }
    fail_last("Could not create " + path.string());
  }
  try {
    while (!data.empty()) {
      const DWORD chunk = data.size() > 0x10000000 ? 0x10000000u : static_cast<DWORD>(data.size());
      DWORD written = 0;
      if (!WriteFile(file.get(), data.data(), chunk, &written, nullptr)) fail_last("Could not write " + path.string());
      data.remove_prefix(written);
    }
    if (!FlushFileBuffers(file.get())) fail_last("Could not sync " + path.string());
    const BOOL closed = CloseHandle(file.get());
    *file.out() = nullptr;  // gone either way
    if (!closed) fail_last("Could not close " + path.string());
  } catch (const std::system_error&) {
    file.reset();
    DeleteFileW(path.c_str());  // ours alone: created just now
    throw;
  }
}

void remove_own_file(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) return;
  DeleteFileW(path.c_str());
}

void replace_file(const fs::path& from, const fs::path& to, RenameSync sync) {
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy,
  // which could leave a partial target. The writers put their temporary file beside the target, so
  // they stay on one volume.
  const DWORD flags = MOVEFILE_REPLACE_EXISTING | (sync == RenameSync::wait ? MOVEFILE_WRITE_THROUGH : 0);
  if (!MoveFileExW(from.c_str(), to.c_str(), flags)) {
    fail_last("Could not replace " + to.string());
  }
}

}  // namespace platform
}  // namespace corvane
