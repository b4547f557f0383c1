#include "receiver/chat/chat.hpp"

namespace corvane {

// Neither Windows nor Linux: no keystroke target.
std::shared_ptr<ChatDelivery> native_chat() { return nullptr; }

}  // namespace corvane
