// SQLite writes each frame of its write-ahead log as two writes (the 24-byte frame header, then
// the page), so a commit of n pages costs 2n system calls. This layer gathers the contiguous
// writes to a -wal file in a bounded buffer and hands them to the default layer as one write.
//
// What is gathered must reach the file before anything can see it:
// - before every other call on the -wal handle (read, size, truncate, sync, close, file
//   control, mapping) and before a write that does not continue the gathered run;
// - when a commit frame has been gathered (its page, or its rewritten header), so that a failed
//   write fails the commit;
// - before the commit is published. SQLite publishes it by writing the shared-memory index's
//   header after a barrier on the main database's handle, so the main handle's barrier, shared
//   locks, unmapping, file locks and sync flush the -wal handle of the same connection first.
//   The two handles are paired when the -wal opens: its name's database part is the very
//   pointer the main handle was opened with.
#include "base/sqlite_vfs.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace tovrani::base::sqlite::detail {

namespace {

// The most a -wal handle gathers: the default layer writes at most 128 KiB - 1 in one call
// (31 frames of 4 KiB pages); a longer run is written in parts.
constexpr std::size_t kGatherMax = 0x1ffff;
constexpr int kFrameHeader = 24;

struct File;

struct Layer {
  sqlite3_vfs vfs{};
  sqlite3_vfs* root = nullptr;
  std::mutex mu;
  std::vector<File*> mains;  // main database handles open, for their -wal to find
};

struct File {
  sqlite3_file base{};  // first: SQLite sees this
  Layer* layer = nullptr;
  bool wal = false;
  const char* name = nullptr;  // a main handle's name as SQLite passed it
  File* peer = nullptr;        // main: its open -wal handle; -wal: its main handle
  // The gathered run: len bytes meant for offset start.
  std::unique_ptr<char[]> buf;
  std::size_t len = 0;
  std::size_t cap = 0;
  sqlite3_int64 start = 0;
  bool in_commit = false;  // the last frame header written marks a commit
  sqlite3_int64 end = 0;   // the end of what was written since the log last began

  sqlite3_file* Real();
};

constexpr std::size_t kRealOffset = (sizeof(File) + 15) / 16 * 16;

sqlite3_file* File::Real() { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(this) + kRealOffset); }

File* Of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* RealOf(sqlite3_file* f) { return Of(f)->Real(); }
Layer* LayerOf(sqlite3_vfs* v) { return static_cast<Layer*>(v->pAppData); }

int Flush(File* f) {
  if (f == nullptr || f->len == 0) return SQLITE_OK;
  sqlite3_file* real = f->Real();
  const int rc = real->pMethods->xWrite(real, f->buf.get(), static_cast<int>(f->len), f->start);
  f->len = 0;
  return rc;
}

// Room for n more bytes in the buffer (n + len <= kGatherMax).
bool Reserve(File* f, std::size_t n) {
  if (f->len + n <= f->cap) return true;
  const std::size_t cap = std::min(kGatherMax, std::max({f->len + n, f->cap * 2, std::size_t{32} << 10}));
  std::unique_ptr<char[]> grown(new (std::nothrow) char[cap]);
  if (!grown) return false;
  if (f->len > 0) std::memcpy(grown.get(), f->buf.get(), f->len);
  f->buf = std::move(grown);
  f->cap = cap;
  return true;
}

