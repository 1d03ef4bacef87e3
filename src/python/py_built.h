#pragma once
// Type.__new__(Type) makes an instance of a bound class whose __init__ never
// ran. The binding layer would hand its members an object in raw, unbuilt
// memory, so members take self as a plain object and reach the C++ object
// through built_instance, which raises a TypeError instead.

#include <pybind11/pybind11.h>

#include <string>
#include <typeinfo>

namespace fennimar {

namespace py = pybind11;

// type_name: the Python name ("fennimar.Tokenizer"); remedy: how to get a
// working instance, for the message.
template <class T>
T& built_instance(py::handle self, const char* type_name, const char* remedy) {
    if (!py::isinstance<T>(self))
        throw py::type_error(std::string("expected a ") + type_name + ", not " + Py_TYPE(self.ptr())->tp_name);
    auto* instance = reinterpret_cast<py::detail::instance*>(self.ptr());
    py::detail::value_and_holder v_h = instance->get_value_and_holder(py::detail::get_type_info(typeid(T)));
    if (!v_h.holder_constructed())
        throw py::type_error(std::string(type_name) + " object is not initialized (its __init__ never ran); " +
                             remedy);
    return *v_h.value_ptr<T>();
}

}  // namespace fennimar
