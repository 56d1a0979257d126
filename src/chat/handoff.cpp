// The handoff from a command-line agent: when a conversation that an agent held goes on with
// another model, a snapshot of everything but the last few messages is summarised (by the agent
// from its own native session, or by an author model from the stored transcript), saved, and
// turned into the new turn's history: one summary message and the latest messages verbatim.
#include "auth/auth.hpp"
#include "base/crypto.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "chat/chat.hpp"
#include "chat/compaction.hpp"
#include "chat/context.hpp"

namespace tovrani::chat {

using Json = base::json::Json;

namespace {

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }
std::string Trim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Any cancellation, or any failure once the turn was stopped, is the one stop error.
bool StopLike(const base::Context& ctx, const base::Error& err) {
  return ctx.Done() || base::Is(err, base::kCanceled) || base::Is(err, kHandoffStopped);
}

}  // namespace

// Trimming here lets the later code test the settings with empty(): a name made of spaces counts
// as not set.
HandoffSettings HandoffSettingsOf(const auth::Creds& c) {
  return HandoffSettings{Trim(c.handoff_author), Trim(c.handoff_author_model), Trim(c.summary_model),
                         Trim(c.delegate_model), c.handoff_summary_budget_words};
}

// Prefers the longer text that a provider attached to the error and falls back to the plain
// message. The result goes into the failed snapshot's Error, while the failed event carries the
// plain message.
std::string handoffDetail(const base::Error& err) {
  if (const auto* d = base::As<provider::HandoffDetail>(err); d != nullptr && !Blank(d->Text)) return d->Text;
  return err.Message();
}

// Puts the earlier summary before the new export under separate headings, so the reader can tell
// which part covers the messages up to through. Without a baseline the export is returned
// unchanged, with no headings.
std::string mergeHandoffBaseline(const std::string& baseline, int64_t through, const std::string& export_text) {
  if (Blank(baseline)) return export_text;
  return fmt::format(
      "EARLIER IN THIS SESSION (Tovrani summary, through message {}):\n{}\n\nCONTINUED (exported by the source CLI "
      "from its own native context):\n{}",
      through, baseline, export_text);
}

// Builds the new turn's history from a snapshot and the rows it does not cover. A blank summary
// gives no system message, which is the normal case for a conversation too short to summarise: the
// tail then holds all its rows.
preparedCLIHandoff materializeCLIHandoff(const std::vector<session::Message>& tail,
                                         const session::CLIHandoffSnapshot& snap) {
  preparedCLIHandoff out;
  out.snapshot = snap;
  if (!Blank(snap.Summary)) {
    // The note tells the next model how far to rely on the summary. It hangs on the exact Coverage
    // string that transcriptAuthor sets; any other value reads as an export by the CLI.
    std::string note =
        snap.Coverage == "tovrani_transcript_only"
            ? "This summary was written by " + snap.Author +
                  " from Tovrani's stored transcript, NOT by the source CLI \u2014 so anything the source compacted "
                  "away internally is not represented here. Use session_recall for exact earlier text."
            : std::string("This summary was exported by the source CLI (it covers that CLI's own native context).");
    provider::Message m;
    m.Role = "system";
    m.Content = "Earlier conversation summary for this session:\n" + snap.Summary + "\n" + note +
                " The exact latest messages follow verbatim.";
    out.messages.push_back(std::move(m));
  }
  for (const auto& r : tail) {
    provider::Message m;
    m.Role = r.Role;
    m.Content = r.Content;
    m.ID = r.ID;
    out.messages.push_back(std::move(m));
  }
  return out;
}

// Covered rows are to be summarised, tail rows are passed on word for word. With 10 rows the first
// 7 are covered and the last 3 form the tail; with 3 or fewer nothing is covered.
handoffSplit splitHandoffRows(const std::vector<session::Message>& rows) {
  handoffSplit s;
  const std::size_t n = rows.size();
  // The size is unsigned, so n - 3 must not be computed for fewer than three rows.
  const std::size_t cut = n > 3 ? n - 3 : 0;
  s.covered.assign(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(cut));
  s.tail.assign(rows.begin() + static_cast<std::ptrdiff_t>(cut), rows.end());
  std::size_t bytes = 0;
  for (const auto& r : s.covered) bytes += r.Content.size();
  // A small head is not worth a summary. Seven rows with 3999 bytes in the first four stay
  // verbatim as a whole; with 4000 bytes there, or with an eighth row, the head is summarised.
  if (s.covered.size() <= 4 && bytes < 4000) {
    s.covered.clear();
    s.tail = rows;
  }
  return s;
}

