#pragma once
// The data directory's databases, trace log and working folders, created when missing
// and reported in a manifest.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tovrani::system::storage {

// The error of Bootstrap("").
extern const base::Error kInvalidArgument;  // "invalid argument"

struct DBStatus {
  std::string ID;
  std::string Label;
  std::string Path;
  std::string Kind = "sqlite";
  bool Ready = false;
  // Table names sorted, SQLite's own left out; nullopt (JSON null) when not ready or unreadable.
  std::optional<std::vector<std::string>> Tables;
  std::string Error;  // first error; left out of the JSON when empty
};

struct FileStatus {
  std::string ID;
  std::string Label;
  std::string Path;
  std::string Kind;  // "jsonl" or "dir"
  bool Ready = false;
  std::string Error;
};

struct Manifest {
  std::string DataDir;
  std::vector<DBStatus> DBs;      // sessions, brain, models
  std::vector<FileStatus> Files;  // vezi_traces, logs, models
};

// JSON with keys in the record's order: {"dataDir":…,"dbs":[…],"files":[…]}.
std::string ToJSON(const DBStatus& s);
std::string ToJSON(const FileStatus& s);
std::string ToJSON(const Manifest& m);

// Makes sure the data directory holds sessions.db, brain.db, models.db with their tables,
// vezi_traces.jsonl and the folders logs and models. Fails only for an empty directory
// name (kInvalidArgument) or a directory that cannot be created; failures of single
// databases or files are in their statuses. Idempotent; safe to run concurrently.
base::Result<Manifest> Bootstrap(const std::filesystem::path& data_dir);

}  // namespace tovrani::system::storage
