// Embeddings: the hashed bag-of-words floor, the two request shapes of embedding servers,
// Ollama model discovery and pulls, the probe of a store's embedder, the vector cache and
// the background warm-up.
#include <cstring>
#include <semaphore>

#include <fmt/format.h>

#include "base/context.hpp"
#include "base/crypto.hpp"
#include "base/strings.hpp"
#include "brelm/tools/lumaweb/lumaweb.hpp"
#include "net/http_client.hpp"

namespace tovrani::brelm::tools::lumaweb {

namespace {

using namespace std::chrono_literals;

// Turns text into normalized vectors, through an embedding server or, without one, by counting
// words into hashed slots. embedReady has to run first: it resolves the endpoint under mu, and
// embedder and neuralEmbed just read what it left there. Long text is cut by embedWindows, sent in
// batches by neuralEmbed and folded into one vector by meanPool. vectorFor puts the vectors table
// in front of this, so unchanged code need not be embedded again for the same model, and
// warmVectors runs it over the nodes in the background.
constexpr std::size_t kDims = 512;
constexpr std::size_t kReplyCap = 64 << 20;
// Takes the place of a model name in vectorFor when no embedder is ready, so rows of a neural
// model are not mixed with hashed vectors.
const char* const kHashModel = "tovrani-hash-bow";

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLowDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isIdentStart(char c) { return isUpper(c) || (c >= 'a' && c <= 'z') || c == '_'; }
bool isIdent(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }

// The words of one part: [A-Z]?[a-z0-9]+ first, else [A-Z]+.
void partWords(std::string_view p, std::vector<std::string>& out) {
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = i;
    // A capital starts a word only when a small letter or digit follows; otherwise the whole run
    // of capitals is taken. "parseHTTPReply" thus gives parse, httpr and eply. Names and queries
    // pass through the same cut, so they still meet.
    if (isUpper(p[i]) && i + 1 < p.size() && isLowDigit(p[i + 1])) {
      j = i + 1;
      while (j < p.size() && isLowDigit(p[j])) ++j;
    } else if (isLowDigit(p[i])) {
      while (j < p.size() && isLowDigit(p[j])) ++j;
    } else if (isUpper(p[i])) {
      while (j < p.size() && isUpper(p[j])) ++j;
    } else {
      ++i;
      continue;
    }
    // Words of one character are dropped.
    if (j - i > 1) out.push_back(base::ToLower(p.substr(i, j - i)));
    i = j;
  }
}

// 32-bit FNV-1a, where the unsigned product is meant to wrap. Unlike std::hash, it puts a word in
// the same slot on every platform.
uint32_t fnv1a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::string trimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The HTTP status is not looked at: a JSON error body is returned like any other reply, and Embed
// finds the message in its "error" field.
base::Result<Json> postJSON(const std::string& url, const Json& body, std::chrono::milliseconds timeout) {
  net::Client c;
  c.timeout = timeout;
  auto r = c.Post(base::Context::Background(), url, "application/json", body.dump());
  if (!r) return base::Fail(r.error());
  auto text = r->ReadAll(kReplyCap);
  r->Close();
  if (!text) return base::Fail(text.error());
  return base::json::Parse(*text);
}

}  // namespace

std::string blobOf(const Vector& v) {
  std::string b(v.size() * 4, '\0');
  std::memcpy(b.data(), v.data(), b.size());  // little-endian hosts only (x86-64, arm64)
  return b;
}

namespace {

// Two warm-ups at a time across every store of the process.
std::counting_semaphore<2>& warmSlots() {
  static std::counting_semaphore<2> s(2);
  return s;
}

}  // namespace

// The reverse of blobOf. It copies, since a view into a database row need not be aligned for
// float; bytes that do not fill a whole float are left out, so 10 bytes give 2 values.
Vector vecOf(std::string_view b) {
  Vector v(b.size() / 4);
  std::memcpy(v.data(), b.data(), v.size() * 4);
  return v;
}

