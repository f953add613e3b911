/*
 * Reads and rewrites a tree of block entries in which each parent holds its children's versions
 * and MACs. A read descends from the top ref in the root fields, checking each node against the
 * ref above it and caching it by level and index. A write goes bottom up, because a parent stores
 * the MAC that sealing its child has just produced. Pointers from Load point into the cache and
 * hold only until the next load or write.
 */
#include "sealvfs/db_tree.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "sealvfs/sealed_file.h"

namespace orvak::sealvfs::internal {
namespace {

// Counted in nodes of one 4096-byte page, so about 16 MiB.
constexpr size_t kCacheLimit = 4096;

// The level fills the top byte, so indices below 2^56 cannot collide between levels.
uint64_t Key(int level, int64_t index) {
  return static_cast<uint64_t>(level) << 56 | static_cast<uint64_t>(index);
}

int64_t Span(int levels) {
  int64_t s = 1;
  for (int i = 0; i < levels; ++i) s *= kFanout;
  return s;
}

// Its refs decode to version 0 too, so a descent through it reads nothing from the file.
const treeNode kZero{};

}  // namespace

// index / Span(k - level) is the ancestor at level k. With depth 2 and fanout 168, leaf 500 is
// reached from (2, 0) by child 2, (1, 2), then by child 164.
std::expected<const treeNode*, Error> dbTree::Load(fileKeys& keys, const rootFields& root,
                                                   int level, int64_t index) {
  const int d = root.depth;
  if (level > d || index / Span(d - level) != 0) return &kZero;
  nodeRef ref = root.top;
  for (int k = d;; --k) {
    auto n = get(keys, k, index / Span(k - level), ref);
    if (!n || k == level) return n;
    const int64_t child = (index / Span(k - 1 - level)) % kFanout;
    ref = DecodeRef((*n)->page.data() + kNodeEntriesAt + kRefSize * child);
  }
}

std::expected<blockEntry, Error> dbTree::Entry(fileKeys& keys, const rootFields& root, int64_t n) {
  auto leaf = Load(keys, root, 0, n / kGroupBlocks);
  if (!leaf) return std::unexpected(leaf.error());
  return DecodeEntry((*leaf)->page.data() + kNodeEntriesAt + kEntrySize * (n % kGroupBlocks));
}

std::expected<const treeNode*, Error> dbTree::get(fileKeys& keys, int level, int64_t index,
                                                  const nodeRef& ref) {
  if (ref.version == 0) return &kZero;
  auto it = nodes_.find(Key(level, index));
  // A cached node counts only under the version and MAC its parent names now; otherwise the file
  // is read and the node replaced.
  if (it != nodes_.end() && it->second->ref == ref) return it->second.get();
  auto n = std::make_unique<treeNode>();
  vfs::Result<size_t> r = file_.ReadAt(n->page, NodePage(level, index, ref.version) * kBlockSize);
  // End of file passes here so that a short page is reported below as failing authentication.
  if (r.err && r.err.kind() != Error::Kind::kEndOfFile) return std::unexpected(r.err);
  if (r.value != n->page.size() ||
      !keys.NodeIntact(n->page, ref, static_cast<uint8_t>(level), index)) {
    return std::unexpected(DataError("a node of the database's tree (level " +
                                     std::to_string(level) + ", " + std::to_string(index) +
                                     ") fails authentication"));
  }
  n->ref = ref;
  const treeNode* p = n.get();
  keep(level, index, std::move(n));
  return p;
}

void dbTree::keep(int level, int64_t index, std::unique_ptr<treeNode> n) {
  // Drops the whole cache before the insert, so the node just added stays valid for the caller.
  if (nodes_.size() >= kCacheLimit) nodes_.clear();
  nodes_[Key(level, index)] = std::move(n);
}

std::expected<nodeRef, Error> dbTree::put(fileKeys& keys, std::unique_ptr<treeNode> n, int level,
                                          int64_t index, uint64_t version) {
  // The MAC covers these fields, so they must be set before sealing.
  n->page[0] = level == 0 ? 1 : 2;
  n->page[1] = static_cast<uint8_t>(level);
  Put64(n->page.data() + 8, static_cast<uint64_t>(index));
  Put64(n->page.data() + 16, version);
  if (Error err = keys.SealNode(n->page)) return std::unexpected(err);
  n->ref.version = version;
  std::memcpy(n->ref.mac.data(), n->page.data() + kNodeMacAt, kTagSize);
  if (Error err = file_.WriteAt(n->page, NodePage(level, index, version) * kBlockSize)) {
    return std::unexpected(err);
  }
  const nodeRef ref = n->ref;
  // Reached only once the write succeeded: a failed one is neither cached nor staged.
  keep(level, index, std::move(n));
  staged_.insert(Key(level, index));
  return ref;
}

Error dbTree::Write(fileKeys& keys, const rootFields& root, const entryChanges& changes,
                    int64_t blocks, rootFields& f) {
  const int64_t groups = GroupsFor(blocks);
  const int depth = TreeDepth(groups);
  const int old_depth = root.depth;
  const bool shrank = blocks < BlocksFor(root.size);
  std::map<uint64_t, nodeRef> written;
  std::map<int64_t, bool> affected;  // indices at the level being built
  for (const auto& [g, list] : changes) affected[g] = true;
  // Rebuilt even without changes, to zero the entries past the new end.
  if (shrank && groups > 0) affected[groups - 1] = true;
  int64_t count = groups;  // nodes at the level being built
  for (int level = 0; level <= depth; ++level) {
    if (level > old_depth && groups > 0) affected[0] = true;
    std::map<int64_t, bool> parents;
    for (const auto& [index, unused] : affected) {
      if (index >= count) continue;
      auto n = std::make_unique<treeNode>();
      uint64_t version = 1;
      if (level <= old_depth) {
        auto cur = Load(keys, root, level, index);
        if (!cur) return cur.error();
        n->page = (*cur)->page;
        // The first write since Published takes the next version, and so the other copy; a staged
        // node overwrites itself. Version 6 becomes 7 once and then stays 7, provided root already
        // names the staged 7.
        version = (*cur)->ref.version + (staged_.contains(Key(level, index)) ? 0 : 1);
      }
      uint8_t* entries = n->page.data() + kNodeEntriesAt;
      if (level == 0) {
        if (auto it = changes.find(index); it != changes.end()) {
          for (const auto& [b, e] : it->second) {
            EncodeEntry(e, entries + kEntrySize * (b % kGroupBlocks));
          }
        }
        // With 250 blocks, leaf 2 keeps 250 - 224 = 26 entries and the other 86 are zeroed.
        const int64_t live = std::min<int64_t>(kGroupBlocks, blocks - index * kGroupBlocks);
        std::memset(entries + kEntrySize * live, 0, kEntrySize * (kGroupBlocks - live));
      } else {
        // Live nodes one level down, rounded up. Refs past them are cleared; a child not written
        // in this pass keeps the ref in the copied page.
        const int64_t below = (groups + Span(level - 1) - 1) / Span(level - 1);
        for (int64_t c = 0; c < kFanout; ++c) {
          const int64_t child = index * kFanout + c;
          if (child >= below) {
            std::memset(entries + kRefSize * c, 0, kRefSize);
          } else if (auto it = written.find(Key(level - 1, child)); it != written.end()) {
            EncodeRef(it->second, entries + kRefSize * c);
          } else if (level - 1 == old_depth && child == 0) {
            EncodeRef(root.top, entries);  // the old top under a new level
          }
        }
      }
      auto ref = put(keys, std::move(n), level, index, version);
      if (!ref) return ref.error();
      parents[index / kFanout] = true;
      written[Key(level, index)] = *ref;
    }
    // Needs count before it shrinks below: the last parent must drop its refs to nodes cut off.
    if (shrank) parents[(count - 1) / kFanout] = true;
    affected = std::move(parents);
    count = (count + kFanout - 1) / kFanout;
  }
  f.depth = depth;
  f.top = {};
  if (groups == 0) return {};
  if (auto it = written.find(Key(depth, 0)); it != written.end()) {
    f.top = it->second;
    return {};
  }
  // No node was rewritten, so the old top stands. f is already changed here, so root must be a
  // separate object.
  auto top = Load(keys, root, depth, 0);
  if (!top) return top.error();
  f.top = (*top)->ref;
  return {};
}

Error dbTree::Bump(fileKeys& keys, const rootFields& root, rootFields& f) {
  if (f.top.version == 0 || staged_.contains(Key(f.depth, 0))) return {};
  auto top = Load(keys, root, f.depth, 0);
  if (!top) return top.error();
  // Seals a copy, as put takes ownership and alters the page; the children's refs stay the same.
  auto ref = put(keys, std::make_unique<treeNode>(**top), f.depth, 0, (*top)->ref.version + 1);
  if (!ref) return ref.error();
  f.top = *ref;
  return {};
}

}  // namespace orvak::sealvfs::internal
