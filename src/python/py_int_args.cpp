/*
 * Converts through a signed 64-bit read whose overflow sign separates ints too low, which raise,
 * from ints too high, which are clamped.
 */
#include "python/py_int_args.h"

#include <string>

namespace fennimar {

uint64_t int_arg(py::handle obj, const char* name, int64_t least, uint64_t most) {
    if (!PyLong_Check(obj.ptr()) || PyBool_Check(obj.ptr()))
        throw py::type_error(std::string(name) + " must be an int, not " + Py_TYPE(obj.ptr())->tp_name);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow < 0 || (overflow == 0 && v < least))
        throw py::value_error(std::string(name) + " must be >= " + std::to_string(least) + ", got " +
                              py::repr(obj).cast<std::string>());
    // Ints beyond the signed 64-bit range end here too: for `threads`, 2**70 sets overflow to 1
    // and gives 4294967295.
    if (overflow > 0 || static_cast<uint64_t>(v) > most) return most;
    return static_cast<uint64_t>(v);
}

}  // namespace fennimar
