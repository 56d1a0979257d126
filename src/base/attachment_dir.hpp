#pragma once
// Where uploaded attachments live, in one place for the gateway that stores them and the
// tools that may read them.
#include <string>

#include "base/env.hpp"

namespace tovrani::base {

// "tovrani/attachments" in the user's cache folder ($XDG_CACHE_HOME, else $HOME/.cache), or
// in the temporary folder when there is no absolute cache folder.
std::string DefaultAttachmentDir();
// The same over the given variables.
std::string DefaultAttachmentDir(const env::Vars& vars);

}  // namespace tovrani::base
