#pragma once
// Calls on an object whose __init__ never ran (made with `cls.__new__(cls)`,
// by copy or pickle protocols, or left behind by a failed __init__). pybind11
// allocates such an object's C++ value lazily on first use, so that __init__
// can construct into it, and would hand a method a reference to storage no
// constructor has touched. The caster of every layer and table class checks
// first that the object's holder exists, which is so exactly when a
// constructor has succeeded, and raises TypeError otherwise. Each binding
// source specialises pybind11's caster for its classes with this one.
#include <string>

#include "bindings/pybind.h"

namespace orvo::bindings {

template <class Bound>
class constructed_caster : public pybind11::detail::type_caster_base<Bound> {
 public:
  bool load(pybind11::handle src, bool convert) {
    namespace detail = pybind11::detail;
    const detail::type_info* info = detail::get_type_info(typeid(Bound));
    if (info != nullptr && PyObject_TypeCheck(src.ptr(), info->type)) {
      auto* inst = reinterpret_cast<detail::instance*>(src.ptr());
      if (!inst->get_value_and_holder(info).holder_constructed())
        throw pybind11::type_error(std::string(Py_TYPE(src.ptr())->tp_name) +
                                   " object is not initialised: its __init__ has not completed");
    }
    return detail::type_caster_base<Bound>::load(src, convert);
  }
};

}  // namespace orvo::bindings
