// Links for the hostile-tree tests, natively: symbolic links.
#include <gtest/gtest.h>

#include "patch/tests/TreeFixture.h"

namespace patch_test {

// Links to the absolute target so the link resolves wherever it sits, then writes a probe through
// it to prove it leads there; a failed link is a fatal failure that callers check.
void MakeFolderLink(const fs::path& link, const fs::path& target) {
  std::error_code ec;
  fs::create_directory_symlink(fs::absolute(target), link, ec);
  ASSERT_FALSE(ec) << link << ": " << ec.message();
  WriteFile(link / "probe", "through the link");
  EXPECT_EQ(ReadFile(target / "probe"), "through the link");
  fs::remove(target / "probe");
}

// Returns false when the link cannot be made, so the case is skipped.
bool MakeFileLink(const fs::path& link, const fs::path& target) {
  std::error_code ec;
  fs::create_symlink(fs::absolute(target), link, ec);
  return !ec;
}

}  // namespace patch_test
