// marker.exe: proves that it ran. Writes "marker-ran.txt" into its current
// folder (the patcher's, when the patcher starts it as an executable patch)
// and exits. Scenarios offer it as a patch program and look for the file.
#include <cstdio>

int main() {
  std::FILE* f = std::fopen("marker-ran.txt", "wb");
  if (f == nullptr) return 1;
  std::fputs("ran\r\n", f);
  return std::fclose(f) == 0 ? 0 : 1;
}
