/*
 * Tests that clientDisplayName joins the given client name and the last component of the current
 * working directory with a fixed separator, and that it returns the client name alone when there
 * is no directory name. Each case moves into a directory under a temporary root through
 * InDirectory, so the function sees that directory as the working directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "bridge/registration.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace PellarinMCP = pellarin::PellarinMCP;

// Runs the test body in a directory and returns to where it was.
class InDirectory {
 public:
  // old_ is filled in the initializer list, before the body changes directory, so the destructor
  // can go back to it.
  explicit InDirectory(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

class DisplayName : public ::testing::Test {
 protected:
  std::filesystem::path make(const std::string& name) { return root_.makeDirectory(name); }
  pellarin::testsupport::TempDir root_;
};

TEST_F(DisplayName, JoinsClientNameAndDirectoryName) {
  struct Case {
    std::string client;
    std::string dir;
    std::string expected;
  } cases[] = {
      {"Editor", "notes", "Editor \xC2\xB7 notes"},
      {"", "x", " \xC2\xB7 x"},
      {"Editor", "my notes \xC3\xA9t\xC3\xA9", "Editor \xC2\xB7 my notes \xC3\xA9t\xC3\xA9"},
      {"Ed\xC3\xAFtor", "a", "Ed\xC3\xAFtor \xC2\xB7 a"},
  };
  for (const auto& c : cases) {
    // Each case makes its directory under root_ and makes it current for that iteration only. The
    // guard restores the previous directory before the next case runs.
    InDirectory in(make(c.dir));
    // The empty-client case shows that the separator is still written when only the directory name
    // is present.
    EXPECT_EQ(PellarinMCP::clientDisplayName(c.client), c.expected) << c.dir;
  }
}

TEST_F(DisplayName, RootDirectoryGivesTheClientNameAlone) {
  // With "/" as the working directory there is no last component, so only the client name comes
  // back. An empty client name stays empty.
  InDirectory in("/");
  EXPECT_EQ(PellarinMCP::clientDisplayName("Editor"), "Editor");
  EXPECT_EQ(PellarinMCP::clientDisplayName(""), "");
}

TEST_F(DisplayName, ARemovedDirectoryGivesTheClientNameAlone) {
  auto dir = make("gone");
  InDirectory in(dir);
  // The current directory is removed while it is still current, so the name is asked for after the
  // directory no longer exists. The expected result has no separator.
  std::filesystem::remove(dir);
  EXPECT_EQ(PellarinMCP::clientDisplayName("Editor"), "Editor");
}

TEST_F(DisplayName, BytesThatAreNotUTF8AreShownAsReplacementCharacters) {
  // The 0xFF byte is not valid UTF-8. The expected text keeps the other bytes and puts a
  // replacement sequence in its place.
  InDirectory in(make("bad\xFFname"));
  EXPECT_EQ(PellarinMCP::clientDisplayName("E"), "E \xC2\xB7 bad\xEF\xBF\xBDname");
}

}  // namespace
