#include "main/policy_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tester::mainpkg {
namespace {

std::string Describe(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

errors::Err CheckPolicyFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::New("open " + path + ": " + Describe(errno));
  char byte;
  const ssize_t n = ::read(fd, &byte, 1);
  const int readErrno = errno;
  ::close(fd);
  if (n < 0) return errors::New("read " + path + ": " + Describe(readErrno));
  return nullptr;
}

}  // namespace tester::mainpkg
