// Costs of the store's hot paths on a real file, each beside the same SQL run directly on
// raw prepared statements in the same benchmark (the floor the store is measured against):
// appending messages and run events, loading a long conversation and its newest page, and
// opening an older file whose messages still need numbering. Counters: p50_us and p99_us of the
// store, floor_p50_us and floor_p99_us of the raw statements, the two taken in turns.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "session/session.hpp"

namespace tovrani::session {
namespace {

struct BenchDir {
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovrani-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

std::shared_ptr<Store> OpenOrDie(const std::filesystem::path& dir) {
  auto s = Store::Open(dir);
  if (!s) std::abort();
  return *s;
}

const std::string kText(400, 'x');  // a typical chat message
const std::string kPayload = R"({"tool":"read_file","args":{"path":"src/main.cpp"},"ok":true})";

// Wall time of every iteration, reported as p50 and p99 in microseconds (named with prefix).
class Laps {
 public:
  explicit Laps(benchmark::State& state, std::string prefix = "") : state_(state), prefix_(std::move(prefix)) {
    laps_.reserve(1 << 16);
  }
  void Start() { t0_ = std::chrono::steady_clock::now(); }
  void Stop() {
    laps_.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0_).count());
  }
  ~Laps() {
    if (laps_.empty()) return;
    std::sort(laps_.begin(), laps_.end());
    state_.counters[prefix_ + "p50_us"] = laps_[laps_.size() / 2];
    state_.counters[prefix_ + "p99_us"] = laps_[std::min(laps_.size() - 1, laps_.size() * 99 / 100)];
  }
  double P50() {
    if (laps_.empty()) return 0;
    std::nth_element(laps_.begin(), laps_.begin() + static_cast<std::ptrdiff_t>(laps_.size() / 2), laps_.end());
    return laps_[laps_.size() / 2];
  }

 private:
  benchmark::State& state_;
  std::string prefix_;
  std::vector<double> laps_;
  std::chrono::steady_clock::time_point t0_;
};

// The p50 of path over the floor's, as the counter "ratio", and the goal it is held to as the label.
void Goal(benchmark::State& state, Laps& path, Laps& floor, const std::string& goal) {
  if (const double f = floor.P50(); f > 0) state.counters["ratio"] = path.P50() / f;
  state.SetLabel("goal: p50 ratio " + goal);
}

// A raw connection to sessions.db with the store's pragmas, and prepared statements. A reader
// has the page cache of the store's readers.
class Raw {
 public:
  // Store::Open's page caches: its readers' and its writer's.
  static constexpr int kReaderCacheKiB = 2 * 1024;
  static constexpr int kWriterCacheKiB = 512;
  explicit Raw(const std::filesystem::path& file, bool reader = false) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      std::abort();
    }
    sqlite3_busy_timeout(db_, 5000);
    Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
    Exec(("PRAGMA cache_size=-" + std::to_string(reader ? kReaderCacheKiB : kWriterCacheKiB) + ";").c_str());
  }
  ~Raw() {
    for (auto* s : stmts_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) std::abort();
    stmts_.push_back(s);
    return s;
  }
  static void Run(sqlite3_stmt* s) {
    while (sqlite3_step(s) == SQLITE_ROW) {
    }
    sqlite3_reset(s);
  }
  static void Text(sqlite3_stmt* s, int i, const std::string& v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  }

 private:
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> stmts_;
};

