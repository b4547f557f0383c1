// Runs profile-store transactions without end until it is killed:
//
//   store_crash_writer DIR BUILTINS
//
// Selections, cloud adoptions and large writes of an unknown key take turns; "ready" is printed
// after the first write so the killer knows writes are under way.
#include <cstdio>
#include <random>
#include <string>

#include "receiver/base/errors.hpp"
#include "receiver/profiles/profile_store.hpp"
#include "receiver/profiles/profiles.hpp"
#include "support/store_support.hpp"

int main(int argc, char** argv) {
  using namespace corvane;
  if (argc != 3) {
    std::fprintf(stderr, "usage: store_crash_writer DIR BUILTINS\n");
    return 64;
  }
  ProfileStore store(argv[1], argv[2]);
  std::mt19937 random(std::random_device{}());
  bool announced = false;
  for (std::int64_t i = 0;; ++i) {
    try {
      const json::Value current = store.read();
      const std::int64_t revision = ProfileStore::activation_revision(current);
      switch (i % 3) {
        case 0: {
          const auto& builtins = store.builtins();
          store.select(*builtins[static_cast<std::size_t>(i) % builtins.size()].find("id"), 1, revision);
          break;
        }
        case 1: {
          const std::string id = "cloud-pad-" + std::to_string(random() % 40);
          store.adopt(store_test::button_profile(id, "Cloud"), store_test::cloud_source(id), revision);
          break;
        }
        default:
          store.transaction([&](json::Value& s) {
            s.as_object().set("crashBlob", std::string(random() % 400000, 'q'));
            s.as_object().set("crashCounter", i);
          });
      }
    } catch (const ProfileError& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
    if (!announced) {
      std::printf("ready\n");
      std::fflush(stdout);
      announced = true;
    }
  }
}
