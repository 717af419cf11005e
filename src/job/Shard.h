// Shards: a share of an input tree that one run of several takes, so that N
// runs (on one machine or many) together treat every file exactly once.
// A file's shard depends on its path below the input folder alone, never on
// the machine, the order of the files or the other files.
#pragma once

#include <string>
#include <string_view>

// The largest number of shards a run may be one of.
inline constexpr int MaxShards = 10000;

// The shard (1 to `count`) of the file at `relativePath` below the input
// folder ('/'-separated, as the file system spells it): the first 8 bytes of
// SHA-256 of the path, read as a big-endian number, modulo `count`, plus 1.
int shardOf(std::string_view relativePath, int count);

// "-shard-K-of-N", which a shard's log and mapping file carry in their names.
std::string shardSuffix(int index, int count);

// `file` with the shard's suffix before the extension of its file name:
// "Obscurion.log" becomes "Obscurion-shard-3-of-7.log".
std::string shardFileName(const std::string& file, int index, int count);
