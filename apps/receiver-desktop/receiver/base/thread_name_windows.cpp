#include "receiver/base/thread_name.hpp"

#include <windows.h>

#include <string>

namespace corvane {

// SetThreadDescription exists only from Windows 10 1607 on, and MinGW's headers may not declare it:
// look it up at run time and do nothing where it is missing (a name is only a debugging aid).
void name_this_thread(const char* name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (set == nullptr) return;
  const int size = MultiByteToWideChar(CP_UTF8, 0, name, -1, nullptr, 0);
  if (size <= 0) return;
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name, -1, wide.data(), size);
  set(GetCurrentThread(), wide.c_str());
}

}  // namespace corvane
