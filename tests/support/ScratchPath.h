// Scratch folders and files of tests: named after the test, plus a tag drawn
// once per process, so that two checkouts running the same tests at the same
// time never share one. Header only.
#pragma once
#include <filesystem>
#include <random>
#include <string>

inline std::filesystem::path ScratchPath(const std::string& stem) {
  static const std::string tag = std::to_string(std::random_device()());
  return std::filesystem::temp_directory_path() / (stem + "-" + tag);
}
