#include "shell/event_queue.hpp"

#include <algorithm>
#include <utility>

namespace mavol::shell {

namespace {

std::string eventText(std::string_view name, const Json& payload) {
  return "[" + dumpJson(Json(std::string(name))) + "," + dumpJson(payload) + "]";
}

}  // namespace

bool EventQueue::push(std::string_view name, const Json& payload) {
  Item item{eventText(name, payload), Kind::Other, 0};
  if (name == kConsoleEvent) {
    item.kind = Kind::Console;
    if (auto it = payload.find("serverId"); payload.is_object() && it != payload.end() &&
                                            it->is_number_integer())
      item.serverId = it->get<int64_t>();
  }
  std::lock_guard lock(mu_);
  bytes_ += item.text.size();
  if (item.kind == Kind::Console) consoleBytes_[item.serverId] += item.text.size();
  items_.push_back(std::move(item));
  makeRoomLocked();
  return startSendLocked();
}

// Drops all waiting lines of the server with the most of them, then of the next, until the rest
// fits; the notice of each goes where its newest line was, so the page reloads that console after
// everything it missed was emitted.
void EventQueue::makeRoomLocked() {
  while (bytes_ > limits_.maxBytes && !consoleBytes_.empty()) {
    const int64_t flooder =
        std::max_element(consoleBytes_.begin(), consoleBytes_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; })
            ->first;
    bytes_ -= consoleBytes_[flooder];
    consoleBytes_.erase(flooder);
    std::erase_if(items_, [&](const Item& i) {
      return i.kind == Kind::Console && i.serverId == flooder;
    });
    // One notice is enough: the page reloads after taking it, so later lines are covered too.
    if (skipQueued_.insert(flooder).second) {
      Item notice{eventText(kConsoleSkippedEvent, Json{{"serverId", flooder}}), Kind::Skipped,
                  flooder};
      bytes_ += notice.text.size();
      items_.push_back(std::move(notice));
    }
  }
}

bool EventQueue::startSendLocked() {
  if (busy_ || !pageReady_ || items_.empty()) return false;
  busy_ = true;
  return true;
}

bool EventQueue::pageReady() {
  std::lock_guard lock(mu_);
  pageReady_ = true;
  return startSendLocked();
}

std::optional<std::string> EventQueue::take() {
  std::lock_guard lock(mu_);
  if (items_.empty()) {
    busy_ = false;
    return std::nullopt;
  }
  // As many as fit under the batch cap, and at least one.
  size_t size = 2, count = 0;
  for (const Item& item : items_) {
    if (count > 0 && size + item.text.size() + 1 > limits_.maxBatchBytes) break;
    size += item.text.size() + 1;
    ++count;
  }
  std::string batch;
  batch.reserve(size);
  batch += '[';
  for (; count > 0; --count) {
    Item& item = items_.front();
    if (batch.size() > 1) batch += ',';
    batch += item.text;
    bytes_ -= item.text.size();
    if (item.kind == Kind::Console) {
      auto it = consoleBytes_.find(item.serverId);
      if ((it->second -= item.text.size()) == 0) consoleBytes_.erase(it);
    } else if (item.kind == Kind::Skipped) {
      skipQueued_.erase(item.serverId);
    }
    items_.pop_front();
  }
  batch += ']';
  busy_ = true;
  return batch;
}

bool EventQueue::taken() {
  std::lock_guard lock(mu_);
  busy_ = false;
  return startSendLocked();
}

size_t EventQueue::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace mavol::shell
