#pragma once
// Test-only: the folders of one engine under test and the options and record over them.
#include "auth/auth.hpp"
#include "base/env.hpp"
#include "engine/host.hpp"
#include "fakes/test_support.hpp"

namespace tovrani::engine {

// The settings folder, the home folder and the engine's data folder of one test, and the engine
// record over them: the test's own variables, never the process's.
struct TestEnv {
  tovrani::testing::TempDir sys, home, data, keys;
  Deps Record() const {
    return Deps{.settings = auth::Store(sys.path(), keys.Path() / "secret.key"),
                .env = base::env::Vars::Fixed({{"HOME", home.path()}, {"TOVRANI_DATA_DIR", sys.path()}})};
  }
  auth::Creds Settings() const { return Record().settings.Load(); }
  // Loopback on a port of its own, the home folder as the root, a model server that is not there.
  Options Opts() const {
    Options o;
    o.Bind = "127.0.0.1:0";
    o.Data = data.path();
    o.Root = home.path();
    o.OllamaURL = "http://127.0.0.1:9";
    o.Quiet = true;
    return o;
  }
};

}  // namespace tovrani::engine
