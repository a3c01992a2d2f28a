// Temporary folders and files for the tests, under $TMPDIR (else /tmp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellarin::testsupport {

// The folder for temporary files: $TMPDIR when it is an absolute path, else /tmp.
std::string temporaryBase();

// A fresh folder, removed with everything in it.
//
// Socket paths are built inside it and the bridge refuses those over 103 bytes, so
// the folder's own path is kept to at most `maxPathBytes`: a $TMPDIR too long for
// that is passed over for /tmp (the tests then still run, with room for their
// longest socket paths, among them 60 bytes of two-byte characters).
class TempDir {
 public:
  static constexpr std::size_t maxPathBytes = 40;

  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const noexcept { return path_; }
  // Creates dir/relative (and its parents) and returns its path.
  std::string makeDirectory(std::string_view relative) const;
  std::string writeFile(std::string_view relative, std::string_view contents) const;

 private:
  std::string path_;
};

}  // namespace pellarin::testsupport