int WalWrite(File* f, const void* p, int amt, sqlite3_int64 off) {
  const auto n = static_cast<std::size_t>(amt);
  if (off == 0) f->end = 0;  // a new log header: the log begins again
  // A write below the end rewrites a frame: after a commit's frames, SQLite may rewrite their
  // headers' checksums, the commit frame's last.
  const bool rewrite = off < f->end;
  f->end = std::max(f->end, off + amt);
  if (f->len > 0 && (off != f->start + static_cast<sqlite3_int64>(f->len) || f->len + n > kGatherMax)) {
    if (int rc = Flush(f); rc != SQLITE_OK) return rc;
  }
  if (amt == kFrameHeader) {
    // Bytes 4..7 of a frame header hold the database size after a commit, zero otherwise.
    const auto* h = static_cast<const unsigned char*>(p);
    f->in_commit = (h[4] | h[5] | h[6] | h[7]) != 0;
  }
  if (n >= kGatherMax || !Reserve(f, n)) {
    if (int rc = Flush(f); rc != SQLITE_OK) return rc;
    sqlite3_file* real = f->Real();
    return real->pMethods->xWrite(real, p, amt, off);
  }
  if (f->len == 0) f->start = off;
  std::memcpy(f->buf.get() + f->len, p, n);
  f->len += n;
  // The page of a commit frame, or the rewritten header of one, ends the commit: written now, a
  // failure fails the commit.
  if (f->in_commit && (amt != kFrameHeader || rewrite)) return Flush(f);
  return SQLITE_OK;
}

// The -wal handle a call on f must flush first: f itself, or a main handle's -wal.
File* Pending(sqlite3_file* f) { return Of(f)->wal ? Of(f) : Of(f)->peer; }

int XClose(sqlite3_file* pf) {
  File* f = Of(pf);
  int rc = Flush(Pending(pf));
  {
    std::lock_guard lk(f->layer->mu);
    if (f->peer) f->peer->peer = nullptr;
    if (!f->wal) std::erase(f->layer->mains, f);
  }
  sqlite3_file* real = f->Real();
  const int closed = real->pMethods ? real->pMethods->xClose(real) : SQLITE_OK;
  f->~File();
  return rc != SQLITE_OK ? rc : closed;
}

int XRead(sqlite3_file* f, void* p, int amt, sqlite3_int64 off) {
  if (int rc = Flush(Pending(f)); rc != SQLITE_OK) return rc;
  return RealOf(f)->pMethods->xRead(RealOf(f), p, amt, off);
}
int XWrite(sqlite3_file* f, const void* p, int amt, sqlite3_int64 off) {
  if (Of(f)->wal) return WalWrite(Of(f), p, amt, off);
  return RealOf(f)->pMethods->xWrite(RealOf(f), p, amt, off);
}
int XTruncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = Flush(Pending(f)); rc != SQLITE_OK) return rc;
  Of(f)->end = std::min(Of(f)->end, size);
  return RealOf(f)->pMethods->xTruncate(RealOf(f), size);
}
int XSync(sqlite3_file* f, int flags) {
  if (int rc = Flush(Pending(f)); rc != SQLITE_OK) return rc;
  return RealOf(f)->pMethods->xSync(RealOf(f), flags);
}
int XFileSize(sqlite3_file* f, sqlite3_int64* size) {
  if (int rc = Flush(Pending(f)); rc != SQLITE_OK) return rc;
  return RealOf(f)->pMethods->xFileSize(RealOf(f), size);
}
int XLock(sqlite3_file* f, int level) {
  if (int rc = Flush(Pending(f)); rc != SQLITE_OK) return rc;
  return RealOf(f)->pMethods->xLock(RealOf(f), level);
}
int XUnlock(sqlite3_file* f, int level) {
  if (int rc = Flush(Pending(f)); rc != SQLITE_OK) return rc;
  return RealOf(f)->pMethods->xUnlock(RealOf(f), level);
}
int XCheckReservedLock(sqlite3_file* f, int* out) { return RealOf(f)->pMethods->xCheckReservedLock(RealOf(f), out); }
int XFileControl(sqlite3_file* f, int op, void* arg) {
  if (Of(f)->wal) {
    if (int rc = Flush(Of(f)); rc != SQLITE_OK) return rc;
  }
  return RealOf(f)->pMethods->xFileControl(RealOf(f), op, arg);
}
int XSectorSize(sqlite3_file* f) { return RealOf(f)->pMethods->xSectorSize(RealOf(f)); }
int XDeviceCharacteristics(sqlite3_file* f) { return RealOf(f)->pMethods->xDeviceCharacteristics(RealOf(f)); }
int XShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return RealOf(f)->pMethods->xShmMap(RealOf(f), page, size, extend, out);
}
int XShmLock(sqlite3_file* f, int offset, int n, int flags) {
  if (int rc = Flush(Pending(f)); rc != SQLITE_OK) return rc;
  return RealOf(f)->pMethods->xShmLock(RealOf(f), offset, n, flags);
}
void XShmBarrier(sqlite3_file* f) {
  // No way to report a failure here; the commit's own flush has written its frames already.
  (void)Flush(Pending(f));
  RealOf(f)->pMethods->xShmBarrier(RealOf(f));
}
int XShmUnmap(sqlite3_file* f, int remove) {
  (void)Flush(Pending(f));
  return RealOf(f)->pMethods->xShmUnmap(RealOf(f), remove);
}
int XFetch(sqlite3_file* f, sqlite3_int64 off, int amt, void** out) {
  if (int rc = Flush(Pending(f)); rc != SQLITE_OK) return rc;
  return RealOf(f)->pMethods->xFetch(RealOf(f), off, amt, out);
}
int XUnfetch(sqlite3_file* f, sqlite3_int64 off, void* p) { return RealOf(f)->pMethods->xUnfetch(RealOf(f), off, p); }

