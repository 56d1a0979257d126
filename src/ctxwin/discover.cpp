/*
 * Finds out how large a model's context window is by asking its server, and remembers the answer
 * in memory and in a JSON file. A lookup builds a key, tries the table, and on a miss sends a
 * request, takes a positive number from the reply and stores it. Failures are returned and not
 * stored, so the next call asks again. The fresh lookup skips the table but updates it, and the
 * check for a served model doesn't use it.
 */
#include "ctxwin/discover.hpp"

#include <cmath>
#include <limits>

#include "base/files.hpp"
#include "base/strings.hpp"

namespace tovrani::ctxwin {

namespace {

using base::json::Json;

std::string TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The integer at obj[key] when it is an integral JSON number, else 0.
int64_t IntField(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return 0;
  int64_t v = 0;
  base::json::Get(obj, key, v);
  return v;
}

std::string TextField(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  return base::json::GetString(obj, key);
}

}  // namespace

// Fractions are cut and huge floats clamped: 4096.9 gives 4096, 1e300 gives the largest int64_t.
int64_t toInt(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    // NaN must be caught first, because it fails both range comparisons and would reach the cast.
    if (std::isnan(d)) return 0;
    // The literal is 2^63 as a double, the first value that no longer fits; casting it would be
    // undefined behaviour.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

std::string Cache::OllamaKey(std::string_view base_url, std::string_view model) {
  return "ollama:" + std::string(base_url) + ":" + std::string(model);
}

std::string Cache::LlamaServerKey(std::string_view base_url, std::string_view model) {
  return "llama-server:" + std::string(base_url) + "|" + std::string(model);
}

std::shared_ptr<Cache> Cache::Open(const std::filesystem::path& data_dir) {
  // The constructor is private, so make_shared can't be used here. No lock is needed while filling
  // the table, as nobody else holds the object yet.
  std::shared_ptr<Cache> c(new Cache());
  c->path_ = data_dir.empty() ? std::filesystem::path(kCacheFileName) : data_dir / kCacheFileName;
  c->Do = DefaultHTTP();
  if (auto text = base::ReadFile(c->path_)) {
    if (auto doc = base::json::ParseObject(*text)) {
      for (auto it = doc->begin(); it != doc->end(); ++it) {
        // Only whole numbers are windows; anything else in the file is ignored.
        if (it->is_number_integer()) c->data_[it.key()] = toInt(*it);
      }
    }
  }
  return c;
}

std::pair<int64_t, bool> Cache::get(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = data_.find(key);
  // Zero or negative numbers loaded from the file count as missing, which leads to a new request.
  if (it == data_.end() || it->second <= 0) return {0, false};
  return {it->second, true};
}

void Cache::set(const std::string& key, int64_t tokens) {
  if (tokens < 1) return;
  std::string text;
  uint64_t version;
  {
    // Text and version are taken together under mu_, so a higher version always means a later
    // table. The disk write happens after the lock is released and doesn't hold up readers.
    std::lock_guard lk(mu_);
    data_[key] = tokens;
    Json doc = Json::object();
    for (const auto& [k, v] : data_) {
      if (v > 0) doc[k] = v;
    }
    text = base::json::MarshalIndent(doc);
    version = ++version_;
  }
  std::lock_guard wl(write_mu_);
  // Say versions 4 and 5 are both waiting and 5 writes first: 4 then finds written_ at 5 and
  // leaves, losing nothing because table 5 already contains its value.
  if (version <= written_) return;  // a newer table is already on disk
  // Errors are ignored: the table in memory keeps the value.
  (void)base::WriteFileAtomic(path_, text, static_cast<std::filesystem::perms>(0600));
  written_ = version;
}

base::Result<HTTPResponse> Cache::Send(const base::Context& ctx, HTTPRequest req) {
  // Falls back to the default client when Do has been set to an empty function.
  HTTPDo doer = Do ? Do : DefaultHTTP();
  auto [tctx, cancel] = base::WithTimeout(ctx, kRequestTimeout);
  auto res = doer(tctx, req);
  cancel();
  return res;
}

base::Result<int64_t> Cache::OllamaContextLength(const base::Context& ctx, const std::string& base_url,
                                                 const std::string& model) {
  std::string key = OllamaKey(base_url, model);
  if (auto [n, ok] = get(key); ok) return n;

  HTTPRequest req;
  req.Method = "POST";
  req.URL = TrimTrailingSlashes(base_url) + "/api/show";
  req.Headers = {{"Content-Type", "application/json"}};
  req.Body = base::json::Marshal(Json{{"model", model}, {"name", model}});
  auto res = Send(ctx, std::move(req));
  if (!res) return std::unexpected(res.error());
  if (res->Status != 200) return base::Failf("ollama /api/show {}: HTTP {}", model, res->Status);

  auto doc = base::json::Parse(res->Body);
  if (!doc) return std::unexpected(doc.error());
  // A null reply is let through and ends in the "no context_length" error below.
  if (!doc->is_object() && !doc->is_null())
    return base::Failf("json: cannot unmarshal {} into the /api/show reply", doc->type_name());
  Json info = Json::object();
  if (doc->is_object()) {
    if (const Json* mi = base::json::Field(*doc, "model_info")) {
      if (!mi->is_object() && !mi->is_null())
        return base::Failf("json: cannot unmarshal {} into model_info", mi->type_name());
      if (mi->is_object()) info = *mi;
    }
    if (const Json* details = base::json::Field(*doc, "details")) {
      if (!details->is_object() && !details->is_null())
        return base::Failf("json: cannot unmarshal {} into details", details->type_name());
      if (details->is_object()) {
        // The value is never used, only its type is checked: a number here fails the whole call,
        // even if model_info is fine.
        const Json* ps = base::json::Field(*details, "parameter_size");
        if (ps && !ps->is_string() && !ps->is_null())
          return base::Failf("json: cannot unmarshal {} into details.parameter_size", ps->type_name());
      }
    }
  }
  constexpr std::string_view kSuffix = "context_length";
  // The part before the suffix varies, as in "llama.context_length": 8192, so only the ending is
  // matched. The first positive value wins; zero or non-numeric ones are passed over.
  for (auto it = info.begin(); it != info.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() < 14 || !base::HasSuffix(k, kSuffix)) continue;
    int64_t n = toInt(*it);
    if (n > 0) {
      set(key, n);
      return n;
    }
  }
  return base::Failf("ollama /api/show {}: no context_length in model_info", model);
}

base::Result<int64_t> Cache::llamaProps(const base::Context& ctx, const std::string& base_url, const std::string& key) {
  HTTPRequest req;
  req.Method = "GET";
  req.URL = TrimTrailingSlashes(base_url) + "/props";
  auto res = Send(ctx, std::move(req));
  if (!res) return std::unexpected(res.error());
  if (res->Status != 200) return base::Failf("llama-server /props: HTTP {}", res->Status);
  auto doc = base::json::Parse(res->Body);
  if (!doc) return std::unexpected(doc.error());
  int64_t top = IntField(*doc, "n_ctx");
  int64_t nested = 0;
  if (doc->is_object()) {
    if (const Json* dgs = base::json::Field(*doc, "default_generation_settings")) nested = IntField(*dgs, "n_ctx");
  }
  // The nested value takes precedence: 4096 nested and 8192 on top gives 4096, and the top one
  // counts only when the nested one is missing or not positive.
  int64_t n = nested > 0 ? nested : top;
  if (n > 0) {
    set(key, n);
    return n;
  }
  return base::Fail("llama-server /props: no n_ctx");
}

// A stored value is returned without contacting the server, so a server restarted with another
// window goes unnoticed until the fresh variant is called.
base::Result<int64_t> Cache::LlamaServerContextLength(const base::Context& ctx, const std::string& base_url,
                                                      const std::string& model) {
  std::string key = LlamaServerKey(base_url, model);
  if (auto [n, ok] = get(key); ok) return n;
  return llamaProps(ctx, base_url, key);
}

// Success overwrites the stored entry; an error leaves the old one in place.
base::Result<int64_t> Cache::LlamaServerContextLengthFresh(const base::Context& ctx, const std::string& base_url,
                                                           const std::string& model) {
  return llamaProps(ctx, base_url, LlamaServerKey(base_url, model));
}

bool Cache::LlamaServerServesModel(const base::Context& ctx, const std::string& base_url, const std::string& model) {
  HTTPRequest req;
  req.Method = "GET";
  req.URL = TrimTrailingSlashes(base_url) + "/props";
  auto res = Send(ctx, std::move(req));
  // Transport errors, other statuses and unreadable replies all give false, so false means "not
  // confirmed" rather than "another model is loaded".
  if (!res || res->Status != 200) return false;
  auto doc = base::json::Parse(res->Body);
  if (!doc || !doc->is_object()) return false;

  std::string needle = model;
  // With the ending gone, "Qwen3-8B.gguf" becomes "qwen3-8b" and matches a path like
  // "/models/qwen3-8b-q4.gguf". The ending is compared before lowercasing, so ".GGUF" stays in the
  // needle.
  if (needle.size() >= 5 && base::HasSuffix(needle, ".gguf")) needle.resize(needle.size() - 5);
  needle = base::ToLower(needle);

  std::string nested;
  if (const Json* dgs = base::json::Field(*doc, "default_generation_settings")) nested = TextField(*dgs, "model");
  for (const std::string& field : {TextField(*doc, "model_path"), TextField(*doc, "model"), nested}) {
    if (!field.empty() && base::Contains(base::ToLower(field), needle)) return true;
  }
  return false;
}

}  // namespace tovrani::ctxwin
