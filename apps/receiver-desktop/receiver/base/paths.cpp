#include "receiver/base/paths.hpp"

namespace corvane {

namespace fs = std::filesystem;

std::string to_utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

fs::path path_from_utf8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

fs::path executable_folder() { return executable_path().parent_path(); }

fs::path xdg_data_directory(const char* xdg_state_home, const std::function<fs::path()>& home) {
  if (xdg_state_home && *xdg_state_home) return fs::path(xdg_state_home) / "corvane";
  return home() / ".local" / "state" / "corvane";
}

fs::path windows_data_directory(const std::optional<fs::path>& local_app_data, const std::function<fs::path()>& home) {
  // An empty value is treated like an absent one: it would put the data in the working directory.
  if (local_app_data && !local_app_data->empty()) return *local_app_data / "Corvane";
  return home() / "AppData" / "Local" / "Corvane";
}

}  // namespace corvane
