/*
 * Finds a media type in two independent ways: from a file name's last extension through a fixed
 * table, or from the leading bytes of the content. The byte route runs an ordered list of tests on
 * at most 512 bytes, and the first hit decides. Most signatures are prefix or masked comparisons,
 * while MP4, WebM and untagged MP3 have small parsers of their own. Input that matches none is
 * split into text or binary by its control bytes.
 */
#include "net/mime.hpp"

#include <array>
#include <cstdint>
#include <map>

#include "base/strings.hpp"

namespace tovrani::net {

// The extension is lowered because the keys are lower case: "a.tar.GZ" gives ".gz" and so
// "application/gzip". A name without a dot, or with an extension not in the table, gives an empty
// string.
std::string TypeByExtension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  const std::string ext = base::ToLower(name.substr(dot));
  // Text types carry their charset, so a browser never guesses one for a served file.
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".7z", "application/x-7z-compressed"},
      {".aac", "audio/aac"},
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".flac", "audio/flac"},
      {".gif", "image/gif"},
      {".gz", "application/gzip"},
      {".heic", "image/heic"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".m4a", "audio/mp4"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".oga", "audio/ogg"},
      {".ogg", "audio/ogg"},
      {".ogv", "video/ogg"},
      {".opus", "audio/ogg"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".svg", "image/svg+xml"},
      {".tar", "application/x-tar"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".toml", "application/toml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".wav", "audio/wav"},
      {".webm", "video/webm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".xml", "text/xml; charset=utf-8"},
      {".yaml", "application/yaml"},
      {".yml", "application/yaml"},
      {".zip", "application/zip"},
  };
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "" : it->second;
}

namespace {

using Bytes = std::string_view;

// A byte pattern under a mask, as the standard writes its tables.
bool Masked(Bytes data, Bytes pattern, Bytes mask) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // The pattern byte is compared unmasked, so it must be zero wherever the mask is zero, and the
    // mask must be at least as long as the pattern.
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// substr stops at the end of data, so input shorter than the pattern simply compares unequal.
bool Prefix(Bytes data, Bytes pattern) { return data.substr(0, pattern.size()) == pattern; }

bool WhitespaceByte(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out, and so is everything
// from 0x20 up, so the bytes of UTF-8 letters count as text.
bool BinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// An HTML opening that may follow leading white space, in any letter case, and must end with a
// tag-terminating byte (a blank or ">").
bool HTMLSignature(Bytes data, Bytes sig) {
  std::size_t i = 0;
  while (i < data.size() && WhitespaceByte(static_cast<unsigned char>(data[i]))) ++i;
  Bytes rest = data.substr(i);
  // Equal length fails too, since the terminating byte read below must exist: "<p" alone doesn't
  // match, "<p>" does.
  if (rest.size() <= sig.size()) return false;
  for (std::size_t k = 0; k < sig.size(); ++k) {
    unsigned char a = static_cast<unsigned char>(rest[k]);
    // Only data is raised to upper case, so the signatures must be written in upper case.
    if (a >= 'a' && a <= 'z') a = static_cast<unsigned char>(a - 32);
    if (a != static_cast<unsigned char>(sig[k])) return false;
  }
  // Keeps a short tag from claiming a longer one: "<body>" fails against "<B" because "o" follows.
  const unsigned char end = static_cast<unsigned char>(rest[sig.size()]);
  return end == 0x20 || end == 0x3E;
}

// The number of bytes of an EBML variable-length integer that starts at index.
std::size_t VintSize(Bytes data, std::size_t index) {
  unsigned mask = 0x80;
  std::size_t size = 1;
  // The leading zero bits of the first byte give the length: 0x84 yields 1 and 0x42 yields 2. A
  // zero byte stops at 8.
  while (size < 8 && index < data.size()) {
    if ((static_cast<unsigned char>(data[index]) & mask) != 0) break;
    mask >>= 1;
    ++size;
  }
  return size;
}

// Skips zero bytes from offset on, then wants the pattern at once. The offset must not exceed
// data.size(), or substr throws; WebM checks that before calling.
bool PaddedMatch(Bytes data, Bytes pattern, std::size_t offset) {
  std::size_t s = offset;
  while (s < data.size() && data[s] == '\0') ++s;
  return data.substr(s, pattern.size()) == pattern;
}

bool MP4(Bytes data) {
  if (data.size() < 12) return false;
  const uint32_t box = (static_cast<uint32_t>(static_cast<unsigned char>(data[0])) << 24) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 16) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 8) |
                       static_cast<uint32_t>(static_cast<unsigned char>(data[3]));
  // The whole first box must lie within the given bytes, which also keeps each substr in the loop
  // below in range.
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  if (data.substr(8, 3) == "mp4") return true;
  // Bytes 12 to 15 hold the minor version, not a brand, so the scan steps over them. With a box of
  // 24 it looks at offsets 16 and 20.
  for (std::size_t read = 16; read < box; read += 4) {
    if (data.substr(read, 3) == "mp4") return true;
  }
  return false;
}

