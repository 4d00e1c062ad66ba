/*
 * Counts the restores and deletions under way for each archive and refuses one kind while the
 * other is counted; a granted Hold gives its count back when destroyed, so the ArchiveUses must
 * outlive it.
 */
#include "app/archive_uses.hpp"

#include <fmt/format.h>

namespace mavol::app {

ArchiveUses::Hold::~Hold() {
  if (owner_) owner_->release(what_, id_, use_, serverId_);
}

std::string ArchiveUses::Hold::refusal() const {
  if (use_ == Use::Restore) return fmt::format("a restore from this {} is under way", what_);
  return fmt::format("this {} is being deleted", what_);
}

ArchiveUses::Hold ArchiveUses::take(std::string_view what, int64_t id, Use use, int64_t serverId) {
  std::lock_guard lock(mu_);
  // A new archive starts at 0, 0, which refuses nothing, so a refusal leaves no empty entry
  // behind.
  auto& [restores, deletions] = uses_[{std::string(what), id}];
  // With restores at 1, a deletion gets a Hold without owner, whose destructor releases nothing,
  // carrying Use::Restore for refusal() to name.
  if (use == Use::Restore ? deletions > 0 : restores > 0)
    return Hold(nullptr, std::string(what), id, use == Use::Restore ? Use::Delete : Use::Restore, 0);
  ++(use == Use::Restore ? restores : deletions);
  if (use == Use::Restore && serverId != 0) restoring_[serverId] = {std::string(what), id};
  return Hold(this, std::string(what), id, use, serverId);
}

std::optional<std::pair<std::string, int64_t>> ArchiveUses::restoring(int64_t serverId) {
  std::lock_guard lock(mu_);
  auto it = restoring_.find(serverId);
  if (it == restoring_.end()) return std::nullopt;
  // Copied out before the lock goes.
  return it->second;
}

void ArchiveUses::release(const std::string& what, int64_t id, Use use, int64_t serverId) {
  std::lock_guard lock(mu_);
  if (use == Use::Restore && serverId != 0) restoring_.erase(serverId);
  auto it = uses_.find({what, id});
  if (it == uses_.end()) return;
  auto& [restores, deletions] = it->second;
  --(use == Use::Restore ? restores : deletions);
  if (restores == 0 && deletions == 0) uses_.erase(it);
}

}  // namespace mavol::app
