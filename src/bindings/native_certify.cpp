// Certification for varnel: bindings of src/certify.
//
// The class Characteristic (the grouped system, read from a pyvarnel.quor,
// whose C++ type this module shares with pyvarnel), its batched evaluations,
// and three drivers: arg_changes, count_right_of and verify.  Arrays come in
// as one-dimensional complex NumPy arrays (nanobind converts other dtypes)
// and go out as new NumPy arrays.  Failures that varnel reports in its own
// words (limits, a failed count) are returned as status codes; the messages
// are written in Python.
#include "bindings/native_parts.hpp"

#include "certify/characteristic.hpp"
#include "certify/count.hpp"
#include "certify/phase.hpp"
#include "certify/refine.hpp"
#include "certify/search.hpp"
#include "certify/walk.hpp"
#include "model/quor.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <optional>
#include <vector>

namespace nb = nanobind;

namespace {

using cd = std::complex<double>;
using ComplexIn = nb::ndarray<const cd, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using ComplexMatrixIn = nb::ndarray<const cd, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// A new NumPy array that owns the vector's storage.
template <class T>
nb::ndarray<nb::numpy, T> to_numpy(std::vector<T>&& values, std::size_t cols = 0)
{
    auto* owned = new std::vector<T>(std::move(values));
    nb::capsule owner(owned, [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    if (cols == 0) {
        const std::size_t shape[1] = {owned->size()};
        return nb::ndarray<nb::numpy, T>(owned->data(), 1, shape, owner);
    }
    const std::size_t shape[2] = {owned->size() / cols, cols};
    return nb::ndarray<nb::numpy, T>(owned->data(), 2, shape, owner);
}

// A new boolean NumPy array from 0/1 flags.
nb::ndarray<nb::numpy, bool> to_numpy_bool(const std::vector<char>& flags)
{
    bool* owned = new bool[flags.size() == 0 ? 1 : flags.size()];
    for (std::size_t i = 0; i < flags.size(); ++i) owned[i] = flags[i] != 0;
    nb::capsule owner(owned, [](void* p) noexcept { delete[] static_cast<bool*>(p); });
    const std::size_t shape[1] = {flags.size()};
    return nb::ndarray<nb::numpy, bool>(owned, 1, shape, owner);
}

std::vector<cd> read(const ComplexIn& a)
{
    std::vector<cd> out(a.shape(0));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = a(i);
    return out;
}

// R(r), or varnel's LimitError with its message when R(r) overflows, as the
// NumPy Characteristic raises it.
double radius(const quor::certify::Characteristic& ch, double r)
{
    const double R = ch.radius(r);
    if (!std::isfinite(R)) {
        nb::module_ mod = nb::module_::import_("varnel._characteristic");
        nb::object message = mod.attr("radius_overflow_message")(r);
        PyErr_SetObject(mod.attr("LimitError").ptr(), message.ptr());
        throw nb::python_error();
    }
    return R;
}

double far_radius(const quor::certify::Characteristic& ch, double r)
{
    return radius(ch, r) / quor::certify::Characteristic::far_ratio(ch.n());
}

nb::tuple phase_and_log_derivative(const quor::certify::Characteristic& ch, const ComplexIn& s)
{
    quor::certify::PhaseEvaluator eval(ch);
    std::vector<cd> phase(s.shape(0)), g(s.shape(0));
    for (std::size_t i = 0; i < phase.size(); ++i) {
        const quor::certify::PhaseSample p = eval(s(i));
        phase[i] = p.phase;
        g[i] = p.g;
    }
    return nb::make_tuple(to_numpy(std::move(phase)), to_numpy(std::move(g)));
}

nb::ndarray<nb::numpy, double> matrix_scale(const quor::certify::Characteristic& ch, const ComplexIn& s)
{
    std::vector<double> out(s.shape(0));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = ch.matrix_scale(s(i));
    return to_numpy(std::move(out));
}

nb::tuple smallest_singular(const quor::certify::Characteristic& ch, const ComplexIn& s)
{
    quor::certify::RootRefiner refiner(ch);
    const std::size_t n = static_cast<std::size_t>(ch.n());
    std::vector<double> sigma(s.shape(0));
    std::vector<cd> vectors(s.shape(0) * n);
    Eigen::VectorXcd v;
    for (std::size_t i = 0; i < sigma.size(); ++i) {
        sigma[i] = refiner.smallest_singular(s(i), v);
        for (std::size_t j = 0; j < n; ++j) vectors[i * n + j] = v[static_cast<Eigen::Index>(j)];
    }
    return nb::make_tuple(to_numpy(std::move(sigma)), to_numpy(std::move(vectors), n == 0 ? 1 : n));
}

nb::tuple newton(const quor::certify::Characteristic& ch, const ComplexIn& s, std::optional<ComplexMatrixIn> v0, int steps)
{
    quor::certify::RootRefiner refiner(ch);
    const std::size_t n = static_cast<std::size_t>(ch.n());
    const std::size_t count = s.shape(0);
    if (v0 && (v0->shape(0) != count || v0->shape(1) != n))
        throw nb::value_error("v must hold one vector of length n per point");
    std::vector<cd> s_out(count), v_out(count * n);
    std::vector<double> sing(count);
    Eigen::VectorXcd v(static_cast<Eigen::Index>(n));
    for (std::size_t i = 0; i < count; ++i) {
        cd z = s(i);
        if (v0)
            for (std::size_t j = 0; j < n; ++j) v[static_cast<Eigen::Index>(j)] = (*v0)(i, j);
        else
            refiner.smallest_singular(z, v);
        sing[i] = refiner.newton(z, v, steps, nullptr);
        s_out[i] = z;
        for (std::size_t j = 0; j < n; ++j) v_out[i * n + j] = v[static_cast<Eigen::Index>(j)];
    }
    return nb::make_tuple(to_numpy(std::move(s_out)), to_numpy(std::move(v_out), n == 0 ? 1 : n),
                          to_numpy(std::move(sing)));
}

// (values, ok, spent); spent > left when the budget ran out.
nb::tuple arg_changes(const quor::certify::Characteristic& ch, const ComplexIn& a, const ComplexIn& b, double rho_far,
                      std::int64_t left)
{
    if (a.shape(0) != b.shape(0)) throw nb::value_error("a and b must have one entry per segment");
    std::vector<quor::certify::Segment> segs(a.shape(0));
    for (std::size_t i = 0; i < segs.size(); ++i) segs[i] = {a(i), b(i)};
    quor::certify::Budget budget(left);
    quor::certify::ArgWalk walk(ch);
    std::vector<double> values;
    std::vector<char> ok;
    try {
        walk.changes(segs, rho_far, budget, values, ok);
    } catch (const quor::certify::budget_exceeded&) {
        return nb::make_tuple(nb::none(), nb::none(), left + 1);
    }
    return nb::make_tuple(to_numpy(std::move(values)), to_numpy_bool(ok), left - budget.left());
}

nb::tuple count_tuple(const quor::certify::CountResult& c)
{
    const auto& e = c.region.edges;
    return nb::make_tuple(static_cast<int>(c.status), c.count, c.bound, c.shift, c.turns, c.region.rho,
                          c.region.rho_far, nb::make_tuple(e[0], e[1], e[2], e[3]));
}

// (status, count, bound, shift, turns, rho, rho_far, edges, spent); status -1
// when the budget ran out.
nb::tuple count_right_of(const quor::certify::Characteristic& ch, double r, std::int64_t left)
{
    quor::certify::Budget budget(left);
    quor::certify::ArgWalk walk(ch);
    try {
        const quor::certify::CountResult c = quor::certify::count_right_of(ch, r, budget, walk);
        return nb::make_tuple(count_tuple(c), left - budget.left());
    } catch (const quor::certify::budget_exceeded&) {
        return nb::make_tuple(nb::none(), left + 1);
    }
}

// (count tuple or None when the budget ran out, search status, s, mult, from_roots).
nb::tuple verify(const quor::certify::Characteristic& ch, const ComplexIn& found, double r, int rounds,
                 std::int64_t evaluations)
{
    quor::certify::VerifyLimits limits;
    limits.rounds = rounds;
    limits.evaluations = evaluations;
    quor::certify::Verification v = quor::certify::verify(ch, read(found), r, limits);
    nb::object count = v.count_budget ? nb::none() : nb::object(count_tuple(v.count));
    return nb::make_tuple(count, static_cast<int>(v.status), to_numpy(std::move(v.known.s)),
                          to_numpy(std::move(v.known.mult)), to_numpy_bool(v.known.from_roots));
}

}  // namespace

void bind_certify(nb::module_& m)
{
    nb::class_<quor::certify::Characteristic>(m, "Characteristic")
        .def_static("readable", &quor::certify::Characteristic::readable, nb::arg("system"), nb::arg("r"))
        .def_prop_ro("n", [](const quor::certify::Characteristic& ch) { return static_cast<std::int64_t>(ch.n()); })
        .def_prop_ro("m", [](const quor::certify::Characteristic& ch) { return ch.m(); })
        .def_prop_ro("h", [](const quor::certify::Characteristic& ch) { return to_numpy(std::vector<double>(ch.delays())); }, nb::rv_policy::automatic)
        .def_prop_ro("norms", [](const quor::certify::Characteristic& ch) { return to_numpy(std::vector<double>(ch.norms())); }, nb::rv_policy::automatic)
        .def_prop_ro("h_max", &quor::certify::Characteristic::h_max)
        .def("radius", &radius)
        .def("far_radius", &far_radius)
        .def("phase_and_log_derivative", &phase_and_log_derivative)
        .def("matrix_scale", &matrix_scale)
        .def("smallest_singular", &smallest_singular)
        .def("newton", &newton, nb::arg("s"), nb::arg("v") = nb::none(), nb::arg("steps") = 40);

    m.def("arg_changes", &arg_changes);
    m.def("count_right_of", &count_right_of);
    m.def("verify", &verify);
}
