#include "receiver/output/output_windows.hpp"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "receiver/base/errors.hpp"
#include "receiver/base/windows_dll.hpp"

namespace corvane {
namespace {

// The few entry points of the ViGEmBus client library that the backend uses, declared here from
// the library's documented C interface: opaque client and target handles, a status code whose
// success value is 0x20000000, and the Xbox 360 report passed by value.
namespace vigem {

struct Client;
struct Target;
using Status = std::uint32_t;
constexpr Status kOk = 0x20000000;

// Field order and widths are a binary contract with the DLL: 2 + 1 + 1 + 4 * 2 = 12 bytes. The
// size check below would not notice two swapped fields of equal width.
struct Report {
  std::uint16_t buttons;
  std::uint8_t left_trigger;
  std::uint8_t right_trigger;
  std::int16_t left_x;
  std::int16_t left_y;
  std::int16_t right_x;
  std::int16_t right_y;
};
static_assert(sizeof(Report) == 12, "the driver's report is 12 packed bytes");

using AllocFn = Client*(__cdecl*)();
using FreeFn = void(__cdecl*)(Client*);
using ConnectFn = Status(__cdecl*)(Client*);
using DisconnectFn = void(__cdecl*)(Client*);
using TargetAllocFn = Target*(__cdecl*)();
using TargetFreeFn = void(__cdecl*)(Target*);
using TargetAddFn = Status(__cdecl*)(Client*, Target*);
using TargetRemoveFn = Status(__cdecl*)(Client*, Target*);
using UpdateFn = Status(__cdecl*)(Client*, Target*, Report);

// The prefix, eight digits and terminator take 11 of the 16 bytes; the success value would print
// as 0x20000000.
std::string hex(Status status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(status));
  return text;
}

// The loaded library. Only the application's folder and System32 are searched, so a DLL of the
// same name in the working directory or on PATH is never picked up.
class Library {
 public:
  Library() : dll_("ViGEmClient.dll", LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32) {
    // All entry points are resolved up front, so an incompatible library fails here instead of
    // during a later report. The lookups must stay in the body: dll_ is declared last, so member
    // initialisers for the pointers would run before it is loaded.
    alloc = entry<AllocFn>("vigem_alloc");
    free = entry<FreeFn>("vigem_free");
    connect = entry<ConnectFn>("vigem_connect");
    disconnect = entry<DisconnectFn>("vigem_disconnect");
    target_alloc = entry<TargetAllocFn>("vigem_target_x360_alloc");
    target_free = entry<TargetFreeFn>("vigem_target_free");
    target_add = entry<TargetAddFn>("vigem_target_add");
    target_remove = entry<TargetRemoveFn>("vigem_target_remove");
    update = entry<UpdateFn>("vigem_target_x360_update");
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  AllocFn alloc;
  FreeFn free;
  ConnectFn connect;
  DisconnectFn disconnect;
  TargetAllocFn target_alloc;
  TargetFreeFn target_free;
  TargetAddFn target_add;
  TargetRemoveFn target_remove;
  UpdateFn update;

 private:
  template <class F>
  F entry(const char* name) {
    const F function = dll_.find<F>(name);
    if (!function) throw RuntimeFailure(std::string("ViGEmClient.dll lacks ") + name);
    return function;
  }

  WindowsDll dll_;
};

}  // namespace vigem

// One plugged-in Xbox 360 target on the driver.
class VigemPad : public XboxPad {
 public:
  VigemPad() : library_(std::make_unique<vigem::Library>()) {
    auto& lib = *library_;
    client_ = lib.alloc();
    if (!client_) throw RuntimeFailure("The ViGEmBus client could not be allocated");
    try {
      if (const auto status = lib.connect(client_); status != vigem::kOk) {
        throw RuntimeFailure("The ViGEmBus driver is not reachable (" + vigem::hex(status) + ")");
      }
      connected_ = true;
      target_ = lib.target_alloc();
      if (!target_) throw RuntimeFailure("The Xbox 360 target could not be allocated");
      if (const auto status = lib.target_add(client_, target_); status != vigem::kOk) {
        throw RuntimeFailure("The ViGEmBus driver refused the Xbox 360 target (" + vigem::hex(status) + ")");
      }
      added_ = true;
    } catch (const RuntimeFailure&) {
      release();
      throw;
    }
  }

  ~VigemPad() override { release(); }

  void submit(const XboxReport& report) override {
    if (!added_) throw RuntimeFailure("The virtual gamepad was released");
    vigem::Report wire{};  // every submission starts from an all-zero report
    wire.buttons = report.buttons;
    wire.left_trigger = report.left_trigger;
    wire.right_trigger = report.right_trigger;
    wire.left_x = report.left_x;
    wire.left_y = report.left_y;
    wire.right_x = report.right_x;
    wire.right_y = report.right_y;
    if (const auto status = library_->update(client_, target_, wire); status != vigem::kOk) {
      throw RuntimeFailure("The ViGEmBus driver rejected the report (" + vigem::hex(status) + ")");
    }
  }

  void unplug() override {
    vigem::Status status = vigem::kOk;
    if (added_) status = library_->target_remove(client_, target_);
    added_ = false;
    release();
    if (status != vigem::kOk) {
      throw RuntimeFailure("The ViGEmBus driver did not remove the target (" + vigem::hex(status) + ")");
    }
  }

 private:
  // Frees whatever is still held, in reverse order of acquisition.
  void release() noexcept {
    // Each handle or flag is cleared once dealt with, which makes repeated calls harmless. The
    // target goes before the connection it was plugged in through, and the client goes last.
    auto& lib = *library_;
    if (added_) lib.target_remove(client_, target_);
    added_ = false;
    if (target_) lib.target_free(target_);
    target_ = nullptr;
    if (connected_) lib.disconnect(client_);
    connected_ = false;
    if (client_) lib.free(client_);
    client_ = nullptr;
  }

  // Members are destroyed after the destructor body, so the library is still loaded while
  // release() calls into it.
  std::unique_ptr<vigem::Library> library_;
  vigem::Client* client_ = nullptr;
  vigem::Target* target_ = nullptr;
  bool connected_ = false;
  bool added_ = false;
};

}  // namespace

// The pad is built before the base class, so a failure here leaves no half-made output to close.
WindowsOutput::WindowsOutput() : XboxPadOutput(std::make_unique<VigemPad>()) {}

std::unique_ptr<Backend> native_output() {
  try {
    return std::make_unique<WindowsOutput>();
  } catch (const std::exception&) {
    // Must run inside the handler: it captures the exception being handled, which keeps the
    // specific cause beneath the general message.
    std::throw_with_nested(RuntimeFailure(
        "Native gamepad unavailable. Check ViGEmBus on Windows or /dev/uinput access on Linux."));
  }
}

}  // namespace corvane
