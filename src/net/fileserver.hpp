#pragma once
// Static files served from a tree held in memory (the browser application built into the
// program): no request ever reaches the disk.
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"
#include "net/mime.hpp"

namespace tovrani::net {

// One embedded file: its path inside the tree ("index.html", "assets/app.js") and its bytes.
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

// A read-only tree of files; folders are implied by the paths.
class MemTree {
 public:
  explicit MemTree(const std::vector<EmbeddedFile>& files);
  // The bytes of a file ("" path parts are ignored); nullptr when no such file.
  const std::string_view* File(std::string_view path) const;
  // True for "" (the root) and for every folder that holds a file.
  bool IsDir(std::string_view path) const;
  // The names directly inside a folder, sorted; folders end in "/".
  std::vector<std::string> List(std::string_view dir) const;
  // The subtree under prefix ("dist"), or nullptr when no file lies under it.
  std::shared_ptr<MemTree> Sub(std::string_view prefix) const;
  bool empty() const { return files_.empty(); }

 private:
  MemTree() = default;
  std::map<std::string, std::string_view, std::less<>> files_;
};

// Serves the tree: "/" and folders serve their index.html or a listing; a path ending in
// "/index.html" redirects to its folder; the content type follows the extension; byte ranges
// are honoured; anything else is 404 "404 page not found". No caching headers and no
// validators are sent (the files carry no modification time).
Handler FileServer(std::shared_ptr<const MemTree> tree);

}  // namespace tovrani::net
