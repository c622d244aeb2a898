// The manifest's lines, the answers they give, and the chain of steps to
// the newest version with the announced version beside it.
#include <gtest/gtest.h>

#include "release/Chain.h"
#include "release/Manifest.h"

namespace release {
namespace {

TEST(ReleaseManifest, ParsesStepsAndAnswersEveryVersion) {
  Manifest m;
  std::string error;
  ASSERT_TRUE(Manifest::Parse("# from to file\r\n\n  58 59 58to59.z3p\r\n57 58 57to58.z3p\n60 61 Version61.txt\n",
                              &m, &error))
      << error;
  EXPECT_EQ(m.Newest(), 61u);
  struct Case {
    uint32_t version;
    Answer answer;
    const char* file;
  };
  const Case cases[] = {
      {57, Answer::kPatch, "57to58.z3p"}, {58, Answer::kPatch, "58to59.z3p"},
      {60, Answer::kPatch, "Version61.txt"}, {59, Answer::kNoPatch, nullptr},
      {1, Answer::kNoPatch, nullptr},        {61, Answer::kNotUpToDate, nullptr},
      {0xFFFFFFFFu, Answer::kNotUpToDate, nullptr},
  };
  for (const Case& c : cases) {
    size_t index = 99;
    EXPECT_EQ(m.Find(c.version, &index), c.answer) << c.version;
    if (c.file != nullptr) {
      ASSERT_LT(index, m.Steps().size());
      EXPECT_EQ(m.Steps()[index].file, c.file);
    }
  }

  // What Format writes, Parse reads back; Set replaces the step of a version.
  m.Set(Step{57, 61, "57to61.z3p"});
  Manifest again;
  ASSERT_TRUE(Manifest::Parse(m.Format(), &again, &error)) << error;
  ASSERT_EQ(again.Steps().size(), 3u);
  EXPECT_EQ(again.Steps()[0].file, "57to61.z3p");
  EXPECT_EQ(again.Format(), m.Format());
}

TEST(ReleaseManifest, RejectsWhatAClientCouldNotUse) {
  const char* bad[] = {
      "57 58\n",                      // no file
      "57 58 a.z3p extra\n",          // extra field
      "57 x a.z3p\n",                 // not a number
      "57 4294967296 a.z3p\n",        // beyond 32 bits
      "58 58 a.z3p\n",                // not forwards
      "58 57 a.z3p\n",                //
      "57 58 ..\\evil.dll\n",         // names the client refuses
      "57 58 CON.z3p\n",              //
      "57 58 a:b\n",                  //
      "57 58 ServerList.Txt\n",       // the patcher's own files
      "57 58 patchw32.dll\n",         //
      "57 58 d3d9.dll\n",             // a library Windows would load
      "57 58 run.bat\n",              //
      "57 58 a.z3p\n57 59 b.z3p\n",   // two steps from one version
  };
  for (const char* text : bad) {
    Manifest m;
    std::string error;
    EXPECT_FALSE(Manifest::Parse(text, &m, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(ReleaseChain, EveryStepLeadsToTheNewestAndTheAnnouncedVersionIsIt) {
  struct Case {
    const char* manifest;
    const char* stranded;  // the step reported, "" for none
  };
  const Case cases[] = {
      {"", ""},
      {"57 58 a.z3p\n58 59 b.z3p\n59 60 c.z3p\n", ""},
      {"55 60 d.z3p\n57 58 a.z3p\n58 60 b.z3p\n", ""},                   // direct patches
      {"57 58 a.z3p\n58 59 b.z3p\n60 61 c.z3p\n", "step 57 -> 58 (a.z3p) leads on to 59"},  // 59 -> 60 missing
      {"57 58 a.z3p\n59 60 b.z3p\n", "step 57 -> 58 (a.z3p) leads to 58,"},
      {"56 58 a.z3p\n57 60 b.z3p\n", "step 56 -> 58 (a.z3p) leads to 58,"},
      {"57 58 Version58.txt\n58 59 b.z3p\n", ""},  // a note on the way is harmless
      {"57 58 a.z3p\n58 59 Version59.txt\n", "(Version59.txt) is a version-only file into the newest version"},
  };
  for (const Case& c : cases) {
    Manifest m;
    std::string error;
    ASSERT_TRUE(Manifest::Parse(c.manifest, &m, &error)) << error;
    const std::vector<std::string> problems = ChainProblems(m);
    if (*c.stranded == '\0') {
      EXPECT_TRUE(problems.empty()) << c.manifest << problems.front();
    } else {
      ASSERT_FALSE(problems.empty()) << c.manifest;
      EXPECT_NE(problems.front().find(c.stranded), std::string::npos) << problems.front();
    }
  }

  Manifest m;
  std::string error;
  ASSERT_TRUE(Manifest::Parse("1 2 1to2.z3p\n", &m, &error));
  EXPECT_EQ(AnnouncedProblem(m, 2), "");
  EXPECT_NE(AnnouncedProblem(m, 3).find("announces 3 but the manifest leads no further than 2"), std::string::npos);
  EXPECT_NE(AnnouncedProblem(m, 1).find("announces 1 but the manifest leads on to 2"), std::string::npos);
  EXPECT_EQ(AnnouncedProblem(Manifest(), 57), "") << "a first release: nothing leads anywhere yet";
}

}  // namespace
}  // namespace release
