#pragma once
// The web server's agent runtime settings routes.
namespace tovrani::live {

// Fills the runtime settings routes' slots; Build calls it first.
void RegisterRuntimeRoutes();

}  // namespace tovrani::live
