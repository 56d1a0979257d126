#pragma once
// The address of the engine that runs on a data folder, recorded by the engine itself, so that
// helpers started without an engine address (a stand-alone `tovrani mcp`) send the access code
// to that engine only and never to whatever else listens on a default port.
#include <string>

#include "base/error.hpp"

namespace tovrani::auth {

// The file under the data folder that holds {"url": …, "pid": …} of the running engine.
inline constexpr std::string_view kEngineRecordFile = "engine_address.json";

// Written (owner-only) when the engine's gateway listens.
base::Status RecordEngineAddress(const std::string& data_dir, const std::string& url);
// Removed when the engine stops; a record another process wrote since is left alone.
void ForgetEngineAddress(const std::string& data_dir);
// The recorded gateway URL when its process still runs, else "".
std::string RecordedEngineAddress(const std::string& data_dir);

}  // namespace tovrani::auth
