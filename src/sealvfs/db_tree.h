// dbTree: the tree of a sealed database's entries (format.cc, The tree) as
// one connection sees it: the nodes it verified, trusted again only while
// the node above (or R) names the same version with the same MAC, so that a
// new R makes the path to each block be verified again where it changed;
// and the writing of changed nodes, bottom up, into the copies R does not
// name (over those of an earlier flush that R does not name yet).
#ifndef ORVAK_SRC_SEALVFS_DB_TREE_H_
#define ORVAK_SRC_SEALVFS_DB_TREE_H_

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvak/error.h"
#include "orvak/vfs/vfs.h"
#include "sealvfs/format.h"
#include "sealvfs/slots.h"

namespace orvak::sealvfs::internal {

// One node page, as its parent (or R) names it.
struct treeNode {
  nodeRef ref;
  std::array<uint8_t, kBlockSize> page{};
};

// New entries by group: (block, entry) pairs.
using entryChanges = std::map<int64_t, std::vector<std::pair<int64_t, blockEntry>>>;

class dbTree {
 public:
  explicit dbTree(vfs::File& file) : file_(file) {}

  // Forgets the nodes verified (what R names is to be read again).
  void Clear() { nodes_.clear(); }
  // Forgets the nodes written since R was last written, too.
  void Forget() {
    nodes_.clear();
    staged_.clear();
  }

  // Node (level, index) of the tree root names, verified under keys: a node
  // past the tree, or never written, reads as zeros.
  std::expected<const treeNode*, Error> Load(fileKeys& keys, const rootFields& root, int level,
                                             int64_t index);
  // Block n's entry in the tree root names.
  std::expected<blockEntry, Error> Entry(fileKeys& keys, const rootFields& root, int64_t n);

  // Writes the nodes that change, going from the tree root names to one of
  // blocks blocks with changes: the changed leaves, the last node of each
  // level when the file shrank, the nodes of new levels. f gets the depth and
  // top.
  Error Write(fileKeys& keys, const rootFields& root, const entryChanges& changes, int64_t blocks,
              rootFields& f);
  // Writes f's top node again under the next version, and names it in f,
  // unless it was written since R was last written (Published).
  Error Bump(fileKeys& keys, const rootFields& root, rootFields& f);
  // R names the nodes written so far: the next write of a node goes into
  // its other copy. Until then, a node written again goes over its copy
  // of the last write, so that the copies the last R names stay whole
  // however many flushes come before the next R.
  void Published() { staged_.clear(); }

 private:
  std::expected<const treeNode*, Error> get(fileKeys& keys, int level, int64_t index,
                                            const nodeRef& ref);
  // Seals page as node (level, index) of version version, writes it and
  // keeps it.
  std::expected<nodeRef, Error> put(fileKeys& keys, std::unique_ptr<treeNode> n, int level,
                                    int64_t index, uint64_t version);
  void keep(int level, int64_t index, std::unique_ptr<treeNode> n);

  vfs::File& file_;
  std::unordered_map<uint64_t, std::unique_ptr<treeNode>> nodes_;  // verified
  std::unordered_set<uint64_t> staged_;  // nodes written since R was last written
};

}  // namespace orvak::sealvfs::internal

#endif  // ORVAK_SRC_SEALVFS_DB_TREE_H_
