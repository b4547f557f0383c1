#include "receiver/app/advice.hpp"

namespace corvane {

std::string driver_check() {
  return "The ViGEmBus driver (version 1.22.0) is not installed or not running: install it and start the "
         "receiver again.";
}

}  // namespace corvane
