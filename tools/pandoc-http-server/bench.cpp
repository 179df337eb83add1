// Times conversions of a small LaTeX statement through a running conversion server, one
// at a time, with the service's own client: pandoc-http-server-bench URL [REQUESTS].
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/lib/pandoc/pandoc.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL [REQUESTS]\n", argv[0]);
    return 2;
  }
  const int requests = argc > 2 ? std::atoi(argv[2]) : 300;
  const std::string statement =
      R"(Given $n$ integers $a_1, \dots, a_n$ ($1 \le n \le 10^5$), print $\sum_{i=1}^{n} a_i$.)"
      "\n\n"
      R"(\textbf{Input.} The first line holds $n$, the second the numbers.)";
  tester::pandoc::PandocClient client(argv[1]);
  for (int i = 0; i < 10; ++i) (void)client.ConvertLatexToHtml5(tester::Context(), statement);

  std::vector<double> ms;
  for (int i = 0; i < requests; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto [html, err] = client.ConvertLatexToHtml5(tester::Context(), statement);
    auto stop = std::chrono::steady_clock::now();
    if (err) {
      std::fprintf(stderr, "conversion failed: %s\n", err.Text().c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[static_cast<std::size_t>(q * (ms.size() - 1))]; };
  std::printf("conversions: %d  min %.2f ms  median %.2f ms  p90 %.2f ms  max %.2f ms\n", requests,
              ms.front(), at(0.5), at(0.9), ms.back());
  return 0;
}