namespace {

// The state shared by the steps of one handoff. It holds references to the engine and the context,
// so it must not outlive the call that made it.
struct HandoffRun {
  Engine& e;
  const base::Context& ctx;
  std::string chat_id;
  bool stored = false;

  // Sends the snapshot's current state to the bus, if there is one, and to the run's events. The
  // caller must set Status before calling. A detail travels under "error" even when it is only a
  // note, such as the one about a reused export.
  void emit(const std::string& topic, const session::CLIHandoffSnapshot& s, const std::string& detail = "") {
    Json d{{"chat_id", chat_id},
           {"session_id", s.SessionID},
           {"snapshot_id", s.ID},
           {"source_model", s.SourceModel},
           {"harness", s.Harness},
           {"native_thread_id", s.NativeThreadID},
           {"source_high_water_seq", s.SourceHighWaterSeq},
           {"covers_through_seq", s.CoversThroughSeq},
           {"excluded_tail_ids", s.ExcludedTailIDs},
           {"state", s.Status},
           {"context_owner", "cli_native_export"},
           {"author", s.Author},
           {"coverage", s.Coverage}};
    if (!detail.empty()) d["error"] = detail;
    if (e.Bus) e.Bus->Publish(topic, "chat", d);
    e.AppendRunEvent(!chat_id.empty() && e.Sessions != nullptr, chat_id, topic, d);
  }

  // A positive setting wins; zero or less falls back to the compaction policy's word budget.
  int64_t budgetWords(const HandoffSettings& hs) const {
    return hs.budget_words > 0 ? hs.budget_words : CompactionOps::policy(e).SummaryBudgetWords;
  }

  // Has the source CLI write the summary from its own session, shrinks it if it is over budget,
  // and puts the stored baseline in front. The snapshot's summary fields are set only at the end,
  // so a failure leaves them untouched for a fallback author.
  base::Status nativeExport(session::CLIHandoffSnapshot& snap, const session::Message& source,
                            const std::vector<session::Message>& tail, const HandoffSettings& hs,
                            const std::string& author_model, const std::string& baseline, int64_t baseline_through) {
    auto resolved = e.ProvFor(ctx, source.Model);
    if (!resolved) return base::Fail(resolved.error());
    // The raw pointer belongs to resolved, which has to stay alive until the export has returned.
    auto* exporter = dynamic_cast<provider::NativeHandoffExporter*>(resolved->first.get());
    if (exporter == nullptr) return base::Failf("source provider {} cannot export its native context", source.Model);
    std::vector<provider::Message> msgs;
    for (const auto& r : tail) {
      provider::Message m;
      m.Role = r.Role;
      m.Content = r.Content;
      m.ID = r.ID;
      msgs.push_back(std::move(m));
    }
    auto text = exporter->ExportNativeHandoff(ctx, source.NativeSessionID, msgs);
    if (!text) {
      // Folding a stop into kHandoffStopped is what lets author() tell it from a real failure and
      // not start the fallback.
      if (StopLike(ctx, text.error())) return base::Fail(kHandoffStopped);
      return base::Fail(text.error());
    }
    std::string summary = *text;
    std::string author = "source_cli";
    const int64_t b = budgetWords(hs);
    const int64_t words = static_cast<int64_t>(base::Fields(summary).size());
    // A budget of zero or less turns this check off. With a budget of 800, an export of 1200 words
    // is sent to be shortened and one of 800 is kept.
    if (b > 0 && words > b) {
      // The author model comes first, then the summary model, then the delegate model. If none is
      // set, the long export is kept as it is and no event is sent.
      std::string shrink =
          !author_model.empty() ? author_model : (!hs.summary_model.empty() ? hs.summary_model : hs.delegate_model);
      if (!shrink.empty()) {
        // The summariser works on stored rows, so the export is wrapped as a single assistant row
        // that borrows the source message's ID and sequence number.
        session::Message row;
        row.ID = source.ID;
        row.Seq = source.Seq;
        row.Role = "assistant";
        row.Content = summary;
        const std::string job = "handoff-shrink-" + snap.ID;
        auto shrunk = CompactionOps::summarizeIncremental(e, ctx, job, shrink, "", {row}, b);
        (void)CompactionOps::state(e).takeSummaryPath(job);
        // An error or a blank result does not fail the handoff: the long export is still usable,
        // so it stays, and an event says so.
        if (shrunk && !Blank(*shrunk)) {
          const int64_t now_words = static_cast<int64_t>(base::Fields(*shrunk).size());
          summary = *shrunk;
          author = "source_cli+tovrani:" + shrink;
          emit("cli.handoff.authored", snap,
               fmt::format("source export was {} words (budget {}) \u2014 re-summarized to {} words by {}", words, b,
                           now_words, shrink));
        } else {
          emit("cli.handoff.authored", snap,
               fmt::format("source export is {} words (over the {}-word budget) and could not be re-summarized "
                           "\u2014 keeping it verbatim",
                           words, b));
        }
      }
    }
    // The baseline is added after the shrinking, so its words are not counted against the budget.
    snap.Summary = mergeHandoffBaseline(baseline, baseline_through, summary);
    snap.Author = author;
    snap.Coverage = "source_native";
    return base::Ok();
  }

