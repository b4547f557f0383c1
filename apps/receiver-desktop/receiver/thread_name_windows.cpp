/*
 * Labels the calling thread, converting the UTF-8 name to UTF-16 first; a failed conversion leaves
 * it unnamed.
 */
#include "receiver/thread_name.hpp"

#include <windows.h>

#include <string>

namespace corvane {

void name_this_thread(const char* name) {
  // Length -1 counts the terminating null too, so "io" gives 3.
  const int size = MultiByteToWideChar(CP_UTF8, 0, name, -1, nullptr, 0);
  if (size <= 0) return;
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name, -1, wide.data(), size);
  SetThreadDescription(GetCurrentThread(), wide.c_str());
}

}  // namespace corvane
