#include "receiver/main.hpp"

namespace corvane {

int main(int, char**) { return 0; }

}  // namespace corvane
