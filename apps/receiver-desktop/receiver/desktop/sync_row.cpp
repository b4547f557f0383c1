#include "receiver/desktop/sync_row.hpp"

#include <algorithm>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayoutItem>
#include <QMetaObject>
#include <QPushButton>
#include <QVBoxLayout>

#include "receiver/consoleport/consoleport.hpp"
#include "receiver/consoleport/sync.hpp"

namespace corvane {

namespace fs = std::filesystem;

namespace {

QString text(const char* utf8) {
  return QString::fromUtf8(utf8);
}
QString text(const std::string& utf8) {
  return QString::fromStdString(utf8);
}
QString path_text(const fs::path& path) {
  return QString::fromStdU16String(path.u16string());
}

// A wrapped line that never widens the window: a long path is cut at the edge, and the tooltip
// holds it whole.
QLabel* line_label(const QString& content, const char* name, QWidget* parent) {
  auto* label = new QLabel(content, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setWordWrap(true);
  label->setMinimumWidth(1);
  label->setToolTip(content);
  return label;
}

void set_line(QLabel* label, const QString& content) {
  label->setText(content);
  label->setToolTip(content);
}

// Empties a layout. Its widgets leave the row at once and are deleted once control is back in the
// event loop: one of them may be the button whose click is being handled.
void clear_layout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QLayout* inner = item->layout()) clear_layout(inner);
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    delete item;
  }
}

}  // namespace

SyncRow::SyncRow(Args& args, QWidget* parent) : QWidget(parent), args_(args) {
  setObjectName(QStringLiteral("sync_row"));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);

  line_ = line_label(QString(), "sync_label", this);
  column->addWidget(line_);

  folders_ = new QVBoxLayout();
  column->addLayout(folders_);

  notice_ = line_label(QString(), "sync_notice", this);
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
  row->addWidget(enabled_);
  row->addWidget(choose_);
  column->addLayout(row);

  refresh_folders();
}

SyncRow::~SyncRow() {
  if (survey_thread_.joinable()) survey_thread_.join();
}

bool SyncRow::enabled() const {
  return enabled_->isChecked();
}

std::vector<fs::path> SyncRow::roots() const {
  return enabled() ? args_.wow_dirs : std::vector<fs::path>{};
}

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
    line = text(kSyncOff);
  } else if (args_.wow_dirs.empty()) {
    line = text(kSyncChooseFolder);
  } else if (detail_.empty() || detail_ == kSyncOff || detail_ == kConsolePortNoFolder) {
    line = text(kSyncWaiting);  // the run has not taken the folders yet
  } else {
    line = text(detail_);
  }
  set_line(line_, line);
}

void SyncRow::refresh_folders() {
  clear_layout(folders_);
  for (std::size_t i = 0; i < args_.wow_dirs.size(); ++i) {
    const fs::path& folder = args_.wow_dirs[i];
    const auto seen = std::find_if(shown_.folders.begin(), shown_.folders.end(),
                                   [&](const FolderReport& r) { return r.root == folder; });
    auto* row = new QHBoxLayout();
    row->addWidget(line_label(seen != shown_.folders.end() ? text(describe(*seen)) : path_text(folder),
                              "sync_folder", this),
                   1);
    auto* remove = new QPushButton(text("Remove"), this);
    remove->setObjectName(QStringLiteral("remove_folder"));
    remove->setAccessibleName(text("Remove ") + path_text(folder));
    connect(remove, &QPushButton::clicked, this, [this, i] { remove_folder(static_cast<int>(i)); });
    row->addWidget(remove, 0, Qt::AlignTop);
    folders_->addLayout(row);
  }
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
        this,
        [this, generation, survey = std::move(survey), found = std::move(found)] {
          show_survey(generation, survey, found);
        },
        Qt::QueuedConnection);
  });
}

void SyncRow::show_survey(int generation, const FolderSurvey& survey, const std::vector<fs::path>& found) {
  if (generation != generation_) return;  // the folders changed since: a newer look is coming
  shown_ = survey;
  for (int i = 0; i < folders_->count() && i < static_cast<int>(survey.folders.size()); ++i) {
    if (auto* label = qobject_cast<QLabel*>(folders_->itemAt(i)->layout()->itemAt(0)->widget()))
      set_line(label, text(describe(survey.folders[i])));
  }
  set_line(notice_, survey.budget_spent ? text(kWalkBudgetSpent) : QString());
  notice_->setVisible(survey.budget_spent);
  clear_layout(offers_);
  for (const fs::path& game : found) {
    auto* row = new QHBoxLayout();
    row->addWidget(line_label(text("World of Warcraft found in ") + path_text(game), "found_folder", this),
                   1);
    auto* use = new QPushButton(text("Use this folder"), this);
    use->setObjectName(QStringLiteral("use_found_folder"));
    connect(use, &QPushButton::clicked, this, [this, game] { add_folder(game); });
    row->addWidget(use, 0, Qt::AlignTop);
    offers_->addLayout(row);
  }
  surveying_ = false;
}

}  // namespace corvane