// The same methods at each version the default layer may give a file: SQLite reads the
// version to know which of the later methods it may call.
constexpr sqlite3_io_methods MethodsAt(int version) {
  return sqlite3_io_methods{version,
                            XClose,
                            XRead,
                            XWrite,
                            XTruncate,
                            XSync,
                            XFileSize,
                            XLock,
                            XUnlock,
                            XCheckReservedLock,
                            XFileControl,
                            XSectorSize,
                            XDeviceCharacteristics,
                            XShmMap,
                            XShmLock,
                            XShmBarrier,
                            XShmUnmap,
                            XFetch,
                            XUnfetch};
}
constexpr sqlite3_io_methods kMethods[] = {MethodsAt(1), MethodsAt(2), MethodsAt(3)};

int XOpen(sqlite3_vfs* v, sqlite3_filename name, sqlite3_file* pf, int flags, int* out_flags) {
  Layer* layer = LayerOf(v);
  const bool main = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  const bool wal = (flags & SQLITE_OPEN_WAL) != 0 && name != nullptr;
  // Journals and temporary files are the default layer's own, in place.
  if (!main && !wal) return layer->root->xOpen(layer->root, name, pf, flags, out_flags);
  File* f = new (pf) File();
  f->layer = layer;
  f->wal = wal;
  sqlite3_file* real = f->Real();
  real->pMethods = nullptr;
  int rc = layer->root->xOpen(layer->root, name, real, flags, out_flags);
  if (rc != SQLITE_OK || real->pMethods == nullptr) {
    if (real->pMethods) real->pMethods->xClose(real);
    f->~File();
    pf->pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  f->base.pMethods = &kMethods[std::clamp(real->pMethods->iVersion, 1, 3) - 1];
  std::lock_guard lk(layer->mu);
  if (main) {
    f->name = name;
    layer->mains.push_back(f);
  } else {
    const char* db = sqlite3_filename_database(name);
    for (File* m : layer->mains) {
      if (m->name == db) {
        m->peer = f;
        f->peer = m;
        break;
      }
    }
  }
  return SQLITE_OK;
}

// The rest is the default layer's, called with its own object.
sqlite3_vfs* Root(sqlite3_vfs* v) { return LayerOf(v)->root; }
int XDelete(sqlite3_vfs* v, const char* n, int sync) { return Root(v)->xDelete(Root(v), n, sync); }
int XAccess(sqlite3_vfs* v, const char* n, int flags, int* out) { return Root(v)->xAccess(Root(v), n, flags, out); }
int XFullPathname(sqlite3_vfs* v, const char* n, int size, char* out) {
  return Root(v)->xFullPathname(Root(v), n, size, out);
}
void* XDlOpen(sqlite3_vfs* v, const char* n) { return Root(v)->xDlOpen(Root(v), n); }
void XDlError(sqlite3_vfs* v, int size, char* out) { Root(v)->xDlError(Root(v), size, out); }
void (*XDlSym(sqlite3_vfs* v, void* h, const char* sym))(void) { return Root(v)->xDlSym(Root(v), h, sym); }
void XDlClose(sqlite3_vfs* v, void* h) { Root(v)->xDlClose(Root(v), h); }
int XRandomness(sqlite3_vfs* v, int n, char* out) { return Root(v)->xRandomness(Root(v), n, out); }
int XSleep(sqlite3_vfs* v, int us) { return Root(v)->xSleep(Root(v), us); }
int XCurrentTime(sqlite3_vfs* v, double* out) { return Root(v)->xCurrentTime(Root(v), out); }
int XGetLastError(sqlite3_vfs* v, int n, char* out) { return Root(v)->xGetLastError(Root(v), n, out); }
int XCurrentTimeInt64(sqlite3_vfs* v, sqlite3_int64* out) { return Root(v)->xCurrentTimeInt64(Root(v), out); }
int XSetSystemCall(sqlite3_vfs* v, const char* n, sqlite3_syscall_ptr p) {
  return Root(v)->xSetSystemCall(Root(v), n, p);
}
sqlite3_syscall_ptr XGetSystemCall(sqlite3_vfs* v, const char* n) { return Root(v)->xGetSystemCall(Root(v), n); }
const char* XNextSystemCall(sqlite3_vfs* v, const char* n) { return Root(v)->xNextSystemCall(Root(v), n); }

Layer* Register() {
  sqlite3_vfs* root = sqlite3_vfs_find(nullptr);
  if (root == nullptr || root->iVersion < 2) return nullptr;
  auto layer = std::make_unique<Layer>();
  layer->root = root;
  sqlite3_vfs& v = layer->vfs;
  v.iVersion = std::min(root->iVersion, 3);
  v.szOsFile = static_cast<int>(kRealOffset) + std::max(root->szOsFile, 0);
  v.mxPathname = root->mxPathname;
  v.zName = "tovrani-gather";
  v.pAppData = layer.get();
  v.xOpen = XOpen;
  v.xDelete = XDelete;
  v.xAccess = XAccess;
  v.xFullPathname = XFullPathname;
  v.xDlOpen = root->xDlOpen ? XDlOpen : nullptr;
  v.xDlError = root->xDlError ? XDlError : nullptr;
  v.xDlSym = root->xDlSym ? XDlSym : nullptr;
  v.xDlClose = root->xDlClose ? XDlClose : nullptr;
  v.xRandomness = XRandomness;
  v.xSleep = XSleep;
  v.xCurrentTime = XCurrentTime;
  v.xGetLastError = XGetLastError;
  v.xCurrentTimeInt64 = root->xCurrentTimeInt64 ? XCurrentTimeInt64 : nullptr;
  if (v.iVersion >= 3) {
    v.xSetSystemCall = root->xSetSystemCall ? XSetSystemCall : nullptr;
    v.xGetSystemCall = root->xGetSystemCall ? XGetSystemCall : nullptr;
    v.xNextSystemCall = root->xNextSystemCall ? XNextSystemCall : nullptr;
  }
  if (sqlite3_vfs_register(&v, 0) != SQLITE_OK) return nullptr;
  return layer.release();
}

}  // namespace

const char* GatheringVfs() {
  // Never unregistered or freed: connections may close during static teardown.
  static Layer* const layer = Register();
  return layer ? layer->vfs.zName : nullptr;
}

}  // namespace tovrani::base::sqlite::detail
