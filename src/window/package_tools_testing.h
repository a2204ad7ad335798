// For the window tests: recording stand-ins for flatpak, dpkg-query and rpm first on PATH, and a
// folder of programs to be found on PATH. Each tool appends "<tool> <args>" to calls.log and
// answers from files the test writes (<tool>.out and <tool>.status; dpkg-query by its first
// argument: dpkg-query-S, dpkg-query-W); after Hang() every tool sleeps for a minute.
// PATH is restored when the object goes.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/base/env.h"
#include "testing/temp_dir.h"

namespace zorvik::window {

class PackageToolStandIns {
 public:
  PackageToolStandIns() : old_path_(env::Get(env::kPath)) {
    Script("flatpak", "flatpak");
    Script("dpkg-query", "dpkg-query$1");
    Script("rpm", "rpm");
    std::filesystem::create_directories(dir_ / "bin");
    env::Set(env::kPath, (dir_ / "shims").string() + ":" + (dir_ / "bin").string() + ":/usr/bin:/bin");
  }
  ~PackageToolStandIns() { env::Set(env::kPath, old_path_); }
  PackageToolStandIns(const PackageToolStandIns&) = delete;
  PackageToolStandIns& operator=(const PackageToolStandIns&) = delete;

  const std::filesystem::path& Dir() const { return dir_.path(); }
  // An executable <Dir>/bin/<name>, found on PATH; returns its path.
  std::string AddProgram(const std::string& name) {
    auto path = dir_ / "bin" / name;
    Write(path, "#!/bin/sh\n");
    chmod(path.c_str(), 0755);
    return path.string();
  }
  void Answer(const std::string& key, const std::string& out, int status = 0) {
    Write(dir_ / (key + ".out"), out);
    Write(dir_ / (key + ".status"), std::to_string(status));
  }
  void Hang() { Write(dir_ / "hang", ""); }
  // The calls since the last look, in order.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "calls.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    std::filesystem::remove(dir_ / "calls.log");
    return out;
  }
  static void Write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

 private:
  void Script(const std::string& tool, const std::string& key) {
    std::filesystem::create_directories(dir_ / "shims");
    auto path = dir_ / "shims" / tool;
    Write(path, "#!/bin/sh\nd='" + dir_.path().string() + "'\necho \"" + tool + " $*\" >> \"$d/calls.log\"\n" +
                    "[ -f \"$d/hang\" ] && exec sleep 60\n" + "k=\"" + key + "\"\n" +
                    "[ -f \"$d/$k.out\" ] && cat \"$d/$k.out\"\n" +
                    "[ -f \"$d/$k.status\" ] && exit \"$(cat \"$d/$k.status\")\"\nexit 0\n");
    chmod(path.c_str(), 0755);
  }

  testing::TempDir dir_;
  std::string old_path_;
};

}  // namespace zorvik::window