  // Writes the summary from stored messages through the compaction summariser, continuing from the
  // baseline where there is one.
  base::Status transcriptAuthor(session::CLIHandoffSnapshot& snap, const std::string& model, const std::string& policy,
                                const std::vector<session::Message>& covered, const HandoffSettings& hs,
                                const std::string& baseline, int64_t baseline_through) {
    if (Blank(model))
      return base::Failf("handoff_author is {} but no author model is configured", base::QuoteGo(policy));
    std::vector<session::Message> rows;
    for (const auto& r : covered) {
      // Rows the baseline already covers are left out. With a baseline through 40 and covered rows
      // 35 to 52, only 41 to 52 go to the model; without a baseline all covered rows do.
      if (baseline.empty() || r.Seq > baseline_through) rows.push_back(r);
    }
    std::string summary = baseline;
    // When the baseline reaches past the last covered row, it is the summary already and no model
    // is called.
    if (!rows.empty()) {
      const std::string job = "handoff-" + snap.ID;
      auto r = CompactionOps::summarizeIncremental(e, ctx, job, model, baseline, rows, budgetWords(hs));
      (void)CompactionOps::state(e).takeSummaryPath(job);
      if (!r) {
        if (StopLike(ctx, r.error())) return base::Fail(kHandoffStopped);
        // This test comes after the one for a stop, since a stopped turn must not be reported as a
        // slow author model.
        if (base::Is(r.error(), base::kDeadlineExceeded)) {
          return base::Failf(
              "the handoff summary did not finish in time (author {}) \u2014 try a faster author model in Settings "
              "\u2192 Context & Compaction",
              model);
        }
        return base::Fail(base::WrapWith(
            fmt::format("author model {} could not write the handoff: {}", model, r.error().Message()), r.error()));
      }
      summary = *r;
    }
    snap.Summary = summary;
    snap.Author = "tovrani:" + model;
    snap.Coverage = "tovrani_transcript_only";
    return base::Ok();
  }

