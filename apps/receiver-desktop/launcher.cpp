/*
 * Passes the process arguments unchanged to corvane::main and exits with its status.
 */
#include "receiver/app/main.hpp"

int main(int argc, char** argv) { return corvane::main(argc, argv); }
