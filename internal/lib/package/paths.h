// Path helpers of the package readers: '/'-separated relative paths.
#pragma once

#include <string>
#include <vector>

namespace tester::package {

std::vector<std::string> Components(const std::string& path);
// "a/b/c.in" -> "a/b"; "c.in" -> "".
std::string Folder(const std::string& path);
// "a/b/c.in" -> "c.in".
std::string BaseName(const std::string& path);
// "a/b/c.in" -> "a/b/c"; a dot in a folder's name is not an extension.
std::string WithoutExtension(const std::string& path);
// "a/b/c.IN" -> "in".
std::string ExtensionOf(const std::string& path);
bool StartsWith(const std::string& text, const std::string& prefix);
// The 1-based line of a byte offset in text.
int LineOf(const std::string& text, std::size_t offset);

}  // namespace tester::package
