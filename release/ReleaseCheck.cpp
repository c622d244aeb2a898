/*
 * Reads a release directory's manifest through a platform::Tree and checks the release it
 * describes. ReadManifest only reads and parses. CheckReleaseDirectory may check a supplied
 * manifest text instead, then opens each step's file through the same tree and checks its kind,
 * then adds the chain problems and, when asked, the announced-version problem. Problems are
 * gathered rather than stopping at the first. Only an unopenable directory or an unusable manifest
 * returns a single line at once.
 */
#include "release/ReleaseCheck.h"

#include "platform/Files.h"
#include "release/Chain.h"
#include "sign/FileSource.h"

namespace release {
namespace {

// Gives the words that follow a path in a problem line; kOk maps to "" so callers can test for
// empty.
std::string Why(platform::FsError e) {
  switch (e) {
    case platform::FsError::kOk: return "";
    case platform::FsError::kNotFound: return "does not exist";
    case platform::FsError::kLink: return "is a symbolic link (none is followed: put the file itself there)";
    case platform::FsError::kDenied: return "cannot be read (permission denied)";
    default: return "cannot be read";
  }
}

// The manifest's text: a regular file in the tree's root, at most
// kMaxManifestSize bytes. "" or why not.
std::string ReadManifestText(platform::Tree& tree, std::string* text) {
  platform::FsInfo info;
  platform::FsError e = tree.Stat(kManifestName, &info);
  // Existence, link and kind are checked before opening, so a link or folder is reported as what
  // it is rather than opened.
  if (e == platform::FsError::kOk && !info.exists) return "does not exist";
  if (e == platform::FsError::kOk && info.isLink) return Why(platform::FsError::kLink);
  if (e == platform::FsError::kOk && !info.isFile) return "is not a regular file";
  platform::File file;
  if (e == platform::FsError::kOk) e = tree.OpenRead(kManifestName, &file);
  uint64_t size = 0;
  if (e == platform::FsError::kOk) e = file.Size(&size);
  if (e != platform::FsError::kOk) return Why(e);
  if (size > kMaxManifestSize) return "is larger than 1 MiB";
  text->assign(static_cast<size_t>(size), '\0');
  size_t got = 0;
  // A short read (got != size) also fails, so the text is never left partly zero-filled; an empty
  // file yields "" and goes on to Parse.
  if (size > 0 && (file.ReadAt(0, &(*text)[0], text->size(), &got) != platform::FsError::kOk || got != size))
    return "cannot be read";
  return "";
}

}  // namespace

bool ReadManifest(const std::string& dir, Manifest* manifest, std::string* error) {
  platform::Tree tree;
  if (tree.Open(dir) != platform::FsError::kOk) {
    *error = "cannot open the release directory " + dir;
    return false;
  }
  std::string text;
  const std::string why = ReadManifestText(tree, &text);
  if (!why.empty()) {
    *error = dir + "/" + kManifestName + " " + why;
    return false;
  }
  // Parse's own error is prefixed with the manifest path so the line names the file.
  if (!Manifest::Parse(text, manifest, error)) {
    *error = dir + "/" + kManifestName + ": " + *error;
    return false;
  }
  return true;
}

std::vector<std::string> CheckReleaseDirectory(const std::string& dir, const ReleaseCheckOptions& options,
                                               const std::string* manifestText, Manifest* manifest) {
  std::vector<std::string> problems;
  platform::Tree tree;
  if (tree.Open(dir) != platform::FsError::kOk) return {"cannot open the release directory " + dir};
  std::string text;
  const std::string manifestPath = dir + "/" + kManifestName;
  // A manifest that is not yet in place can be checked against the files already in dir.
  if (manifestText != nullptr) {
    text = *manifestText;
  } else {
    const std::string why = ReadManifestText(tree, &text);
    if (!why.empty()) return {manifestPath + " " + why};
  }
  Manifest m;
  std::string error;
  if (!Manifest::Parse(text, &m, &error)) return {manifestPath + ": " + error};

  for (const Step& step : m.Steps()) {
    const std::string where = dir + "/" + step.file + " (step " + std::to_string(step.from) + " -> " +
                              std::to_string(step.to) + ") ";
    platform::FsInfo info;
    platform::FsError e = tree.Stat(step.file, &info);
    // Missing files and links become errors here so they share Why's wording; only a non-regular
    // file gets its own message.
    if (e == platform::FsError::kOk && !info.exists) e = platform::FsError::kNotFound;
    if (e == platform::FsError::kOk && info.isLink) e = platform::FsError::kLink;
    if (e == platform::FsError::kOk && !info.isFile) {
      problems.push_back(where + "is not a regular file");
      continue;
    }
    platform::File file;
    if (e == platform::FsError::kOk) e = tree.OpenRead(step.file, &file);
    // Each per-step problem is recorded and the loop moves on, so one bad file does not hide the
    // others.
    if (e != platform::FsError::kOk) {
      problems.push_back(where + Why(e));
      continue;
    }
    sign::FileSource source(&file);
    // The expected kind comes from the step's file name; the content is read through a FileSource
    // over the open file.
    const std::string why = CheckFileKind(step.file, source, options.kind);
    if (!why.empty()) problems.push_back(where + why);
  }
  for (const std::string& p : ChainProblems(m)) problems.push_back(manifestPath + ": " + p);
  if (options.announcedKnown) {
    const std::string why = AnnouncedProblem(m, options.announced);
    if (!why.empty()) problems.push_back(why);
  }
  // The parsed manifest is handed back even when problems were found.
  if (manifest != nullptr) *manifest = std::move(m);
  return problems;
}

}  // namespace release
