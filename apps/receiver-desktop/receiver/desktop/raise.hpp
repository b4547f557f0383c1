// The running receiver's window brought to the front by a second start on the same data directory:
// a local channel (a socket in the data directory, owner-only) that takes exactly one message,
// "raise", from the same user, and never carries or does anything else.
#pragma once

#include <filesystem>
#include <functional>

#include <QObject>

class QLocalServer;

namespace corvane {

inline constexpr char kRaiseMessage[] = "raise\n";
inline constexpr char kRaisedReply[] = "shown\n";

// Listens while it lives; `raise` runs on the window's thread for each good message. A channel that
// cannot listen is no failure: the second start then shows the lock's message itself.
class RaiseChannel : public QObject {
  Q_OBJECT

 public:
  RaiseChannel(const std::filesystem::path& data_dir, std::function<void()> raise, QObject* parent = nullptr);
  ~RaiseChannel() override;
  bool listening() const;

 private:
  void accept();

  std::function<void()> raise_;
  QLocalServer* server_ = nullptr;
};

// Asks the receiver running on `data_dir` to show its window; true once it said it did (within a
// second).
bool raise_running_receiver(const std::filesystem::path& data_dir);

}  // namespace corvane
