// A stand-in for the local agent: another program that shares the profile directory.
//
//   stand_in_agent churn DIR COUNT   COUNT times: take write.lock, read store.json, activate another
//                                    saved profile, bump its own keys, replace the file by rename,
//                                    release the lock. Prints the number of changes made.
//   stand_in_agent hold DIR          takes write.lock, prints "held" and waits to be killed.
//
// Exit status 2 means a read saw an incomplete or invalid store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "receiver/base/errors.hpp"
#include "receiver/base/json.hpp"
#include "receiver/profiles/profile_store.hpp"

namespace {

using corvane::json::Object;
using corvane::json::Value;

void take_lock(const std::filesystem::path& lock) {
  for (int attempt = 0; ::mkdir(lock.c_str(), 0700) != 0; ++attempt) {
    if (errno != EEXIST || attempt > 20000) {
      std::perror("write.lock");
      std::exit(3);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Value read_store(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    Value store = corvane::json::load_json(bytes);
    corvane::check_store(store);
    return store;
  } catch (const corvane::ValueError& e) {
    std::fprintf(stderr, "incomplete or invalid store (%zu bytes): %s\n", bytes.size(), e.what());
    std::exit(2);
  }
}

// Written in a form of its own (insertion order, raw UTF-8), synced, renamed over the target.
void replace_store(const std::filesystem::path& dir, const Value& store) {
  const auto tmp = dir / "store.json.agent-tmp";
  const std::string text = corvane::json::compact_utf8(store);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), (dir / "store.json").c_str()) != 0) {
    std::perror("store.json");
    std::exit(4);
  }
}

std::int64_t member_int(const Value& holder, const char* key) {
  const Value* v = holder.find(key);
  return v != nullptr && v->is_int64() ? v->as_int() : 0;
}

int churn(const std::filesystem::path& dir, int count) {
  std::mt19937 random(static_cast<unsigned>(::getpid()));
  const auto lock = dir / "write.lock";
  int changes = 0;
  for (int i = 0; i < count; ++i) {
    take_lock(lock);
    Value store = read_store(dir / "store.json");
    const auto& entries = store.find("profiles")->as_array();
    if (entries.empty()) {
      std::fprintf(stderr, "no saved profiles\n");
      return 5;
    }
    // A copy: adding members below may move the store's members.
    const Value chosen = entries[static_cast<std::size_t>(i) % std::min<std::size_t>(entries.size(), 3)];
    const Value* active = store.find("active");
    const std::int64_t revision =
        active != nullptr && !active->is_null() ? member_int(*active, "revision") : 0;
    Value record = Object{{"profile", *chosen.find("profile")},
                          {"profileRevision", *chosen.find("revision")},
                          {"revision", revision + 1}};
    const std::int64_t ticks = member_int(store, "agentTicks") + 1;
    store.as_object().set("active", record);
    store.as_object().set("agentTicks", ticks);
    store.as_object().set("agentLog", Object{{"last", i}, {"note", "caf\xc3\xa9 \xf0\x9f\x8e\xae"}});
    store.as_object().set(
        "agentConnection",
        Object{
            {"code", "0123456789ab"},
            {"checkedAt", static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        std::chrono::system_clock::now().time_since_epoch())
                                                        .count())}});
    store.as_object().find("profiles")->as_array()[0].as_object().set("agentSeen", ticks);
    replace_store(dir, store);
    if (::rmdir(lock.c_str()) != 0) {
      std::perror("rmdir write.lock");
      return 6;
    }
    ++changes;
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
  }
  std::printf("%d\n", changes);
  return 0;
}

int hold(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  if (::mkdir((dir / "write.lock").c_str(), 0700) != 0) {
    std::perror("write.lock");
    return 3;
  }
  std::printf("held\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "churn" && argc == 4) return churn(argv[2], std::atoi(argv[3]));
  if (mode == "hold" && argc == 3) return hold(argv[2]);
  std::fprintf(stderr, "usage: stand_in_agent churn DIR COUNT | hold DIR\n");
  return 64;
}
