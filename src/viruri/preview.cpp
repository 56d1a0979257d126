// The HTML preview: a page of a root with its active content removed, its same-root images
// inlined as data addresses, and a content policy that forbids scripts and outside fetches.
#include <cctype>
#include <cstdlib>

#include <re2/re2.h>

#include "base/crypto.hpp"
#include "base/paths.hpp"
#include "base/strings.hpp"
#include "net/mime.hpp"
#include "net/url.hpp"
#include "net/url_parts.hpp"
#include "viruri/internal.hpp"

namespace tovrani::viruri {

namespace {

const RE2& ActiveBlocks() {
  // RE2 has no back references, so the closing tag is matched by the same list of names, not by
  // the name that opened.
  static const RE2 re(R"re((?is)<(script|iframe|object|embed)\b[^>]*>.*?</(script|iframe|object|embed)\s*>)re");
  return re;
}
const RE2& ActiveTags() {
  static const RE2 re(R"re((?is)<(script|iframe|object|embed|base|form)\b[^>]*?/?>)re");
  return re;
}
const RE2& EventHandlers() {
  static const RE2 re(R"re((?is)\s+on[a-z]+\s*=\s*("[^"]*"|'[^']*'|[^\s>]+))re");
  return re;
}
const RE2& Links() {
  static const RE2 re(R"re((?is)\s+(href|src)\s*=\s*("[^"]*"|'[^']*'|[^\s>]+))re");
  return re;
}
const RE2& ImgTags() {
  static const RE2 re(R"re((?is)<img\b[^>]*>)re");
  return re;
}
const RE2& SrcAttrs() {
  // The three groups stand for a double-quoted, a single-quoted and a bare value; one of them
  // takes part in a match, and GroupValue finds it.
  static const RE2 re(R"re((?is)\bsrc\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))re");
  return re;
}
const RE2& CSSURLs() {
  static const RE2 re(R"re((?is)url\(\s*(?:"([^"]*)"|'([^']*)'|([^\s)]+))\s*\))re");
  return re;
}
const RE2& HeadTags() {
  static const RE2 re(R"re((?is)<head\b[^>]*>)re");
  return re;
}
const RE2& HtmlTag() {
  static const RE2 re(R"re((?is)<html\b[^>]*>)re");
  return re;
}

// Replaces every match of re in text with what fn makes of its groups (group 0 first).
template <class Fn>
std::string ReplaceEach(std::string_view text, const RE2& re, Fn fn) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(static_cast<std::size_t>(n));
  std::string out;
  std::size_t pos = 0;
  re2::StringPiece input(text.data(), text.size());
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, sub.data(), n)) {
    // The groups point into text, so subtracting the pointers gives offsets, and fn must copy what
    // it wants to keep.
    std::size_t start = static_cast<std::size_t>(sub[0].data() - text.data());
    std::size_t end = start + sub[0].size();
    out.append(text.substr(pos, start - pos));
    out += fn(sub);
    // An empty match would be found again at the same place for ever, so one character is copied
    // and stepped over.
    if (end == start) {
      if (end < text.size()) out += text[end];
      pos = end + 1;
    } else {
      pos = end;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// The value of the first of groups 1..3 that took part in the match.
std::string_view GroupValue(const std::vector<re2::StringPiece>& sub) {
  for (std::size_t i = 1; i < sub.size(); ++i) {
    // RE2 gives a group that took no part a null pointer, while an empty value such as src="" has
    // a real one and is returned as empty.
    if (sub[i].data() != nullptr) return std::string_view(sub[i].data(), sub[i].size());
  }
  return {};
}

// Steps 1 to 4 once: active blocks, active tags, event handlers, script links.
std::string StripActive(std::string_view doc) {
  // Blocks go first, because the tag step alone would leave the body of a script in the page as
  // text.
  std::string s = ReplaceEach(doc, ActiveBlocks(), [](auto&) { return std::string(); });
  s = ReplaceEach(s, ActiveTags(), [](auto&) { return std::string(); });
  s = ReplaceEach(s, EventHandlers(), [](auto&) { return std::string(); });
  return ReplaceEach(s, Links(), [](const std::vector<re2::StringPiece>& sub) {
    std::string whole(sub[0].data(), sub[0].size());
    return base::Contains(base::ToLower(whole), "javascript:") ? std::string() : whole;
  });
}

void AppendUTF8(std::string& out, uint32_t cp) {
  // Zero, surrogates and numbers beyond Unicode become the replacement character. Elsewhere the
  // leading byte tells the length: 0xE9 becomes C3 A9, 0x20AC becomes E2 82 AC.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// HTML character references in an attribute value: numeric ones and the common named ones
// (a file name rarely needs another); any other "&" stays as written.
std::string DecodeReferences(std::string_view s) {
  static const std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp;", "&"}, {"lt;", "<"}, {"gt;", ">"}, {"quot;", "\""}, {"apos;", "'"}, {"nbsp;", "\xC2\xA0"}};
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    std::string_view rest = s.substr(i + 1);
    bool done = false;
    if (base::HasPrefix(rest, "#")) {
      bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
      std::size_t j = hex ? 2 : 1, k = j;
      // At most 8 digits are taken, so the value fits 32 bits in both bases (FFFFFFFF or
      // 99999999).
      while (k < rest.size() && k - j < 8 &&
             (hex ? std::isxdigit(static_cast<unsigned char>(rest[k]))
                  : std::isdigit(static_cast<unsigned char>(rest[k]))))
        ++k;
      if (k > j) {
        AppendUTF8(out, static_cast<uint32_t>(
                            std::strtoul(std::string(rest.substr(j, k - j)).c_str(), nullptr, hex ? 16 : 10)));
        // rest starts one past i, so i + k is the last character used and the loop steps on from
        // there. For &#46;png k is 3, the semicolon adds 1 and i ends on the semicolon.
        i += k + (k < rest.size() && rest[k] == ';' ? 1 : 0);
        done = true;
      }
    } else {
      for (const auto& [name, text] : kNamed) {
        if (base::HasPrefix(rest, name)) {
          out += text;
          i += name.size();
          done = true;
          break;
        }
      }
    }
    if (!done) out += '&';
  }
  return out;
}

bool InlinableExt(const std::string& ext) {
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".webp";
}

std::string Meta() {
  return "<meta http-equiv=\"Content-Security-Policy\" content=\"" + std::string(kPreviewPolicy) + "\">";
}

}  // namespace

Object HTMLPreview::ToObject() const {
  Object o;
  o.Add("ok", true)
      .Add("root", root)
      .Add("root_label", root_label)
      .Add("base", base)
      .Add("path", path)
      .Add("html", html);
  return o;
}

// Gives an empty string for whatever cannot be inlined, with no error; safePreviewHTML then keeps
// the reference as written.
std::string previewImageDataURI(std::string_view value, const fs::path& root, const fs::path& file) {
  // References are decoded before the parse: the # in img/a&#46;png would otherwise start a
  // fragment and cut the name short.
  std::string v(base::TrimSpace(DecodeReferences(value)));
  std::string lower = base::ToLower(v);
  if (v.empty() || base::HasPrefix(lower, "data:") || base::HasPrefix(lower, "blob:")) return "";
  auto url = net::ParseURL(v);
  // A value starting with two slashes has no scheme but names a host, so the authority is tested
  // as well. Later steps use the path alone, which drops ?v=2 and #x.
  if (!url || !url->scheme.empty() || !url->host.empty() || url->has_authority) return "";
  auto path = net::PathUnescape(url->path);
  if (!path || path->empty()) return "";
  std::string target =
      base::HasPrefix(*path, "/") ? root.string() + "/" + path->substr(1) : file.parent_path().string() + "/" + *path;
  fs::path abs(base::CleanPath(target));
  auto real_root = ResolveLoose(root);
  auto resolved = ResolveLoose(abs);
  // Both sides are compared with links followed, so a link inside the root that leads out of it is
  // refused like a ../ path that climbs out.
  if (!real_root || !resolved || !inside(*real_root, *resolved)) return "";
  std::string ext = LowerExt(abs.string());
  if (!InlinableExt(ext)) return "";
  auto info = detail::Stat(*resolved);
  // The size test avoids a needless read; ReadBounded takes the limit again because the file may
  // grow in between.
  if (!info || info->dir || info->size > kMaxImageBytes) return "";
  auto data = detail::ReadBounded(*resolved, kMaxImageBytes);
  if (!data) return "";
  std::string type = net::TypeByExtension(ext);
  if (type.empty()) type = "application/octet-stream";
  return "data:" + type + ";base64," + base::Base64Encode(*data);
}

std::string safePreviewHTML(std::string_view doc, const fs::path& root, const fs::path& file) {
  // Until nothing changes: one pass turns "<scr<script>ipt>" into a script tag.
  std::string s(doc);
  // A pass only removes text or copies it, so the length shrinks until a pass changes nothing and
  // the loop ends.
  for (;;) {
    std::string next = StripActive(s);
    if (next == s) break;
    s = std::move(next);
  }
  s = ReplaceEach(s, ImgTags(), [&](const std::vector<re2::StringPiece>& tag) {
    return ReplaceEach(std::string_view(tag[0].data(), tag[0].size()), SrcAttrs(),
                       [&](const std::vector<re2::StringPiece>& sub) {
                         std::string uri = previewImageDataURI(GroupValue(sub), root, file);
                         return uri.empty() ? std::string(sub[0].data(), sub[0].size()) : "src=\"" + uri + "\"";
                       });
  });
  s = ReplaceEach(s, CSSURLs(), [&](const std::vector<re2::StringPiece>& sub) {
    std::string uri = previewImageDataURI(GroupValue(sub), root, file);
    return uri.empty() ? std::string(sub[0].data(), sub[0].size()) : "url(\"" + uri + "\")";
  });
  // A bare fragment gets a frame, because the policy below needs an html tag to attach to.
  if (!base::Contains(base::ToLower(s), "<html")) s = "<!doctype html><html><body>" + s + "</body></html>";
  const std::string meta = Meta();
  if (RE2::PartialMatch(s, HeadTags())) {
    // The policy goes right behind the opening head tag because one given in a meta element
    // governs only what follows it.
    return ReplaceEach(s, HeadTags(), [&](const std::vector<re2::StringPiece>& sub) {
      return std::string(sub[0].data(), sub[0].size()) + meta;
    });
  }
  bool first = true;
  return ReplaceEach(s, HtmlTag(), [&](const std::vector<re2::StringPiece>& sub) {
    std::string tag(sub[0].data(), sub[0].size());
    if (!first) return tag;
    first = false;
    return tag + "<head>" + meta + "</head>";
  });
}

Result<HTMLPreview> PreviewHTML(const RootResolver& r, std::string_view root, std::string_view path) {
  auto t = r.Resolve(root, path);
  if (!t) return std::unexpected(t.error());
  // Checks on name and size run before the content is read. Stat follows links from abs, while the
  // read needs resolved, whose final part is no link.
  auto info = detail::Stat(t->abs);
  if (!info) return std::unexpected(info.error());
  if (info->dir) return base::Fail("path is not a file");
  std::string ext = LowerExt(t->abs.string());
  if (ext != ".html" && ext != ".htm") return base::Fail("Viruri HTML preview supports .html files");
  if (info->size > kMaxTextBytes) return base::Fail("HTML file is too large for Viruri preview");
  auto data = detail::ReadBounded(t->resolved, kMaxTextBytes);
  if (!data) return std::unexpected(data.error());
  if (LooksBinary(*data)) return base::Fail("binary files cannot be previewed as HTML");
  // abs rather than resolved goes to safePreviewHTML, so a page reached through a link looks for
  // its images beside the link.
  return HTMLPreview{t->root_id, t->label, t->root.string(), relFor(t->abs, t->root),
                     safePreviewHTML(*data, t->root, t->abs)};
}

}  // namespace tovrani::viruri
