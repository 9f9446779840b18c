#pragma once
// Python instances that own one C++ value, and the one-time class objects.
#include <atomic>
#include <new>
#include <utility>

#include "gravelwick_py/args.hpp"
#include "gravelwick_py/common.hpp"

namespace gravelwick_py {

// Layout of an instance: the object header, the shared-borrow counter and the
// owned value (moved in at creation, dropped with the instance).
template <class Value>
struct Instance {
  PyObject_HEAD
  std::atomic<std::size_t> borrows;
  Value value;
};

template <class Value>
void instance_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* instance = reinterpret_cast<Instance<Value>*>(self);
  instance->value.~Value();
  instance->borrows.~atomic();
  type->tp_free(self);
  Py_DECREF(type);  // heap types: instances keep their class alive
}

// Allocates an instance of `type` through the base object allocation and
// moves `value` into it. On failure the value is dropped and the allocation
// error is raised.
template <class Value>
Ref create_instance(PyTypeObject* type, Value&& value) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) throw_python_error();
  auto* instance = reinterpret_cast<Instance<Value>*>(object);
  new (&instance->borrows) std::atomic<std::size_t>(0);
  new (&instance->value) Value(std::move(value));
  return Ref(object);
}

// A shared borrow of an instance for the duration of one call.
template <class Value>
class Borrowed {
 public:
  explicit Borrowed(Instance<Value>* instance) noexcept : instance_(instance) {
    instance_->borrows.fetch_add(1, std::memory_order_acquire);
  }
  ~Borrowed() { instance_->borrows.fetch_sub(1, std::memory_order_release); }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;

  const Value& operator*() const noexcept { return instance_->value; }
  const Value* operator->() const noexcept { return &instance_->value; }

 private:
  Instance<Value>* instance_;
};

// A shared borrow that also owns a strong reference to the instance, so the
// value outlives every other reference for as long as the borrow is kept; it
// is what a call hands to work done without the interpreter lock. It must be
// dropped with the lock held (the reference is released then).
template <class Value>
class Shared {
 public:
  explicit Shared(Instance<Value>* instance) noexcept : object_(Ref::borrow(reinterpret_cast<PyObject*>(instance))) {
    instance->borrows.fetch_add(1, std::memory_order_acquire);
  }
  Shared(Shared&&) noexcept = default;
  Shared& operator=(Shared&&) = delete;
  ~Shared() noexcept(false) {
    if (object_) instance()->borrows.fetch_sub(1, std::memory_order_release);
  }

  const Value& operator*() const noexcept { return instance()->value; }
  const Value* operator->() const noexcept { return &instance()->value; }

 private:
  Instance<Value>* instance() const noexcept { return reinterpret_cast<Instance<Value>*>(object_.get()); }

  Ref object_;
};

// `object` as an instance of `type` (exact type or subtype), or TypeError
// saying it cannot be converted to the class.
template <class Value>
Instance<Value>* instance_of(PyObject* object, PyTypeObject* type, const char* class_name) {
  if (!PyObject_TypeCheck(object, type)) raise_conversion_error(object, class_name);
  return reinterpret_cast<Instance<Value>*>(object);
}

// Whether `object` is an instance of `type`.
inline bool is_instance(PyObject* object, PyTypeObject* type) { return PyObject_TypeCheck(object, type) != 0; }

// Builds a heap class object with base object, no module (so its type name is
// "builtins.<name>"), no instance dict, no weak references and not usable as
// a base. Raises an exception naming the class when the type cannot be built.
PyTypeObject* build_class(const char* qualified_name, int basicsize, PyType_Slot* slots, unsigned flags);

}  // namespace gravelwick_py
