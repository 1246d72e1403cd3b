#include "platform/registry_watch.h"

#include <exception>

namespace talvenor::platform {

namespace {

void append_field(std::string& out, std::string_view s) {
  out += std::to_string(s.size());
  out += ':';
  out += s;
}

void append_key(Registry& hive, RootKey root, const std::string& path, std::string& out, int depth) {
  out += 'K';
  append_field(out, registry_fold(path));
  for (const NamedValue& v : hive.values(root, path)) {
    out += 'V';
    append_field(out, v.name);
    out += std::to_string(v.value.type);
    append_field(out, v.value.data);
  }
  // Windows keys nest at most 512 deep; a deeper hive is cut rather than recursed without end.
  if (depth >= 512) return;
  for (const std::string& sub : hive.subkeys(root, path)) {
    append_key(hive, root, path + "\\" + sub, out, depth + 1);
  }
}

}  // namespace

RegistryKeyWatch::RegistryKeyWatch(std::shared_ptr<Registry> hive, RootKey root, std::string path,
                                   std::chrono::milliseconds poll)
    : hive_(std::move(hive)), root_(root), path_(std::move(path)), poll_(poll) {}

std::string RegistryKeyWatch::subtree_state() {
  std::string out;
  try {
    append_key(*hive_, root_, path_, out, 0);
  } catch (const RegistryNotFound&) {
    out.clear();  // absent (or deleted while being read)
  }
  return out;
}

void RegistryKeyWatch::arm() {
  token_ = hive_->change_token();
  armed_ = subtree_state();
}

bool RegistryKeyWatch::moved() { return hive_->changed_since(token_); }

RegistryKeyWatch::Result RegistryKeyWatch::wait() {
  for (;;) {
    {
      std::unique_lock lk(mu_);
      if (cv_.wait_for(lk, poll_, [this] { return stopped_; })) return Result::Stopped;
    }
    try {
      if (!hive_->changed_since(token_)) continue;
      RegistryChangeToken token = hive_->change_token();
      std::string now = subtree_state();
      token_ = token;
      if (now != armed_) {
        armed_ = std::move(now);
        return Result::Changed;
      }
    } catch (const std::exception&) {
      // The hive was busy or unreadable this time: ask again at the next poll.
    }
  }
}

void RegistryKeyWatch::stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

}  // namespace talvenor::platform
