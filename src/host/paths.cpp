/*
 * Joins absolute host paths onto the configured root and tests whether a path exists.
 */
#include "host/paths.h"

#include <sys/stat.h>

namespace tarvek {

std::string HostPaths::path(std::string_view absolute) const {
  std::string_view base = root;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  if (absolute.empty() || absolute.front() != '/') out.push_back('/');
  out.append(absolute);
  return out;
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace tarvek