// The floor of an append: one IMMEDIATE transaction with the insert (its number taken in the
// statement) and the session update, on a file of its own.
class RawAppend {
 public:
  // The store's file in dir with the session the appends go to.
  static std::filesystem::path WithSession(const std::filesystem::path& dir) {
    (void)OpenOrDie(dir)->Create("s-bench", "", "");
    return dir / "sessions.db";
  }
  explicit RawAppend(const std::filesystem::path& dir) : raw_(WithSession(dir)) {
    begin_ = raw_.Prepare("BEGIN IMMEDIATE");
    commit_ = raw_.Prepare("COMMIT");
    ins_ = raw_.Prepare(
        "INSERT INTO session_messages (id, session_id, role, content, thinking, created_at, seq, model, provider, "
        "harness, native_session_id, run_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
        "(SELECT COALESCE(MAX(seq), 0) + 1 FROM session_messages WHERE session_id = ?2), ?7, ?8, ?9, ?10, ?11)");
    upd_ = raw_.Prepare(
        "UPDATE sessions SET message_count = COALESCE(message_count, 0) + 1, last_active_at = ?1, "
        "title = CASE WHEN COALESCE(title, '') = '' AND ?2 = 'user' THEN ?3 ELSE title END WHERE id = ?4");
  }
  void Add(const std::string& id, const std::string& role) {
    static const std::string sid = "s-bench", model = "model", provider = "provider", none, run = "chat-1";
    double now = Now();
    Raw::Run(begin_);
    Raw::Text(ins_, 1, id);
    Raw::Text(ins_, 2, sid);
    Raw::Text(ins_, 3, role);
    Raw::Text(ins_, 4, kText);
    Raw::Text(ins_, 5, none);
    sqlite3_bind_double(ins_, 6, now);
    Raw::Text(ins_, 7, model);
    Raw::Text(ins_, 8, provider);
    Raw::Text(ins_, 9, none);
    Raw::Text(ins_, 10, none);
    Raw::Text(ins_, 11, run);
    Raw::Run(ins_);
    sqlite3_bind_double(upd_, 1, now);
    Raw::Text(upd_, 2, role);
    Raw::Text(upd_, 3, none);
    Raw::Text(upd_, 4, sid);
    Raw::Run(upd_);
    Raw::Run(commit_);
  }

 private:
  Raw raw_;
  sqlite3_stmt *begin_, *commit_, *ins_, *upd_;
};

