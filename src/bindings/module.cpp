// The Python module pyvarnel: the class quor and the function roots.
//
// Every binding converts its arguments, calls one operation of the core and
// converts the result; the numerical code lives in src/model and src/roots.
// The module declares no GIL-free operation (nanobind without its
// free-threading option), so a free-threaded interpreter turns the GIL on
// when it imports it, and every call runs holding that lock.
#include "model/quor.hpp"
#include "roots/roots.hpp"

#include <nanobind/eigen/dense.h>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/complex.h>
#include <nanobind/stl/vector.h>

#include <string>

namespace nb = nanobind;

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
std::vector<std::complex<double>> roots(const quor::quor& system, double r)
{
    quor::RootsReport report;
    std::vector<std::complex<double>> result = quor::roots(system, r, report);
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
        .def(nb::init<std::vector<Eigen::MatrixXd>, std::vector<double>>(), "hA")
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
