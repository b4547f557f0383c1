// Running a helper program without a shell, with a bounded wait. Linux builds only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct ChildResult {
  int status = 0;      // exit status; -1 when a signal ended the child
  std::string output;  // standard output, as written
};

// Runs `program` (a path, not searched) with `args`, `input` on its standard input (at most what a
// pipe holds, 64 KiB), its standard output captured and its standard error discarded. The child gets
// this process's environment, default signal handling and no other open descriptor. Fails with
// OsError when the child cannot be started, and with TimeoutError when it has not ended within
// `timeout` seconds; the child is then killed and reaped.
ChildResult run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                      std::string_view input, double timeout);

// The first executable regular file called `name` in the absolute folders of PATH (empty and
// relative entries are skipped); none when there is none, or PATH is unset.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

}  // namespace corvane