// Serves as a change key: vectorFor reuses a vector as long as the chunk's hash stays the same.
std::string hashText(std::string_view text) { return base::HexEncode(base::Sha1(text)); }

// Finds identifiers, splits them at underscores and then by case: "open_dbFile2" gives open, db
// and file2. Digits in front of an identifier are skipped, as it cannot start with one.
std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!isIdentStart(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && isIdent(text[j])) ++j;
    for (const auto& part : base::Split(text.substr(i, j - i), "_")) partWords(part, out);
    i = j;
  }
  return out;
}

void normalize(Vector& v) {
  double s = 0;
  for (float f : v) s += static_cast<double>(f) * static_cast<double>(f);
  // A zero vector stays as it is instead of being divided by zero; its dot product with other
  // vectors is then 0.
  if (s <= 0) return;
  double x = s;
  // Newton's steps toward the square root of s: for 9 they run 9, 5, 3.4, 3.02 and settle at 3.
  for (int i = 0; i < 20; ++i) x = (x + s / x) * 0.5;
  const float k = static_cast<float>(1.0 / x);
  for (float& f : v) f *= k;
}

// Each occurrence of a word adds 1 to its slot. Different words can share one of the 512 slots, so
// similarity is approximate.
Vector embed(std::string_view text) {
  Vector v(kDims, 0.0f);
  for (const auto& w : tokens(text)) v[fnv1a(w) % kDims] += 1.0f;
  normalize(v);
  return v;
}

Vector meanPool(const std::vector<Vector>& vs) {
  if (vs.empty()) return {};
  // A single vector is handed back untouched, which relies on neuralEmbed having normalized it.
  if (vs.size() == 1) return vs[0];
  Vector sum(vs[0].size(), 0.0f);
  for (const auto& v : vs) {
    for (std::size_t i = 0; i < sum.size() && i < v.size(); ++i) sum[i] += v[i];
  }
  // The sum is not divided by the count, because scaling to length 1 would cancel that anyway.
  normalize(sum);
  return sum;
}

// Windows of 1800 bytes start every 1600, so neighbours share 200 and text at a border is seen
// whole by one of them if it is short. 2000 bytes give 0 to 1800 and 1600 to 2000.
std::vector<std::string> embedWindows(std::string_view text) {
  if (text.size() <= 1800) return {std::string(text)};
  std::vector<std::string> out;
  for (std::size_t start = 0;; start += 1600) {
    out.emplace_back(text.substr(start, 1800));
    // Stops once a window reaches the end: 3400 bytes need two windows, 3401 need a third.
    if (start + 1800 >= text.size()) break;
  }
  return out;
}

bool looksEmbed(std::string_view model) {
  std::string m = base::ToLower(model);
  for (const char* k : {"embed", "minilm", "nomic", "bge", "mxbai", "e5"}) {
    if (m.find(k) != std::string::npos) return true;
  }
  return false;
}

// Takes a 200 on Ollama's model list as proof of its request shape. A failed request also ends in
// "openai", so the result does not tell whether the server is up.
std::string DetectShape(const std::string& url, std::chrono::milliseconds timeout) {
  net::Client c;
  c.timeout = timeout;
  auto r = c.Get(base::Context::Background(), trimSlash(url) + "/api/tags");
  if (!r) return "openai";
  const int status = r->status;
  r->Close();
  return status == 200 ? "ollama" : "openai";
}

