#pragma once
// The file layer the wrapper's connections open through: the system's default one, except that
// the frames a commit appends to a database's -wal file reach the file in one write instead of
// two per page.

namespace tovrani::base::sqlite::detail {

// The layer's name for sqlite3_open_v2, registered on the first call (never as the default);
// null, which means the default layer, when it cannot be.
const char* GatheringVfs();

}  // namespace tovrani::base::sqlite::detail
