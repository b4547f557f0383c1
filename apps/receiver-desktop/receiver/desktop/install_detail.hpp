// What the platform halves of the installation module share with the portable half.
#pragma once

#include <filesystem>
#include <string>

namespace corvane::install_detail {

// The user's home folder (platform half). Fails with RuntimeFailure when the system knows none.
std::filesystem::path home_folder();

// Paths as UTF-8 text and back, on every system (desktop entries and the registry hold UTF-8).
std::string utf8(const std::filesystem::path& path);
std::filesystem::path from_utf8(const std::string& text);

}  // namespace corvane::install_detail
