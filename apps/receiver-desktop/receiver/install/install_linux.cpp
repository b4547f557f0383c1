// Linux half of the desktop integration: XDG desktop entries, xdg-mime, the per-user installation.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

#include "receiver/base/child_process.hpp"
#include "receiver/base/errors.hpp"
#include "receiver/base/file_stamp.hpp"
#include "receiver/base/paths.hpp"
#include "receiver/install/install.hpp"

namespace corvane {

namespace fs = std::filesystem;
namespace {

// Runs `program` in a process group of its own and waits at most `limit` for it; a program still
// running then is killed together with whatever it started. `arguments` begin with the program's
// name. Returns the exit status.
int run_bounded(const fs::path& program, const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
  const std::vector<std::string> rest(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
  StartedChild child = start_child(program, rest, ChildStart{.inherit_output = true, .own_group = true});
  const double seconds = std::chrono::duration<double>(limit).count();
  if (const std::optional<int> status = child.wait(seconds)) return *status;
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  throw TimeoutError(program.filename().string() + " did not finish within " + text + " seconds");
}

// A desktop entry is a few lines and mimeapps.list a few kilobytes; a file far larger is none of
// them, and reading it whole is refused.
std::string read_text(const fs::path& path) { return bounded_read(path, 1024 * 1024).bytes; }

// Written whole beside the target and renamed over it, so the desktop never reads half an entry.
void write_text(const fs::path& path, const std::string& text) {
  const fs::path temporary = path.parent_path() / ("." + path.filename().string() + ".tmp");
  try {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), "Could not write " + temporary.string());
    fs::rename(temporary, path);
  } catch (const std::system_error&) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
}

// Copied beside the target and renamed over it: a receiver running from the target keeps the files
// it has open or mapped. A file reached through a link is copied as a file.
void copy_replacing(const fs::path& from, const fs::path& to) {
  const fs::path temporary = to.parent_path() / ("." + to.filename().string() + ".install-tmp");
  try {
    fs::copy_file(from, temporary, fs::copy_options::overwrite_existing);
    fs::rename(temporary, to);
  } catch (const std::system_error&) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
}

// Merges the folder `from` into `to`, replacing files of the same name.
void copy_tree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
    const fs::path target = to / entry.path().filename();
    if (entry.is_directory()) {
      copy_tree(entry.path(), target);
    } else {
      copy_replacing(entry.path(), target);
    }
  }
}

// True when `path` lies below `root` (not the root itself), symbolic links resolved in both.
bool inside(const fs::path& path, const fs::path& root) {
  const fs::path p = fs::weakly_canonical(path);
  const fs::path r = fs::weakly_canonical(root);
  const auto [r_end, p_rest] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
  return r_end == r.end() && p_rest != p.end();
}

// Where a symbolic link points, relative targets taken from the link's folder.
fs::path link_target(const fs::path& link) {
  const fs::path target = fs::read_symlink(link);
  return target.is_absolute() ? target : link.parent_path() / target;
}

// A link at `link` that leads into the installation: ours to replace or remove.
bool our_link(const fs::path& link, const fs::path& root) { return fs::is_symlink(link) && inside(link_target(link), root); }

// `folder` under both its names: as the XDG homes spell it, and with links resolved.
std::vector<fs::path> both_names(const fs::path& folder) { return {folder, fs::weakly_canonical(folder)}; }

// A double quote and the folder in Exec quoting: an Exec line whose program lies in `folder`.
std::string exec_prefix(const fs::path& folder) {
  std::string quoted = desktop_exec({to_utf8(folder) + "/"});
  quoted.pop_back();  // the closing quote: more of the path follows
  return quoted;
}

bool starts_program_in(const std::string& entry, const std::vector<fs::path>& folders) {
  return std::any_of(folders.begin(), folders.end(),
                     [&](const fs::path& folder) { return entry.find(exec_prefix(folder)) != std::string::npos; });
}

// The entry names a file in one of `folders`, plainly (the Icon line) or in Exec quoting.
bool names_file_in(const std::string& entry, const std::vector<fs::path>& folders) {
  return starts_program_in(entry, folders) ||
         std::any_of(folders.begin(), folders.end(),
                     [&](const fs::path& folder) { return entry.find(to_utf8(folder) + "/") != std::string::npos; });
}

bool entry_exists(const fs::path& entry) {
  std::error_code ec;
  return fs::exists(entry, ec);
}

// The same file, links resolved; false when either cannot be resolved.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

// Removes the lines of mimeapps.list that name our application entry, which is gone.
void forget_scheme_handler(const fs::path& mimeapps) {
  if (!fs::is_regular_file(mimeapps)) return;
  const std::string ours = std::string(kDesktopId) + ".desktop";
  const std::string text = read_text(mimeapps);
  std::string kept;
  bool changed = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line(text.data() + start, end - start);
    const std::size_t equals = line.find('=');
    const bool handler = equals != std::string_view::npos && line.substr(equals + 1).find(ours) == 0 &&
                         (line.size() == equals + 1 + ours.size() || line[equals + 1 + ours.size()] == '\n' ||
                          line[equals + 1 + ours.size()] == ';');
    if (handler && line.substr(0, equals).rfind("x-scheme-handler/", 0) == 0) {
      changed = true;
    } else {
      kept += line;
    }
    start = end;
  }
  if (changed) write_text(mimeapps, kept);
}

}  // namespace

