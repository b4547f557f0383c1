// A stand-in for the account tool (System32/whoami.exe): prints CORVANE_WHOAMI_OUTPUT and exits
// with CORVANE_WHOAMI_STATUS (default 0), and appends its command line to CORVANE_WHOAMI_LOG. Wine's
// own whoami ignores the CSV options, so the real one cannot be used there.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (const char* log = std::getenv("CORVANE_WHOAMI_LOG")) {
    if (std::FILE* file = std::fopen(log, "ab")) {
      for (int i = 1; i < argc; ++i) std::fprintf(file, "%s%s", i > 1 ? " " : "", argv[i]);
      std::fputs("\n", file);
      std::fclose(file);
    }
  }
  if (const char* output = std::getenv("CORVANE_WHOAMI_OUTPUT")) std::fputs(output, stdout);
  const char* status = std::getenv("CORVANE_WHOAMI_STATUS");
  return status ? std::atoi(status) : 0;
}
