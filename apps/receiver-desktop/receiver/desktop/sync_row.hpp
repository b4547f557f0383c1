// The window's ConsolePort sync row: the sync line, the game folders in use with the characters
// found in each (or why there are none), the folders the window adds and removes, the game found
// at the usual places offered with one click, and the switch. The folders live in `args` (the
// command line's are shown like any other); the row tells the window when they or the switch
// change, and the window configures the sync and saves the settings.
//
// The line always agrees with the switch: unchecked it says "ConsolePort sync off", checked without
// a folder it asks for one in the window's own words, and otherwise it shows the sync's status
// text from the latest status record.
//
// What the folders hold is looked at on a thread of the row's own (a bounded walk), never on the
// window's thread; its answer comes back as a queued call.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <QWidget>

#include "receiver/app/args.hpp"
#include "receiver/base/json.hpp"
#include "receiver/consoleport/game_folders.hpp"
#include "receiver/link/sync_follower.hpp"

class QCheckBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace corvane {

inline constexpr const char* kSyncChooseFolder =
    "ConsolePort: choose your World of Warcraft folder (or the Wine prefix it is in) to follow your "
    "bindings.";

class SyncRow : public QWidget {
  Q_OBJECT

 public:
  SyncRow(Args& args, QWidget* parent);
  ~SyncRow() override;

  bool enabled() const;
  // The folders the sync follows: those of `args` while the switch is on, else none.
  std::vector<std::filesystem::path> roots() const;
  // The record's `sync` text (absent or not text: none).
  void set_sync(const json::Value* sync);
  // Adds a folder (no duplicate, at most eight); removes the one at `index`.
  void add_folder(const std::filesystem::path& folder);
  void remove_folder(int index);
  // A look at the folders is under way (tests wait for it to end).
  bool surveying() const { return surveying_.load(); }

 Q_SIGNALS:
  void enabled_changed(bool enabled);
  void folders_changed();
  void choose_requested();

 private:
  void toggled(bool enabled);
  void refresh_line();
  void refresh_folders();
  void survey();
  void show_survey(int generation, const FolderSurvey& survey,
                   const std::vector<std::filesystem::path>& found);

  Args& args_;
  QLabel* line_;
  QVBoxLayout* folders_;  // one row per folder: what it holds, and a button that removes it
  QLabel* notice_;
  QVBoxLayout* offers_;
  QCheckBox* enabled_;
  QPushButton* choose_;
  std::string detail_;
  FolderSurvey shown_;
  int generation_ = 0;
  std::atomic<bool> surveying_{false};
  std::thread survey_thread_;
};

}  // namespace corvane
