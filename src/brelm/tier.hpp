#pragma once
// The tool tier: the one record the built-in tools are made from, and the registration of a
// declared tool with the maker of its package's handler. Each package exports its maker beside
// its declarations; the in-process service lists the registrations and makes each package's
// handler once, from the record its host filled.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "brelm/brelm.hpp"
#include "brelm/tool.hpp"

namespace tovrani {
namespace auth {
class Store;
}
namespace shellx {
class Shells;
}
namespace toolpath {
class Search;
}
namespace runtime::local {
class Configured;
class Servers;
}  // namespace runtime::local
namespace runtimes {
class Peers;
}
namespace lessons {
struct Opened;
}
namespace brelm::scopes {
class Set;
}
namespace brelm::tools::delegate {
class Handler;
}
namespace brelm::tools::ask {
class Asker;
}
namespace brelm::tools::durnelstool {
class Store;
}
namespace brelm::tools::todo {
class Store;
}
}  // namespace tovrani

namespace tovrani::brelm {

// What the built-in tools are made from; the host fills it once with the stores it opened. An
// absent store or hook leaves its tool answering that it is unavailable (or, where said, makes
// the tier use one of its own).
struct Deps {
  std::string root;       // the project root the tools work in
  std::string model_url;  // the model service the vision tool and the code graph's embedder use
  // The user's data folder and settings file (the code graph, the card store's folder, the shell,
  // skill and vision settings), and the variables the tools read (TOVRANI_PORT,
  // TOVRANI_ACTIVE_MODEL, TOVRANI_LUMAWEB_EMBED_*).
  std::shared_ptr<const auth::Store> settings;
  base::env::Vars env;
  // Where the file tools find rg, git and patch; null: the program's own.
  std::shared_ptr<toolpath::Search> tool_path;
  // The user's llama-server and model files; null: those of the settings file at the build.
  std::shared_ptr<const runtime::local::Configured> local_models;
  // The shell of the file and shell tools (the engine shares it with its settings routes), the
  // peers' catalogs the vision tool asks, the model servers the managed embedder runs on; null:
  // the tier's own.
  std::shared_ptr<shellx::Shells> shells;
  std::shared_ptr<runtimes::Peers> peers;
  std::shared_ptr<runtime::local::Servers> servers;
  // This process fetches the managed embedder's pieces (serve, engine start); otherwise it uses
  // an embedder that is there and downloads nothing.
  bool provision_embedder = false;

  // Asked before a tool changes anything; null: every gated call asks for approval.
  std::shared_ptr<const Gate> gate;
  // The trusted scopes of a chat session; absent: none.
  std::function<scopes::Set(std::string_view session)> scopes;
  // Folders the file tools read without asking (the spilled tool outputs).
  std::vector<std::string> trusted_read_roots;
  // The shell tool's password prompt for an elevated command; absent: none.
  std::function<std::pair<std::string, bool>(const base::Context& ctx, const std::string& command,
                                             const std::string& session)>
      elevate;

  // Skill folders beside the project's, and each harness's skill folders, read afresh on every
  // call (absent: the defaults under home).
  std::vector<std::string> skill_roots;
  std::function<std::map<std::string, std::vector<std::string>>()> skill_harness_dirs;

  // The host's handlers and stores.
  std::shared_ptr<tools::delegate::Handler> delegate;  // the delegation tools
  std::shared_ptr<tools::ask::Asker> asker;            // ask_user
  ToolFn recall;                                       // session_recall over the host's searcher
  std::shared_ptr<tools::todo::Store> todos;           // the todo ledger; null: the tier's own
  std::shared_ptr<tools::durnelstool::Store> cards;    // agent_cards over the swarm's card store
  // Whether the calling run may hand a card to that vaulet agent: the refusal text, or nothing.
  std::function<std::optional<std::string>(const base::Context& ctx, const std::string& agent)> may_assign;
  // remember: opens the lessons store of a vaulet agent by name, and the run key of a session.
  std::function<base::Result<lessons::Opened>(const std::string& agent)> lessons;
  std::function<std::string(const std::string& session)> lesson_run;

  // The tool names a card may hold; the in-process service sets it from its registered list.
  std::function<std::vector<std::string>()> parent_tools;
};

// The handlers made for one service, one per package, found by type.
class Made {
 public:
  template <class H>
  std::shared_ptr<H> Get() const {
    auto it = by_type_.find(typeid(H));
    return it == by_type_.end() ? nullptr : std::static_pointer_cast<H>(it->second);
  }

  // The handler of H, made by make on first use.
  template <class H>
  std::shared_ptr<H> Once(std::shared_ptr<H> (*make)(const Deps&), const Deps& d) {
    auto [it, fresh] = by_type_.try_emplace(typeid(H));
    if (fresh) {
      it->second = make(d);
      if constexpr (requires(H & h, std::string_view r) { h.SetRoot(r); }) {
        if (auto h = std::static_pointer_cast<H>(it->second)) movers_.push_back(mover(h));
      }
    }
    return std::static_pointer_cast<H>(it->second);
  }

  // Moves every handler that follows the project root; true when one reports that it moved.
  bool SetRoot(std::string_view root) const {
    bool moved = false;
    for (const auto& m : movers_) moved = m(root) || moved;
    return moved;
  }

 private:
  template <class H>
  static std::function<bool(std::string_view)> mover(std::shared_ptr<H> h) {
    return [h = std::move(h)](std::string_view root) {
      if constexpr (std::is_same_v<decltype(h->SetRoot(root)), bool>) {
        return h->SetRoot(root);
      } else {
        h->SetRoot(root);
        return false;
      }
    };
  }

  std::map<std::type_index, std::shared_ptr<void>> by_type_;
  std::vector<std::function<bool(std::string_view)>> movers_;
};

// A declared tool with the maker of its package's handler: one line of the registered list.
struct Registration {
  const ToolInfo* info = nullptr;
  // The tool bound to its package's handler, made once per service.
  std::function<Tool(const Deps& d, Made& made)> bind;
};

template <class H>
Registration Register(const ToolDecl<H>& decl, std::shared_ptr<H> (*make)(const Deps&)) {
  return Registration{&decl.info, [&decl, make](const Deps& d, Made& made) { return Bind(decl, made.Once(make, d)); }};
}

}  // namespace tovrani::brelm
