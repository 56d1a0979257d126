/*
 * Recognises content by its leading bytes. ReadImageHeader accepts PNG, JPEG and GIF signatures
 * only, then lets stb_image read the size from the header without decoding the pixels. SniffMIME
 * tries HTML openers, masked signatures, MP4 and exact prefixes in that order, and the first match
 * wins. If none fits, the presence of control bytes decides between binary data and plain text, so
 * it gives a type for any input, even an empty one.
 */
#include "base/image.hpp"

#include <stb_image.h>

#include <array>
#include <cctype>
#include <climits>

namespace tovrani::base {

namespace {

// substr stops at the end of s, so data shorter than p compares unequal.
bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string_view formatOf(std::string_view b) {
  if (starts(b, "\x89PNG\r\n\x1a\n")) return "png";
  if (starts(b, "\xFF\xD8")) return "jpeg";
  if (starts(b, "GIF87a") || starts(b, "GIF89a")) return "gif";
  return "";
}

bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
bool isTagEnd(unsigned char c) { return c == ' ' || c == '>'; }

// A case-insensitive match of an HTML opener after leading white space, followed by a byte
// that ends a tag.
bool htmlSig(std::string_view data, std::string_view pat) {
  std::size_t i = 0;
  while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
  // The extra byte is the one that must end the tag; i never passes data.size(), so the
  // subtraction cannot wrap.
  if (data.size() - i < pat.size() + 1) return false;
  for (std::size_t k = 0; k < pat.size(); ++k) {
    unsigned char b = static_cast<unsigned char>(data[i + k]);
    // Clearing bit 0x20 turns a lower-case letter into upper case ('h' 0x68 to 'H' 0x48). It is
    // done only where the pattern has a letter, so "<", "!" and digits must match exactly.
    if ('A' <= pat[k] && pat[k] <= 'Z') b &= 0xDF;
    if (b != static_cast<unsigned char>(pat[k])) return false;
  }
  // "<body>" does not match "<B", because "o" ends no tag; it goes on to match "<BODY".
  return isTagEnd(static_cast<unsigned char>(data[i + pat.size()]));
}

// pattern and mask of equal length; leading white space skipped when asked.
bool maskedSig(std::string_view data, std::string_view mask, std::string_view pat, bool skip_ws) {
  std::size_t i = 0;
  if (skip_ws) {
    while (i < data.size() && isWS(static_cast<unsigned char>(data[i]))) ++i;
  }
  if (data.size() - i < pat.size()) return false;
  for (std::size_t k = 0; k < pat.size(); ++k) {
    // A zero mask byte ignores the data there, so the pattern must hold zero at that place too.
    // Ignored bytes still count toward the length needed.
    if ((static_cast<unsigned char>(data[i + k]) & static_cast<unsigned char>(mask[k])) !=
        static_cast<unsigned char>(pat[k])) {
      return false;
    }
  }
  return true;
}

// Looks for an "mp4" brand in a leading ftyp box, whose first four bytes are its length, high byte
// first. The whole box must lie inside d, which SniffMIME has cut to 512 bytes.
bool mp4Sig(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t box = (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) | (uint32_t(uint8_t(d[2])) << 8) |
                 uint32_t(uint8_t(d[3]));
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each and only the first three are compared, so "mp41" and "mp42" both
  // match. A box of 24 bytes is checked at 8, 16 and 20. Since box is a multiple of 4 and no
  // longer than d, each read stays inside.
  for (std::size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) count as text, and so do bytes from
// 0x20 up, including those above 0x7F.
bool binaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

Result<ImageHeader> ReadImageHeader(std::string_view bytes) {
  std::string_view fmt = formatOf(bytes);
  // stb reads more formats than these; the others are not images this program decodes.
  if (fmt.empty() || bytes.size() > static_cast<std::size_t>(INT_MAX)) return Fail("image: unknown format");
  int w = 0, h = 0, comp = 0;
  // stb takes the length as an int, hence the INT_MAX check above.
  if (stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w, &h,
                            &comp) == 0) {
    const char* why = stbi_failure_reason();
    return Fail(std::string(fmt) + ": invalid format: " + (why ? why : "unreadable header"));
  }
  return ImageHeader{std::string(fmt), w, h};
}

std::string SniffMIME(std::string_view bytes) {
  // Later bytes never affect the answer, however long the input is.
  std::string_view d = bytes.substr(0, 512);
  static constexpr std::array<std::string_view, 17> html = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (auto p : html) {
    if (htmlSig(d, p)) return "text/html; charset=utf-8";
  }
  struct Masked {
    std::string_view mask, pat;
    bool skip_ws;
    const char* type;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the zero bytes, which would otherwise end the string. Some patterns write
  // "A" as \x41 because a hex escape takes in every hex digit after it, so "\x00A" would be a
  // single character. The zero masks after RIFF and FORM skip the chunk size, and the bytes behind
  // it tell WebP, AVI and WAVE apart.
  static const Masked masked[] = {
      {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, false, "application/pdf"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv, false, "application/postscript"},
      {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
      {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"},
      {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00"sv, false, "image/x-icon"},
      {"\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00"sv, false, "image/x-icon"},
      {"\xFF\xFF"sv, "BM"sv, false, "image/bmp"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF87a"sv, false, "image/gif"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF"sv, "GIF89a"sv, false, "image/gif"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, false,
       "image/webp"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x89PNG\x0D\x0A\x1A\x0A"sv, false, "image/png"},
      {"\xFF\xFF\xFF"sv, "\xFF\xD8\xFF"sv, false, "image/jpeg"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00\x41IFF"sv, false, "audio/aiff"},
      {"\xFF\xFF\xFF"sv, "ID3"sv, false, "audio/mpeg"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, false, "application/ogg"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, false, "audio/midi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00\x41VI "sv, false, "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false, "audio/wave"},
  };
  for (const auto& m : masked) {
    if (maskedSig(d, m.mask, m.pat, m.skip_ws)) return m.type;
  }
  if (mp4Sig(d)) return "video/mp4";
  struct Exact {
    std::string_view sig;
    const char* type;
  };
  // These must match from the first byte, with no mask and no white space skipped.
  static const Exact exact[] = {
      {"\x1A\x45\xDF\xA3"sv, "video/webm"},
      {"OTTO"sv, "font/otf"},
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"ttcf"sv, "font/collection"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const auto& e : exact) {
    if (starts(d, e.sig)) return e.type;
  }
  // One control byte is enough to make the data binary; with no bytes at all the loop does nothing
  // and the answer is plain text.
  for (unsigned char b : d) {
    if (binaryByte(b)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace tovrani::base
