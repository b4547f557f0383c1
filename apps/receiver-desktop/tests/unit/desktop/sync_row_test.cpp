// The window's ConsolePort sync row on Qt's offscreen platform: the line and the switch always
// agreeing, the folders with what each holds, adding and removing folders, the game found at the
// usual places offered with one click, and the folder search running out.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include "receiver/consoleport/consoleport.hpp"
#include "receiver/consoleport/sync.hpp"
#include "receiver/desktop/sync_row.hpp"
#include "support/qt_events.hpp"
#include "support/scoped_env.hpp"
#include "support/scratch_files.hpp"
#include "support/wow_fixture.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

QString utf8(const std::string& s) {
  return QString::fromStdString(s);
}

struct SyncRowFixture : ::testing::Test {
  testing::ScratchDir scratch{"corvane-sync-row"};
  fs::path base = fs::canonical(scratch.path());
  testing::ScopedEnv home{"HOME", (base / "home").c_str()};
  Args args;
  std::unique_ptr<SyncRow> row;
  int folder_changes = 0;
  std::vector<bool> switches;

  SyncRow& make() {
    row = std::make_unique<SyncRow>(args, nullptr);
    QObject::connect(row.get(), &SyncRow::folders_changed, [this] { ++folder_changes; });
    QObject::connect(row.get(), &SyncRow::enabled_changed, [this](bool on) { switches.push_back(on); });
    settle();
    return *row;
  }
  void settle() {
    ASSERT_TRUE(testing::eventually_qt([&] { return !row->surveying(); }));
  }
  template <class W>
  W* child(const char* name) {
    W* w = row->findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QString line() { return child<QLabel>("sync_label")->text(); }
  std::vector<std::string> folder_lines() {
    std::vector<std::string> out;
    for (QLabel* label : row->findChildren<QLabel*>(QStringLiteral("sync_folder")))
      out.push_back(label->text().toStdString());
    return out;
  }
  std::vector<QPushButton*> remove_buttons() {
    const QList<QPushButton*> buttons = row->findChildren<QPushButton*>(QStringLiteral("remove_folder"));
    return std::vector<QPushButton*>(buttons.begin(), buttons.end());
  }
  fs::path game_with(const std::string& folder, std::vector<std::string> characters) {
    const fs::path game = base / folder;
    for (const std::string& c : characters)
      wow_fixture::write_character(game / "_retail_", "ACCOUNT", "Realm", c,
                                   wow_fixture::snapshot(c, "guid-" + c, 0));
    fs::create_directories(game);
    return game;
  }
};

TEST_F(SyncRowFixture, TheLineAgreesWithTheSwitch) {
  struct Case {
    const char* name;
    bool folders;
    bool on;
    const char* sync;  // the record's text, nullptr: none
    std::string line;
  };
  const std::vector<Case> cases = {
      {"on, no folder, the run says none", false, true, "ConsolePort: choose your WoW folder with --wow-dir",
       kSyncChooseFolder},
      {"on, no folder, the run says off", false, true, "ConsolePort sync off", kSyncChooseFolder},
      {"on, no folder, no record", false, true, nullptr, kSyncChooseFolder},
      {"on, a folder, the run not yet told", true, true, "ConsolePort sync off", kSyncWaiting},
      {"on, a folder, no record", true, true, nullptr, kSyncWaiting},
      {"on, a folder, synced", true, true, "ConsolePort: Hero synced after reload",
       "ConsolePort: Hero synced after reload"},
      {"off, a folder, a stale record", true, false, "ConsolePort: waiting for /reload", kSyncOff},
      {"off, no folder", false, false, nullptr, kSyncOff},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    args.wow_dirs = c.folders ? std::vector<fs::path>{base / "game"} : std::vector<fs::path>{};
    args.no_consoleport_sync = !c.on;
    SyncRow& r = make();
    const json::Value sync = c.sync ? json::Value(c.sync) : json::Value();
    r.set_sync(c.sync ? &sync : nullptr);
    EXPECT_EQ(line(), utf8(c.line));
    EXPECT_EQ(child<QCheckBox>("sync_enabled")->isChecked(), c.on);
  }
}

TEST_F(SyncRowFixture, UntickingAndTickingWithoutAFolderNeverSaysOffWhileTicked) {
  SyncRow& r = make();
  auto* box = child<QCheckBox>("sync_enabled");
  box->setChecked(false);
  EXPECT_EQ(line(), utf8(kSyncOff));
  const json::Value off(kSyncOff);  // the run's record, which now says off
  r.set_sync(&off);
  box->setChecked(true);
  EXPECT_EQ(line(), utf8(kSyncChooseFolder));
  r.set_sync(&off);  // a record from before the run took the change
  EXPECT_EQ(line(), utf8(kSyncChooseFolder));
  EXPECT_EQ(switches, (std::vector<bool>{false, true}));
  EXPECT_TRUE(r.roots().empty());
}

TEST_F(SyncRowFixture, FoldersWithTheirCharactersAddedAndRemoved) {
  const fs::path two = game_with("World of Warcraft", {"Hero", "Alt"});
  const fs::path wrong = base / "Documents";
  fs::create_directories(wrong);
  args.wow_dirs = {two};  // from the command line
  SyncRow& r = make();
  EXPECT_EQ(folder_lines(), std::vector<std::string>{two.string() + ": 2 characters"});

  r.add_folder(wrong);
  r.add_folder(two);  // already there
  settle();
  EXPECT_EQ(folder_changes, 1);
  EXPECT_EQ(args.wow_dirs, (std::vector<fs::path>{two, wrong}));
  EXPECT_EQ(folder_lines(), (std::vector<std::string>{
                                two.string() + ": 2 characters",
                                "No World of Warcraft character data found in " + wrong.string() +
                                    ": choose the World of Warcraft folder (the one holding _retail_) or the "
                                    "Wine prefix it is in."}));
  EXPECT_EQ(r.roots(), args.wow_dirs);

  // Each folder has its button to remove it, command line or not.
  ASSERT_EQ(remove_buttons().size(), 2u);
  remove_buttons()[0]->click();
  settle();
  EXPECT_EQ(remove_buttons().size(), 1u);
  EXPECT_EQ(args.wow_dirs, std::vector<fs::path>{wrong});
  EXPECT_EQ(folder_changes, 2);

  // Eight at most: the choice button goes grey.
  for (int i = 0; i < 9; ++i) r.add_folder(base / ("more-" + std::to_string(i)));
  settle();
  EXPECT_EQ(args.wow_dirs.size(), kMaxRoots);
  EXPECT_FALSE(child<QPushButton>("choose_folder")->isEnabled());

  // Switched off, the sync follows nothing, and the folders stay.
  child<QCheckBox>("sync_enabled")->setChecked(false);
  EXPECT_TRUE(r.roots().empty());
  EXPECT_EQ(args.wow_dirs.size(), kMaxRoots);
}

TEST_F(SyncRowFixture, AGameFoundInAWinePrefixIsOfferedWithOneClick) {
  const fs::path install = base / "home/.wine/drive_c/Program Files (x86)/World of Warcraft";
  fs::create_directories(install / "_retail_");
  make();
  auto* offer = child<QPushButton>("use_found_folder");
  ASSERT_NE(offer, nullptr);
  EXPECT_EQ(child<QLabel>("found_folder")->text(), utf8("World of Warcraft found in " + install.string()));
  offer->click();
  settle();
  EXPECT_EQ(args.wow_dirs, std::vector<fs::path>{install});
  EXPECT_EQ(folder_changes, 1);
  EXPECT_EQ(row->findChild<QPushButton*>(QStringLiteral("use_found_folder")),
            nullptr);  // nothing more to offer
  EXPECT_EQ(line(), utf8(kSyncWaiting));
}

TEST_F(SyncRowFixture, TheFolderSearchRunningOutIsSaid) {
  const fs::path game = game_with("World of Warcraft", {"Hero"});
  for (int i = 0; i < 4100; ++i) std::ofstream(game / ("entry-" + std::to_string(i)));
  args.wow_dirs = {game};
  make();
  auto* notice = child<QLabel>("sync_notice");
  EXPECT_FALSE(notice->isHidden());
  EXPECT_EQ(notice->text(), utf8(kWalkBudgetSpent));
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
