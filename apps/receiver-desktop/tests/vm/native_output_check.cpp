// Creates the native backend as the receiver does at start-up and reports what a user would get.
// Exit status: 0 the pad was created and its event device opened for reading (as a game opens it);
// 3 start-up would fail with the unavailable message (printed with its cause); 4 the pad was
// created but its event device stayed unreadable; 1 anything else.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>

#include "receiver/base/errors.hpp"
#include "receiver/output/output_linux.hpp"

int main() {
  using namespace corvane;
  std::unique_ptr<Backend> backend;
  try {
    backend = native_output();
  } catch (const RuntimeFailure& e) {
    std::printf("unavailable: %s\n", e.what());
    try {
      std::rethrow_if_nested(e);
      std::printf("no cause\n");
      return 1;
    } catch (const std::exception& cause) {
      std::printf("cause: %s\n", cause.what());
    }
    return std::strcmp(
               e.what(),
               "Native gamepad unavailable. Check ViGEmBus on Windows or /dev/uinput access on Linux.") == 0
               ? 3
               : 1;
  }
  auto& pad = dynamic_cast<LinuxOutput&>(*backend);
  const auto path = pad.event_device();
  if (!path) {
    std::printf("created %s without an event device\n", pad.sysname().c_str());
    return 1;
  }
  // udev sets the node's group just after the kernel made it; a game waits for that the same way.
  int fd = -1;
  for (int attempt = 0; attempt < 200 && fd < 0; ++attempt) {
    fd = ::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno != EACCES) break;
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (fd < 0) {
    std::printf("created %s; %s not readable: %s\n", pad.sysname().c_str(), path->c_str(),
                std::strerror(errno));
    backend->close();
    return 4;
  }
  ::close(fd);
  std::printf("created %s; %s readable\n", pad.sysname().c_str(), path->c_str());
  backend->close();
  return 0;
}
