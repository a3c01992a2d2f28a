/*
 * Creates the tests' temporary folders with mkdtemp under the base that temporaryBase picks, and
 * removes each folder with everything in it when its TempDir is destroyed, ignoring errors. Paths
 * inside a folder are built by appending to its path.
 */
#include "tests/support/temp_dir.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <stdlib.h>

namespace pellarin::testsupport {

namespace fs = std::filesystem;

namespace {

// Appended to the base. mkdtemp replaces the six X's, so the folder's path is the base plus ten
// bytes.
constexpr std::string_view kFolderName = "/pt-XXXXXX";

}  // namespace

std::string temporaryBase() {
  const char* variable = std::getenv("TMPDIR");
  std::string base = variable != nullptr ? variable : "";
  // A relative one would change meaning when a test runs the bridge in another folder.
  if (base.empty() || base.front() != '/') return "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Trailing slashes are trimmed first. '/var/tmp//' becomes '/var/tmp', and '/' alone becomes
  // empty, so its pattern is just '/pt-XXXXXX' under the root.
  return base == "/" ? std::string() : base;
}

TempDir::TempDir() {
  std::string base = temporaryBase();
  // With maxPathBytes at 40, any base longer than 30 bytes is given up for /tmp, which keeps the
  // created path within 40 bytes.
  if (base.size() + kFolderName.size() > maxPathBytes) base = "/tmp";
  std::string pattern = base + std::string(kFolderName);
  // mkdtemp rewrites the pattern in place, so a mutable buffer is passed and the result is kept as
  // the path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string TempDir::makeDirectory(std::string_view relative) const {
  std::string p = path_ + "/" + std::string(relative);
  fs::create_directories(p);
  return p;
}

std::string TempDir::writeFile(std::string_view relative, std::string_view contents) const {
  std::string p = path_ + "/" + std::string(relative);
  // No parent folders are created here. The binary mode writes the contents byte for byte, and a
  // failed open or write shows up in the stream's state.
  std::ofstream out(p, std::ios::binary);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("cannot write " + p);
  return p;
}

}  // namespace pellarin::testsupport
