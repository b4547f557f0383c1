#include "receiver/chat/chat.hpp"
#include "receiver/chat/x11_target.hpp"

namespace corvane {

std::shared_ptr<ChatDelivery> native_chat() {
  try {
    return std::make_shared<ChatDelivery>(std::make_shared<X11Target>());
  } catch (const ChatError&) {  // no xdotool or no DISPLAY: this desktop offers no chat
    return nullptr;
  }
}

}  // namespace corvane
