/*
 * Reads and changes the X keyboard map and key state over one XCB connection. Requests that have a
 * reply go through wait, which gives up at a deadline and reports failure as ChatError
 * kX11InputFailed. Key bindings and releases have no reply, so they are sent as checked requests
 * followed by a small request that has one: the display handles requests in order, so that reply
 * shows the earlier ones are done.
 */
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "receiver/base/errors.hpp"
#include "receiver/chat/x11_keymap.hpp"
#include "receiver/chat/x11_target.hpp"

namespace corvane {

namespace {

// One connection to the display for the length of a line. XCB rather than Xlib: its failures come
// back to the caller instead of going to process-wide handlers that end the program.
class XcbKeyboard : public Keyboard {
 public:
  explicit XcbKeyboard(double timeout) : timeout_(timeout), connection_(xcb_connect(nullptr, nullptr)) {
    // xcb_connect returns an object even on failure, and it must still be disconnected; the
    // destructor does not run when the constructor throws.
    if (xcb_connection_has_error(connection_)) {
      xcb_disconnect(connection_);
      throw ChatError(kX11InputFailed);
    }
  }
  ~XcbKeyboard() override { xcb_disconnect(connection_); }
  XcbKeyboard(const XcbKeyboard&) = delete;
  XcbKeyboard& operator=(const XcbKeyboard&) = delete;

  KeyboardMap read() override {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    // X keycodes lie between 8 and 255, so the count is at most 248 and fits the protocol's
    // one-byte field.
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    const auto cookie = xcb_get_keyboard_mapping(connection_, setup->min_keycode, count);
    auto* reply = static_cast<xcb_get_keyboard_mapping_reply_t*>(wait(cookie.sequence));
    KeyboardMap map;
    map.first_keycode = setup->min_keycode;
    map.per_keycode = reply->keysyms_per_keycode;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
    // The keysyms lie inside the reply's own memory, so they are copied before it is freed.
    map.keysyms.assign(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(reply));
    std::free(reply);
    return map;
  }

  void bind(std::vector<std::pair<std::uint8_t, std::uint32_t>> keys) override {
    // One request for each run of adjacent keycodes (every request makes each client of the display
    // reload its keymap), then one round trip for all of them.
    std::sort(keys.begin(), keys.end());
    std::vector<xcb_void_cookie_t> changes;
    for (std::size_t first = 0, end; first < keys.size(); first = end) {
      std::vector<xcb_keysym_t> levels;
      // Keycodes 93, 94 and 97 make two requests: one for 93 with four keysyms, two per keycode,
      // and one for 97 with two.
      for (end = first; end < keys.size() && std::size_t{keys[end].first} == keys[first].first + (end - first); ++end)
        levels.insert(levels.end(), {keys[end].second, keys[end].second});
      changes.push_back(xcb_change_keyboard_mapping_checked(connection_, static_cast<std::uint8_t>(end - first),
                                                            keys[first].first, 2, levels.data()));
    }
    // Without this bounded wait, xcb_request_check would do its own round trip, which has no time
    // limit.
    std::free(wait(xcb_get_input_focus(connection_).sequence));
    for (const xcb_void_cookie_t cookie : changes) {
      if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
        std::free(error);
        // Runs the display accepted stay bound; LineBindings records its slots before calling
        // bind, so its destructor still unbinds them.
        throw ChatError(kX11InputFailed);
      }
    }
  }

  KeysHeld held() override {
    auto* reply = static_cast<xcb_query_keymap_reply_t*>(wait(xcb_query_keymap(connection_).sequence));
    KeysHeld keys;
    std::memcpy(keys.data(), reply->keys, keys.size());
    std::free(reply);
    return keys;
  }

  void release(const std::vector<std::uint8_t>& keycodes) override {
    // XCB caches this answer and owns it, so it is not freed here.
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection_, &xcb_test_id);
    if (!xtest || !xtest->present) return;
    std::vector<xcb_void_cookie_t> releases;
    // XTEST reads the time field as a delay, and XCB_CURRENT_TIME is 0, so each release takes
    // effect at once.
    for (const std::uint8_t keycode : keycodes)
      releases.push_back(xcb_test_fake_input_checked(connection_, XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME,
                                                     XCB_NONE, 0, 0, 0));
    std::free(wait(xcb_get_input_focus(connection_).sequence));
    for (const xcb_void_cookie_t cookie : releases) {
      if (xcb_generic_error_t* error = xcb_request_check(connection_, cookie)) {
        std::free(error);
        throw ChatError(kX11InputFailed);
      }
    }
  }

 private:
  // The reply to request `sequence`, within the time-out.
  void* wait(unsigned int sequence) {
    using SteadyClock = std::chrono::steady_clock;
    // The deadline is fixed once, so other traffic that wakes the poll below cannot extend the
    // wait.
    const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                   std::chrono::duration<double>(timeout_));
    // Requests sit in XCB's output buffer until flushed; polling first could wait for an answer to
    // something never sent.
    if (xcb_flush(connection_) <= 0) throw ChatError(kX11InputFailed);
    for (;;) {
      void* reply = nullptr;
      xcb_generic_error_t* error = nullptr;
      if (xcb_poll_for_reply(connection_, sequence, &reply, &error)) {
        // A finished request can bring an error or, on a broken connection, neither error nor
        // reply; both count as failure.
        if (error || !reply) {
          std::free(error);
          std::free(reply);
          throw ChatError(kX11InputFailed);
        }
        // The caller owns the reply and must release it with std::free.
        return reply;
      }
      if (xcb_connection_has_error(connection_)) throw ChatError(kX11InputFailed);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) throw ChatError(kX11InputFailed);
      // The result of poll is not needed: after data, a signal or a time-out the loop looks for
      // the reply and checks the deadline again.
      pollfd p{xcb_get_file_descriptor(connection_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

  double timeout_;
  xcb_connection_t* connection_;
};

}  // namespace

std::unique_ptr<Keyboard> display_keyboard(double timeout) { return std::make_unique<XcbKeyboard>(timeout); }

}  // namespace corvane