void register_protocol() { register_protocol(launch_command()); }

void register_protocol(const std::vector<std::string>& command, std::chrono::milliseconds limit) {
  const InstallPaths paths = install_paths();
  fs::create_directories(paths.application_entry.parent_path());
  std::optional<fs::path> icon;
  const fs::path beside = path_from_utf8(command.at(0)).parent_path() / "Icon.png";
  if (entry_exists(beside)) icon = beside;
  write_text(paths.application_entry, desktop_entry(command, icon));

  const std::optional<fs::path> xdg_mime = find_on_path("xdg-mime");
  if (!xdg_mime) throw RuntimeFailure(kInstallXdgUtils);
  const std::string type = std::string("x-scheme-handler/") + kUriScheme;
  const int status = run_bounded(*xdg_mime, {"xdg-mime", "default", paths.application_entry.filename().string(), type}, limit);
  if (status != 0) {
    throw RuntimeFailure("xdg-mime could not make this receiver the handler of " + type + " (exit status " +
                         std::to_string(status) + ")");
  }
}

void install_user() { install_user(executable_path(), std::cout); }

void install_user(const fs::path& executable, std::ostream& out) {
  if (!packaged_executable(executable)) throw RuntimeFailure(kInstallRefused);
  const InstallPaths paths = install_paths();
  const fs::path source = fs::canonical(executable).parent_path();
  if (source != fs::weakly_canonical(paths.version_directory)) {
    fs::create_directories(paths.installation_root);
    copy_tree(source, paths.version_directory);
  }
  const std::string installed = to_utf8(paths.installed_executable);
  register_protocol({installed});

  // Start at sign-in follows the installation from one version to the next; an entry that starts a
  // copy elsewhere is the user's choice and stays.
  if (entry_exists(paths.autostart_entry) &&
      starts_program_in(read_text(paths.autostart_entry), both_names(paths.installation_root))) {
    write_text(paths.autostart_entry, desktop_entry({installed}, std::nullopt, true));
  }

  fs::create_directories(paths.command_link.parent_path());
  if (our_link(paths.command_link, paths.installation_root)) fs::remove(paths.command_link);
  // A file of the user's own, or a link to one, stays. A dangling link of theirs makes this fail.
  if (!fs::exists(paths.command_link)) fs::create_symlink(paths.installed_executable, paths.command_link);
  out << kInstalled << "\n" << std::flush;
}

void uninstall_user() { uninstall_user(executable_path(), std::cout); }

void uninstall_user(const fs::path& executable, std::ostream& out) {
  if (!packaged_executable(executable)) throw RuntimeFailure(kUninstallRefused);
  const InstallPaths paths = install_paths();
  const fs::path source = fs::canonical(executable).parent_path();
  if (!inside(source, paths.installation_root)) throw RuntimeFailure(kNotInstalledCopy);

  // The version directory as the entries name it: under the root as spelled, or resolved.
  const std::vector<fs::path> source_names = {
      source, paths.installation_root / source.lexically_relative(fs::weakly_canonical(paths.installation_root))};
  if (entry_exists(paths.application_entry) && names_file_in(read_text(paths.application_entry), source_names)) {
    fs::remove(paths.application_entry);
  }
  if (our_link(paths.command_link, paths.installation_root)) fs::remove(paths.command_link);
  if (entry_exists(paths.autostart_entry) &&
      names_file_in(read_text(paths.autostart_entry), both_names(paths.installation_root))) {
    fs::remove(paths.autostart_entry);
  }
  // xdg-mime wrote the handler line to the config home's list; older desktops keep one beside the
  // application entries.
  forget_scheme_handler(paths.autostart_entry.parent_path().parent_path() / "mimeapps.list");
  forget_scheme_handler(paths.application_entry.parent_path() / "mimeapps.list");
  fs::remove_all(source);
  out << kUninstalled << "\n" << data_directory_note(data_directory()) << std::flush;
}

bool autostart_enabled() {
  try {
    return entry_exists(install_paths().autostart_entry);
  } catch (const RuntimeFailure&) {
    return false;  // no home folder: nothing can start at sign-in
  }
}

std::vector<std::string> stable_launch_command() {
  const fs::path self = executable_path();
  // A link that leads to this executable stays valid across versions; the path of one version does not.
  for (const fs::path& stable : {fs::path("/usr/bin/corvane-receiver"), install_paths().command_link}) {
    if (same_file(stable, self)) return {to_utf8(stable)};
  }
  return launch_command();
}

void set_autostart(bool enabled, bool dry_run) {
  const fs::path entry = install_paths().autostart_entry;
  if (!enabled) {
    fs::remove(entry);
    return;
  }
  fs::create_directories(entry.parent_path());
  write_text(entry, desktop_entry(autostart_command(dry_run), std::nullopt, true));
}

}  // namespace corvane
