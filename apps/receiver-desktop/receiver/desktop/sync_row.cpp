#include "receiver/desktop/sync_row.hpp"

#include <algorithm>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMetaObject>
#include <QPushButton>
#include <QVBoxLayout>

#include "receiver/consoleport/consoleport.hpp"
#include "receiver/consoleport/sync.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

QString text(const char* utf8) { return QString::fromUtf8(utf8); }
QString text(const std::string& utf8) { return QString::fromStdString(utf8); }
QString path_text(const fs::path& path) { return QString::fromStdU16String(path.u16string()); }

}  // namespace

SyncRow::SyncRow(Args& args, QWidget* parent) : QWidget(parent), args_(args) {
  setObjectName(QStringLiteral("sync_row"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);

  line_ = new QLabel(this);
  line_->setObjectName(QStringLiteral("sync_label"));
  line_->setWordWrap(true);
  column->addWidget(line_);

  folders_ = new QListWidget(this);
  folders_->setObjectName(QStringLiteral("sync_folders"));
  folders_->setAccessibleName(text("World of Warcraft folders"));
  folders_->setWordWrap(true);
  folders_->setMaximumHeight(96);
  column->addWidget(folders_);

  notice_ = new QLabel(this);
  notice_->setObjectName(QStringLiteral("sync_notice"));
  notice_->setWordWrap(true);
  notice_->hide();
  column->addWidget(notice_);

  offers_ = new QVBoxLayout();
  column->addLayout(offers_);

  auto* row = new QHBoxLayout();
  enabled_ = new QCheckBox(text("Sync ConsolePort after /reload"), this);
  enabled_->setObjectName(QStringLiteral("sync_enabled"));
  enabled_->setChecked(!args_.no_consoleport_sync);
  connect(enabled_, &QCheckBox::toggled, this, &SyncRow::toggled);
  choose_ = new QPushButton(text("Choose WoW folder…"), this);
  choose_->setObjectName(QStringLiteral("choose_folder"));
  connect(choose_, &QPushButton::clicked, this, &SyncRow::choose_requested);
  remove_ = new QPushButton(text("Remove folder"), this);
  remove_->setObjectName(QStringLiteral("remove_folder"));
  connect(remove_, &QPushButton::clicked, this, [this] { remove_folder(folders_->currentRow()); });
  connect(folders_, &QListWidget::currentRowChanged, this, [this](int row) { remove_->setEnabled(row >= 0); });
  row->addWidget(enabled_);
  row->addWidget(choose_);
  row->addWidget(remove_);
  column->addLayout(row);

  refresh_folders();
}

SyncRow::~SyncRow() {
  if (survey_thread_.joinable()) survey_thread_.join();
}

bool SyncRow::enabled() const { return enabled_->isChecked(); }

std::vector<fs::path> SyncRow::roots() const { return enabled() ? args_.wow_dirs : std::vector<fs::path>{}; }

void SyncRow::set_sync(const json::Value* sync) {
  std::string detail = sync && sync->is_string() ? sync->as_string() : std::string();
  if (detail == detail_) return;
  detail_ = std::move(detail);
  refresh_line();
  survey();  // a sync may have brought a new character
}

void SyncRow::add_folder(const fs::path& folder) {
  if (folder.empty() || args_.wow_dirs.size() >= kMaxRoots) return;
  if (std::find(args_.wow_dirs.begin(), args_.wow_dirs.end(), folder) != args_.wow_dirs.end()) return;
  args_.wow_dirs.push_back(folder);
  refresh_folders();
  Q_EMIT folders_changed();
}

void SyncRow::remove_folder(int index) {
  if (index < 0 || index >= static_cast<int>(args_.wow_dirs.size())) return;
  args_.wow_dirs.erase(args_.wow_dirs.begin() + index);
  refresh_folders();
  Q_EMIT folders_changed();
}

void SyncRow::toggled(bool enabled) {
  refresh_line();
  survey();
  Q_EMIT enabled_changed(enabled);
}

void SyncRow::refresh_line() {
  QString line;
  if (!enabled()) {
    line = text(kSyncOffLine);
  } else if (args_.wow_dirs.empty()) {
    line = text(kSyncChooseFolder);
  } else if (detail_.empty() || detail_ == kSyncOff || detail_ == kConsolePortNoFolder) {
    line = text(kSyncWaiting);  // the run has not taken the folders yet
  } else {
    line = text(detail_);
  }
  line_->setText(line);
}

void SyncRow::refresh_folders() {
  folders_->clear();
  for (const fs::path& folder : args_.wow_dirs) {
    const auto seen = std::find_if(shown_.folders.begin(), shown_.folders.end(),
                                   [&](const FolderReport& r) { return r.root == folder; });
    folders_->addItem(seen != shown_.folders.end() ? text(describe(*seen)) : path_text(folder));
  }
  folders_->setVisible(!args_.wow_dirs.empty());
  remove_->setVisible(!args_.wow_dirs.empty());
  remove_->setEnabled(folders_->currentRow() >= 0);
  choose_->setEnabled(args_.wow_dirs.size() < kMaxRoots);
  refresh_line();
  survey();
}

void SyncRow::survey() {
  const int generation = ++generation_;
  if (survey_thread_.joinable()) survey_thread_.join();
  surveying_ = true;
  const std::vector<fs::path> roots = args_.wow_dirs;
  const bool offer = roots.empty() && enabled();
  survey_thread_ = std::thread([this, generation, roots, offer] {
    FolderSurvey survey = survey_folders(roots);
    std::vector<fs::path> found = offer ? usual_game_places() : std::vector<fs::path>{};
    QMetaObject::invokeMethod(
        this, [this, generation, survey = std::move(survey), found = std::move(found)] {
          show_survey(generation, survey, found);
        },
        Qt::QueuedConnection);
  });
}

void SyncRow::show_survey(int generation, const FolderSurvey& survey, const std::vector<fs::path>& found) {
  if (generation != generation_) return;  // the folders changed since: a newer look is coming
  shown_ = survey;
  for (int i = 0; i < folders_->count() && i < static_cast<int>(survey.folders.size()); ++i)
    folders_->item(i)->setText(text(describe(survey.folders[i])));
  notice_->setText(survey.budget_spent ? text(kWalkBudgetSpent) : QString());
  notice_->setVisible(survey.budget_spent);
  while (QLayoutItem* item = offers_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const fs::path& game : found) {
    auto* use = new QPushButton(text("Use World of Warcraft in ") + path_text(game), this);
    use->setObjectName(QStringLiteral("use_found_folder"));
    connect(use, &QPushButton::clicked, this, [this, game] { add_folder(game); });
    offers_->addWidget(use);
  }
  surveying_ = false;
}

}  // namespace corvane
