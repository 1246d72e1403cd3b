#include "platform/process_stats_fake.h"

#include <algorithm>
#include <cerrno>

namespace talvenor::platform {

const FakeProcessStats::Process* FakeProcessStats::find(int pid) const {
  for (const Process& p : list_) {
    if (p.entry.pid == pid) return &p;
  }
  return nullptr;
}

void FakeProcessStats::put(const Process& p) {
  std::lock_guard lock(mu_);
  for (Process& existing : list_) {
    if (existing.entry.pid == p.entry.pid) {
      existing = p;
      return;
    }
  }
  list_.push_back(p);
}

void FakeProcessStats::remove(int pid) {
  std::lock_guard lock(mu_);
  std::erase_if(list_, [&](const Process& p) { return p.entry.pid == pid; });
}

void FakeProcessStats::set_available(bool available) {
  std::lock_guard lock(mu_);
  available_ = available;
}

void FakeProcessStats::fail_listing(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  listing_error_ = std::move(text);
}

std::vector<int> FakeProcessStats::queried() const {
  std::lock_guard lock(mu_);
  return queried_;
}

bool FakeProcessStats::available() {
  std::lock_guard lock(mu_);
  return available_;
}

std::vector<ProcessEntry> FakeProcessStats::list(const std::function<bool(std::string_view)>& wanted) {
  std::lock_guard lock(mu_);
  if (listing_error_) throw ProcessError(*listing_error_, EIO);
  std::vector<ProcessEntry> out;
  for (const Process& p : list_) {
    if (p.entry.image && wanted(*p.entry.image)) {
      out.push_back(p.entry);
    } else {
      ProcessEntry named;
      named.pid = p.entry.pid;
      named.image = p.entry.image;
      out.push_back(named);
    }
  }
  return out;
}

ProcessMemory FakeProcessStats::memory(int pid) {
  std::lock_guard lock(mu_);
  queried_.push_back(pid);
  const Process* p = find(pid);
  if (p == nullptr || !p->memory) throw ProcessError("no memory figures for process " + std::to_string(pid), ESRCH);
  return *p->memory;
}

double FakeProcessStats::created_unix_s(int pid) {
  std::lock_guard lock(mu_);
  queried_.push_back(pid);
  const Process* p = find(pid);
  if (p == nullptr || !p->created) throw ProcessError("no start time for process " + std::to_string(pid), ESRCH);
  return *p->created;
}

std::optional<std::uint32_t> FakeProcessStats::session_of(int pid) {
  std::lock_guard lock(mu_);
  const Process* p = find(pid);
  return p ? p->session : std::nullopt;
}

std::optional<std::vector<std::uint8_t>> FakeProcessStats::gdi_table(int pid, std::size_t bytes) {
  std::lock_guard lock(mu_);
  const Process* p = find(pid);
  if (p == nullptr || !p->gdi) return std::nullopt;
  std::vector<std::uint8_t> table = *p->gdi;
  if (table.size() > bytes) table.resize(bytes);
  return table;
}

void FakeDescriptorCensus::set(std::vector<DescriptorEntry> entries) {
  std::lock_guard lock(mu_);
  entries_ = std::move(entries);
}

void FakeDescriptorCensus::fail(bool fail) {
  std::lock_guard lock(mu_);
  fail_ = fail;
}

std::vector<DescriptorEntry> FakeDescriptorCensus::own_descriptors() {
  std::lock_guard lock(mu_);
  if (fail_) throw ProcessError("cannot list /proc/self/fd: Permission denied", 13);
  return entries_;
}

}  // namespace talvenor::platform
