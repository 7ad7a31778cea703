// libFuzzer target for the report's JSON strings: report_json_string, which writes every
// string of the report.
//
// Input: the text (up to a NUL byte), any bytes, in a heap block of exactly its size;
// each output goes into a heap block of exactly the size given, so that AddressSanitizer
// catches a read or write past either. Checked, for the whole string and for sizes that
// cut it (every one up to 8 bytes, then 8 spread over the rest):
// - the output is one JSON string and nothing else, valid UTF-8 and valid JSON, by a
//   strict reader written here and by nlohmann-json;
// - it reads back to the text where the text is valid UTF-8; elsewhere to the text with
//   each byte that starts no well-formed sequence read as U+FFFD;
// - a cut output reads back to the leading characters of the whole one, and the length
//   returned is always the whole string's.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "platform/internal/json.h"

namespace {

using fuzz::check;

// The well-formed UTF-8 sequence at s[at], as a code point, and its length; 0 for none.
std::size_t decode(const std::string& s, std::size_t at, char32_t* code) {
  const auto byte = [&](std::size_t i) -> unsigned {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
  };
  const unsigned c = byte(at);
  std::size_t n;
  char32_t v, least;
  if (c < 0x80) return *code = c, 1;
  if ((c & 0xE0) == 0xC0) n = 2, v = c & 0x1F, least = 0x80;
  else if ((c & 0xF0) == 0xE0) n = 3, v = c & 0x0F, least = 0x800;
  else if ((c & 0xF8) == 0xF0) n = 4, v = c & 0x07, least = 0x10000;
  else return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    v = v << 6 | (byte(at + i) & 0x3F);
  }
  if (v < least || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *code = v;
  return n;
}

// The text's characters: each byte that starts no well-formed sequence as U+FFFD.
std::u32string characters(const std::string& text, bool* valid) {
  std::u32string out;
  *valid = true;
  for (std::size_t at = 0; at < text.size();) {
    char32_t code = 0xFFFD;
    const std::size_t n = decode(text, at, &code);
    if (n == 0) *valid = false, code = 0xFFFD;
    out.push_back(code);
    at += n ? n : 1;
  }
  return out;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hex4(const std::string& s, std::size_t at, char32_t* v) {
  if (at + 4 > s.size()) return false;
  *v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    if (hex(s[i]) < 0) return false;
    *v = *v * 16 + static_cast<char32_t>(hex(s[i]));
  }
  return true;
}

// `json` as exactly one JSON string (RFC 8259), strictly: its characters, or false.
bool read_string(const std::string& json, std::u32string* value) {
  if (json.size() < 2 || json[0] != '"') return false;
  for (std::size_t at = 1; at < json.size();) {
    const auto c = static_cast<unsigned char>(json[at]);
    if (c == '"') return at + 1 == json.size();
    if (c < 0x20) return false;
    if (c != '\\') {
      char32_t code;
      const std::size_t n = decode(json, at, &code);
      if (n == 0) return false;
      value->push_back(code);
      at += n;
      continue;
    }
    if (at + 1 >= json.size()) return false;
    const char e = json[at + 1];
    static const char escapes[] = "\"\\/bfnrt";
    static const char32_t meant[] = {'"', '\\', '/', '\b', '\f', '\n', '\r', '\t'};
    const char* simple = e ? std::strchr(escapes, e) : nullptr;
    if (e != 'u') {
      if (!simple) return false;
      value->push_back(meant[simple - escapes]);
      at += 2;
      continue;
    }
    char32_t v;
    if (!hex4(json, at + 2, &v)) return false;
    at += 6;
    if (v >= 0xDC00 && v <= 0xDFFF) return false;  // a low surrogate alone
    if (v >= 0xD800 && v <= 0xDBFF) {              // needs its low one
      char32_t low;
      if (json.compare(at, 2, "\\u") != 0 || !hex4(json, at + 2, &low) || low < 0xDC00 ||
          low > 0xDFFF)
        return false;
      v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
      at += 6;
    }
    value->push_back(v);
  }
  return false;  // no closing quote
}

std::string utf8(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | c >> 6));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | c >> 12));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | c >> 18));
      out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The output for `size`, in a block of exactly that size; `total` is the length returned.
std::string written(const char* text, std::size_t size, std::size_t* total) {
  std::unique_ptr<char[]> out(new char[size ? size : 1]);
  std::memset(out.get(), 0x5A, size ? size : 1);
  *total = report_json_string(text, size ? out.get() : nullptr, size);
  if (size == 0) return {};
  const std::size_t n = strnlen(out.get(), size);
  check(n < size);  // NUL-terminated within the block
  return std::string(out.get(), n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), size));
  const fuzz::Word word(text);
  bool valid;
  const std::u32string expected = characters(text, &valid);

  // The whole string: a block with room to spare, then one of exactly its size.
  std::size_t total;
  const std::string whole = written(word.get(), 6 * text.size() + 3, &total);
  check(whole.size() == total);
  std::size_t again;
  check(written(word.get(), total + 1, &again) == whole && again == total);
  std::u32string value;
  check(read_string(whole, &value));
  check(value == expected);
  const nlohmann::json parsed = nlohmann::json::parse(whole, nullptr, false);
  check(parsed.is_string());
  check(parsed.get<std::string>() == utf8(expected));
  if (valid) check(parsed.get<std::string>() == text);

  // Cut: sizes 0 to 8, then 8 spread up to the whole string's length (nlohmann-json
  // reads the longest).
  const std::size_t step = total > 72 ? total / 8 : 1;
  std::size_t longest = 0;
  for (std::size_t cut = 0; cut <= total; cut += (cut < 8 ? 1 : step)) {
    std::size_t length;
    const std::string out = written(word.get(), cut, &length);
    check(length == total);
    if (cut < 3) {
      check(out.empty());
      continue;
    }
    std::u32string leading;
    check(read_string(out, &leading));
    check(leading.size() <= expected.size() && expected.compare(0, leading.size(), leading) == 0);
    longest = cut;
  }
  if (longest > 0) {
    std::size_t length;
    check(nlohmann::json::parse(written(word.get(), longest, &length), nullptr, false).is_string());
  }
  return 0;
}
