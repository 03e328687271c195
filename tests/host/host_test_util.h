/*
 * Helpers shared by the host tests: a path into the fixture tree, and a scratch directory in which
 * tests place files, symlinks and directories to pose as a host root. It also provides interface
 * listers that return a fixed list or report failure.
 */
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "host/interfaces.h"

namespace tarvek::testing {

// Joins the fixtures-directory macro, "/host/" and the name.
inline std::string hostFixture(std::string_view name) { return std::string(TARVEK_FIXTURES_DIR) + "/host/" + std::string(name); }

// A scratch host tree, removed with everything in it when the test ends.
class TempTree {
 public:
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvek-host-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so pattern becomes the name of the directory
    // it created. Failure throws.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    root_ = pattern;
  }
  ~TempTree() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::filesystem::remove_all(root_, ec);
  }
  // Copying is deleted, so two objects never remove the same directory.
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  // Writes a file, creating its directories.
  void write(std::string_view rel, std::string_view content) const {
    std::filesystem::path p = path(rel);
    std::filesystem::create_directories(p.parent_path());
    // Binary mode writes the bytes unchanged. The temporary stream closes at the end of the
    // statement, so the file is complete on return.
    std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  void link(std::string_view rel, const std::string& target) const {
    std::filesystem::path p = path(rel);
    std::filesystem::create_directories(p.parent_path());
    // The target is used as given and need not exist, which lets tests build dangling links.
    std::filesystem::create_symlink(target, p);
  }
  void mkdir(std::string_view rel) const { std::filesystem::create_directories(path(rel)); }

 private:
  std::string root_;
};

inline InterfaceAddress iface(std::string name, std::string_view ip) {
  auto parsed = parseIPAddress(ip);
  // An address that does not parse throws, so a mistyped test address fails at once.
  if (!parsed) throw std::runtime_error("bad test address " + std::string(ip));
  return {std::move(name), *parsed};
}

inline InterfaceLister listerOf(std::vector<InterfaceAddress> list) {
  // The list is captured by copy, so the lister outlives the caller's vector.
  return [list] { return std::optional<std::vector<InterfaceAddress>>(list); };
}

inline InterfaceLister failingLister() {
  // An empty optional stands for a failed listing.
  return [] { return std::optional<std::vector<InterfaceAddress>>(); };
}

}  // namespace tarvek::testing
