/*
 * One mkdir call both tests and creates, so of two callers racing for the same name exactly one is
 * told it created it.
 */
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <system_error>

#include "receiver/profiles/profile_store_platform.hpp"

namespace corvane::store_platform {

bool make_private_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  throw std::system_error(errno, std::generic_category(), path.string());
}

}  // namespace corvane::store_platform