  // Picks the author by the setting: empty or "source" is the CLI alone, "auto" is the CLI with
  // the author model as fallback, and any other text is itself taken as the model name.
  base::Status author(session::CLIHandoffSnapshot& snap, const session::Message& source,
                      const std::vector<session::Message>& covered, const std::vector<session::Message>& tail) {
    const HandoffSettings hs = e.Handoff ? e.Handoff() : HandoffSettings{};
    const std::string author_model = !hs.author_model.empty() ? hs.author_model : hs.summary_model;
    auto cov = SummaryCoverage(e.Sessions.get(), snap.SessionID);
    if (!cov) return base::Fail(cov.error());
    std::string baseline = Trim(cov->summary.Summary);
    // A stored summary credited to this same harness is not used as a baseline. The boundary is
    // kept, but both authors ignore it when the baseline is empty.
    if (cov->summary.Model == "cli:" + snap.Harness) baseline.clear();
    const int64_t through = cov->boundary;

    base::Status st;
    if (hs.author.empty() || hs.author == "source") {
      st = nativeExport(snap, source, tail, hs, author_model, baseline, through);
    } else if (hs.author == "auto") {
      st = nativeExport(snap, source, tail, hs, author_model, baseline, through);
      // A stop ends the handoff here too; only real export failures go on to the transcript.
      if (!st && !base::Is(st.error(), kHandoffStopped)) {
        emit("cli.handoff.authored", snap,
             "source export failed (" + st.error().Message() + ") \u2014 falling back to " + author_model);
        st = transcriptAuthor(snap, author_model, hs.author, covered, hs, baseline, through);
      }
    } else {
      st = transcriptAuthor(snap, hs.author, hs.author, covered, hs, baseline, through);
    }
    if (!st) return st;
    // Status still reads "requested" in this event; the caller moves it to "ready" once the
    // summary is there.
    emit("cli.handoff.authored", snap);
    return base::Ok();
  }
};

}  // namespace

