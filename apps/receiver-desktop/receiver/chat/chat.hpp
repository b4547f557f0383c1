// Chat messages from the phone, typed into the game's chat box.
#pragma once

#include <memory>
#include <string>

#include "receiver/base/json.hpp"
#include "receiver/link/session.hpp"

namespace corvane {

inline constexpr const char* kChatInvalid =
    "Use one message of up to 240 UTF-8 bytes and choose a chat channel.";
inline constexpr std::size_t kMaxChatBytes = 240;

// The chat line for `text` on `channel` (the channel's command, then the trimmed text). Fails with
// ChatError kChatInvalid when either is not a string, the channel is unknown, the text is empty or
// blank, holds a control, surrogate, line or paragraph separator, or exceeds 240 UTF-8 bytes.
std::string validate(const json::Value& text, const json::Value& channel);

// Types validated chat lines into the game window. send() runs on the chat worker thread; it
// fails with ChatError (with the sentence the phone shows) or with an OS or run-time failure.
class ChatDelivery {
 public:
  virtual ~ChatDelivery() = default;
  virtual void send(const json::Value& text, const json::Value& channel, CancelEvent& cancelled) = 0;
};

// The delivery for this desktop, or none where chat cannot be delivered. (No keystroke target is
// built into this version yet, so there is none.)
std::shared_ptr<ChatDelivery> native_chat();

}  // namespace corvane
