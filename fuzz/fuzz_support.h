// What the fuzz targets share: inputs split into words, each word in a heap block of
// exactly its size (its NUL the block's last byte, so that AddressSanitizer catches any
// read past it), and the messages' rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace fuzz {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// A NUL-terminated copy of `text` in a block of its own, nothing after the NUL.
struct Word {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
  explicit Word(const std::string& text) : bytes(new char[text.size() + 1]), size(text.size()) {
    std::memcpy(bytes.get(), text.data(), text.size());
    bytes[text.size()] = '\0';
  }
  char* get() const { return bytes.get(); }
};

// The input's parts between NUL bytes (an empty input has none), at most `most`.
inline std::vector<std::string> split(const std::uint8_t* data, std::size_t size,
                                      std::size_t most) {
  std::vector<std::string> parts;
  if (size == 0) return parts;
  std::string part;
  for (std::size_t i = 0; i < size && parts.size() < most; ++i) {
    if (data[i] == 0) {
      parts.push_back(part);
      part.clear();
    } else {
      part.push_back(static_cast<char>(data[i]));
    }
  }
  if (parts.size() < most) parts.push_back(part);
  return parts;
}

// A byte as the platform's messages show it: control characters escaped (\n, \r, \t,
// else \xHH with upper-case digits), any other byte as it is.
inline std::string shown(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7F) out.push_back(static_cast<char>(c));
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += std::string("\\x") + hex[c >> 4] + hex[c & 15];
  }
  return out;
}

// The size of the buffer the fuzzers give for a message, as txbtest does.
inline constexpr std::size_t message_size = 512;

// A message is one line: not empty, and no control character in it.
inline bool one_line(const char* message) {
  if (!*message) return false;
  for (const char* s = message; *s; ++s) {
    const auto c = static_cast<unsigned char>(*s);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// A message written in a buffer of message_size bytes is whole, not cut short: shorter
// than the buffer's last byte, or, where it fills the buffer, the same when written in
// one a byte larger (`again` calls the parser so, and gives its message), where a cut
// message would go on.
template <typename Again>
bool whole(const char* message, Again again) {
  if (std::strlen(message) + 1 < message_size) return true;
  char larger[message_size + 1] = "";
  again(larger, sizeof larger);
  return std::strcmp(message, larger) == 0;
}

// The word as a message shows it: its first `bytes` bytes shown, then "..." when it is
// longer.
inline std::string shown_cut(const std::string& word, std::size_t bytes) {
  return shown(word.substr(0, bytes)) + (word.size() > bytes ? "..." : "");
}

// A message names `word` when it shows the word: its first 64 bytes, or 32, 16 or 8
// where the message would not fit otherwise, and "..." after them when it is longer;
// an empty word, as ''.
inline bool names(const std::string& message, const std::string& word) {
  if (word.empty()) return message.find("''") != std::string::npos;
  for (std::size_t bytes = 64; bytes >= 8; bytes /= 2)
    if (message.find(shown_cut(word, bytes)) != std::string::npos) return true;
  return false;
}

}  // namespace fuzz
