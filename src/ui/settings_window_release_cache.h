// A release list the window already holds, answered as a listing would answer it.
#pragma once

#include <string>
#include <utility>

#include "ui/settings_window.h"

namespace talvenor::ui {

// Calls done(true, {"releases": list}) with the list held at cache[key], lent to the answer
// rather than copied (the answer stores it again), and puts it back unless `done` stored
// another list there meanwhile, also when `done` throws.
template <class Done>
void answer_from_release_cache(LinkJson& cache, const std::string& key, Done&& done) {
  LinkJson wrapped = LinkJson::object();
  wrapped["releases"] = std::move(cache[key]);
  CallValue answer = std::move(wrapped);
  const auto put_back = [&] {
    LinkJson& now = cache[key];
    if (now.is_null()) now = std::move(std::get<LinkJson>(answer)["releases"]);
  };
  try {
    done(true, answer);
  } catch (...) {
    put_back();
    throw;
  }
  put_back();
}

}  // namespace talvenor::ui
