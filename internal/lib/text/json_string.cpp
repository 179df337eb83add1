#include "internal/lib/text/json_string.h"

#include "internal/lib/text/utf8.h"

namespace tester::text {

void AppendJsonString(std::string& out, std::string_view s, const JsonStringOptions& options) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 && options.replaceInvalidUtf8) {
      const std::size_t len = DecodeUtf8Rune(s.substr(i)).len;
      if (len == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        if (!options.shortBackspaceFormFeed) break;
        out += "\\b";
        continue;
      case '\f':
        if (!options.shortBackspaceFormFeed) break;
        out += "\\f";
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace tester::text
