#include "ui/tk.h"

#include "ui/tk_native.h"

#include <tcl.h>
#include <tk.h>

#include <thread>
#include <unordered_map>

namespace talvenor::ui::tk {
namespace {

struct ObjRef {
  explicit ObjRef(Tcl_Obj* o) : obj(o) { Tcl_IncrRefCount(obj); }
  ~ObjRef() {
    if (obj) Tcl_DecrRefCount(obj);
  }
  ObjRef(ObjRef&& other) noexcept : obj(other.obj) { other.obj = nullptr; }
  ObjRef(const ObjRef&) = delete;
  ObjRef& operator=(const ObjRef&) = delete;
  ObjRef& operator=(ObjRef&&) = delete;
  Tcl_Obj* obj;
};

Tcl_Obj* make_obj(const Value& v) {
  if (!v.is_list()) return Tcl_NewStringObj(v.text().data(), static_cast<int>(v.text().size()));
  std::vector<Tcl_Obj*> items;
  items.reserve(v.items().size());
  for (const auto& item : v.items()) items.push_back(make_obj(item));
  return Tcl_NewListObj(static_cast<int>(items.size()), items.data());
}

void delete_slot(ClientData data, Tcl_Interp*) { delete static_cast<std::shared_ptr<void>*>(data); }

}  // namespace

struct Interp::Impl {
  Tcl_Interp* interp = nullptr;
  std::thread::id owner = std::this_thread::get_id();

  void check_thread() const {
    if (std::this_thread::get_id() != owner) {
      throw TclError("Tk interpreter called from a thread other than its own");
    }
  }

  // Short words (command names, options, window paths, distances) are made once per
  // interpreter and reused, so Tcl keeps their resolved command, option and pixel forms.
  // Each cached object holds one reference; the cache stops growing at its bound.
  static constexpr size_t kMaxWordLength = 32;
  static constexpr size_t kMaxWords = 1024;
  std::unordered_map<std::string, Tcl_Obj*> cache;

  Tcl_Obj* word(const Value& v) {
    if (v.is_list() || v.text().size() > kMaxWordLength) return make_obj(v);
    if (auto it = cache.find(v.text()); it != cache.end()) return it->second;
    Tcl_Obj* o = make_obj(v);
    if (cache.size() < kMaxWords) {
      Tcl_IncrRefCount(o);
      cache.emplace(v.text(), o);
    }
    return o;
  }

  void drop_cache() {
    for (auto& [text, obj] : cache) Tcl_DecrRefCount(obj);
    cache.clear();
  }

  // Runs the command and returns the result object with a reference held by the caller.
  ObjRef run(const std::vector<Value>& words) {
    check_thread();
    std::vector<Tcl_Obj*> objv;
    objv.reserve(words.size());
    // The call holds its own reference on every word until it returns.
    struct Release {
      std::vector<Tcl_Obj*>& objs;
      ~Release() {
        for (Tcl_Obj* o : objs) Tcl_DecrRefCount(o);
      }
    } release{objv};
    for (const auto& w : words) {
      Tcl_Obj* o = word(w);
      Tcl_IncrRefCount(o);
      objv.push_back(o);
    }
    const int rc = Tcl_EvalObjv(interp, static_cast<int>(objv.size()), objv.data(),
                                TCL_EVAL_GLOBAL);
    ObjRef result(Tcl_GetObjResult(interp));
    if (rc != TCL_OK) throw TclError(Tcl_GetString(result.obj));
    return result;
  }
};

Tcl_Interp* NativeAccess::interp(Interp& i) {
  i.impl_->check_thread();
  return i.impl_->interp;
}

Interp::Interp() : impl_(std::make_unique<Impl>()) {
  impl_->interp = Tcl_CreateInterp();
  if (Tcl_Init(impl_->interp) != TCL_OK || Tk_Init(impl_->interp) != TCL_OK) {
    const std::string why = Tcl_GetStringResult(impl_->interp);
    Tcl_DeleteInterp(impl_->interp);
    throw Unavailable(why);
  }
}

Interp::~Interp() {
  if (impl_ && impl_->interp) {
    Tcl_Obj* destroy = Tcl_NewStringObj("destroy", -1);
    Tcl_Obj* dot = Tcl_NewStringObj(".", -1);
    Tcl_Obj* objv[] = {destroy, dot};
    Tcl_IncrRefCount(destroy);
    Tcl_IncrRefCount(dot);
    Tcl_EvalObjv(impl_->interp, 2, objv, TCL_EVAL_GLOBAL);
    Tcl_DecrRefCount(destroy);
    Tcl_DecrRefCount(dot);
    impl_->drop_cache();
    Tcl_DeleteInterp(impl_->interp);
  }
}

std::string Interp::call(const std::vector<Value>& words) {
  auto r = impl_->run(words);
  return Tcl_GetString(r.obj);
}

int Interp::call_int(const std::vector<Value>& words) {
  auto r = impl_->run(words);
  int v = 0;
  if (Tcl_GetIntFromObj(impl_->interp, r.obj, &v) != TCL_OK) {
    throw TclError(Tcl_GetStringResult(impl_->interp));
  }
  return v;
}

double Interp::call_double(const std::vector<Value>& words) {
  auto r = impl_->run(words);
  double v = 0;
  if (Tcl_GetDoubleFromObj(impl_->interp, r.obj, &v) != TCL_OK) {
    throw TclError(Tcl_GetStringResult(impl_->interp));
  }
  return v;
}

bool Interp::call_bool(const std::vector<Value>& words) {
  auto r = impl_->run(words);
  int v = 0;
  if (Tcl_GetBooleanFromObj(impl_->interp, r.obj, &v) != TCL_OK) {
    throw TclError(Tcl_GetStringResult(impl_->interp));
  }
  return v != 0;
}

std::vector<std::string> Interp::call_list(const std::vector<Value>& words) {
  auto r = impl_->run(words);
  int n = 0;
  Tcl_Obj** items = nullptr;
  if (Tcl_ListObjGetElements(impl_->interp, r.obj, &n, &items) != TCL_OK) {
    throw TclError(Tcl_GetStringResult(impl_->interp));
  }
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.emplace_back(Tcl_GetString(items[i]));
  return out;
}

void Interp::update() { call({"update"}); }

void Interp::update_idletasks() { call({"update", "idletasks"}); }

void Interp::set_slot(const std::string& key, std::shared_ptr<void> value) {
  impl_->check_thread();
  // Tcl replaces an entry without calling its delete proc: the old holder is freed here.
  auto* old = static_cast<std::shared_ptr<void>*>(
      Tcl_GetAssocData(impl_->interp, key.c_str(), nullptr));
  Tcl_SetAssocData(impl_->interp, key.c_str(), delete_slot,
                   new std::shared_ptr<void>(std::move(value)));
  delete old;
}

std::shared_ptr<void> Interp::slot(const std::string& key) {
  impl_->check_thread();
  auto* p = static_cast<std::shared_ptr<void>*>(Tcl_GetAssocData(impl_->interp, key.c_str(), nullptr));
  return p ? *p : nullptr;
}

}  // namespace talvenor::ui::tk