void BM_AddMessage(benchmark::State& state) {
  BenchDir dir, floor_dir;
  auto store = OpenOrDie(dir.path);
  RawAppend raw(floor_dir.path);
  int64_t i = 0;
  Laps laps(state), floor(state, "floor_");
  for (auto _ : state) {
    ++i;
    std::string id = "m-" + std::to_string(i);
    const std::string role = i % 2 ? "user" : "assistant";
    laps.Start();
    auto st = store->AddMessageAttr("s-bench", id, role, kText, "", {"model", "provider", "", "", "chat-1"});
    laps.Stop();
    if (!st) state.SkipWithError(st.error().Message().c_str());
    floor.Start();
    raw.Add(id, role);
    floor.Stop();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddMessage)->Unit(benchmark::kMicrosecond);

// A turn's start-up writes: the run, the user's message and the session's model, as three
// commits (arg 0) or as the one transaction turns use (arg 1).
void BM_TurnStart(benchmark::State& state) {
  BenchDir dir;
  auto store = OpenOrDie(dir.path);
  int64_t i = 0;
  Laps laps(state);
  for (auto _ : state) {
    ++i;
    const std::string run = "chat-" + std::to_string(i), msg = "m-" + std::to_string(i);
    const std::string model = i % 2 ? "model-a" : "model-b";
    laps.Start();
    if (state.range(0) == 1) {
      auto st = store->BeginTurn(
          {.RunID = run, .SessionID = "s-bench", .MessageID = msg, .Content = kText, .ModelRef = model});
      if (!st) state.SkipWithError(st.error().Message().c_str());
    } else {
      (void)store->StartRun(run, "s-bench", msg, "web");
      (void)store->AddMessage("s-bench", msg, "user", kText, "");
      store->TouchModel("s-bench", model);
    }
    laps.Stop();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TurnStart)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_AppendRunEvent(benchmark::State& state) {
  BenchDir dir, floor_dir;
  auto started = [](const std::filesystem::path& d) {
    auto store = OpenOrDie(d);
    (void)store->Create("s-bench", "", "");
    (void)store->StartRun("chat-1", "s-bench", "m-1", "web");
    return store;
  };
  auto store = started(dir.path);
  started(floor_dir.path).reset();
  Raw raw(floor_dir.path / "sessions.db");
  auto* begin = raw.Prepare("BEGIN IMMEDIATE");
  auto* commit = raw.Prepare("COMMIT");
  auto* ins = raw.Prepare(
      "INSERT INTO chat_run_events (run_id, seq, type, payload_json, created_at) VALUES (?1, "
      "MAX(1, (SELECT COALESCE(MAX(seq), 0) + 1 FROM chat_run_events WHERE run_id = ?1)), ?2, ?3, ?4)");
  auto* upd = raw.Prepare("UPDATE chat_runs SET updated_at = ?1 WHERE id = ?2");
  const std::string run = "chat-1", type = "tool.result";
  Laps laps(state), floor(state, "floor_");
  for (auto _ : state) {
    laps.Start();
    store->AppendRunEvent("chat-1", "tool.result", kPayload);
    laps.Stop();
    floor.Start();
    double now = Now();
    Raw::Run(begin);
    Raw::Text(ins, 1, run);
    Raw::Text(ins, 2, type);
    Raw::Text(ins, 3, kPayload);
    sqlite3_bind_double(ins, 4, now);
    Raw::Run(ins);
    sqlite3_bind_double(upd, 1, now);
    Raw::Text(upd, 2, run);
    Raw::Run(upd);
    Raw::Run(commit);
    floor.Stop();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendRunEvent)->Unit(benchmark::kMicrosecond);

// One fixture file of n messages (10,000 unless told) shared by the load benchmarks.
std::shared_ptr<Store> LongSession(BenchDir& dir, int n = 10000) {
  auto store = OpenOrDie(dir.path);
  (void)store->Create("s-long", "", "");
  // Written in one transaction: the fixture, not the append path, is what this sets up.
  (void)store->DB()->WithTx([&](base::sqlite::Tx& tx) -> base::Status {
    for (int i = 0; i < n; ++i) {
      (void)tx.Exec(
          "INSERT INTO session_messages (id, session_id, role, content, created_at, seq) "
          "VALUES (?, 's-long', ?, ?, ?, ?)",
          "m-" + std::to_string(i), i % 2 ? "assistant" : "user", kText, Now(), i + 1);
    }
    (void)tx.Exec("UPDATE sessions SET message_count = ? WHERE id = 's-long'", n);
    return {};
  });
  return store;
}

// What a turn over the same session costs the store: the kept list and the one row added since.
void BM_KeptHistory10k(benchmark::State& state) {
  BenchDir dir;
  auto store = LongSession(dir);
  (void)store->History("s-long");
  Laps laps(state);
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)store->AddMessage("s-long", "m-new-" + std::to_string(++n), "user", kText, "");
    state.ResumeTiming();
    laps.Start();
    auto msgs = store->History("s-long");
    laps.Stop();
    if (!msgs || (*msgs)->size() != static_cast<std::size_t>(10000 + n)) state.SkipWithError("wrong history");
    benchmark::DoNotOptimize(msgs);
  }
}
BENCHMARK(BM_KeptHistory10k)->Unit(benchmark::kMillisecond);

constexpr const char* kRawHistory =
    "SELECT id, session_id, role, content, thinking, created_at, COALESCE(seq, 0), model, provider, harness, "
    "native_session_id, run_id FROM session_messages WHERE session_id = ?1 ORDER BY seq";

// The same rows read into the same records straight from the statement.
std::vector<Message> RawMessages(sqlite3_stmt* s, const std::string& sid) {
  auto text = [s](int i) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : std::string();
  };
  std::vector<Message> out;
  Raw::Text(s, 1, sid);
  while (sqlite3_step(s) == SQLITE_ROW) {
    Message& m = out.emplace_back();
    m.ID = text(0);
    m.SessionID = text(1);
    m.Role = text(2);
    m.Content = text(3);
    m.Thinking = text(4);
    m.CreatedAt = sqlite3_column_double(s, 5);
    m.Seq = sqlite3_column_int64(s, 6);
    m.Model = text(7);
    m.Provider = text(8);
    m.Harness = text(9);
    m.NativeSessionID = text(10);
    m.RunID = text(11);
  }
  sqlite3_reset(s);
  return out;
}

