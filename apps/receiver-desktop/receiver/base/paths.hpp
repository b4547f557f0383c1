// Where things are: the running executable and its folder (packaged data and libraries lie beside
// it), the user's home folder and the receiver's per-user data directory.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// A path as UTF-8 text and back, on every system: JSON, desktop entries and the registry hold UTF-8,
// and the narrow path constructor would take the ANSI code page on Windows.
std::string to_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

// The value of the environment variable `name` (ASCII) as a path, or nullopt when it is not set. On
// Windows read in UTF-16: the narrow environment is in the ANSI code page.
std::optional<std::filesystem::path> environment_path(const char* name);

// The running executable's own path (never the working directory's view of it). Raises
// std::system_error.
std::filesystem::path executable_path();

// The folder that holds the executable. Raises std::system_error.
std::filesystem::path executable_folder();

// The user's home folder: HOME on Linux (else the password database), USERPROFILE on Windows (else
// HOMEDRIVE + HOMEPATH). Fails with RuntimeFailure "The home directory of this user cannot be found."
std::filesystem::path home_directory();

// The per-user data directory of this system (the Windows or the XDG rule below).
std::filesystem::path data_directory();

// The two rules, as functions of the variable's value (not set: nullptr or nullopt) and of the home
// directory, which is looked up only when the variable does not decide.
std::filesystem::path xdg_data_directory(const char* xdg_state_home,
                                         const std::function<std::filesystem::path()>& home);
std::filesystem::path windows_data_directory(const std::optional<std::filesystem::path>& local_app_data,
                                             const std::function<std::filesystem::path()>& home);

}  // namespace corvane
