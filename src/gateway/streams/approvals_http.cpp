// The approval and question routes: surfaces list and decide; requesters block on one call.
#include "approvals/approvals.hpp"
#include "base/gofmt.hpp"
#include "base/strings.hpp"
#include "gateway/streams/streams.hpp"
#include "questions/questions.hpp"

namespace tovrani::gateway::streams {

namespace {

// Limits in bytes: 1 MiB for an approval, which carries tool arguments and file changes, 16 KiB
// for a decision or a password, and 64 KiB for a question or its answers.
inline constexpr std::size_t kApprovalBodyCap = 1048576;
inline constexpr std::size_t kDecisionBodyCap = 16384;
inline constexpr std::size_t kQuestionBodyCap = 65536;

// Overwrites a secret's bytes before its buffer is released.
void Wipe(std::string& s) {
  // Writing through a volatile pointer keeps the compiler from dropping stores to a buffer nobody
  // reads again. The clear comes last, since the loop needs the old size.
  volatile char* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// The body as a JSON object, or nothing when it is longer than cap or not an object. With
// secret, the raw bytes are wiped once parsed.
std::optional<Json> ReadObject(net::Request& r, std::size_t cap, bool secret = false) {
  auto body = r.ReadAll(cap);
  if (!body) return std::nullopt;
  auto obj = base::json::ParseObject(*body);
  // Done before obj is examined, so text that failed to parse is wiped too. The parsed object
  // still holds the secret, and wiping that is left to the caller.
  if (secret) Wipe(*body);
  return obj;
}

// The handlers test the result for empty, so an id made of spaces is refused like a missing one.
std::string Trimmed(const Json& obj, std::string_view key) {
  return std::string(base::TrimSpace(base::json::GetString(obj, key)));
}

// Decoding is lenient: a member of an unusable shape leaves the request's default in place and the
// rest is still read. A change that FromJson rejects is skipped, so Changes may be shorter than
// the array sent.
approvals::Request DecodeApproval(const Json& obj) {
  approvals::Request req;
  base::json::Get(obj, "id", req.ID);
  base::json::Get(obj, "label", req.Label);
  base::json::Get(obj, "tool", req.Tool);
  if (const Json* a = base::json::Field(obj, "args"); a && a->is_object()) req.Args = *a;
  if (const Json* c = base::json::Field(obj, "changes"); c && c->is_array()) {
    for (const auto& v : *c)
      if (auto fc = approvals::FileChange::FromJson(v)) req.Changes.push_back(std::move(*fc));
  }
  base::json::Get(obj, "origin", req.Origin);
  base::json::Get(obj, "session", req.Session);
  if (std::string created; base::json::Get(obj, "created", created)) {
    // A time that does not parse as RFC 3339 is ignored rather than failing the request.
    if (auto t = base::ParseRFC3339(created)) req.Created = *t;
  }
  base::json::Get(obj, "needs_password", req.NeedsPassword);
  return req;
}

// Entries that are not objects become blank answers instead of being dropped, so positions are
// kept: an object, the number 5 and another object give three answers with the middle one blank. A
// missing or non-array list gives none.
std::vector<questions::Answer> DecodeAnswers(const Json* list) {
  std::vector<questions::Answer> out;
  if (!list || !list->is_array()) return out;
  for (const auto& v : *list) {
    questions::Answer a;
    if (v.is_object()) {
      base::json::Get(v, "selected", a.Selected);
      base::json::Get(v, "text", a.Text);
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Questions and options keep their positions in the same way, with a blank entry for anything that
// is not an object. Dropping one would shift the later ones against what the requester sent.
questions::Request DecodeQuestion(const Json& obj) {
  questions::Request req;
  base::json::Get(obj, "id", req.ID);
  base::json::Get(obj, "origin", req.Origin);
  base::json::Get(obj, "session", req.Session);
  if (std::string created; base::json::Get(obj, "created", created)) {
    if (auto t = base::ParseRFC3339(created)) req.Created = *t;
  }
  if (const Json* qs = base::json::Field(obj, "questions"); qs && qs->is_array()) {
    for (const auto& v : *qs) {
      questions::Question q;
      if (v.is_object()) {
        base::json::Get(v, "header", q.Header);
        base::json::Get(v, "question", q.Question);
        base::json::Get(v, "multi_select", q.MultiSelect);
        if (const Json* os = base::json::Field(v, "options"); os && os->is_array()) {
          for (const auto& o : *os) {
            questions::Option opt;
            if (o.is_object()) {
              base::json::Get(o, "label", opt.Label);
              base::json::Get(o, "description", opt.Description);
            }
            q.Options.push_back(std::move(opt));
          }
        }
      }
      req.Questions.push_back(std::move(q));
    }
  }
  return req;
}

}  // namespace

// Without a broker the list is empty and the status still 200, where the deciding routes answer
// 503. Reading has an effect: each request listed is marked delivered, so this route is not a
// plain query.
net::Handler HandleApprovals(std::shared_ptr<const Deps> d) {
  return [d](net::ResponseWriter& w, net::Request& r) {
    Json list = Json::array();
    if (d->Approvals) {
      for (const auto& req : d->Approvals->Pending()) {  // oldest first
        d->Approvals->MarkDelivered(req.ID);
        list.push_back(req.ToJson());
      }
    }
    net::WriteJSON(w, net::kStatusOK, Json{{"pending", std::move(list)}});
  };
}

// Holds the requester's call open until the broker has an outcome, then reports it both as a
// boolean and as a word. A denial is a normal 200 reply.
net::Handler HandleApprovalRequest(std::shared_ptr<const Deps> d) {
  return [d](net::ResponseWriter& w, net::Request& r) {
    if (!d->Approvals) return net::Error(w, "approval broker unavailable", net::kStatusServiceUnavailable);
    auto body = ReadObject(r, kApprovalBodyCap);
    if (!body) return net::Error(w, "invalid approval request", net::kStatusBadRequest);
    approvals::Request req = DecodeApproval(*body);
    // The mode is not a field of the request, so it is read from the body and passed to the broker
    // beside it.
    std::string mode = base::json::GetString(*body, "mode");
    req.Label = std::string(base::TrimSpace(req.Label));
    req.Tool = std::string(base::TrimSpace(req.Tool));
    // The tool's default must come before the label's, which copies it: a blank label with a blank
    // tool gives tool for both, and a blank label with tool shell gives shell.
    if (req.Tool.empty()) req.Tool = "tool";
    if (req.Label.empty()) req.Label = req.Tool;
    // The wait ends only with the broker's own outcome, never with the caller's going away.
    base::Context wait_ctx = base::WithoutCancel(r.ctx);
    auto out = d->Approvals->ResolveWithReason(wait_ctx, mode, std::move(req));
    net::WriteJSON(w, net::kStatusOK,
                   Json{{"allow", out.Allow}, {"decision", out.Allow ? "allow" : "deny"}, {"reason", out.Reason}});
  };
}

net::Handler HandleApprovalDecide(std::shared_ptr<const Deps> d) {
  return [d](net::ResponseWriter& w, net::Request& r) {
    if (!d->Approvals) return net::Error(w, "approval broker unavailable", net::kStatusServiceUnavailable);
    auto body = ReadObject(r, kDecisionBodyCap);
    if (!body || Trimmed(*body, "id").empty()) return net::Error(w, "body must be {id, allow}", net::kStatusBadRequest);
    std::string id = base::json::GetString(*body, "id");
    bool allow = base::json::GetBool(*body, "allow");
    bool remember = base::json::GetBool(*body, "remember");
    // False means there was nothing left to decide, for instance because another surface answered
    // first; the conflict tells this one its choice had no effect.
    if (!d->Approvals->DecideScoped(base::TrimSpace(id), allow, remember))
      return net::Error(w, "approval is no longer pending", net::kStatusConflict);
    net::WriteJSON(w, net::kStatusOK,
                   Json{{"ok", true}, {"id", id}, {"allow", allow}, {"remembered", allow && remember}});
  };
}

// The password exists here in three places, each wiped in turn: the raw body in ReadObject, the
// parsed member once it has been copied out, and the local copy after the broker has had it.
net::Handler HandleApprovalPassword(std::shared_ptr<const Deps> d) {
  return [d](net::ResponseWriter& w, net::Request& r) {
    if (!d->Approvals) return net::Error(w, "approval broker unavailable", net::kStatusServiceUnavailable);
    auto body = ReadObject(r, kDecisionBodyCap, true);
    if (!body || Trimmed(*body, "id").empty())
      return net::Error(w, "body must be {id, password}", net::kStatusBadRequest);
    std::string id = Trimmed(*body, "id");
    std::string password = base::json::GetString(*body, "password");
    // Indexing adds a null member when the key is missing, so the type is tested before the string
    // is taken.
    if (Json* p = &(*body)["password"]; p->is_string()) Wipe(p->get_ref<std::string&>());
    bool ok = d->Approvals->DecidePassword(id, password);
    // Comes before the result is looked at, so the conflict reply and the success reply both leave
    // no local copy.
    Wipe(password);
    if (!ok) return net::Error(w, "elevation request is no longer pending", net::kStatusConflict);
    net::WriteJSON(w, net::kStatusOK, Json{{"ok", true}, {"id", id}});
  };
}

// Unlike the approval list, this one marks nothing as delivered, and a missing broker again reads
// as an empty list.
net::Handler HandleQuestions(std::shared_ptr<const Deps> d) {
  return [d](net::ResponseWriter& w, net::Request& r) {
    Json list = Json::array();
    if (d->Questions)
      for (const auto& q : d->Questions->Pending()) list.push_back(q.ToJson());
    net::WriteJSON(w, net::kStatusOK, Json{{"pending", std::move(list)}});
  };
}

// Blocks in Ask until there are answers or an error. An error is sent as a 200 with answered false
// and its message, so the requester tells the cases apart by that field and not by the status.
net::Handler HandleQuestionAsk(std::shared_ptr<const Deps> d) {
  return [d](net::ResponseWriter& w, net::Request& r) {
    if (!d->Questions) return net::Error(w, "question broker unavailable", net::kStatusServiceUnavailable);
    auto body = ReadObject(r, kQuestionBodyCap);
    if (!body) return net::Error(w, "invalid question request", net::kStatusBadRequest);
    questions::Request req = DecodeQuestion(*body);
    // A requester that names no origin is recorded as cli.
    if (req.Origin.empty()) req.Origin = "cli";
    // Unlike approvals, a caller that goes away leaves the question unanswered.
    auto out = d->Questions->Ask(r.ctx, std::move(req));
    if (!out) {
      net::WriteJSON(w, net::kStatusOK, Json{{"answered", false}, {"reason", out.error().Message()}});
      return;
    }
    Json answers = Json::array();
    for (const auto& a : *out) answers.push_back(a.ToJson());
    net::WriteJSON(w, net::kStatusOK, Json{{"answered", true}, {"answers", std::move(answers)}});
  };
}

net::Handler HandleQuestionAnswer(std::shared_ptr<const Deps> d) {
  return [d](net::ResponseWriter& w, net::Request& r) {
    if (!d->Questions) return net::Error(w, "question broker unavailable", net::kStatusServiceUnavailable);
    auto body = ReadObject(r, kQuestionBodyCap);
    if (!body || Trimmed(*body, "id").empty())
      return net::Error(w, "body must be {id, answers}", net::kStatusBadRequest);
    std::string id = Trimmed(*body, "id");
    // The answers are matched to the question by id, and a missing list is passed on as no
    // answers. A false result means the question is no longer waiting, which becomes a conflict.
    if (!d->Questions->Answer(id, DecodeAnswers(base::json::Field(*body, "answers"))))
      return net::Error(w, "question is no longer pending", net::kStatusConflict);
    net::WriteJSON(w, net::kStatusOK, Json{{"ok", true}, {"id", id}});
  };
}

}  // namespace tovrani::gateway::streams
