// The Python module pyvarnel: the class quor and the function roots.
//
// Every binding converts its arguments, calls one operation of the core and
// converts the result; the numerical code lives in src/model and src/roots.
// The module declares no GIL-free operation (nanobind without its
// free-threading option), so a free-threaded interpreter turns the GIL on
// when it imports it, and every call runs holding that lock.
//
// Real numbers cross the boundary through nanobind's float conversion, except
// that a complex number is refused (TypeError) instead of being cut down to its
// real part: NumPy's complex scalars convert to float with only a
// ComplexWarning, which would turn a complex delay or bound silently into
// another system.  Complex matrices are refused by nanobind's array import
// itself.
#include "model/quor.hpp"
#include "roots/roots.hpp"

#include <nanobind/eigen/dense.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/complex.h>
#include <nanobind/stl/vector.h>

#include <string>
#include <utility>

namespace nb = nanobind;

namespace {

// A double read from Python, and a sequence of them, that are never complex.
struct RealNumber {
    double value = 0.0;
};
struct RealNumbers {
    std::vector<double> values;
};

// True for a Python complex (NumPy's complex128 scalars derive from it) and
// for anything whose NumPy dtype is complex (the other complex scalars, and
// complex arrays).  Floats and ints take the first test; an object whose
// dtype cannot be read is left to the float conversion.
bool is_complex_number(nb::handle o) noexcept
{
    PyObject* p = o.ptr();
    if (PyFloat_CheckExact(p) || PyLong_CheckExact(p)) return false;
    if (PyComplex_Check(p)) return true;
    PyObject* dtype = PyObject_GetAttrString(p, "dtype");
    if (!dtype) {
        PyErr_Clear();
        return false;
    }
    PyObject* kind = PyObject_GetAttrString(dtype, "kind");
    Py_DECREF(dtype);
    if (!kind) {
        PyErr_Clear();
        return false;
    }
    const bool complex_kind = PyUnicode_Check(kind) && PyUnicode_CompareWithASCIIString(kind, "c") == 0;
    Py_DECREF(kind);
    return complex_kind;
}

}  // namespace

namespace nanobind::detail {

// Reads like make_caster<double>, with the same signature text.
template <>
struct type_caster<RealNumber> {
    NB_TYPE_CASTER(RealNumber, make_caster<double>::Name)

    bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept
    {
        if (is_complex_number(src)) return false;
        make_caster<double> number;
        if (!number.from_python(src, flags, cleanup)) return false;
        value.value = number.value;
        return true;
    }
};

// Reads like make_caster<std::vector<double>> (list_caster), with the same
// signature text; refuses a complex array as a whole and any complex element.
template <>
struct type_caster<RealNumbers> {
    NB_TYPE_CASTER(RealNumbers, make_caster<std::vector<double>>::Name)

    bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept
    {
        if (is_complex_number(src)) return false;
        size_t size = 0;
        PyObject* temp = nullptr;
        PyObject** items = seq_get(src.ptr(), &size, &temp);
        bool success = items != nullptr;
        value.values.clear();
        if (success) value.values.reserve(size);
        make_caster<RealNumber> number;
        const uint8_t item_flags = flags_for_local_caster<double>(flags);
        for (size_t i = 0; success && i < size; ++i) {
            if (!number.from_python(items[i], item_flags, cleanup))
                success = false;
            else
                value.values.push_back(number.value.value);
        }
        Py_XDECREF(temp);
        return success;
    }
};

}  // namespace nanobind::detail

namespace {

using DelayArray = nb::ndarray<nb::numpy, double>;

// A writable view of the first mA stored delays, without owner: the
// reference_internal policy makes the quor object its owner.
DelayArray hA(quor::quor& system)
{
    const std::size_t mA = system.mA();
    if (system.delays.size() < mA) quor::throw_invalid_subscript();
    const std::size_t shape[1] = {mA};
    return DelayArray(system.delays.data(), 1, shape, nb::handle());
}

// roots, and a RuntimeWarning when the degree the system needs was cut to
// the cap: roots far from the origin may then be missing.
std::vector<std::complex<double>> roots(const quor::quor& system, RealNumber r)
{
    quor::RootsReport report;
    std::vector<std::complex<double>> result = quor::roots(system, r.value, report);
    if (report.capped) {
        const std::string message = "the selected discretisation degree " + std::to_string(report.selected_degree) +
                                    " exceeded the cap of " + std::to_string(quor::degree_cap) +
                                    ", so roots far from the origin may be missing";
        if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) throw nb::python_error();
    }
    return result;
}

}  // namespace

NB_MODULE(pyvarnel, m)
{
    m.doc() = "varnel python bindings";

    nb::class_<quor::quor>(m, "quor")
        // The constructor of quor::quor, as nb::init would bind it, with the
        // delays read through RealNumbers.
        .def(
            "__init__",
            [](quor::quor* self, std::vector<Eigen::MatrixXd> matrices, RealNumbers delays) {
                new (self) quor::quor(std::move(matrices), std::move(delays.values));
            },
            "hA")
        .def_prop_ro("mA", &quor::quor::mA)
        .def_prop_ro("n", &quor::quor::n)
        // The matrix is returned as a mutable reference so that nanobind
        // hands out a writable view; the stored matrix belongs to the
        // (non-const) Python object, so writing through it is legitimate.
        .def(
            "A",
            [](quor::quor& system, std::size_t k) -> Eigen::MatrixXd& {
                return const_cast<Eigen::MatrixXd&>(system.A(k));
            },
            nb::rv_policy::reference_internal)
        .def("hA", &hA, nb::rv_policy::reference_internal);

    m.def("roots", &roots);
}
