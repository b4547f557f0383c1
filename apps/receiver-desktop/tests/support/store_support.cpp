#include "support/store_support.hpp"

#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace corvane::store_test {

json::Value button_profile(std::string_view id, std::string_view label, bool consoleport) {
  json::Object control{{"id", "main"},
                       {"type", "button"},
                       {"label", label},
                       {"frame", json::Object{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}};
  json::Object profile{
      {"schemaVersion", 1},
      {"id", id},
      {"name", std::string(label) + " pad"},
      {"controls", json::Array{control}},
      {"mappings", json::Array{json::Object{{"controlId", "main"}, {"outputs", json::Array{"a"}}}}}};
  if (consoleport) profile.set("theme", "consoleport");
  return profile;
}

json::Value cloud_source(std::string_view profile_id, std::int64_t revision, std::string_view service) {
  return json::Object{{"service", service},
                      {"accountId", std::string(64, 'a')},
                      {"profileId", profile_id},
                      {"revision", revision}};
}

std::filesystem::path write_builtins(const std::filesystem::path& directory, const json::Array& profiles) {
  auto path = directory / "BuiltInProfiles.json";
  spill(path, json::compact_utf8(json::Value(profiles)));
  return path;
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spill(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::filesystem::path tool_path(std::string_view name) {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

Child spawn(const std::filesystem::path& program, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::system_error(rc, std::generic_category(), "posix_spawn " + program.string());
  }
  return Child{pid, fds[0]};
}

std::string read_line(const Child& child) {
  std::string line;
  char c;
  while (::read(child.out, &c, 1) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

std::string read_rest(const Child& child) {
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(child.out, buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

int wait_for(Child& child) {
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (child.out >= 0) ::close(child.out);
  child.out = -1;
  return status;
}

json::Value reversed(const json::Value& value) {
  if (value.is_array()) {
    json::Array out;
    for (const auto& v : value.as_array()) out.push_back(reversed(v));
    return out;
  }
  if (value.is_object()) {
    json::Object out;
    const auto& members = value.as_object().members();
    for (auto it = members.rbegin(); it != members.rend(); ++it) out.set(it->first, reversed(it->second));
    return out;
  }
  return value;
}

}  // namespace corvane::store_test
