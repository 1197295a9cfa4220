// `make bench` entry for the Excel view (a 100,000-row workbook): runs
// bench/office_bench.py (the real app through WebKitWebDriver, under
// xvfb-run when there is no display) on the Kivo executable of this build.
// Google Benchmark's --benchmark_filter is honoured by name ("Office").
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    constexpr const char* kFilter = "--benchmark_filter=";
    if (std::strncmp(argv[i], kFilter, std::strlen(kFilter)) == 0 &&
        !std::regex_search("Office", std::regex(argv[i] + std::strlen(kFilter)))) {
      return 0;
    }
  }
  const std::filesystem::path script =
      std::filesystem::path(__FILE__).parent_path() / "office_bench.py";
  // This executable is <build>/bench/doc_views_bench; the app is <build>/Kivo.
  const std::filesystem::path exe =
      std::filesystem::absolute(argv[0]).parent_path().parent_path() / "Kivo";
  execlp("python3", "python3", script.c_str(), exe.c_str(), static_cast<char*>(nullptr));
  std::perror("cannot run office_bench.py");
  return 1;
}