// Returns an empty optional when the turn needs no handoff. Otherwise it looks for a finished
// snapshot to reuse, and only then saves a request, has the summary written and saves the outcome.
// An error means the handoff was needed but could not be made.
base::Result<std::optional<preparedCLIHandoff>> CompactionOps::prepareCLIHandoff(
    Engine& e, const base::Context& ctx, const std::string& session_id, const std::string& user_msg_id,
    const std::string& model, const std::string& chat_id, std::shared_ptr<const session::Rows> read) {
  using Out = std::optional<preparedCLIHandoff>;
  auto all = ReadRows(e.Sessions.get(), session_id, std::move(read));
  if (!all) return base::Fail(all.error());
  // The new user message is excluded because it belongs to the turn being prepared, not to the
  // history.
  auto eligible = [&](const session::Message& m) {
    return m.ID != user_msg_id && (m.Role == "user" || m.Role == "assistant") && !Blank(m.Content);
  };
  // The newest answer decides first, so a turn with nothing to hand off copies no rows.
  const session::Message* source = nullptr;
  for (auto it = (*all)->rbegin(); it != (*all)->rend(); ++it) {
    if (it->Role == "assistant" && eligible(*it)) {
      // source points into the rows that all holds, so all must stay alive and unchanged to the
      // end of the function.
      source = &*it;
      break;
    }
  }
  // No harness means the last answer did not come from a command-line agent; the same model means
  // the agent simply goes on.
  if (source == nullptr || source->Harness.empty() || source->Model == model) return Out{};
  if (source->NativeSessionID.empty()) {
    return base::Failf("source CLI message {} has no native thread checkpoint", source->ID);
  }
  // The handoff covers the whole conversation; the turn's rows may start later.
  auto whole = e.Sessions->Messages(session_id);
  if (!whole) return base::Fail(whole.error());
  std::vector<session::Message> rows;
  // Moving is fine here: whole is a separate read, so source is not affected.
  for (auto& m : *whole) {
    if (eligible(m)) rows.push_back(std::move(m));
  }
  handoffSplit split = splitHandoffRows(rows);

  // The text hashed here identifies the handoff. Any change to the source position or to a covered
  // row gives a new hash and so a new summary. The zero bytes keep neighbouring fields apart:
  // without them sequence 1 with ID "23" would read like 12 with "3".
  std::string in = fmt::format("session={}\nsource={}\nharness={}\nthread={}\nhigh_water={}\n", session_id,
                               source->Model, source->Harness, source->NativeSessionID, source->Seq);
  for (const auto& r : split.covered) {
    in += std::to_string(r.Seq);
    in += '\0';
    in += r.ID;
    in += '\0';
    in += r.Role;
    in += '\0';
    in += r.Content;
    in += '\n';
  }
  // Tail rows add only their sequence and ID, since their text is not part of the summary.
  for (const auto& r : split.tail) {
    in += "tail=" + std::to_string(r.Seq);
    in += '\0';
    in += r.ID;
    in += '\n';
  }
  const std::string digest = base::Sha256Hex(in);
  const std::string hash = "sha256:" + digest;

  auto same = e.Sessions->LatestCLIHandoffSnapshot(session_id, source->Seq, hash);
  if (!same) return base::Fail(same.error());
  // Only a ready snapshot is reused. One left as requested or failed falls through and is tried
  // again.
  if (*same && (*same)->Status == "ready") return Out{materializeCLIHandoff(split.tail, **same)};

  HandoffRun run{e, ctx, chat_id, true};
  // The hash differs, but the CLI thread stands where it did at an earlier export, so that summary
  // still holds. If this lookup fails, the code goes on to a new export.
  if (auto prior = e.Sessions->LatestReadyCLIHandoff(session_id, source->NativeSessionID, source->Seq);
      prior && *prior) {
    session::CLIHandoffSnapshot snap = **prior;
    std::vector<session::Message> tail = split.tail;
    // The tail must start where the old summary ends, not three rows from the end. If it covers
    // through 40 and the rows run to 46, then 41 to 46 are passed on verbatim.
    if (snap.CoversThroughSeq > 0) {
      tail.clear();
      for (const auto& r : rows) {
        if (r.Seq > snap.CoversThroughSeq) tail.push_back(r);
      }
    }
    // These changes touch the local copy, for the event; the stored snapshot is not saved again.
    snap.ExcludedTailIDs.clear();
    for (const auto& r : tail) snap.ExcludedTailIDs.push_back(r.ID);
    run.emit("cli.handoff.ready", snap,
             "reused the existing export \u2014 the source CLI thread has not advanced (no re-summarization)");
    return Out{materializeCLIHandoff(tail, snap)};
  }

  session::CLIHandoffSnapshot snap;
  // The ID is the first 24 hex digits of the hash, so a retry with the same input gets the same
  // ID.
  snap.ID = "handoff-" + digest.substr(0, 24);
  snap.SessionID = session_id;
  snap.SourceModel = source->Model;
  snap.Harness = source->Harness;
  snap.NativeThreadID = source->NativeSessionID;
  snap.SourceHighWaterSeq = source->Seq;
  snap.SourceHash = hash;
  snap.CoversFromSeq = 1;
  for (const auto& r : split.tail) snap.ExcludedTailIDs.push_back(r.ID);
  snap.ExportRunID = chat_id;
  if (!split.covered.empty()) snap.CoversThroughSeq = split.covered.back().Seq;
  snap.Status = "requested";
  // The request is stored before the slow export starts, so an interrupted handoff leaves a record
  // that is not ready.
  if (auto st = e.Sessions->SaveCLIHandoffSnapshot(snap); !st) return base::Fail(st.error());
  run.emit("cli.handoff.requested", snap);
  // When everything fits in the tail no author is asked, and the snapshot becomes ready with an
  // empty summary.
  if (!split.covered.empty()) {
    e.Sessions->FlushRunEvents(chat_id);  // the turn's events held so far are stored before the export
    if (auto st = run.author(snap, *source, split.covered, split.tail); !st) {
      // The failure is recorded as well as possible: an error from this save is dropped so that
      // the author's own error reaches the caller.
      snap.Status = "failed";
      snap.Error = handoffDetail(st.error());
      (void)e.Sessions->SaveCLIHandoffSnapshot(snap);
      run.emit("cli.handoff.failed", snap, st.error().Message());
      return base::Fail(st.error());
    }
  }
  // Ready is set only after the summary is in place, because a later turn reuses a ready snapshot
  // without checking its contents.
  snap.Status = "ready";
  snap.Error.clear();
  if (auto st = e.Sessions->SaveCLIHandoffSnapshot(snap); !st) return base::Fail(st.error());
  run.emit("cli.handoff.ready", snap);
  return Out{materializeCLIHandoff(split.tail, snap)};
}

}  // namespace tovrani::chat
