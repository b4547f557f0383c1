// The executable's entry: options, mode dispatch, the start-up failure exit.
#pragma once

namespace corvane {

int main(int argc, char** argv);

}  // namespace corvane
