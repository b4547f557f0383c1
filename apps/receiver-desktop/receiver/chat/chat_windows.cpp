/*
 * Builds chat delivery over a Windows target, which needs no setup check.
 */
#include "receiver/chat/chat.hpp"
#include "receiver/chat/windows_target.hpp"

namespace corvane {

std::shared_ptr<ChatDelivery> native_chat() {
  return std::make_shared<ChatDelivery>(std::make_shared<WindowsTarget>());
}

}  // namespace corvane
