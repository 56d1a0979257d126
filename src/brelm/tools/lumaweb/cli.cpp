// "tovrani lumaweb" / "tovrani lw": one code-graph tool on one folder, without the engine.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/strings.hpp"
#include "brelm/tools/lumaweb/lumaweb.hpp"

namespace tovrani::brelm::tools::lumaweb {

namespace {

std::string usageRow(std::string_view synopsis, std::string_view desc) {
  std::string row = "  " + std::string(synopsis);
  if (row.size() < 40) row.append(40 - row.size(), ' ');
  return row + std::string(desc) + "\n";
}

std::string usage() {
  std::string u = "tovrani lumaweb — standalone code-graph engine (SQLite+FTS5)\n\n";
  u += usageRow("index    [--root DIR] [--confirm]", "build/refresh the graph at .lumaweb/lumaweb.db");
  u += std::string(40, ' ') + "(--confirm: index a home/huge root deliberately)\n";
  u += usageRow("status   [--root DIR]", "index stats");
  u += usageRow("search   \"query\" [--kind K]", "bm25 symbol search");
  u += usageRow("context  \"task\"  [--budget N]", "token-budgeted hybrid code context (bm25 + vectors)");
  u += usageRow("node|callers|callees|impact \"symbol\"", "graph queries");
  u += usageRow("ensure-embedder", "provision the small CPU-fast embedder (zero setup)");
  u += "\nRoot defaults to the current directory; TOVRANI_MODEL_URL overrides the Ollama URL.\n";
  return u;
}

struct Parsed {
  std::string root, kind, operand;
  int64_t budget = 2000;
  bool confirm = false, hasRoot = false;
};

Parsed parse(const std::vector<std::string>& args) {
  Parsed p;
  bool haveOperand = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool valueOpt = a == "--root" || a == "--kind" || a == "--budget";
    if (valueOpt) {
      if (i + 1 >= args.size()) break;
      const std::string& v = args[++i];
      if (a == "--root") {
        p.root = v;
        p.hasRoot = true;
      } else if (a == "--kind") {
        p.kind = v;
      } else {
        try {
          std::size_t used = 0;
          long long n = std::stoll(v, &used);
          if (used == v.size()) p.budget = n;
        } catch (...) {
        }
      }
      continue;
    }
    if (a == "--confirm") {
      p.confirm = true;
      continue;
    }
    if (base::HasPrefix(a, "--")) continue;
    if (!haveOperand) {
      p.operand = a;
      haveOperand = true;
    }
  }
  return p;
}

}  // namespace

// How long `index` gives one embedding request of the warm-up it leaves behind.
constexpr std::chrono::seconds kIndexEmbedWait{3};

// RunCLIWith; emit, when given, is called once the answer is in out, before a warm-up of
// vectors still running is stopped.
int runCLI(const std::vector<std::string>& args, std::string& out, std::string& err, const std::string& model_url_env,
           const std::string& cwd, const std::function<void()>& emit) {
  if (args.empty()) {
    err += usage();
    return 2;
  }
  const std::string& sub = args[0];
  static const std::map<std::string, std::string> tools = {
      {"index", "lumaweb_index"},     {"status", "lumaweb_status"},   {"search", "lumaweb_search"},
      {"context", "lumaweb_context"}, {"explore", "lumaweb_explore"}, {"node", "lumaweb_node"},
      {"callers", "lumaweb_callers"}, {"callees", "lumaweb_callees"}, {"impact", "lumaweb_impact"}};
  std::string ollama(base::TrimSpace(model_url_env));
  if (ollama.empty()) ollama = "http://127.0.0.1:11434";
  if (sub == "ensure-embedder") {
    std::string m = EnsureEmbedModel(ollama);
    if (m.empty()) {
      out += "no embedder provisioned (is Ollama running?) — LumaWeb uses hash-BoW (instant, zero-dep)\n";
      return 1;
    }
    out += "embedder ready: " + m + "\n";
    return 0;
  }
  auto it = tools.find(sub);
  if (it == tools.end()) {
    err += usage();
    return 2;
  }
  Parsed p = parse(args);
  Store s;
  s.Root = p.hasRoot ? p.root : cwd;
  s.OllamaURL = ollama;
  s.EmbedModel = "all-minilm";
  Json a = Json::object();
  if (sub == "index") {
    // The answer comes when the pass ends; at the end a vector still being made is given up
    // after a few seconds.
    s.EmbedTimeout = kIndexEmbedWait;
    a["wait"] = true;
    if (p.confirm) a["confirm"] = true;
  } else if (sub == "search") {
    a = Json{{"query", p.operand}, {"kind", p.kind}};
  } else if (sub == "context") {
    a = Json{{"query", p.operand}, {"budget_tokens", p.budget}};
  } else if (sub == "explore") {
    a = Json{{"query", p.operand}};
  } else if (sub == "node") {
    a = Json{{"symbol", p.operand}, {"code", true}};
  } else if (sub != "status") {
    a = Json{{"symbol", p.operand}};
  }
  Json res = s.Handle(it->second, a);
  // The answer is out when the pass ends; vectors not made yet are made at their next use, and
  // the store's end stops the warm-up.
  out += base::json::MarshalIndent(res) + "\n";
  if (emit) emit();
  auto ok = res.find("ok");
  return ok != res.end() && ok->is_boolean() && ok->get<bool>() ? 0 : 1;
}

int RunCLIWith(const std::vector<std::string>& args, std::string& out, std::string& err,
               const std::string& model_url_env, const std::string& cwd) {
  return runCLI(args, out, err, model_url_env, cwd, nullptr);
}

int RunCLI(const std::vector<std::string>& args) {
  // One heap for every thread of this short process. A thread's heap of its own grows a page
  // (and an mprotect, which flushes the other CPUs' address caches) at a time: a pass over a
  // large project made thousands of such calls; the main heap grows in large steps. Only
  // threads not yet started are affected, and none has started here.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) (void)mallopt(M_ARENA_MAX, 1);
  std::string cwd;
  if (char buf[4096]; ::getcwd(buf, sizeof buf) != nullptr) cwd = buf;
  std::string out, err;
  auto flush = [&] {
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    out.clear();
    err.clear();
  };
  int code = runCLI(args, out, err, base::env::GetOr("TOVRANI_MODEL_URL"), cwd, flush);
  flush();
  return code;
}

}  // namespace tovrani::brelm::tools::lumaweb
