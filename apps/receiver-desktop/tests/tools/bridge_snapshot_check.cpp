// Reads the bridge addon's saved variables with the receiver's own reader (bounded_read,
// decode_saved, validate_snapshot) and compares what it finds with the facts the addon's Lua test
// wrote beside each file.
//
//   bridge_snapshot_check FOLDER     every FOLDER/<set>.expect against FOLDER/<set>.lua
//
// An .expect file holds tab-separated lines: "character NAME", "guid GUID", "buttons COUNT",
// "modifiers SHIFT CTRL ALT", "actionPage N", "consolePortVersion TEXT", "layer KEY MODIFIER LABEL
// COMMAND KIND ID" (KIND and ID "-" when the layer has none), or the single line "absent": the file
// must hold no snapshot.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "receiver/base/errors.hpp"
#include "receiver/base/file_stamp.hpp"
#include "receiver/base/json.hpp"
#include "receiver/consoleport/consoleport.hpp"
#include "receiver/profiles/profiles.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::json::Value;

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) out.push_back(field);
  if (!line.empty() && line.back() == '\t') out.emplace_back();
  return out;
}

const Value* layer(const Value& snapshot, const std::string& key, const std::string& modifier) {
  for (const Value& button : snapshot.find("consolePortLayout")->as_array()) {
    if (button.find("key")->as_string() != key) continue;
    for (const Value& l : button.find("layers")->as_array()) {
      if (l.find("modifier")->as_string() == modifier) return &l;
    }
  }
  return nullptr;
}

std::string text_of(const Value* value) {
  if (!value) return "-";
  if (value->is_string()) return value->as_string();
  return corvane::json::compact_utf8(*value);
}

// The mismatches between one saved file and its facts.
std::vector<std::string> check(const fs::path& saved, const fs::path& facts) {
  std::vector<std::string> problems;
  std::ifstream in(facts);
  std::vector<std::vector<std::string>> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(fields(line));
  const std::string data = corvane::bounded_read(saved, corvane::kSavedFileLimit).bytes;
  if (lines.size() == 1 && lines[0][0] == "absent") {
    try {
      corvane::decode_saved(data);
      problems.emplace_back("a snapshot where none belongs");
    } catch (const corvane::ProfileError& e) {
      if (std::string(e.what()) != corvane::kNoSnapshot) problems.emplace_back(e.what());
    }
    return problems;
  }
  const Value snapshot = corvane::validate_snapshot(corvane::decode_saved(data));
  auto expect = [&](const std::string& what, const std::string& actual, const std::string& wanted) {
    if (actual != wanted) problems.push_back(what + ": read \"" + actual + "\", expected \"" + wanted + "\"");
  };
  for (const auto& f : lines) {
    const std::string& kind = f[0];
    if (kind == "character" || kind == "guid") {
      expect(kind, text_of(snapshot.find("character")->find(kind == "character" ? "name" : "guid")), f.at(1));
    } else if (kind == "buttons") {
      expect(kind, std::to_string(snapshot.find("consolePortLayout")->as_array().size()), f.at(1));
    } else if (kind == "modifiers") {
      const Value& m = *snapshot.find("modifiers");
      for (std::size_t i = 0; i < corvane::kModifierCvars.size(); ++i) {
        const std::string name(corvane::kModifierCvars[i].second);
        expect(name, text_of(m.find(name)), f.at(i + 1));
      }
    } else if (kind == "actionPage" || kind == "consolePortVersion") {
      expect(kind, text_of(snapshot.find(kind)), f.at(1));
    } else if (kind == "layer") {
      const Value* l = layer(snapshot, f.at(1), f.at(2));
      const std::string where = f[1] + " " + (f[2].empty() ? "(base)" : f[2]);
      if (!l) {
        problems.push_back(where + ": no such layer");
        continue;
      }
      expect(where + " label", text_of(l->find("label")), f.at(3));
      expect(where + " command", text_of(l->find("command")), f.at(4));
      expect(where + " kind", text_of(l->find("kind")), f.at(5));
      expect(where + " id", text_of(l->find("id")), f.at(6));
    } else {
      problems.push_back("unknown fact " + kind);
    }
  }
  return problems;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bridge_snapshot_check FOLDER\n");
    return 2;
  }
  int checked = 0;
  int failed = 0;
  for (const auto& entry : fs::directory_iterator(argv[1])) {
    if (entry.path().extension() != ".expect") continue;
    fs::path saved = entry.path();
    saved.replace_extension(".lua");
    std::vector<std::string> problems;
    try {
      problems = check(saved, entry.path());
    } catch (const std::exception& e) {
      problems.emplace_back(std::string("the receiver refused it: ") + e.what());
    }
    ++checked;
    for (const std::string& p : problems)
      std::fprintf(stderr, "%s: %s\n", saved.filename().c_str(), p.c_str());
    if (!problems.empty()) ++failed;
  }
  std::printf("bridge_snapshot_check: %d saved files read, %d wrong\n", checked, failed);
  return checked > 0 && failed == 0 ? 0 : 1;
}
