/*
 * Checks how a manifest's steps chain together and reports problems as readable text, never
 * failing. ChainProblems starts at each step's TO version and follows Manifest::Find from step to
 * step until it reaches Newest() or finds no patch. AnnouncedProblem compares the patch server's
 * announced version with Newest(). Both functions only read the manifest.
 */
#include "release/Chain.h"

#include "download/DownloadProtocol.h"

namespace release {

std::vector<std::string> ChainProblems(const Manifest& manifest) {
  std::vector<std::string> problems;
  const std::vector<Step>& steps = manifest.Steps();
  for (const Step& start : steps) {
    uint32_t at = start.to;
    size_t index = 0;
    size_t walked = 0;
    // The walk stops at Newest(), at a version with no step, or after steps.size() + 1 hops. For
    // example, with steps 1->2, 2->5 and Newest 5, the walk from 1->2 goes 2, then 5, and stops.
    while (at != manifest.Newest() && walked <= steps.size() && manifest.Find(at, &index) == Answer::kPatch) {
      at = steps[index].to;
      ++walked;
    }
    if (at == manifest.Newest()) {
      // Only a step whose own TO is Newest() is checked for a version-only name, because only that
      // step's file is what clients download last.
      if (start.to == at && download::KindOfOfferedFile(start.file) == download::OfferedFileKind::kVersionOnly)
        problems.push_back("step " + std::to_string(start.from) + " -> " + std::to_string(start.to) + " (" +
                           start.file + ") is a version-only file into the newest version: clients record " +
                           std::to_string(at) + " but their Version.Txt keeps " + std::to_string(start.from) +
                           ", and every later start patches again (the newest version must come from a patch)");
      continue;
    }
    std::string why = "step " + std::to_string(start.from) + " -> " + std::to_string(start.to) + " (" + start.file +
                      ") ";
    // "leads to" is used when the step's own TO is the dead end, and "leads on to" when later
    // steps carried the walk further first.
    why += at == start.to ? "leads to " : "leads on to ";
    why += std::to_string(at) + ", from which no step leads on; the newest version is " +
           std::to_string(manifest.Newest()) + ": players who take it are stranded at " + std::to_string(at);
    problems.push_back(why);
  }
  return problems;
}

std::string AnnouncedProblem(const Manifest& manifest, uint32_t announced) {
  // An empty manifest accepts any announced version, and an exact match yields "".
  if (manifest.Empty() || announced == manifest.Newest()) return "";
  const std::string newest = std::to_string(manifest.Newest());
  if (announced > manifest.Newest())
    return "the patch server announces " + std::to_string(announced) + " but the manifest leads no further than " +
           newest + ": every client would report \"patched\" with nothing applied";
  return "the patch server announces " + std::to_string(announced) + " but the manifest leads on to " + newest +
         ": clients below " + std::to_string(announced) + " would be taken past the announced version";
}

}  // namespace release
