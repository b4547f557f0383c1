/*
 * Owns one loaded library through its handle: loading happens in the constructor, lookups go
 * through address(), and destruction unloads it.
 */
#include "receiver/base/windows_dll.hpp"

#include <windows.h>

#include <system_error>

#include "receiver/base/errors.hpp"
#include "receiver/base/paths.hpp"

namespace corvane {

WindowsDll::WindowsDll(const std::filesystem::path& file, unsigned long search)
    : module_(::LoadLibraryExW(file.c_str(), nullptr, static_cast<DWORD>(search))) {
  // Throwing from the constructor means the destructor does not run, so FreeLibrary and address()
  // only ever get a handle that was loaded.
  if (!module_) {
    const DWORD code = ::GetLastError();  // before building the message can change it
    throw OsError(std::error_code(static_cast<int>(code), std::system_category()), "Cannot load " + to_utf8(file));
  }
}

WindowsDll::~WindowsDll() { ::FreeLibrary(static_cast<HMODULE>(module_)); }

WindowsDll::Entry WindowsDll::address(const char* symbol) const {
  return reinterpret_cast<Entry>(::GetProcAddress(static_cast<HMODULE>(module_), symbol));
}

}  // namespace corvane
