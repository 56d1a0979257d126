// "tovrani lumaweb" / "tovrani lw": one code-graph tool on one folder, without the engine.
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>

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
// vectors still running is stopped. data_dir: the data folder walks leave out ("" for none).
int runCLI(const std::vector<std::string>& args, std::string& out, std::string& err, const std::string& model_url_env,
           const std::string& cwd, const std::function<void()>& emit, const std::string& data_dir = "") {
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
  s.DataDir = data_dir;
  s.OllamaURL = ollama;
  s.EmbedModel = "all-minilm";
  Json a = Json::object();
  if (sub == "index") {
    // The answer comes when the pass ends; at the end a vector still being made is given up
    // after a few seconds. The process ends with the pass: what it freed is not handed back.
    s.EmbedTimeout = kIndexEmbedWait;
    s.ReleaseAfterPass = false;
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

namespace {

// The heap of this short process: one for every thread, kept until the process ends, and
// faulted in 2 MiB pages where the kernel allows it. A first touch of a page costs far more
// than what an index pass then does with it (on some virtual machines tens of microseconds, a
// third of a re-index's time), so memory freed is kept for reuse instead of handed back, and
// the heap is reserved in one step whose pages the kernel may back with huge pages. Settings
// given in the environment still decide.
void shortProcessHeap() {
  // A thread's heap of its own grows a page (and an mprotect, which flushes the other CPUs'
  // address caches) at a time; the main heap grows in large steps. Only threads not yet
  // started are affected, and none has started here.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) (void)mallopt(M_ARENA_MAX, 1);
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr || std::getenv("MALLOC_TOP_PAD_") != nullptr ||
      std::getenv("MALLOC_TRIM_THRESHOLD_") != nullptr || std::getenv("GLIBC_TUNABLES") != nullptr) {
    return;
  }
  constexpr std::size_t kReserve = std::size_t(256) << 20, kHuge = std::size_t(2) << 20;
  (void)mallopt(M_MMAP_THRESHOLD, 64 << 20);
  (void)mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
  (void)mallopt(M_TOP_PAD, static_cast<int>(kReserve));
  // One allocation past what the heap holds makes it grow by the reserve now; the range it grew
  // by is then marked for huge pages. Untouched, the reserve costs address space only.
  auto* before = static_cast<char*>(::sbrk(0));
  void* volatile grow = std::malloc(kHuge);  // volatile: the compiler may not drop the pair
  auto* after = static_cast<char*>(::sbrk(0));
  std::free(grow);
  if (before == reinterpret_cast<char*>(-1) || after <= before) return;
  auto lo = (reinterpret_cast<std::uintptr_t>(before) + kHuge - 1) & ~(kHuge - 1);
  auto hi = reinterpret_cast<std::uintptr_t>(after) & ~(kHuge - 1);
  if (hi > lo) (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
}

}  // namespace

int RunCLI(const std::vector<std::string>& args, const base::env::Vars& vars) {
  shortProcessHeap();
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
  // Without TOVRANI_DATA_DIR the data folder lies under a hidden folder, which walks skip anyway.
  int code = runCLI(args, out, err, vars.GetOr("TOVRANI_MODEL_URL"), cwd, flush, vars.GetOr("TOVRANI_DATA_DIR"));
  flush();
  return code;
}

}  // namespace tovrani::brelm::tools::lumaweb
