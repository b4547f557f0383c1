// Chat typing time: 240-byte lines typed by the real X11 target into a stand-in game window, under
// the X server of DISPLAY (scripts/bench-chat makes a private one). For each kind of line it prints
// the time send() took, from validation to the last Return, and how many lines arrived exact.
//
//   tool_chat --window PATH_TO_chat_game_window [--runs N]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "receiver/base/clock.hpp"
#include "receiver/base/utf8.hpp"
#include "receiver/chat/chat.hpp"
#include "receiver/chat/x11_target.hpp"
#include "support/game_window.hpp"
#include "support/scratch_files.hpp"

namespace {

using namespace corvane;

struct Kind {
  const char* name;
  std::string text;
};

std::string repeated(std::string_view piece) {
  std::string s;
  while (s.size() + piece.size() <= kMaxChatBytes) s += piece;
  return s;
}

std::vector<Kind> kinds() {
  std::string emoji;
  for (char32_t cp = 0x1F600; emoji.size() + 4 <= kMaxChatBytes; ++cp) utf8::append(emoji, cp);
  std::string ascii;
  for (int i = 0; ascii.size() < kMaxChatBytes; ++i) ascii.push_back(static_cast<char>('a' + i % 26));
  // Mixed: ASCII words, accented capitals and small letters, an emoji now and then.
  std::string mixed = repeated("Ca\u00f1\u00f3n \u00c9t\u00e9 \u00d6l \U0001F600 gg.");
  mixed.append(kMaxChatBytes - mixed.size(), '!');
  return {{"ascii", ascii}, {"mixed", mixed}, {"emoji", emoji}};
}

}  // namespace

int main(int argc, char** argv) {
  std::string window_program;
  int runs = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--window") window_program = argv[i + 1];
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  if (window_program.empty()) {
    std::fprintf(stderr, "usage: tool_chat --window PATH [--runs N]\n");
    return 2;
  }
  try {
    testing::ScratchDir dir("corvane-chat-bench");
    testing::GameWindow game(window_program, dir.path(), "game", {"/usr/bin/wine64-preloader", "--wine", testing::kGamePath});
    game.activate();
    ChatDelivery delivery(std::make_shared<X11Target>());
    CancelEvent never;
    for (const Kind& kind : kinds()) {
      std::vector<double> took;
      int exact = 0;
      std::string failure;
      for (int run = 0; run < runs; ++run) {
        const std::size_t mark = game.log().size();
        const double start = steady();
        try {
          delivery.send(kind.text, "say", never);
        } catch (const ChatError& e) {
          failure = e.what();
        }
        took.push_back(steady() - start);
        if (game.settled_since(mark) == "<Escape><Return>" + chat_line(kind.text, "say") + "<Return>") ++exact;
      }
      std::sort(took.begin(), took.end());
      std::printf("chat %-5s %3zu bytes, %3zu chunks: median %.3f s, min %.3f s, max %.3f s (budget %.1f s: "
                  "median %.2f of it); %d of %d exact%s%s\n",
                  kind.name, kind.text.size(), chat_chunks("/s " + kind.text).size(), took[took.size() / 2],
                  took.front(), took.back(), kChatDeadline, took[took.size() / 2] / kChatDeadline, exact, runs,
                  failure.empty() ? "" : "; last failure: ", failure.c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tool_chat: %s\n", e.what());
    return 1;
  }
  return 0;
}
