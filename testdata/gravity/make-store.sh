#!/bin/sh
# make-store.sh ROOT: a catalog root for the Antigravity catalog tests. The summaries store is
# made (or extended) with sqlite3 from the SQL on standard input, after the table exists; it is
# kept in WAL mode with its write-ahead file left in place, as the app leaves it.
set -eu
root=$1
mkdir -p "$root/antigravity/annotations" "$root/config/projects"
db="$root/antigravity/conversation_summaries.db"
{
  printf '%s\n' "PRAGMA journal_mode=WAL;" ".filectrl persist_wal 1" \
    "CREATE TABLE IF NOT EXISTS conversation_summaries (conversation_id TEXT, title TEXT, preview TEXT," \
    "  project_id TEXT, status TEXT, last_modified_time TEXT, source TEXT, parent_conversation_id TEXT," \
    "  nesting_depth INTEGER DEFAULT 0, killed INTEGER);"
  cat
} | sqlite3 -batch "$db" >/dev/null
