// Keeps Wine's desktop process running while the window tests run: it starts with the first window
// of a session (which then takes seconds) and ends soon after the last program with a window, so
// without a keeper every window test would start it again. Started before the tests with its own
// output, so the desktop process never holds a test's output open. Writes the file named by its
// argument once its window exists, then waits to be ended.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  WNDCLASSW description{};
  description.lpfnWndProc = DefWindowProcW;
  description.hInstance = GetModuleHandleW(nullptr);
  description.lpszClassName = L"CorvaneWineKeeper";
  RegisterClassW(&description);
  if (!CreateWindowExW(0, description.lpszClassName, L"keeper", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                       description.hInstance, nullptr)) {
    return 1;
  }
  if (argc > 1) {
    if (std::FILE* ready = _wfopen(argv[1], L"w")) std::fclose(ready);
  }
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}