// Gives one vector per text in input order, or fails as a whole; callers pair the results with
// their inputs by position.
base::Result<std::vector<Vector>> Embed(const EmbedEndpoint& ep, std::chrono::milliseconds timeout,
                                        const std::vector<std::string>& texts) {
  std::vector<Vector> out;
  if (texts.empty()) return out;
  const std::string base = trimSlash(ep.URL);
  auto toVec = [](const Json& a) {
    Vector v;
    if (!a.is_array()) return v;
    // An element that is not a number becomes 0, so the values after it keep their positions.
    for (const auto& x : a) v.push_back(x.is_number() ? x.get<float>() : 0.0f);
    return v;
  };
  if (ep.Shape == "ollama") {
    auto reply = postJSON(base + "/api/embed", Json{{"model", ep.Model}, {"input", texts}}, timeout);
    if (!reply) return base::Fail(reply.error());
    if (auto e = reply->find("error"); e != reply->end() && e->is_string() && !e->get<std::string>().empty()) {
      return base::Failf("ollama embed: {}", e->get<std::string>());
    }
    Json embs = reply->value("embeddings", Json::array());
    if (!embs.is_array() || embs.size() != texts.size()) {
      return base::Failf("embed returned {} vectors for {} inputs", embs.is_array() ? embs.size() : 0, texts.size());
    }
    for (const auto& e : embs) out.push_back(toVec(e));
    return out;
  }
  Json body{{"input", texts}};
  if (!ep.Model.empty()) body["model"] = ep.Model;
  auto reply = postJSON(base + "/v1/embeddings", body, timeout);
  if (!reply) return base::Fail(reply.error());
  if (auto e = reply->find("error"); e != reply->end() && !e->is_null()) {
    return base::Failf("embeddings endpoint error: {}", e->is_string() ? e->get<std::string>() : e->dump());
  }
  Json data = reply->value("data", Json::array());
  if (!data.is_array() || data.size() != texts.size()) {
    return base::Failf("embed returned {} vectors for {} inputs", data.is_array() ? data.size() : 0, texts.size());
  }
  // Items in this shape carry their own index and may arrive in any order, so they are placed
  // first and read out afterwards. An item without an index counts as 0; with two inputs and no
  // indexes, input 1 stays unfilled and the call fails below.
  std::vector<std::optional<Vector>> placed(texts.size());
  for (const auto& d : data) {
    int64_t idx =
        d.is_object() && d.contains("index") && d["index"].is_number_integer() ? d["index"].get<int64_t>() : 0;
    if (idx < 0 || idx >= static_cast<int64_t>(texts.size()))
      return base::Failf("embed returned out-of-range index {}", idx);
    if (d.is_object() && d.contains("embedding") && d["embedding"].is_array()) placed[idx] = toVec(d["embedding"]);
  }
  for (std::size_t i = 0; i < placed.size(); ++i) {
    if (!placed[i]) return base::Failf("embed returned no vector for input {}", i);
    out.push_back(std::move(*placed[i]));
  }
  return out;
}

// Tries the wanted model first, then a fixed list of known ones, then the first listed model whose
// name looks like an embedder. Names are compared in lower case, but the server's own spelling is
// returned. Failures give an empty string, the same as finding none.
std::string installedEmbedder(const std::string& ollama_url, const std::string& wanted, const base::Context& ctx) {
  if (ollama_url.empty()) return "";
  net::Client c;
  c.timeout = 5s;
  auto r = c.Get(ctx, ollama_url + "/api/tags");
  if (!r) return "";
  auto text = r->ReadAll(4 << 20);
  r->Close();
  if (!text) return "";
  auto doc = base::json::Parse(*text);
  if (!doc || !doc->is_object()) return "";
  std::map<std::string, std::string> byLower;
  std::vector<std::string> listed;
  Json models = doc->value("models", Json::array());
  if (!models.is_array()) return "";
  for (const auto& m : models) {
    if (!m.is_object() || !m.contains("name") || !m["name"].is_string()) continue;
    std::string name = m["name"].get<std::string>();
    byLower[base::ToLower(name)] = name;
    listed.push_back(name);
  }
  std::string want = base::ToLower(base::TrimSpace(wanted));
  if (!want.empty()) {
    if (auto it = byLower.find(want); it != byLower.end()) return it->second;
    // Ollama lists models with their tag, so a wish without one also has to match its ":latest"
    // entry.
    if (auto it = byLower.find(want + ":latest"); it != byLower.end()) return it->second;
  }
  for (const char* k : {"all-minilm", "all-minilm:latest", "nomic-embed-text", "nomic-embed-text:latest",
                        "mxbai-embed-large", "mxbai-embed-large:latest"}) {
    if (auto it = byLower.find(k); it != byLower.end()) return it->second;
  }
  for (const auto& n : listed) {
    if (looksEmbed(n)) return n;
  }
  return "";
}