// After the four opening bytes, looks for the pair 0x42 0x82 starting before byte 38, steps over
// the size field behind it and compares what follows with "webm".
bool WebM(Bytes data) {
  if (data.size() < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  std::size_t iter = 4;
  while (iter < data.size() && iter < 38) {
    if (iter + 1 < data.size() && static_cast<unsigned char>(data[iter]) == 0x42 &&
        static_cast<unsigned char>(data[iter + 1]) == 0x82) {
      iter += 2;
      if (iter >= data.size()) break;
      iter += VintSize(data, iter);
      if (iter + 4 >= data.size()) break;
      return PaddedMatch(data, "webm", iter);
    }
    ++iter;
  }
  return false;
}

// Besides testing a header, this keeps the table indexes of MP3WithoutID3 in range: at most 14 for
// the bit rate and 2 for the sample rate.
bool MP3Header(Bytes data, std::size_t s) {
  if (data.size() < s + 4) return false;
  const auto b1 = static_cast<unsigned char>(data[s + 1]);
  const auto b2 = static_cast<unsigned char>(data[s + 2]);
  if (static_cast<unsigned char>(data[s]) != 0xFF || (b1 & 0xE0) != 0xE0) return false;
  if (((b1 & 0x06) >> 1) == 0) return false;   // layer
  if (((b2 & 0xF0) >> 4) == 15) return false;  // bit rate
  if (((b2 & 0x0C) >> 2) == 3) return false;   // sample rate
  return true;
}

// An MPEG audio stream without an ID3 tag: two frame headers one frame apart.
bool MP3WithoutID3(Bytes data) {
  if (!MP3Header(data, 0)) return false;
  static constexpr std::array<uint32_t, 15> kMP3Rates = {0,      32000,  40000,  48000,  56000,  64000,  80000, 96000,
                                                         112000, 128000, 160000, 192000, 224000, 256000, 320000};
  static constexpr std::array<uint32_t, 15> kMP25Rates = {0,     8000,  16000, 24000,  32000,  40000,  48000, 56000,
                                                          64000, 80000, 96000, 112000, 128000, 144000, 160000};
  static constexpr std::array<uint32_t, 3> kSampleRates = {44100, 48000, 32000};
  const auto b1 = static_cast<unsigned char>(data[1]);
  const auto b2 = static_cast<unsigned char>(data[2]);
  const unsigned version = (b1 & 0x18) >> 3;
  const unsigned rate_index = (b2 & 0xF0) >> 4;
  const uint32_t bitrate = (version & 0x01) != 0 ? kMP25Rates[rate_index] : kMP3Rates[rate_index];
  const uint32_t freq = kSampleRates[(b2 & 0x0C) >> 2];
  const unsigned pad = (b2 & 0x02) >> 1;
  const uint32_t scale = version == 1 ? 72 : 144;
  std::size_t size = bitrate * scale / freq;
  if (pad != 0) ++size;
  // Rate index 0 gives a size of 0 or 1, which would lay the second header over the first.
  if (size < 4 || size > data.size()) return false;
  return MP3Header(data, size);
}

}  // namespace

// The order of the tests matters, as the looser ones near the end see only what the signatures
// left. Empty input matches nothing and is reported as plain text.
std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  // Scriptable types first.
  static constexpr std::string_view kHTML[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (auto sig : kHTML) {
    if (HTMLSignature(data, sig)) return "text/html; charset=utf-8";
  }
  {
    std::size_t i = 0;
    while (i < data.size() && WhitespaceByte(static_cast<unsigned char>(data[i]))) ++i;
    if (Prefix(data.substr(i), "<?xml")) return "text/xml; charset=utf-8";
  }
  if (Prefix(data, "%PDF-")) return "application/pdf";
  // Other text forms.
  if (Prefix(data, "%!PS-Adobe-")) return "application/postscript";
  // Byte order marks are tested before the scan for binary bytes, since UTF-16 text commonly holds
  // zero bytes that the scan would take for binary.
  if (Prefix(data, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (Prefix(data, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (Prefix(data, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  // Images.
  using namespace std::string_view_literals;
  // The sv suffix keeps the embedded zero bytes. As a plain literal the pattern would end at its
  // first zero, become empty and match all input.
  if (Prefix(data, "\x00\x00\x01\x00"sv) || Prefix(data, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (Prefix(data, "BM")) return "image/bmp";
  if (Prefix(data, "GIF87a") || Prefix(data, "GIF89a")) return "image/gif";
  // The zero mask bytes pass over the four-byte RIFF size, which varies by file; the bytes after
  // it tell WebP from the other RIFF types below.
  if (Masked(data, "RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv)) {
    return "image/webp";
  }
  if (Prefix(data, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (Prefix(data, "\xFF\xD8\xFF")) return "image/jpeg";
  // Audio and video.
  if (Prefix(data, ".snd")) return "audio/basic";
  // The literal is split because a hex escape takes in every hex digit that follows, and the "A"
  // would become part of the last \x00.
  if (Masked(data,
             "FORM\x00\x00\x00\x00"
             "AIFF"sv,
             "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv)) {
    return "audio/aiff";
  }
  if (Prefix(data, "ID3")) return "audio/mpeg";
  if (Prefix(data, "OggS\x00"sv)) return "application/ogg";
  if (Prefix(data, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (Masked(data,
             "RIFF\x00\x00\x00\x00"
             "AVI "sv,
             "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv)) {
    return "video/avi";
  }
  if (Masked(data, "RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv)) {
    return "audio/wave";
  }
  if (MP4(data)) return "video/mp4";
  if (WebM(data)) return "video/webm";
  if (MP3WithoutID3(data)) return "audio/mpeg";
  // Archives.
  if (Prefix(data, "\x1F\x8B\x08")) return "application/x-gzip";
  if (Prefix(data, "PK\x03\x04")) return "application/zip";
  if (Prefix(data, "Rar!\x1A\x07\x00"sv) || Prefix(data, "Rar!\x1A\x07\x01\x00"sv)) {
    return "application/x-rar-compressed";
  }
  // One control byte is enough to make the content binary, but only within the bytes kept above.
  for (unsigned char c : data) {
    if (BinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace tovrani::net
