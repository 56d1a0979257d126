#include "durnels/durnels.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "base/gofmt.hpp"
#include "base/strings.hpp"

namespace tovrani::durnels {

namespace sql = base::sqlite;

namespace {

// Runs on every open, so each statement must be harmless when repeated. Because of IF NOT EXISTS,
// editing a CREATE TABLE here does not alter a table that already exists; a new column needs its
// own ALTER, as Store::Open does for cards.verifies. The UNIQUE(namespace, signature) constraint
// is the conflict target that learn relies on.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS library (
  id TEXT PRIMARY KEY,
  namespace TEXT NOT NULL,
  signature TEXT NOT NULL,
  role TEXT NOT NULL,
  persona TEXT NOT NULL,
  tools TEXT NOT NULL,
  task_template TEXT NOT NULL DEFAULT '',
  success_count INTEGER NOT NULL DEFAULT 1,
  last_used_at REAL NOT NULL,
  evidence TEXT NOT NULL DEFAULT '',
  origin TEXT NOT NULL DEFAULT 'auto',
  created_at REAL NOT NULL,
  UNIQUE(namespace, signature)
);
CREATE INDEX IF NOT EXISTS idx_library_ns ON library(namespace, last_used_at);
CREATE TABLE IF NOT EXISTS cards (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  namespace TEXT NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT '',
  signature TEXT NOT NULL DEFAULT '',
  assignee_kind TEXT NOT NULL,
  assignee TEXT NOT NULL DEFAULT '',
  persona TEXT NOT NULL DEFAULT '',
  tools TEXT NOT NULL,
  model_ref TEXT NOT NULL DEFAULT '',
  parents TEXT NOT NULL DEFAULT '[]',
  status TEXT NOT NULL DEFAULT 'todo',
  result TEXT NOT NULL DEFAULT '',
  evidence TEXT NOT NULL DEFAULT '',
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_cards_session ON cards(session_id, status);
)";

// The select list for Ready. It leaves out result and evidence, which a card still waiting to run
// has no use for.
constexpr std::string_view kCardColumns =
    "id, session_id, namespace, title, body, role, assignee_kind, assignee, persona, tools, model_ref, parents, status";

// An empty list is stored as the JSON literal null.
std::string ListText(const std::vector<std::string>& items) {
  if (items.empty()) return "null";
  return base::json::Marshal(Json(items));
}

// Reverses ListText: the stored null is not an array, so it comes back as an empty list. Malformed
// JSON also gives an empty list instead of an error, and array elements that are not strings are
// dropped.
std::vector<std::string> ParseList(std::string_view text) {
  std::vector<std::string> out;
  auto v = base::json::Parse(text);
  if (!v || !v->is_array()) return out;
  for (const auto& s : *v) {
    if (s.is_string()) out.push_back(s.get<std::string>());
  }
  return out;
}

bool Has(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Reads columns by name, so the order of a select list does not matter. The callers select
// different subsets: Ready omits result and evidence, BoardCards omits session_id and namespace.
Card CardFrom(const sql::Row& r) {
  Card c;
  c.id = r.Text("id");
  c.session_id = r.Text("session_id");
  c.namespace_ = r.Text("namespace");
  c.title = r.Text("title");
  c.body = r.Text("body");
  c.role = r.Text("role");
  c.assignee_kind = r.Text("assignee_kind");
  c.assignee = r.Text("assignee");
  c.persona = r.Text("persona");
  c.tools = ParseList(r.Text("tools"));
  c.model = r.Text("model_ref");
  c.parents = ParseList(r.Text("parents"));
  c.status = r.Text("status");
  c.result = r.Text("result");
  c.evidence = r.Text("evidence");
  return c;
}

// Takes the query's Result directly so that callers can wrap Db::Query in one expression; a failed
// query passes through as the same error.
base::Result<std::vector<Card>> Cards(base::Result<sql::Rows> rows) {
  if (!rows) return base::Fail(rows.error());
  std::vector<Card> out;
  for (const auto& r : *rows) out.push_back(CardFrom(r));
  return out;
}

// One spec made into its card inside the proposal's transaction.
struct Proposal {
  // Apart from now, the fields are references to Propose's arguments and locals, so a Proposal
  // must not outlive that call. ids runs parallel to specs: ids[i] is the id of the card made from
  // specs[i].
  sql::Tx& tx;
  const std::string& session;
  const std::string& ns;
  const std::vector<std::string>& caller_tools;
  const std::vector<CardSpec>& specs;
  const std::vector<std::string>& ids;
  double now;

  // Turns batch indexes into card ids. Since the ids are all generated before the first insert, a
  // card may name a parent that comes later in the batch. In a batch of 3, card 1 may list 0 and
  // 2, while 1, 3 or -1 fails the proposal.
  base::Status Parents(std::size_t i, Card& c) const {
    for (int p : specs[i].parents) {
      if (p < 0 || p >= static_cast<int>(specs.size()) || p == static_cast<int>(i)) {
        return base::Fail(fmt::format("card {}: parent index {} is not another card in this batch", i, p));
      }
      c.parents.push_back(ids[p]);
    }
    return base::Ok();
  }

  // Picks who will do the card. A named agent wins outright, and role, persona, tools and
  // signature then stay empty. Otherwise the role and tools form a signature: a library match
  // gives a "library" card, no match an "inline" card carrying the spec's own persona.
  base::Status Assign(const CardSpec& s, Card& c, std::string& signature) const {
    if (!s.tovrani_agent.empty()) {
      c.assignee_kind = "tovrani";
      c.assignee = s.tovrani_agent;
      return base::Ok();
    }
    // A card can get no tool its caller lacks. With caller tools read and write, a spec asking for
    // read and shell keeps just read.
    std::vector<std::string> tools;
    for (const auto& t : s.tools) {
      if (Has(caller_tools, t)) tools.push_back(t);
    }
    c.role = s.role;
    // Built from the tools as requested, not from the filtered list, so the same request finds the
    // same library entry whichever caller makes it.
    signature = Signature(s.role, s.tools);
    auto lib =
        tx.QueryRow("SELECT id, persona, tools FROM library WHERE namespace = ? AND signature = ?", ns, signature);
    if (!lib) return base::Fail(lib.error());
    if (!*lib) {
      c.assignee_kind = "inline";
      c.persona = s.persona;
      c.tools = std::move(tools);
      return base::Ok();
    }
    // The reused worker's tools are the overlap of its stored belt and the permitted request. A
    // belt of read and write with a permitted request of read and grep leaves read, so reuse never
    // widens either side.
    const auto belt = ParseList((*lib)->Text("tools"));
    c.assignee_kind = "library";
    c.assignee = (*lib)->Text("id");
    c.reused = true;
    c.persona = (*lib)->Text("persona");
    for (const auto& t : tools) {
      if (Has(belt, t)) c.tools.push_back(t);
    }
    // Marks the entry as recently used, which keeps it high in the ranking that learn evicts by.
    // This runs in the proposal's transaction, along with the card insert.
    auto touched = tx.Exec("UPDATE library SET last_used_at = ? WHERE id = ?", now, c.assignee);
    if (!touched) return base::Fail(touched.error());
    return base::Ok();
  }

  // Validates one spec, resolves its links and assignee, then inserts the row. An error here ends
  // the whole batch, since Propose passes it out of the transaction body.
  base::Result<Card> Make(std::size_t i) const {
    const CardSpec& s = specs[i];
    if (base::TrimSpace(s.body).empty()) {
      return base::Fail(fmt::format("card {}: body is required — a fresh worker reads only the card", i));
    }
    Card c{.id = ids[i], .session_id = session, .namespace_ = ns, .title = s.title, .body = s.body};
    c.model = s.model;
    c.status = "todo";
    if (auto st = Parents(i, c); !st) return base::Fail(st.error());
    std::string signature;
    if (auto st = Assign(s, c, signature); !st) return base::Fail(st.error());
    // Stays empty when the spec verifies nothing, and settlePeer takes a blank value to mean there
    // is no target. The returned Card does not carry this link; it is kept in the row alone.
    std::string verifies;
    if (s.verifies) {
      const int v = *s.verifies;
      if (v == static_cast<int>(i)) {
        return base::Fail(
            "a card cannot verify itself — promotion needs an INDEPENDENT check, so point `verifies` at a different "
            "card");
      }
      if (v < 0 || v >= static_cast<int>(specs.size())) {
        return base::Fail(fmt::format("verifies index {} is outside this batch of {} cards", v, specs.size()));
      }
      verifies = ids[v];
    }
    // Spreads the batch by one microsecond per card so that ORDER BY created_at returns it in spec
    // order. The id alone would not do as a sort key: as text, a suffix of -10 sorts before -2. A
    // double holding present-day epoch seconds resolves about a quarter of a microsecond, so the
    // steps stay distinct.
    const double at = now + static_cast<double>(i) * 1e-6;
    auto ins = tx.Exec(
        "INSERT INTO cards (id, session_id, namespace, title, body, role, signature, assignee_kind, assignee, persona, "
        "tools, model_ref, parents, status, verifies, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'todo', ?, ?, ?)",
        c.id, session, ns, c.title, c.body, c.role, signature, c.assignee_kind, c.assignee, c.persona,
        ListText(c.tools), c.model, ListText(c.parents), verifies, at, at);
    if (!ins) return base::Fail(ins.error());
    return c;
  }
};

// Fractional seconds since the epoch, the form in which the REAL time columns are stored.
// LibraryList converts back the other way.
double Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

// ---------------------------------------------------------------- pure helpers

std::string Signature(std::string_view role, std::vector<std::string> tools) {
  std::string slug;
  bool dash = false;
  for (char ch : base::ToLower(role)) {
    const bool keep = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
    if (keep) {
      // A dash is written only once another kept character follows, so a run of separators
      // collapses into one and none appears at either end. Bytes outside a-z and 0-9, non-ASCII
      // ones included, count as separators.
      if (dash && !slug.empty()) slug.push_back('-');
      dash = false;
      slug.push_back(ch);
    } else {
      dash = true;
    }
  }
  // A role with no usable characters still needs a non-empty left half, so an empty role with tool
  // read becomes "worker|read".
  if (slug.empty()) slug = "worker";
  std::sort(tools.begin(), tools.end());
  return slug + "|" + base::Join(tools, "+");
}

// Flattens text to one line and shortens it to at most n bytes, with the ellipsis added on top of
// that.
std::string clipWords(std::string_view text, std::size_t n) {
  std::string s = base::ReplaceAll(std::string(text), "\n", " ");
  s = std::string(base::TrimSpace(s));
  if (s.size() <= n) return s;
  const std::size_t space = s.rfind(' ', n);
  // Prefers to cut at a space, but only in the second half of the limit, so one long word does not
  // swallow most of the text. With n = 10, "alpha beta gamma" has a space at 10 and becomes "alpha
  // beta…", while "hi extraordinary" has its space at 2 and is cut at 10 as "hi extraor…".
  const std::size_t cut = space != std::string::npos && space > n / 2 ? space : n;
  return s.substr(0, cut) + "…";
}

// Replaces any earlier listener. An empty function is stored as null, which turns notification
// off.
void ChangeSignal::Listen(std::function<void()> fn) {
  fn_.store(fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr);
}

// Works on a loaded copy of the pointer, so a Listen call during the callback swaps the stored
// listener without destroying the one that is running.
void ChangeSignal::Notify() const {
  auto h = fn_.load();
  if (!h || !*h) return;
  try {
    (*h)();
  } catch (...) {
    // A failing listener must not undo or fail the change that is already stored.
  }
}

Json ToJSON(const Card& c) {
  Json j{{"id", c.id},        {"session_id", c.session_id},       {"title", c.title}, {"body", c.body},
         {"role", c.role},    {"assignee_kind", c.assignee_kind}, {"tools", c.tools}, {"status", c.status},
         {"reused", c.reused}};
  // These keys appear only when they have a value, so readers must accept their absence. The pairs
  // hold pointers into c, which avoids copying strings that may be skipped.
  for (auto [key, v] : {std::pair{"namespace", &c.namespace_},
                        {"assignee", &c.assignee},
                        {"persona", &c.persona},
                        {"model", &c.model},
                        {"result", &c.result},
                        {"evidence", &c.evidence}}) {
    if (!v->empty()) j[key] = *v;
  }
  if (!c.parents.empty()) j["parents"] = c.parents;
  return j;
}

Json ToJSON(const LibraryAgent& a) {
  Json j{{"id", a.id},
         {"signature", a.signature},
         {"role", a.role},
         {"persona", a.persona},
         {"tools", a.tools},
         {"success_count", a.success_count},
         {"last_used_at", base::FormatRFC3339Nano(a.last_used_at, base::TimeZone::kLocal)},
         {"origin", a.origin}};
  for (auto [key, v] :
       {std::pair{"namespace", &a.namespace_}, {"task_template", &a.task_template}, {"evidence", &a.evidence}}) {
    if (!v->empty()) j[key] = *v;
  }
  return j;
}

Json ToJSON(const BoardSummary& b) {
  return Json{
      {"session_id", b.session_id}, {"namespace", b.namespace_}, {"total", b.total}, {"done", b.done},
      {"failed", b.failed},         {"running", b.running},      {"lead", b.lead},   {"updated_at", b.updated_at}};
}

// Reports a failed open on stderr and returns null, so the caller has to check the result before
// using the tool. The change signal is attached before the adapter is handed out, so no proposal
// made through it can miss the hook.
std::shared_ptr<brelm::tools::durnelstool::Store> OpenForTool(const std::string& dir,
                                                              std::shared_ptr<ChangeSignal> changes) {
  auto store = Store::Open(dir);
  if (!store) {
    std::fprintf(stderr, "vaulets kernel unavailable: %s\n", store.error().Message().c_str());
    return nullptr;
  }
  (*store)->Changes = std::move(changes);
  return std::make_shared<ToolAdapter>(*store);
}

// The card as the tool shows it. Unlike ToJSON, it writes its keys even when they are empty, and
// it leaves out the session, namespace, result and evidence.
Json ToolCard(const Card& c) {
  return Json{{"id", c.id},
              {"title", c.title},
              {"body", c.body},
              {"role", c.role},
              {"assignee_kind", c.assignee_kind},
              {"assignee", c.assignee},
              {"reused", c.reused},
              {"persona", c.persona},
              {"tools", c.tools},
              {"model", c.model},
              {"parents", c.parents},
              {"status", c.status}};
}

// ---------------------------------------------------------------- the store

base::Result<std::shared_ptr<Store>> Store::Open(const std::string& dir) {
  sql::OpenOptions o;
  // WAL lets readers continue while another connection writes, and the timeout makes a blocked
  // statement wait up to five seconds for a lock before it fails.
  o.wal = true;
  o.busy_timeout_ms = 5000;
  auto db = sql::Db::Open(std::filesystem::path(dir) / "vaulets.db", o);
  if (!db) return base::Fail(db.error());
  // Failures after this point go through here so that the database is closed before the error is
  // returned.
  auto fail = [&](const base::Error& e) -> base::Result<std::shared_ptr<Store>> {
    (void)(*db)->Close();
    return base::Fail(e);
  };
  if (auto st = (*db)->ExecScript(kSchema); !st) return fail(st.error());
  // Adds the column that Propose writes and settlePeer reads. Even a new database gets it here,
  // because the schema script does not declare it. On later opens SQLite answers "duplicate
  // column", which means the work is already done; any other error stops the open.
  auto alt = (*db)->Exec("ALTER TABLE cards ADD COLUMN verifies TEXT NOT NULL DEFAULT ''");
  if (!alt && alt.error().Message().find("duplicate column") == std::string::npos) return fail(alt.error());
  return std::shared_ptr<Store>(new Store(*db));
}

base::Status Store::Close() { return db_->Close(); }

double Store::nowSeconds() const { return Seconds(Now()); }

// Creates the batch in one transaction and returns the cards in spec order. The hook fires after
// the transaction has succeeded, so a listener that reads the board finds the new cards; a failed
// batch returns before it.
base::Result<std::vector<Card>> Store::Propose(const std::string& session, const std::string& ns,
                                               const std::vector<std::string>& caller_tools,
                                               const std::vector<CardSpec>& specs) {
  if (session.empty() || ns.empty()) return base::Fail("session and namespace are required");
  // One clock reading serves both the ids and created_at, so the whole batch shares a time base.
  // In an id such as durnel-s1-<nanos>-0, the nanoseconds separate batches of a session and the
  // last number separates cards within one.
  const auto t = Now();
  const int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < specs.size(); ++i) ids.push_back(fmt::format("durnel-{}-{}-{}", session, nanos, i));
  std::vector<Card> created;
  auto st = db_->WithTx([&](sql::Tx& tx) -> base::Status {
    Proposal p{tx, session, ns, caller_tools, specs, ids, Seconds(t)};
    for (std::size_t i = 0; i < specs.size(); ++i) {
      auto c = p.Make(i);
      if (!c) return base::Fail(c.error());
      created.push_back(std::move(*c));
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  if (Changes) Changes->Notify();
  return created;
}

// Notifies even when an error is returned, because the card's new status may already be stored
// when a later learning step fails. Cards settled through peer evidence are covered by this same
// single notification.
base::Status Store::Complete(const std::string& card_id, bool success, const std::string& result,
                             const std::string& evidence) {
  auto st = completeOnce(card_id, success, result, evidence);
  if (Changes) Changes->Notify();
  return st;
}

// Records one outcome and what it teaches; settles peer evidence after a success. The hook is
// the caller's.
base::Status Store::completeOnce(const std::string& card_id, bool success, const std::string& result,
                                 const std::string& evidence) {
  // The assignee kind decides what a success teaches: inline cards may create a library entry,
  // library cards raise their entry's count, and cards given to a named agent teach nothing.
  auto row = db_->QueryRow("SELECT assignee_kind, assignee FROM cards WHERE id = ?", card_id);
  if (!row) return base::Fail(row.error());
  if (!*row) return base::Fail("unknown card " + base::QuoteGo(card_id));
  const std::string kind = (*row)->Text("assignee_kind");
  const std::string assignee = (*row)->Text("assignee");
  const double now = nowSeconds();
  // Stored before any learning or peer settling. settlePeer can come back to this card through a
  // chain of verifies links, and it stops there only if the evidence is already in the row. The
  // previous status is not checked at this level.
  auto up = db_->Exec("UPDATE cards SET status = ?, result = ?, evidence = ?, updated_at = ? WHERE id = ?",
                      success ? "done" : "failed", result, evidence, now, card_id);
  if (!up) return base::Fail(up.error());
  base::Status st = base::Ok();
  // Without evidence an inline success is recorded but not learned. It can still be learned later,
  // when a card that verifies it succeeds and settlePeer supplies the evidence.
  if (success && kind == "inline" && !base::TrimSpace(evidence).empty()) {
    st = learn(card_id, evidence);
  } else if (success && kind == "library") {
    auto bump =
        db_->Exec("UPDATE library SET success_count = success_count + 1, last_used_at = ? WHERE id = ?", now, assignee);
    if (!bump) st = base::Fail(bump.error());
  }
  // Runs even if this card's own learning failed, and its outcome does not affect the returned
  // status, which concerns this card alone.
  if (success) settlePeer(card_id);
  return st;
}

// Copies the card's profile into the library, then trims the namespace to LibraryCap. If the
// signature is already known, the existing id, role, persona and tools stay, while the count goes
// up and the template, evidence and time are refreshed from this card.
base::Status Store::learn(const std::string& card_id, const std::string& evidence) {
  const double now = nowSeconds();
  auto ins = db_->Exec(
      "INSERT INTO library (id, namespace, signature, role, persona, tools, task_template, success_count, "
      "last_used_at, evidence, origin, created_at) "
      "SELECT 'lib-' || id, namespace, signature, role, persona, tools, body, 1, ?, ?, 'auto', ? FROM cards WHERE id = ? "
      "ON CONFLICT(namespace, signature) DO UPDATE SET success_count = success_count + 1, "
      "last_used_at = excluded.last_used_at, task_template = excluded.task_template, evidence = excluded.evidence",
      now, evidence, now, card_id);
  if (!ins) return base::Fail(ins.error());
  // Only "auto" entries are deleted, but entries of every origin compete for the ranked slots.
  // With a cap of 3 and two other entries used more recently, a single auto entry survives.
  auto evict = db_->Exec(
      "DELETE FROM library WHERE origin = 'auto' AND namespace = (SELECT namespace FROM cards WHERE id = ?1) "
      "AND id NOT IN (SELECT id FROM library WHERE namespace = (SELECT namespace FROM cards WHERE id = ?1) "
      "ORDER BY last_used_at DESC, created_at DESC LIMIT ?2)",
      card_id, LibraryCap);
  if (!evict) return base::Fail(evict.error());
  return base::Ok();
}

// When a verifying card succeeds, its target is completed again with "peer:<role>" as evidence,
// which lets an inline target enter the library. Errors and missing rows end it quietly, since the
// verifier's own result is already stored.
void Store::settlePeer(const std::string& card_id) {
  auto c = db_->QueryRow("SELECT verifies, role FROM cards WHERE id = ?", card_id);
  if (!c || !*c) return;
  const std::string target = (*c)->Text("verifies");
  if (base::TrimSpace(target).empty()) return;
  std::string role = (*c)->Text("role");
  if (role.empty()) role = "a peer card";
  auto v = db_->QueryRow("SELECT status, evidence, result FROM cards WHERE id = ?", target);
  if (!v || !*v) return;
  // The target must already be done and have no evidence of its own, so real evidence is never
  // overwritten. This also ends recursion: if A and B verify each other, each gains evidence at
  // most once, and the next visit returns here.
  if ((*v)->Text("status") != "done" || !base::TrimSpace((*v)->Text("evidence")).empty()) return;
  (void)completeOnce(target, true, (*v)->Text("result"), "peer:" + role);
}

base::Result<std::vector<Card>> Store::Ready(const std::string& session) {
  auto todo = Cards(db_->Query(fmt::format("SELECT {} FROM cards WHERE session_id = ? AND status = 'todo' "
                                           "ORDER BY created_at, id",
                                           kCardColumns),
                               session));
  if (!todo) return todo;
  std::vector<Card> out;
  for (auto& c : *todo) {
    bool ready = true;
    for (const auto& p : c.parents) {
      auto s = CardStatus(p);
      // A failed parent keeps its children waiting, and so does one whose status cannot be read,
      // for example because its row was deleted.
      if (!s || (*s != "done" && *s != "archived")) {
        ready = false;
        break;
      }
    }
    if (ready) out.push_back(std::move(c));
  }
  return out;
}

base::Result<bool> Store::Claim(const std::string& card_id) {
  if (base::TrimSpace(card_id).empty()) return base::Fail("Claim requires a card id");
  auto r = db_->Exec("UPDATE cards SET status = 'running', updated_at = ? WHERE id = ? AND status = 'todo'",
                     nowSeconds(), card_id);
  if (!r) return base::Fail(r.error());
  return r->changes == 1;
}

// Puts a running card back in the queue. A card in another state is left alone and the call still
// succeeds, so a late requeue cannot reopen finished work.
base::Status Store::Requeue(const std::string& card_id) {
  if (base::TrimSpace(card_id).empty()) return base::Fail("Requeue requires a card id");
  auto r = db_->Exec("UPDATE cards SET status = 'todo', updated_at = ? WHERE id = ? AND status = 'running'",
                     nowSeconds(), card_id);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// Resets running cards across all sessions, without knowing whether a worker still holds them.
// Call it when no worker is active, such as at startup; otherwise a card in progress could be
// claimed a second time.
base::Result<int64_t> Store::RequeueStranded() {
  auto r = db_->Exec("UPDATE cards SET status = 'todo', updated_at = ? WHERE status = 'running'", nowSeconds());
  if (!r) return base::Fail(r.error());
  return r->changes;
}

// Collects what finished parents produced, in the order the card lists them. Parents that are not
// done or cannot be read are skipped, so the result may be shorter than the parent list.
base::Result<std::vector<ParentResult>> Store::ParentResults(const std::string& card_id) {
  auto row = db_->QueryRow("SELECT parents FROM cards WHERE id = ?", card_id);
  if (!row) return base::Fail(row.error());
  if (!*row) return base::Fail("unknown card " + base::QuoteGo(card_id));
  std::vector<ParentResult> out;
  for (const auto& p : ParseList((*row)->Text("parents"))) {
    auto r = db_->QueryRow("SELECT title, role, result, status FROM cards WHERE id = ?", p);
    if (!r || !*r || (*r)->Text("status") != "done") continue;
    out.push_back({(*r)->Text("title"), (*r)->Text("role"), (*r)->Text("result")});
  }
  return out;
}

// Summarises a board in at most n lines while counting all its cards. With 15 cards and n = 0, the
// limit becomes 12, so total is 15 and omitted is 3. A line looks like "[done] Title — role:
// result", where the result appears for done cards only.
base::Result<Digest> Store::BoardDigest(const std::string& session, int n) {
  if (n <= 0) n = 12;
  auto rows =
      db_->Query("SELECT title, role, status, result FROM cards WHERE session_id = ? ORDER BY created_at, id", session);
  if (!rows) return base::Fail(rows.error());
  Digest d;
  for (const auto& r : *rows) {
    ++d.total;
    if (static_cast<int>(d.lines.size()) >= n) {
      ++d.omitted;
      continue;
    }
    const std::string status = r.Text("status");
    std::string line = "[" + status + "] " + clipWords(r.Text("title"), 70);
    if (const std::string role = r.Text("role"); !role.empty()) line += " — " + clipWords(role, 40);
    if (const std::string result = r.Text("result"); status == "done" && !base::TrimSpace(result).empty()) {
      line += ": " + clipWords(result, 80);
    }
    d.lines.push_back(std::move(line));
  }
  return d;
}

base::Result<std::vector<std::string>> Store::RunnableBoards() {
  auto rows = db_->Query("SELECT DISTINCT session_id FROM cards WHERE status = 'todo'");
  if (!rows) return base::Fail(rows.error());
  std::vector<std::string> out;
  for (const auto& r : *rows) {
    const std::string session = r.Text(0);
    auto ready = Ready(session);
    if (!ready) return base::Fail(ready.error());
    if (!ready->empty()) out.push_back(session);
  }
  return out;
}

base::Result<std::string> Store::CardStatus(const std::string& card_id) {
  auto r = db_->QueryRow("SELECT status FROM cards WHERE id = ?", card_id);
  if (!r) return base::Fail(r.error());
  if (!*r) return base::Fail("unknown card " + base::QuoteGo(card_id));
  return (*r)->Text(0);
}

// The query leaves out session_id because the caller already knows it, and it is filled in
// afterwards. The namespace is not selected.
base::Result<std::vector<Card>> Store::BoardCards(const std::string& session) {
  auto cards = Cards(db_->Query(
      "SELECT id, title, body, role, assignee_kind, assignee, persona, tools, model_ref, parents, status, result, "
      "evidence FROM cards WHERE session_id = ? ORDER BY created_at, id",
      session));
  if (!cards) return cards;
  for (auto& c : *cards) c.session_id = session;
  return cards;
}

// Makes one summary per session and namespace pair, latest activity first, with the title of the
// group's first card as lead. SQLite comparisons yield 0 or 1, so SUM(status = 'done') counts
// matching cards. An out-of-range limit falls back to 30 and is not clamped: 500 gives 30, not
// 100.
base::Result<std::vector<BoardSummary>> Store::RecentBoards(int limit) {
  if (limit < 1 || limit > 100) limit = 30;
  auto rows = db_->Query(
      "SELECT session_id, namespace, COUNT(*) AS total, SUM(status = 'done') AS done, SUM(status = 'failed') AS failed, "
      "SUM(status = 'running') AS running, MAX(updated_at) AS updated, "
      "(SELECT title FROM cards f WHERE f.session_id = c.session_id AND f.namespace = c.namespace "
      "ORDER BY created_at, id LIMIT 1) AS lead "
      "FROM cards c GROUP BY session_id, namespace ORDER BY updated DESC LIMIT ?",
      limit);
  if (!rows) return base::Fail(rows.error());
  std::vector<BoardSummary> out;
  for (const auto& r : *rows) {
    out.push_back(BoardSummary{r.Text("session_id"), r.Text("namespace"), static_cast<int>(r.Int("total")),
                               static_cast<int>(r.Int("done")), static_cast<int>(r.Int("failed")),
                               static_cast<int>(r.Int("running")), r.Text("lead"), r.Real("updated")});
  }
  return out;
}

// Removes the session's cards whatever their status and returns how many went, with 0 for an
// unknown session. Library entries learned from them remain.
base::Result<int64_t> Store::DeleteBoard(const std::string& session) {
  if (base::TrimSpace(session).empty()) return base::Fail("DeleteBoard requires a session id");
  auto r = db_->Exec("DELETE FROM cards WHERE session_id = ?", session);
  if (!r) return base::Fail(r.error());
  return r->changes;
}

base::Result<std::vector<LibraryAgent>> Store::LibraryList(const std::string& ns, int limit) {
  if (limit < 1 || limit > 200) limit = 50;
  auto rows = db_->Query(
      "SELECT id, signature, role, persona, tools, task_template, success_count, last_used_at, origin FROM library "
      "WHERE namespace = ? ORDER BY last_used_at DESC LIMIT ?",
      ns, limit);
  if (!rows) return base::Fail(rows.error());
  std::vector<LibraryAgent> out;
  for (const auto& r : *rows) {
    LibraryAgent a;
    a.id = r.Text("id");
    a.namespace_ = ns;
    a.signature = r.Text("signature");
    a.role = r.Text("role");
    a.persona = r.Text("persona");
    a.tools = ParseList(r.Text("tools"));
    a.task_template = r.Text("task_template");
    a.success_count = r.Int("success_count");
    // Turns the stored fractional seconds back into a clock time point; the cast is needed because
    // the clock counts in whole ticks.
    a.last_used_at =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(r.Real("last_used_at"))));
    a.origin = r.Text("origin");
    out.push_back(std::move(a));
  }
  return out;
}

base::Status Store::DeleteLibraryAgent(const std::string& id) {
  auto r = db_->Exec("DELETE FROM library WHERE id = ?", id);
  if (!r) return base::Fail(r.error());
  // Unlike DeleteBoard, deleting nothing counts as an error here, so a mistyped id is reported.
  if (r->changes == 0) return base::Fail("unknown library agent " + base::QuoteGo(id));
  return base::Ok();
}

// ---------------------------------------------------------------- the tool's face

base::Status ToolAdapter::Complete(const std::string& card_id, bool success, const std::string& result,
                                   const std::string& evidence) {
  // Stops the tool from reporting on a card that a worker has claimed, as that worker delivers the
  // outcome itself. If the status lookup fails, the call carries on and Store::Complete reports
  // the unknown card or database error.
  if (auto s = store->CardStatus(card_id); s && *s == "running") {
    return base::Fail(
        "that card is being run by its own agent right now — you do not need to do its work or report it; use "
        "action=ready or the board to follow progress");
  }
  return store->Complete(card_id, success, result, evidence);
}

base::Status ToolAdapter::DeleteLibraryAgent(const std::string& id) { return store->DeleteLibraryAgent(id); }

base::Result<std::vector<Json>> ToolAdapter::LibraryList(const std::string& ns, int limit) {
  auto list = store->LibraryList(ns, limit);
  if (!list) return base::Fail(list.error());
  std::vector<Json> out;
  for (const auto& a : *list) {
    out.push_back(Json{{"id", a.id},
                       {"role", a.role},
                       {"signature", a.signature},
                       {"persona", a.persona},
                       {"tools", a.tools},
                       {"task_template", a.task_template},
                       {"success_count", a.success_count},
                       {"origin", a.origin}});
  }
  return out;
}

base::Result<std::vector<Json>> ToolAdapter::Propose(
    const std::string& session, const std::string& ns, const std::vector<std::string>& caller_tools,
    const std::vector<brelm::tools::durnelstool::CardSpecJSON>& specs) {
  std::vector<CardSpec> converted;
  for (const auto& s : specs) {
    // The values are matched to CardSpec by position, so this list has to follow that struct's
    // field order. Swapping two string fields there would still compile and silently mix up their
    // contents.
    converted.push_back(
        CardSpec{s.title, s.body, s.role, s.persona, s.tools, s.tovrani_agent, s.model, s.parents, s.verifies});
  }
  auto cards = store->Propose(session, ns, caller_tools, converted);
  if (!cards) return base::Fail(cards.error());
  std::vector<Json> out;
  for (const auto& c : *cards) out.push_back(ToolCard(c));
  return out;
}

base::Result<std::vector<Json>> ToolAdapter::Ready(const std::string& session) {
  auto cards = store->Ready(session);
  if (!cards) return base::Fail(cards.error());
  std::vector<Json> out;
  for (const auto& c : *cards) out.push_back(ToolCard(c));
  return out;
}

}  // namespace tovrani::durnels