// Ollama reports a pull as a stream of JSON lines. It counts as done only if a status line says
// success and no error line came; a stream that just ends is a failure.
bool pullModel(const std::string& ollama_url, const std::string& model, const base::Context& ctx) {
  net::Client c;
  c.timeout = 30min;
  auto r = c.Post(ctx, ollama_url + "/api/pull", "application/json", Json{{"name", model}}.dump());
  if (!r) return false;
  if (r->status >= 400) {
    r->Close();
    return false;
  }
  constexpr std::size_t kLineCap = 1 << 20;
  bool ok = false, failed = false;
  std::string line;
  // Returns false to end the reading, which happens on an error line. Lines that are not JSON
  // objects are passed over.
  auto onLine = [&](std::string_view l) {
    auto doc = base::json::Parse(l);
    if (!doc || !doc->is_object()) return true;
    auto text = [&](const char* k) {
      auto it = doc->find(k);
      return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (!text("error").empty()) {
      failed = true;
      return false;
    }
    if (base::ToLower(text("status")).find("success") != std::string::npos) ok = true;
    return true;
  };
  (void)r->Stream([&](std::string_view piece) {
    // Pieces do not end where lines do, so the unfinished line is kept in the outer variable from
    // one call to the next.
    for (char ch : piece) {
      if (ch != '\n') {
        if (line.size() >= kLineCap) return false;  // an over-long line ends the reading
        line += ch;
        continue;
      }
      bool go = onLine(line);
      line.clear();
      if (!go) return false;
    }
    return true;
  });
  // The last line may come without a newline and could be the one that says success.
  if (!failed && !line.empty() && line.size() < kLineCap) onLine(line);
  r->Close();
  return ok && !failed;
}

// Can block for as long as a download takes, up to pullModel's 30 minutes.
std::string EnsureEmbedModel(const std::string& ollama_url, const base::Context& ctx) {
  if (ollama_url.empty()) return "";
  if (auto m = installedEmbedder(ollama_url, "", ctx); !m.empty()) return m;
  if (pullModel(ollama_url, "all-minilm", ctx)) return "all-minilm";
  return "";
}

// ---- Store: the probe ----

EmbedEndpoint Store::resolveEndpoint() {
  // A user's endpoint wins outright and is not checked for being up. After it the order goes by
  // cost: a managed server already running, a model Ollama already has, and last the managed
  // server that may first have to be started. An empty RuntimePref permits both kinds.
  std::string user = trimSlash(std::string(base::TrimSpace(EndpointURL)));
  if (!user.empty()) return EmbedEndpoint{user, std::string(base::TrimSpace(EndpointModel)), DetectShape(user, 3s)};
  const bool managedOK = RuntimePref.empty() || RuntimePref == "managed";
  const bool ollamaOK = RuntimePref.empty() || RuntimePref == "ollama";
  if (managedOK && Managed && Running) {
    auto [url, model, running] = Running();
    if (running && !url.empty()) return EmbedEndpoint{url, model, "openai"};
  }
  if (ollamaOK) {
    if (auto m = installedEmbedder(OllamaURL, EmbedModel); !m.empty())
      return EmbedEndpoint{trimSlash(OllamaURL), m, "ollama"};
  }
  if (managedOK && Managed) {
    auto r = Managed();
    if (r && !r->first.empty()) return EmbedEndpoint{r->first, r->second, "openai"};
  }
  return {};
}

bool Store::embedReady() {
  std::lock_guard lk(mu);
  // A found endpoint is kept until SetEndpoint clears it. A failed search is kept for 60 seconds,
  // so that a run of calls does not repeat the slow probe, and is then tried again.
  if (embedProbed && (!endpoint.URL.empty() || now() - probedAt < std::chrono::seconds(60)))
    return !endpoint.URL.empty();
  embedProbed = true;
  probedAt = now();
  // Runs with mu held, so threads arriving meanwhile wait for this result instead of probing too.
  // The Managed and Running callbacks must therefore not call back into methods that take mu.
  endpoint = resolveEndpoint();
  return !endpoint.URL.empty();
}

std::string Store::embedder() {
  std::lock_guard lk(mu);
  return endpoint.Model;
}

void Store::SetEndpoint(std::string_view url, std::string_view model) {
  std::lock_guard lk(mu);
  EndpointURL = std::string(base::TrimSpace(url));
  EndpointModel = std::string(base::TrimSpace(model));
  // Clearing the probe makes the next embedReady resolve afresh, without the 60-second wait.
  embedProbed = false;
  endpoint = {};
}

Json Store::EmbedderInfo() {
  // embedReady takes mu itself, so it has to return before the lock below.
  const bool ready = embedReady();
  std::lock_guard lk(mu);
  std::string mode = "none (hash-BoW floor)";
  if (ready) {
    if (!base::TrimSpace(EndpointURL).empty()) {
      mode = "user-endpoint";
    } else {
      // With no user endpoint, the "openai" shape can only have come from the managed server.
      mode = endpoint.Shape == "openai" ? "tovrani-managed" : "ollama";
    }
  }
  return Json{{"mode", mode}, {"url", endpoint.URL}, {"model", endpoint.Model}, {"shape", endpoint.Shape}};
}

base::Result<std::vector<Vector>> Store::neuralEmbed(const std::vector<std::string>& texts) {
  EmbedEndpoint ep;
  {
    std::lock_guard lk(mu);
    // Works on a copy, so mu is not held during the requests and SetEndpoint can change the
    // endpoint meanwhile.
    ep = endpoint;
  }
  if (ep.URL.empty()) return base::Fail("no embedder resolved");
  const auto timeout = EmbedTimeout > std::chrono::milliseconds(0) ? EmbedTimeout : std::chrono::milliseconds(60s);
  std::vector<Vector> out;
  // Sends 24 texts per request: 50 go out as 24, 24 and 2. The timeout holds for each request, and
  // one failed batch fails the whole call.
  for (std::size_t i = 0; i < texts.size(); i += 24) {
    std::vector<std::string> batch;
    for (std::size_t k = i; k < texts.size() && k < i + 24; ++k) {
      // Blank text is replaced, not left out, so that the vectors still line up with the inputs.
      batch.push_back(base::TrimSpace(texts[k]).empty() ? std::string("empty") : texts[k]);
    }
    auto vs = Embed(ep, timeout, batch);
    if (!vs) return base::Fail(vs.error());
    for (auto& v : *vs) {
      normalize(v);
      out.push_back(std::move(v));
    }
  }
  return out;
}

// Looks for a cached vector by node, then by content, and computes one last. The flag in the
// result is true only when a ready embedder failed and a hashed vector took its place.
std::pair<Vector, bool> Store::vectorFor(const std::string& chunk, const nodeRow& node) {
  auto d = open();
  if (!d) return {{}, false};
  const bool ready = embedReady();
  const std::string model = ready ? embedder() : kHashModel;
  const std::string hash = hashText(chunk);
  auto byNode =
      (*d)->QueryRow("SELECT embedding, model FROM vectors WHERE node_id = ? AND content_hash = ?", node.ID, hash);
  if (byNode && *byNode) {
    const auto& row = **byNode;
    auto blob = std::get_if<base::sqlite::Blob>(&row.At(0));
    // A row left by another model does not count, even when the code is unchanged.
    if (blob && !blob->bytes.empty() && row.Text(1) == model) return {vecOf(blob->bytes), false};
  }
  // The same code may be stored under another node, for instance after its file moved. That vector
  // is copied to this node, which saves a request.
  auto byHash = (*d)->QueryRow(
      "SELECT embedding FROM vectors WHERE content_hash = ? AND model = ? AND length(embedding) > 0 LIMIT 1", hash,
      model);
  if (byHash && *byHash) {
    if (auto blob = std::get_if<base::sqlite::Blob>(&(*byHash)->At(0))) {
      (void)(*d)->Exec(
          "INSERT OR REPLACE INTO vectors(node_id, embedding, model, content_hash, created_at) VALUES (?,?,?,?,strftime('%s','now'))",
          node.ID, *blob, model, hash);
      return {vecOf(blob->bytes), false};
    }
  }
  const std::string text = node.Name + " " + chunk;
  if (!ready) return {embed(text), false};
  auto vs = neuralEmbed(embedWindows(text));
  if (!vs) return {embed(text), true};
  Vector v = meanPool(*vs);
  (void)(*d)->Exec(
      "INSERT OR REPLACE INTO vectors(node_id, embedding, model, content_hash, created_at) VALUES (?,?,?,?,strftime('%s','now'))",
      node.ID, base::sqlite::Blob{blobOf(v)}, model, hash);
  return {v, false};
}

std::string Store::warmVectors() {
  if (!embedReady()) return "not_needed (no neural embedder — hash-BoW computes at query time)";
  {
    std::lock_guard lk(mu);
    // Flag and test share one lock, so a store has at most one warm-up at a time.
    if (warming) return "already_running";
    warming = true;
  }
  tasks.Go([this](const base::Context& ctx) {
    // Waits for a slot inside the task, so the caller of warmVectors is not held up by other
    // stores.
    warmSlots().acquire();
    try {
      auto d = open();
      if (d) {
        const std::string r0 = root();
        auto next = nextLineByFile(**d);
        std::string after;
        bool first = true, stop = false;
        // Ends on cancellation or when the root changes, as the paths would then belong to another
        // tree. This is tested once per page, not per node.
        while (!stop && !ctx.Done() && root() == r0) {
          std::vector<nodeRow> page;
          // The first flag lets the first page start without a lower bound; later pages continue
          // after the last id.
          auto st = (*d)->EachArgs(
              "SELECT id, kind, name, qualified_name, file_path, language, start_line, COALESCE(signature, '') FROM nodes "
              "WHERE ? OR id > ? ORDER BY id LIMIT 512",
              {int64_t(first ? 1 : 0), after}, [&](const base::sqlite::Cursor& c) {
                // Column 7, the signature, is read before column 6, the line, to follow the field
                // order of nodeRow.
                page.push_back(
                    nodeRow{c.Text(0), c.Text(1), c.Text(2), c.Text(3), c.Text(4), c.Text(5), c.Text(7), c.Int(6)});
                return base::Status{};
              });
          if (!st) break;
          // An empty page means the walk got through, and only then are vectors of vanished nodes
          // removed.
          if (page.empty()) {
            (void)(*d)->Exec("DELETE FROM vectors WHERE node_id NOT IN (SELECT id FROM nodes)");
            break;
          }
          first = false;
          std::string file;
          std::optional<std::vector<std::string>> lines;
          for (const auto& n : page) {
            // Neighbouring nodes often share a file, so its lines are kept until the path changes.
            if (n.File != file || (!lines && file.empty())) {
              file = n.File;
              lines = fileLines(r0, file);
            }
            auto [v, degraded] = vectorFor(chunkFromLines(lines, endLineOf(next, n), n), n);
            // The embedder has stopped answering, so going on would cost a failed request per
            // node. Vectors not made here are made when a query needs them.
            if (degraded) {
              stop = true;
              break;
            }
          }
          after = page.back().ID;
        }
      }
    } catch (...) {
    }
    // Reached after an exception too, because of the catch above. Otherwise the slot would be lost
    // and waitWarm would wait forever.
    warmSlots().release();
    std::lock_guard lk(mu);
    warming = false;
    warmCv.notify_all();
  });
  return "started";
}

// Returns at once when no warm-up is running. The flag is cleared and signalled under mu, so the
// wake-up cannot be missed.
void Store::waitWarm() {
  std::unique_lock lk(mu);
  warmCv.wait(lk, [&] { return !warming; });
}

}  // namespace tovrani::brelm::tools::lumaweb
