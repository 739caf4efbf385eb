// Object: the polymorphic root of every object a dynamic value can refer to.
//
// Plug-ins, connection objects, errors and function values all derive from
// rt::Object, so they can travel inside an rt::Any and be tested for small
// capability interfaces at run time with dynamic_cast:
//
//   auto obj = std::make_shared<rt::Func<int(int)>>([](int x) { return x + 1; });
//   if (auto f = std::dynamic_pointer_cast<rt::Func<int(int)>>(obj)) (*f)(1);
//
// Thread safety: the root holds no state; derived types state their own rules.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace rt {

class Object {
 public:
  virtual ~Object() = default;

  // Type name shown by "%T" and in diagnostics.
  virtual std::string TypeName() const;
  // Text form shown by "%v" and "%s"; defaults to the type name and address.
  virtual std::string String() const;
};

using ObjectPtr = std::shared_ptr<Object>;

// A function value: an Object wrapping a std::function of one exact shape, so
// the shape can be tested with dynamic_pointer_cast<Func<Sig>>.
template <class Sig>
class Func;

template <class R, class... A>
class Func<R(A...)> : public Object {
 public:
  using Fn = std::function<R(A...)>;
  explicit Func(Fn fn) : fn_(std::move(fn)) {}

  R operator()(A... args) const { return fn_(std::forward<A>(args)...); }
  const Fn& fn() const { return fn_; }
  std::string TypeName() const override { return "func"; }

 private:
  Fn fn_;
};

// Wraps a callable into a shared Func object of the given shape.
template <class Sig, class F>
std::shared_ptr<Func<Sig>> MakeFunc(F&& f) {
  return std::make_shared<Func<Sig>>(typename Func<Sig>::Fn(std::forward<F>(f)));
}

}  // namespace rt