// The whole conversation read by the store, and by a raw reader with the same page cache.
void BM_LoadHistory10k(benchmark::State& state) {
  BenchDir dir;
  auto store = LongSession(dir);
  Raw raw(dir.path / "sessions.db", true);
  auto* q = raw.Prepare(kRawHistory);
  const std::string sid = "s-long";
  Laps laps(state), floor(state, "floor_");
  for (auto _ : state) {
    laps.Start();
    auto msgs = store->Messages("s-long");
    laps.Stop();
    if (!msgs || msgs->size() != 10000) state.SkipWithError("wrong history");
    benchmark::DoNotOptimize(msgs);
    floor.Start();
    auto raw_msgs = RawMessages(q, sid);
    floor.Stop();
    if (raw_msgs.size() != 10000) state.SkipWithError("wrong history");
    benchmark::DoNotOptimize(raw_msgs);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  Goal(state, laps, floor, "<= 1.0");
}
BENCHMARK(BM_LoadHistory10k)->Unit(benchmark::kMillisecond);

void BM_TailPage10k(benchmark::State& state) {
  BenchDir dir;
  auto store = LongSession(dir);
  Raw raw(dir.path / "sessions.db", true);
  auto* q = raw.Prepare(
      "SELECT id, session_id, role, content, thinking, created_at, COALESCE(seq, 0), model, provider, harness, "
      "native_session_id, run_id FROM session_messages WHERE session_id = ?1 "
      "ORDER BY seq DESC LIMIT 50");
  auto* count = raw.Prepare("SELECT message_count FROM sessions WHERE id = ?1");
  const std::string sid = "s-long";
  Laps laps(state), floor(state, "floor_");
  for (auto _ : state) {
    laps.Start();
    auto page = store->MessagesTail("s-long", 50, 0);
    laps.Stop();
    if (!page || page->Older != 9950) state.SkipWithError("wrong page");
    benchmark::DoNotOptimize(page);
    floor.Start();
    auto msgs = RawMessages(q, sid);
    std::reverse(msgs.begin(), msgs.end());
    Raw::Text(count, 1, sid);
    int64_t older = sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int64(count, 0) - 50 : -1;
    sqlite3_reset(count);
    floor.Stop();
    if (older != 9950) state.SkipWithError("wrong page");
    benchmark::DoNotOptimize(msgs);
  }
  Goal(state, laps, floor, "<= 1.1");
}
BENCHMARK(BM_TailPage10k)->Unit(benchmark::kMicrosecond);

// A page of 50 further back in a 100,000-message session (arg: the seq the page ends before:
// the second page, the middle, the oldest), read in turns with the newest page as its floor.
void BM_OlderPage100k(benchmark::State& state) {
  constexpr int kMessages = 100000;
  BenchDir dir;
  auto store = LongSession(dir, kMessages);
  const int64_t before = state.range(0);
  Laps laps(state), floor(state, "floor_");
  for (auto _ : state) {
    laps.Start();
    auto page = store->MessagesTail("s-long", 50, before);
    laps.Stop();
    if (!page || page->Older != std::max<int64_t>(before - 51, 0)) state.SkipWithError("wrong page");
    benchmark::DoNotOptimize(page);
    floor.Start();
    auto newest = store->MessagesTail("s-long", 50, 0);
    floor.Stop();
    if (!newest || newest->Older != kMessages - 50) state.SkipWithError("wrong page");
    benchmark::DoNotOptimize(newest);
  }
  Goal(state, laps, floor, "<= 1.2");
}
BENCHMARK(BM_OlderPage100k)->Arg(100000 - 49)->Arg(50001)->Arg(51)->Unit(benchmark::kMicrosecond);

// An older file: 40,000 messages of one chat without sequence numbers, opened by the store,
// which numbers them. Each iteration starts from a fresh copy of the file.
void BM_OpenOldFile40k(benchmark::State& state) {
  BenchDir dir;
  auto fixture = dir.path / "fixture";
  {
    std::filesystem::create_directories(fixture);
    Raw raw(fixture / "sessions.db");
    raw.Exec(
        "CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT DEFAULT '', started_at REAL NOT NULL, "
        "last_active_at REAL NOT NULL, model_ref TEXT DEFAULT '', message_count INTEGER DEFAULT 0);"
        "CREATE TABLE session_messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL REFERENCES sessions(id) "
        "ON DELETE CASCADE, role TEXT NOT NULL, content TEXT NOT NULL, thinking TEXT DEFAULT '', "
        "tab TEXT DEFAULT 'tovrani', created_at REAL NOT NULL);"
        "CREATE INDEX idx_smsg_session ON session_messages(session_id, created_at);"
        "INSERT INTO sessions (id, started_at, last_active_at, message_count) VALUES ('s-old', 1, 1, 40000);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
        "INSERT INTO session_messages (id, session_id, role, content, created_at) "
        "SELECT printf('m-%06d', i), 's-old', 'user', 'hello', 1000 + i / 3 FROM n;"
        "PRAGMA wal_checkpoint(TRUNCATE);");
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto run = dir.path / "run";
    std::filesystem::remove_all(run);
    std::filesystem::create_directories(run);
    std::filesystem::copy_file(fixture / "sessions.db", run / "sessions.db");
    state.ResumeTiming();
    auto s = Store::Open(run);
    if (!s) state.SkipWithError(s.error().Message().c_str());
    state.PauseTiming();
    if (s) (void)(*s)->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenOldFile40k)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tovrani::session
