#include "net/fileserver.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "net/serve_content.hpp"

namespace tovrani::net {

namespace {

// "a//b/" → "a/b"; leading and trailing slashes dropped.
std::string Normal(std::string_view p) {
  std::string out;
  for (const auto& part : base::Split(p, "/")) {
    if (part.empty() || part == ".") continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Percent-escapes a listing entry for its href, keeping "/".
std::string HrefEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, std::string_view data) {
  net::ServeContent(w, r, name, {}, data);
}

// Redirects to a path relative to the current one, keeping the query.
void LocalRedirect(ResponseWriter& w, const Request& r, std::string target) {
  if (!r.raw_query.empty()) target += "?" + r.raw_query;
  w.Headers().Set("Location", target);
  w.WriteHeader(kStatusMovedPermanently);
}

}  // namespace

MemTree::MemTree(const std::vector<EmbeddedFile>& files) {
  for (const auto& f : files) {
    std::string p = Normal(f.path);
    if (!p.empty()) files_[p] = f.data;
  }
}

const std::string_view* MemTree::File(std::string_view path) const {
  auto it = files_.find(Normal(path));
  return it == files_.end() ? nullptr : &it->second;
}

bool MemTree::IsDir(std::string_view path) const {
  const std::string p = Normal(path);
  if (p.empty()) return true;
  const std::string prefix = p + "/";
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && base::HasPrefix(it->first, prefix);
}

std::vector<std::string> MemTree::List(std::string_view dir) const {
  const std::string p = Normal(dir);
  const std::string prefix = p.empty() ? "" : p + "/";
  std::set<std::string> names;
  for (auto it = files_.lower_bound(prefix); it != files_.end() && base::HasPrefix(it->first, prefix); ++it) {
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    const auto slash = rest.find('/');
    names.insert(slash == std::string_view::npos ? std::string(rest) : std::string(rest.substr(0, slash + 1)));
  }
  return {names.begin(), names.end()};
}

std::shared_ptr<MemTree> MemTree::Sub(std::string_view prefix) const {
  const std::string p = Normal(prefix);
  auto sub = std::shared_ptr<MemTree>(new MemTree());
  const std::string with_slash = p.empty() ? "" : p + "/";
  for (auto it = files_.lower_bound(with_slash); it != files_.end() && base::HasPrefix(it->first, with_slash); ++it) {
    sub->files_[it->first.substr(with_slash.size())] = it->second;
  }
  if (sub->files_.empty()) return nullptr;
  return sub;
}

Handler FileServer(std::shared_ptr<const MemTree> tree) {
  return [tree = std::move(tree)](ResponseWriter& w, Request& r) {
    std::string path = r.path;
    if (path.empty() || path[0] != '/') path = "/" + path;
    // A NUL or a parent step never names an embedded file.
    if (path.find('\0') != std::string::npos) return NotFound(w, r);
    for (const auto& part : base::Split(path, "/")) {
      if (part == "..") return Error(w, "invalid URL path", kStatusBadRequest);
    }
    if (base::HasSuffix(path, "/index.html")) return LocalRedirect(w, r, "./");
    const std::string rel = Normal(path);
    if (tree->IsDir(rel)) {
      if (!base::HasSuffix(path, "/")) {
        const auto slash = path.rfind('/');
        return LocalRedirect(w, r, path.substr(slash + 1) + "/");
      }
      const std::string index = rel.empty() ? "index.html" : rel + "/index.html";
      if (const auto* data = tree->File(index)) return ServeContent(w, r, "index.html", *data);
      w.Headers().Set("Content-Type", "text/html; charset=utf-8");
      std::string out = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
      for (const auto& name : tree->List(rel)) {
        out += fmt::format("<a href=\"{}\">{}</a>\n", HrefEscape(name), HTMLEscape(name));
      }
      out += "</pre>\n";
      w.WriteHeader(kStatusOK);
      if (r.method != "HEAD") (void)w.Write(out);
      return;
    }
    const auto* data = tree->File(rel);
    if (data == nullptr) return NotFound(w, r);
    if (base::HasSuffix(path, "/")) {
      // A file asked for as a folder: back to its own name.
      const std::string name = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
      return LocalRedirect(w, r, "../" + name);
    }
    ServeContent(w, r, rel, *data);
  };
}

}  // namespace tovrani::net
